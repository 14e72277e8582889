// Channel messages on this instance: the history route and the host's
// delivery of an accepted envelope to its own local members.
#include <charconv>

#include <openssl/crypto.h>

#include "apps/chat/channels/room.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/identity.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr int kDefaultPage = 50;
constexpr int kMaxPage = 200;

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

void ChatApp::ListMessages(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  const std::int64_t bits = UserPermissionBits(h, uid, server, channel);
  if ((bits & perm::kViewChannel) == 0) return internal::Refuse(c);
  int limit = kDefaultPage;
  if (auto l = ParseInt(c.Query("limit")); l && *l >= 1 && *l <= kMaxPage) limit = static_cast<int>(*l);
  std::string where = "server_id = ? AND channel_id = ? AND (audience_pubkey = '' OR audience_pubkey = ?)";
  db::Args args{server, channel, IdentityPubkeyFor(h, uid)};
  if ((bits & perm::kReadHistory) == 0) {
    const std::string me = IdentityPubkeyFor(h, uid);
    if (auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, me}); m.ok()) {
      where += " AND sent_at >= ?";
      args.emplace_back(m->AddedAt);
    }
  }
  const std::string before(c.Query("before")), after(c.Query("after")), kinds(c.Query("kind"));
  if (auto b = ParseInt(before)) {
    where += " AND COALESCE(host_seq, seq) < ?";
    args.emplace_back(*b);
  }
  const auto a = ParseInt(after);
  if (a) {
    where += " AND COALESCE(host_seq, seq) > ?";
    args.emplace_back(*a);
  }
  if (!kinds.empty()) {
    where += " AND kind IN (?)";
    args.emplace_back(SplitComma(kinds));
  }
  const char* order = a ? "COALESCE(host_seq, seq) ASC" : "COALESCE(host_seq, seq) DESC";
  if (const std::string q(c.Query("q")); !q.empty()) {
    return channels_->SearchInChannelList(c, h, server, uid, where, args, order, limit, q);
  }
  // A joined server's page first takes what the host has and this
  // instance lacks (messages from before the user joined, or from a longer
  // absence than the host keeps copies for).
  if (auto s = h.First<ChatServer>("id = ?", {server}); s.ok() && !s->HostURL.empty()) {
    PullMissingHistoryPage(server, uid, channel, before, after, kinds, limit);
  }
  auto rows = h.Find<ChatMessage>(where, args, {.order = order, .limit = limit + 1});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list messages", rows.error());
  ListMessagesResponse out;
  out.HasMore = static_cast<int>(rows->size()) > limit;
  if (out.HasMore) rows->resize(static_cast<std::size_t>(limit));
  out.Messages = MessageSummariesFrom(*rows);
  global::ReplyOK(c, out);
}

std::optional<ChatMessage> ChatApp::DeliverToHostUsers(const std::string& server, const std::string& channel,
                                                      const std::string& sender, const std::string& payload,
                                                      std::int64_t host_seq, const std::string& audience) {
  std::optional<ChatMessage> first;
  bool change_applied = false;
  std::optional<std::string> mentions;
  auto users = store_.Query(
      "SELECT chat_identities.user_id, chat_identities.public_key FROM chat_identities JOIN chat_members ON "
      "chat_members.pubkey = chat_identities.public_key WHERE chat_members.server_id = ? AND "
      "chat_members.removed_at IS NULL",
      {server});
  if (!users.ok()) {
    Log().Errorf("deliverToHostUsers: failed to load identities: %v", users.error());
    return first;
  }
  for (const auto& r : users->rows) {
    const auto uid = static_cast<std::uint64_t>(r[0].Int());
    const std::string pubkey = r[1].Text();
    if (pubkey == sender) continue;
    if (!audience.empty() && pubkey != audience) continue;
    if ((UserPermissionBits(store_, uid, server, channel) & perm::kViewChannel) == 0) continue;
    auto key = ChannelKeyForUser(store_, uid, server, channel);
    if (!key.ok()) {
      Log().Errorf("deliverToHostUsers: failed to get channel key for user %d: %v", uid, key.error());
      continue;
    }
    auto opened = DecryptAndVerify(payload, *key, sender);
    OPENSSL_cleanse(key->data(), key->size());
    if (!opened.ok() || opened->Sender != sender) {
      Log().Errorf("deliverToHostUsers: decrypt/verify failed: %v",
                   opened.ok() ? global::Error::New("sender mismatch") : opened.error());
      continue;
    }
    // An edit or delete changes the one shared row once; each reader is
    // told.
    if (opened->Kind == "edit" || opened->Kind == "delete") {
      if (!change_applied) ApplyReceivedChange(server, channel, sender, *opened);
      change_applied = true;
      (void)ws::UserMsg{.UserIDs = {uid},
                        .Event = "chat-message-received",
                        .Data = json::Value{{"serverId", server}, {"channelId", channel}, {"kind", opened->Kind}}}
          .Send();
      continue;
    }
    // Every reader opens the same body: its mentions are captured once.
    if (!mentions) mentions = CaptureMentions(mentions_, store_, server, channel, sender, opened->Body.text);
    auto row = StoreReceivedMessage(store_, server, channel, sender, *opened, host_seq, audience, *mentions);
    if (!row.ok()) {
      Log().Errorf("deliverToHostUsers: store failed: %v", row.error());
      continue;
    }
    if (!first) first = *row;
    InBackground([this, uid, server, channel, sender, p = *opened] {
      MaybeNotifyUserOfMessage(uid, server, channel, sender, p);
    });
    json::Value data{{"serverId", server}, {"channelId", channel}, {"kind", opened->Kind}};
    if (auto listed = MentionsFromColumn(row->MentionPubkeys); !listed.empty()) data["mentions"] = listed;
    (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-message-received", .Data = std::move(data)}.Send();
  }
  return first;
}

}  // namespace chat
