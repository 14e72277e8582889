// Retry and discard of a channel message that never reached the host: a
// row of the user's own that is "pending" (waiting in the outbox) or
// "failed" (given up or refused). A retry sends the envelope again now (the
// one first queued when its entry is still there, so the host can tell it
// is a duplicate); a discard removes the row with its outbox entries.
#include <openssl/crypto.h>

#include <charconv>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/send_rules.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/throttles.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

struct PositionRequest {
  std::string Seq;
  static void Describe(rec::Record<PositionRequest>& r) {
    r.Name("chat.retryMessageRequest");
    r.Field("Seq", &PositionRequest::Seq).Json("seq");
  }
};

std::optional<std::int64_t> ParsePosition(const std::string& s) {
  std::int64_t n = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, n);
  if (s.empty() || ec != std::errc() || p != end || n < 1) return std::nullopt;
  return n;
}

bool Undelivered(const ChatMessage& m) { return m.Status == "pending" || m.Status == "failed"; }

std::string Rfc3339Seconds(global::Time t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

void Changed(std::uint64_t uid, const std::string& server, const std::string& channel) {
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = "chat-message-received",
                    .Data = json::Value{{"serverId", server}, {"channelId", channel}}}
      .Send();
}

// The row a retry or discard names; nothing when the request was answered
// (a bad body, or no row at that position).
std::optional<ChatMessage> TargetRow(const db::DB& h, web::Ctx& c, const std::string& server,
                                      const std::string& channel, std::uint64_t uid) {
  PositionRequest req;
  if (!global::ReadJSON(c, req)) return std::nullopt;
  const auto pos = ParsePosition(req.Seq);
  if (!pos) {
    internal::NotFound(c);
    return std::nullopt;
  }
  // A row that never got a host number is known by its author's number,
  // which another message's host number may equal: the user's own
  // undelivered row at that position is the one meant.
  auto row = h.First<ChatMessage>(
      "server_id = ? AND channel_id = ? AND COALESCE(host_seq, seq) = ? AND sender_pubkey = ? AND status IN (?)",
      {server, channel, *pos, IdentityPubkeyFor(h, uid), std::vector<std::string>{"pending", "failed"}});
  if (!row.ok() && row.error().Is(global::errs::kNotFound)) {
    row = h.First<ChatMessage>("server_id = ? AND channel_id = ? AND COALESCE(host_seq, seq) = ?",
                               {server, channel, *pos});
  }
  if (!row.ok()) {
    if (!row.error().Is(global::errs::kNotFound)) Log().Errorf("load %s/%s at %d: %v", server, channel, *pos, row.error());
    internal::NotFound(c);
    return std::nullopt;
  }
  return std::move(*row);
}

}  // namespace

void ChatApp::RetryMessage(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const db::DB h = store_.WithContext(c.Context());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto row = TargetRow(h, c, server, channel, uid);
  if (!row) return;
  auto identity = LoadIdentityKeysForUser(h, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity keys", identity.error());
  }
  struct Wipe {
    KeySet& k;
    ~Wipe() {
      OPENSSL_cleanse(k.ed25519_private.data(), k.ed25519_private.size());
      OPENSSL_cleanse(k.x25519_private.data(), k.x25519_private.size());
    }
  } wipe{identity->keys};
  const std::string sender = identity->row.PublicKey;
  if (!Undelivered(*row) || row->SenderPubkey != sender ||
      !BitsPostKind(UserPermissionBits(h, uid, server, channel), row->Kind) ||
      moderation::MemberTimedOut(h, server, sender)) {
    return internal::Refuse(c);
  }
  if (std::string deny = RestThrottleDeny(h, send_rates_, server, sender); !deny.empty()) {
    return c.SendJSON(global::FailBody(0, deny));
  }
  auto key = ChannelKeyForWrite(uid, server, channel);
  if (!key.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to access channel key", key.error());
  const std::string sent_at = Rfc3339Seconds(row->SentAt);
  ChatOutboxEntry entry{.UserID = uid, .ServerID = server, .ChannelID = channel, .MsgID = row->ID, .Kind = row->Kind,
                        .ClientSeq = row->Seq, .SentAt = sent_at, .SenderPubkey = sender};
  if (auto queued = h.First<ChatOutboxEntry>("user_id = ? AND msg_id = ? AND is_dm = ?", {uid, row->ID, false});
      queued.ok()) {
    entry.Payload = queued->Payload;
    entry.EnvelopeID = queued->EnvelopeID;
    entry.Kind = queued->Kind;
    entry.ClientSeq = queued->ClientSeq;
  } else {
    auto payload = SignAndEncrypt(row->Kind, row->Body, sender, row->Seq, identity->keys.ed25519_private, *key);
    if (!payload.ok()) {
      OPENSSL_cleanse(key->data(), key->size());
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to encrypt message", payload.error());
    }
    entry.Payload = *payload;
    entry.EnvelopeID = EnvelopeID(*payload, row->Seq, sent_at);
  }
  OPENSSL_cleanse(key->data(), key->size());
  json::Value env{{"type", "route"},           {"serverId", server},          {"channelId", channel},
                  {"kind", entry.Kind},        {"payload", entry.Payload},    {"id", entry.EnvelopeID},
                  {"clientSeq", entry.ClientSeq}};
  MessageSummary out{.ID = row->ID, .Seq = "0", .Body = json::Raw{"null"}};
  // "sending" while the envelope is on its way: the host's refusal can come
  // back before the route returns, and then it stands.
  (void)h.Exec("UPDATE chat_messages SET status = ? WHERE id = ?", {"sending", row->ID});
  if (RouteChannelEnvelope(server, channel, row->ID, uid, sender, env)) {
    (void)h.Exec("UPDATE chat_messages SET status = CASE WHEN status = ? THEN ? ELSE status END WHERE id = ?",
                 {"sending", "delivered", row->ID});
    MarkSendAccepted(h, server, sender);
    auto back = h.First<ChatMessage>("id = ?", {row->ID});
    out.Status = back.ok() ? back->Status : "delivered";
    return global::ReplyOK(c, out);
  }
  // No route took it: one fresh entry with a new expiry keeps it waiting.
  if (auto err = DeleteOutboxForMessage(h, uid, row->ID, false)) {
    Log().Errorf("retry %s/%s: drop old entries of row %d: %v", server, channel, row->ID, err);
  }
  if (auto err = QueueOutbox(h, entry)) Log().Errorf("retry %s/%s: queue row %d: %v", server, channel, row->ID, err);
  (void)h.Exec("UPDATE chat_messages SET status = ? WHERE id = ?", {"pending", row->ID});
  out.Status = "pending";
  global::ReplyOK(c, out);
}

void ChatApp::DiscardMessage(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const db::DB h = store_.WithContext(c.Context());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto row = TargetRow(h, c, server, channel, uid);
  if (!row) return;
  const std::string me = IdentityPubkeyFor(h, uid);
  if (me.empty() || !Undelivered(*row) || row->SenderPubkey != me) return internal::Refuse(c);
  if (auto err = DeleteOutboxForMessage(h, uid, row->ID, false)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to discard message", err);
  }
  if (auto n = h.Exec("DELETE FROM chat_messages WHERE id = ?", {row->ID}); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to discard message", n.error());
  }
  // The media only this row referenced.
  Media(h).DeleteIfUnreferenced(ExtractMediaBlobIDs(row->Kind, row->Body), server, row->ID);
  Changed(uid, server, channel);
  global::ReplyOK(c);
}

}  // namespace chat
