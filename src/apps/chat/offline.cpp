#include "apps/chat/offline.hpp"

#include "apps/chat/internal/log.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr std::size_t kMaxCapWarnRecipients = 1024;

}  // namespace

void ChatPendingBlob::Describe(rec::Record<ChatPendingBlob>& r) {
  r.Name("chat.ChatPendingBlob").Table("chat_pending_blobs");
  r.Field("ID", &ChatPendingBlob::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatPendingBlob::ServerID).Json("serverId").Column("server_id").Index();
  r.Field("ChannelID", &ChatPendingBlob::ChannelID).Json("channelId").Column("channel_id");
  r.Field("RecipientPubkey", &ChatPendingBlob::RecipientPubkey).Json("recipientPubkey").NotNull().Index();
  r.Field("SenderPubkey", &ChatPendingBlob::SenderPubkey).Json("senderPubkey");
  r.Field("Payload", &ChatPendingBlob::Payload).Json("payload").NotNull().Type("text");
  r.Field("SentAt", &ChatPendingBlob::SentAt).Json("sentAt");
  r.Field("ExpiresAt", &ChatPendingBlob::ExpiresAt).Json("expiresAt").Index();
  r.Field("Kind", &ChatPendingBlob::Kind).Json("kind").OmitEmpty();
  r.Field("KeyVersion", &ChatPendingBlob::KeyVersion).Json("keyVersion").OmitEmpty();
  r.Field("HostSeq", &ChatPendingBlob::HostSeq).Json("hostSeq").OmitEmpty();
  r.Field("AudiencePubkey", &ChatPendingBlob::AudiencePubkey).Json("audiencePubkey").OmitEmpty().Default("''");
  r.Field("IsDM", &ChatPendingBlob::IsDM).Json("isDM").Default("false");
  r.Field("WrappedKey", &ChatPendingBlob::WrappedKey).NoJson().Type("text").Default("''");
  r.Field("CreatedAt", &ChatPendingBlob::CreatedAt).Json("createdAt").Index();
}

global::Time StoreForwardExpiry(const StoreForwardLimits& l, global::Time now, global::Time forever) {
  return l.ttl.count() > 0 ? now.Add(l.ttl) : forever;
}

bool PendingBlobsOverCap(const db::DB& h, std::int64_t cap_bytes, std::size_t new_bytes) {
  if (cap_bytes <= 0) return false;
  auto rows = h.Query("SELECT COALESCE(SUM(LENGTH(payload)), 0) FROM chat_pending_blobs");
  if (!rows.ok() || rows->empty() || rows->rows[0].empty()) return false;
  const db::Value& v = rows->rows[0][0];
  const std::int64_t kept = v.IsNull() ? 0 : v.Int() != 0 ? v.Int() : static_cast<std::int64_t>(v.Float());
  // The new copy counts before it is kept, so the cap is never passed by
  // one large envelope.
  return kept + static_cast<std::int64_t>(new_bytes) > cap_bytes;
}

bool CapWarnings::ShouldWarn(const std::string& recipient, global::Time now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(recipient);
  if (it != last_.end() && now.Sub(it->second) < std::chrono::minutes(1)) return false;
  if (it == last_.end() && last_.size() >= kMaxCapWarnRecipients) {
    std::erase_if(last_, [&](const auto& e) { return now.Sub(e.second) >= std::chrono::minutes(1); });
    if (last_.size() >= kMaxCapWarnRecipients) return false;
  }
  last_[recipient] = now;
  return true;
}

bool StorePendingBlob(const db::DB& h, ChatPendingBlob& row, const StoreForwardLimits& l, global::Time forever,
                      CapWarnings& warn) {
  const global::Time now = global::Time::Now().UTC();
  if (PendingBlobsOverCap(h, l.cap_bytes, row.Payload.size())) {
    if (warn.ShouldWarn(row.RecipientPubkey, now)) {
      Log().Warnf("Store-and-forward cap reached; not storing blob for %s", row.RecipientPubkey);
    }
    return false;
  }
  row.ID = 0;
  row.SentAt = now;
  row.CreatedAt = now;
  row.ExpiresAt = StoreForwardExpiry(l, now, forever);
  if (row.HostSeq && *row.HostSeq <= 0) row.HostSeq.reset();
  if (auto err = h.Insert(row)) {
    Log().Errorf("Failed to store pending blob: %v", err);
    return false;
  }
  return true;
}

global::Result<std::vector<ChatPendingBlob>> LoadPendingBlobs(const db::DB& h, const std::string& recipient,
                                                              global::Time now) {
  return h.Find<ChatPendingBlob>("recipient_pubkey = ? AND expires_at > ?", {recipient, now},
                                 {.order = "created_at, id", .limit = static_cast<int>(kPendingBlobBatch)});
}

json::Value PendingBlobFrame(const ChatPendingBlob& b) {
  json::Value f{{"type", "pending_blob"}, {"serverId", b.ServerID}, {"channelId", b.ChannelID},
                {"payload", b.Payload},   {"blobId", b.ID},         {"isDM", b.IsDM}};
  if (!b.Kind.empty()) f["kind"] = b.Kind;
  if (b.KeyVersion > 0) f["keyVersion"] = b.KeyVersion;
  if (b.HostSeq) f["hostSeq"] = *b.HostSeq;
  if (!b.AudiencePubkey.empty()) f["recipients"] = json::Value::array({b.AudiencePubkey});
  if (b.IsDM && !b.SenderPubkey.empty()) f["senderPubkey"] = b.SenderPubkey;
  if (b.IsDM && !b.WrappedKey.empty()) f["wrappedKey"] = b.WrappedKey;
  return f;
}

global::Result<std::int64_t> AckPendingBlob(const db::DB& h, const std::string& recipient, std::int64_t id) {
  if (id <= 0 || recipient.empty()) return std::int64_t{0};
  return h.Exec("DELETE FROM chat_pending_blobs WHERE id = ? AND recipient_pubkey = ?", {id, recipient});
}

global::Result<std::int64_t> SweepExpiredPendingBlobs(const db::DB& h, global::Time now) {
  return h.Exec("DELETE FROM chat_pending_blobs WHERE expires_at <= ?", {now});
}

global::Result<std::int64_t> DeleteMemberPendingBlobs(const db::DB& h, const std::string& server,
                                                      const std::string& recipient) {
  return h.Exec("DELETE FROM chat_pending_blobs WHERE server_id = ? AND recipient_pubkey = ?", {server, recipient});
}

}  // namespace chat
