#include "apps/chat/messages.hpp"

#include <openssl/crypto.h>

#include "apps/chat/identity.hpp"
#include "apps/chat/servers/invites.hpp"
#include "codec/base64.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

std::optional<std::string> Stamp(const std::optional<global::Time>& t) {
  if (!t) return std::nullopt;
  return t->UTC().Format(global::kRFC3339Nano);
}

bool IsHexKey(std::string_view s) {
  if (s.size() != 2 * kChannelKeySize) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void MessageSummary::Describe(rec::Record<MessageSummary>& r) {
  r.Name("chat.messageSummary");
  r.Field("ID", &MessageSummary::ID).Json("id");
  r.Field("ChannelID", &MessageSummary::ChannelID).Json("channelId");
  r.Field("ServerID", &MessageSummary::ServerID).Json("serverId");
  r.Field("SenderPubkey", &MessageSummary::SenderPubkey).Json("senderPubkey");
  r.Field("Seq", &MessageSummary::Seq).Json("seq");
  r.Field("HostSeq", &MessageSummary::HostSeq).Json("hostSeq").OmitEmpty();
  r.Field("Kind", &MessageSummary::Kind).Json("kind");
  r.Field("Body", &MessageSummary::Body).Json("body");
  r.Field("SentAt", &MessageSummary::SentAt).Json("sentAt");
  r.Field("ReceivedAt", &MessageSummary::ReceivedAt).Json("receivedAt").OmitEmpty();
  r.Field("Status", &MessageSummary::Status).Json("status");
  r.Field("EditedAt", &MessageSummary::EditedAt).Json("editedAt").OmitEmpty();
  r.Field("DeletedAt", &MessageSummary::DeletedAt).Json("deletedAt").OmitEmpty();
  r.Field("AudiencePubkey", &MessageSummary::AudiencePubkey).Json("audiencePubkey").OmitEmpty();
  r.Field("MentionPubkeys", &MessageSummary::MentionPubkeys).Json("mentionPubkeys").OmitEmpty();
}

void ListMessagesResponse::Describe(rec::Record<ListMessagesResponse>& r) {
  r.Name("chat.listMessagesResponse");
  r.Field("Messages", &ListMessagesResponse::Messages).Json("messages");
  r.Field("HasMore", &ListMessagesResponse::HasMore).Json("hasMore");
}

std::vector<MessageSummary> MessageSummariesFrom(const std::vector<ChatMessage>& rows) {
  std::vector<MessageSummary> out;
  out.reserve(rows.size());
  for (const ChatMessage& m : rows) {
    MessageSummary s{.ID = m.ID, .ChannelID = m.ChannelID, .ServerID = m.ServerID, .SenderPubkey = m.SenderPubkey,
                     .Seq = std::to_string(m.HostSeq.value_or(m.Seq)), .HostSeq = m.HostSeq, .Kind = m.Kind,
                     .Body = json::Raw{m.Body.empty() ? "null" : m.Body},
                     .SentAt = m.SentAt.UTC().Format("2006-01-02T15:04:05Z"), .ReceivedAt = Stamp(m.ReceivedAt),
                     .Status = m.Status, .EditedAt = Stamp(m.EditedAt), .DeletedAt = Stamp(m.DeletedAt),
                     .AudiencePubkey = m.AudiencePubkey, .MentionPubkeys = m.MentionPubkeys};
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// The text a sealed key opened to: a hex key (servers hosted here) or base64
// of a box sealed to the user's X25519 key. The text is wiped.
global::Result<std::string> KeyFromOpened(const db::DB& h, std::uint64_t user_id, std::string& opened) {
  if (IsHexKey(opened)) {
    auto key = HexDecodeChannelKey(opened);
    OPENSSL_cleanse(opened.data(), opened.size());
    return key;
  }
  auto box = codec::Base64Decode(opened);
  OPENSSL_cleanse(opened.data(), opened.size());
  auto identity = LoadIdentityKeysForUser(h, user_id);
  if (!identity.ok()) return global::Errorf("load identity keys for sealed-box: %w", identity.error());
  if (!box.ok()) return global::Errorf("decode wrapped key: %w", box.error());
  auto key = OpenSealedBox(*box, identity->keys.x25519_private);
  if (!key.ok()) return global::Errorf("open sealed box: %w", key.error());
  return key;
}

}  // namespace

global::Result<std::string> ChannelKeyForUser(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                                              std::string_view channel_id) {
  const std::string server(server_id), channel(channel_id);
  auto own =
      h.First<ChatUserChannelKey>("channel_id = ? AND user_id = ? AND server_id = ?", {channel, user_id, server});
  if (own.ok()) {
    auto opened = enc::ForUser(user_id)->Decrypt(own->ChannelKeyEnc);
    if (opened.ok()) {
      auto key = KeyFromOpened(h, user_id, *opened);
      if (key.ok()) return key;
    }
    // A copy that does not open (one the rotation of the master secret
    // skipped) leaves the channel row to try.
  } else if (!own.error().Is(global::errs::kNotFound)) {
    return global::Errorf("load channel key: %w", own.error());
  }
  auto ch = h.First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (!ch.ok()) return global::Errorf("load channel: %w", ch.error());
  auto opened = enc::ForUser(user_id)->Decrypt(ch->ChannelKeyEnc);
  if (!opened.ok()) {
    auto owner = OwnerUserIDOn(h, server_id);
    if (!owner.ok()) return global::Errorf("decrypt channel key: %w", owner.error());
    opened = enc::ForUser(*owner)->Decrypt(ch->ChannelKeyEnc);
    if (!opened.ok()) return global::Errorf("decrypt channel key: %w", opened.error());
  }
  return KeyFromOpened(h, user_id, *opened);
}

std::int64_t ChannelKeyVersionForUser(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                                      std::string_view channel_id) {
  const std::string server(server_id), channel(channel_id);
  auto own =
      h.First<ChatUserChannelKey>("channel_id = ? AND user_id = ? AND server_id = ?", {channel, user_id, server});
  if (own.ok()) return own->KeyVersion;
  auto ch = h.First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  return ch.ok() ? ch->KeyVersion : 0;
}

global::Result<ChatMessage> StoreReceivedMessage(const db::DB& h, std::string_view server_id,
                                                 std::string_view channel_id, std::string_view sender,
                                                 const SignedPayload& p, std::int64_t host_seq,
                                                 std::string_view audience, std::string_view mentions) {
  const std::string server(server_id), channel(channel_id);
  auto existing = host_seq > 0
                      ? h.First<ChatMessage>("server_id = ? AND channel_id = ? AND host_seq = ?",
                                             {server, channel, host_seq})
                      : h.First<ChatMessage>("server_id = ? AND channel_id = ? AND seq = ?", {server, channel, p.Seq});
  if (existing.ok()) return existing;
  if (!existing.error().Is(global::errs::kNotFound)) return global::Errorf("store message: %w", existing.error());
  const global::Time now = global::Time::Now().UTC();
  auto sent = global::ParseRFC3339(p.SentAt);
  ChatMessage row{.ServerID = server, .ChannelID = channel, .SenderPubkey = std::string(sender), .Seq = p.Seq,
                  .Kind = p.Kind, .Body = p.Body.text, .SentAt = sent.ok() ? sent->UTC() : now, .ReceivedAt = now,
                  .Status = "delivered", .AudiencePubkey = std::string(audience), .CreatedAt = now, .UpdatedAt = now};
  if (host_seq > 0) row.HostSeq = host_seq;
  row.MentionPubkeys = std::string(mentions);
  if (auto err = h.Insert(row)) return global::Errorf("store message: %w", err);
  return row;
}

}  // namespace chat
