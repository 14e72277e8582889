// History back-fill: the member side that asks the host for a listing's
// page, and the host side that answers a member's request for it.
#include "apps/chat/backfill.hpp"

#include <charconv>
#include <set>

#include "apps/chat/channels/room.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/search.hpp"
#include "codec/percent.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr int kDefaultPage = 50;
constexpr int kMaxPage = 200;

std::string Key(const std::string& server, std::uint64_t uid) { return global::Sprintf("%s|%d", server, uid); }

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string Segment(std::string_view s) { return codec::PercentEncode(s, codec::kPathSegment); }
std::string QueryValue(std::string_view s) { return codec::PercentEncode(s, codec::kQueryComponent); }

std::optional<global::Time> TimeField(const json::Value& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  auto t = global::ParseRFC3339(it->get<std::string>());
  return t.ok() ? std::optional<global::Time>(t->UTC()) : std::nullopt;
}

}  // namespace

bool BackfillCooldown::Cooling(const std::string& server, std::uint64_t user_id, global::Time now) {
  std::lock_guard lock(mu_);
  auto it = failed_at_.find(Key(server, user_id));
  return it != failed_at_.end() && now.Sub(it->second) < kBackfillCooldown;
}

void BackfillCooldown::Failed(const std::string& server, std::uint64_t user_id, global::Time now) {
  std::lock_guard lock(mu_);
  if (failed_at_.size() >= kMaxKeys) {
    std::erase_if(failed_at_, [&](const auto& kv) { return now.Sub(kv.second) >= kBackfillCooldown; });
    if (failed_at_.size() >= kMaxKeys) failed_at_.erase(failed_at_.begin());
  }
  failed_at_[Key(server, user_id)] = now;
}

bool BackfillCooldown::PulledRecently(const std::string& page, global::Time now) {
  std::lock_guard lock(mu_);
  if (auto it = pulled_at_.find(page); it != pulled_at_.end() && now.Sub(it->second) < kBackfillFresh) return true;
  if (pulled_at_.size() >= kMaxKeys) {
    std::erase_if(pulled_at_, [&](const auto& kv) { return now.Sub(kv.second) >= kBackfillFresh; });
    if (pulled_at_.size() >= kMaxKeys) pulled_at_.erase(pulled_at_.begin());
  }
  pulled_at_[page] = now;
  return false;
}

std::size_t UpsertHistoryRows(const db::DB& h, MentionPatterns& mentions, const std::string& server,
                              const std::string& channel, const json::Value& messages) {
  if (!messages.is_array() || messages.empty()) return 0;
  std::set<std::int64_t> numbered;
  std::set<std::string> unnumbered;
  if (auto rows = h.Query("SELECT host_seq, seq, sender_pubkey FROM chat_messages WHERE server_id = ? AND channel_id = ?",
                          {server, channel});
      rows.ok()) {
    for (const auto& r : rows->rows) {
      const std::int64_t hs = r[0].IsNull() ? 0 : r[0].Int();
      if (hs > 0) {
        numbered.insert(hs);
      } else {
        unnumbered.insert(global::Sprintf("%d|%s", r[1].Int(), r[2].Text()));
      }
    }
  }
  // Authors with a message of this channel that went to the host and still
  // waits for its number. A page names a numbered row by that number alone,
  // which this instance cannot tie to the waiting copy (it knows the
  // author's number only), so those authors' numbered rows are left to the
  // acknowledgement; a later pull brings what is still missing then.
  std::set<std::string> awaiting;
  if (auto rows = h.Query("SELECT DISTINCT sender_pubkey FROM chat_messages WHERE server_id = ? AND channel_id = ? "
                          "AND host_seq IS NULL AND id IN (SELECT msg_id FROM chat_outbox WHERE is_dm = ? AND "
                          "server_id = ? AND channel_id = ?)",
                          {server, channel, false, server, channel});
      rows.ok()) {
    for (const auto& r : rows->rows) awaiting.insert(r[0].Text());
  }
  std::size_t inserted = 0;
  const global::Time now = global::Time::Now().UTC();
  for (const json::Value& m : messages) {
    if (!m.is_object()) continue;
    const std::int64_t seq = ParseInt(m.value("seq", "")).value_or(0);
    const std::string sender = m.value("senderPubkey", "");
    std::int64_t host_seq = 0;
    if (auto hs = m.find("hostSeq"); hs != m.end() && hs->is_number_integer()) host_seq = hs->get<std::int64_t>();
    const std::string local_key = global::Sprintf("%d|%s", seq, sender);
    if (host_seq > 0 ? numbered.contains(host_seq) : unnumbered.contains(local_key)) continue;
    if (host_seq > 0 && awaiting.contains(sender)) continue;
    // Our own copy still waiting for its host number is this message: it
    // takes the number rather than gaining a twin.
    if (host_seq > 0 && unnumbered.contains(local_key)) {
      auto n = h.Exec("UPDATE chat_messages SET host_seq = ?, status = ? WHERE server_id = ? AND channel_id = ? AND "
                      "host_seq IS NULL AND seq = ? AND sender_pubkey = ?",
                      {host_seq, "delivered", server, channel, seq, sender});
      if (!n.ok()) Log().Warnf("history pull number %s/%s seq %d: %v", server, channel, seq, n.error());
      unnumbered.erase(local_key);
      numbered.insert(host_seq);
      continue;
    }
    const json::Value body = m.contains("body") ? m["body"] : json::Value();
    ChatMessage row{.ServerID = server, .ChannelID = channel, .SenderPubkey = sender, .Seq = seq,
                    .Kind = m.value("kind", ""), .Body = body.is_null() ? "" : json::Dump(body),
                    .SentAt = TimeField(m, "sentAt").value_or(now), .Status = "delivered",
                    .EditedAt = TimeField(m, "editedAt"), .DeletedAt = TimeField(m, "deletedAt"),
                    .AudiencePubkey = m.value("audiencePubkey", ""), .CreatedAt = now, .UpdatedAt = now};
    if (host_seq > 0) row.HostSeq = host_seq;
    if (!row.DeletedAt) row.MentionPubkeys = CaptureMentions(mentions, h, server, channel, sender, row.Body);
    if (auto err = h.Insert(row)) {
      Log().Warnf("history pull upsert %s/%s seq %d: %v", server, channel, seq, err);
      continue;
    }
    ++inserted;
  }
  return inserted;
}

void ChatApp::PullMissingHistoryPage(const std::string& server, std::uint64_t uid, const std::string& channel,
                                     const std::string& before, const std::string& after, const std::string& kind,
                                     int limit) {
  const global::Time now = global::Time::Now();
  if (backfill_cooldown_.Cooling(server, uid, now)) return;
  if (backfill_cooldown_.PulledRecently(
          global::Sprintf("%s|%d|%s|%s|%s|%s|%d", server, uid, channel, before, after, kind, limit), now)) {
    return;
  }
  auto err = [&]() -> global::Error {
    // Keys sorted, as the host reads them.
    std::string query;
    auto add = [&](const char* k, const std::string& v) {
      if (v.empty()) return;
      query += (query.empty() ? "" : "&") + std::string(k) + "=" + QueryValue(v);
    };
    add("after", after);
    add("before", before);
    add("kind", kind);
    add("limit", std::to_string(limit));
    const std::string path =
        "/extapi/chat/v1/member/servers/" + Segment(server) + "/channels/" + Segment(channel) + "/messages";
    auto r = HostExtapiGet(store_, server, uid, path + "?" + query);
    if (!r.ok()) return r.error();
    if (r->status_code != 200) return global::Errorf("host status %d", r->status_code);
    auto answer = json::Parse(r->body);
    if (!answer.ok()) return global::Errorf("decode: %w", answer.error());
    if (!answer->is_object() || !frame::Flag(*answer, "result")) return global::Error::New("host answered result=false");
    const json::Value& data = (*answer)["data"];
    if (!data.is_object() || !data.contains("messages")) return {};
    const json::Value& messages = data["messages"];
    if (!messages.is_array()) return global::Error::New("decode: messages is no list");
    for (const json::Value& m : messages) {
      if (!m.is_object() || (m.contains("seq") && !m["seq"].is_string())) {
        return global::Error::New("decode: a message's seq is no text");
      }
    }
    std::lock_guard lock(store_locks_.For(channel));
    (void)UpsertHistoryRows(store_, mentions_, server, channel, messages);
    return {};
  }();
  if (err) {
    backfill_cooldown_.Failed(server, uid, now);
    Log().Warnf("history pull %s/%s user %d: %v", server, channel, uid, err);
  }
}

void ChatApp::ExtMemberChannelMessages(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  auto member = RequireMember(c, h);
  if (!member) return;
  auto known = h.Count<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (!known.ok() || *known == 0 || member->ServerID != server ||
      !PubkeyHasPerm(h, member->Pubkey, server, channel, perm::kViewChannel)) {
    return internal::Refuse(c);
  }
  int limit = kDefaultPage;
  if (auto l = ParseInt(c.Query("limit")); l && *l >= 1 && *l <= kMaxPage) limit = static_cast<int>(*l);
  SearchFilter f{.where = "server_id = ? AND channel_id = ? AND (audience_pubkey = '' OR audience_pubkey = ?)",
                 .args = {server, channel, member->Pubkey}};
  if (!PubkeyHasPerm(h, member->Pubkey, server, channel, perm::kReadHistory)) {
    f.where += " AND sent_at >= ?";
    f.args.emplace_back(member->AddedAt);
  }
  if (auto b = ParseInt(c.Query("before"))) {
    f.where += " AND COALESCE(host_seq, seq) < ?";
    f.args.emplace_back(*b);
  }
  const auto a = ParseInt(c.Query("after"));
  if (a) {
    f.where += " AND COALESCE(host_seq, seq) > ?";
    f.args.emplace_back(*a);
  }
  if (const std::string kind(c.Query("kind")); !kind.empty()) {
    std::vector<std::string> kinds;
    for (std::size_t start = 0;;) {
      const std::size_t comma = kind.find(',', start);
      kinds.push_back(kind.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos || kinds.size() >= 32) break;
      start = comma + 1;
    }
    f.where += " AND kind IN (?)";
    f.args.emplace_back(kinds);
  }
  const std::string order = a ? "COALESCE(host_seq, seq) ASC" : "COALESCE(host_seq, seq) DESC";
  std::optional<SearchQuery> parsed;
  if (const std::string q(c.Query("q")); !q.empty()) {
    if (!channels_->AllowChannelSearch(c, member->ID)) return;
    auto p = ParseSearchQuery(q);
    if (!p.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", p.error());
    ResolveSearchMembers(h, server, *p, member->Pubkey);
    f.where += " AND deleted_at IS NULL";
    if (auto err = ApplySearchFilters(f, "mention_pubkeys", "channel_id", *p)) {
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", err);
    }
    parsed = std::move(*p);
  }
  auto page = RunMessageSearch(h, f, parsed ? &*parsed : nullptr, order, limit, 0);
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list messages", page.error());
  global::ReplyOK(c, ListMessagesResponse{.Messages = MessageSummariesFrom(page->rows), .HasMore = page->has_more});
}

}  // namespace chat
