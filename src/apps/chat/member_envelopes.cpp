#include "apps/chat/member_envelopes.hpp"

#include <openssl/crypto.h>

#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/relay/frames.hpp"
#include "codec/base64.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

using internal::Log;

bool IsHexKey(std::string_view s) {
  if (s.size() != 2 * kChannelKeySize) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The key in `key` wiped when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

global::Error EnsureEnvelopeKey(const KeyRetry& r) {
  global::Error last;
  for (int attempt = 1; attempt <= kEnvelopeKeyAttempts; ++attempt) {
    if (attempt > 1 && r.sleep) r.sleep(kEnvelopeKeyRetryWait);
    global::Error check = r.usable();
    if (!check) return {};
    global::Error fetched = r.fetch ? r.fetch() : check;
    last = fetched ? fetched : check;
  }
  return last;
}

std::string EnvelopeLogTag(const json::Value& f, std::string_view channel_id) {
  auto blob = f.find("blobId");
  if (blob != f.end() && !blob->is_null()) return global::Sprintf("channel=%s blobId=%s", channel_id, blob->dump());
  auto seq = f.find("hostSeq");
  return global::Sprintf("channel=%s hostSeq=%s", channel_id, seq == f.end() ? std::string("<nil>") : seq->dump());
}

std::string PreviewText(std::string_view text) {
  std::size_t points = 0;
  std::size_t cut = 0;  // byte offset after the 79th code point
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    ++points;
    if (points == kPreviewCodePoints) cut = i;
  }
  if (points <= kPreviewCodePoints) return std::string(text);
  return std::string(text.substr(0, cut)) + "\xe2\x80\xa6";
}

global::Result<ChatMessage> StoreMessageLocally(const db::DB& h, KeyedMutexes& locks, std::string_view server_id,
                                                std::string_view channel_id, const SignedPayload& p,
                                                std::int64_t host_seq, std::string_view audience,
                                                std::string_view mentions) {
  const std::string server(server_id), channel(channel_id);
  const global::Time now = global::Time::Now().UTC();
  auto sent = global::ParseRFC3339(p.SentAt);
  ChatMessage row{.ServerID = server, .ChannelID = channel, .SenderPubkey = p.Sender, .Seq = p.Seq, .Kind = p.Kind,
                  .Body = p.Body.text, .SentAt = sent.ok() ? sent->UTC() : now, .ReceivedAt = now,
                  .Status = "delivered", .AudiencePubkey = std::string(audience), .CreatedAt = now, .UpdatedAt = now};
  if (host_seq > 0) row.HostSeq = host_seq;
  row.MentionPubkeys = std::string(mentions);
  std::lock_guard lock(locks.For(channel));
  auto existing = host_seq > 0 ? h.First<ChatMessage>("server_id = ? AND channel_id = ? AND host_seq = ?",
                                                      {server, channel, host_seq})
                               : h.First<ChatMessage>("server_id = ? AND channel_id = ? AND seq = ?",
                                                      {server, channel, p.Seq});
  // A copy stored before its host number was known is the same message.
  if (host_seq > 0 && !existing.ok() && existing.error().Is(global::errs::kNotFound)) {
    existing = h.First<ChatMessage>("server_id = ? AND channel_id = ? AND host_seq IS NULL AND seq = ? AND "
                                    "sender_pubkey = ?",
                                    {server, channel, p.Seq, p.Sender});
  }
  if (existing.ok()) {
    ChatMessage& m = *existing;
    if (!row.SenderPubkey.empty()) m.SenderPubkey = row.SenderPubkey;
    if (row.Seq != 0) m.Seq = row.Seq;
    // A late copy of an edited or deleted message must not bring the old
    // words back.
    const bool changed_since = m.EditedAt.has_value() || m.DeletedAt.has_value();
    if (!row.Kind.empty() && !changed_since) m.Kind = row.Kind;
    if (!row.Body.empty() && !changed_since) m.Body = row.Body;
    if (!row.MentionPubkeys.empty() && !changed_since) m.MentionPubkeys = row.MentionPubkeys;
    m.SentAt = row.SentAt;
    m.ReceivedAt = row.ReceivedAt;
    m.Status = row.Status;
    if (row.HostSeq) m.HostSeq = row.HostSeq;
    if (!row.AudiencePubkey.empty()) m.AudiencePubkey = row.AudiencePubkey;
    m.UpdatedAt = now;
    if (auto n = h.Update(m); !n.ok()) return global::Errorf("store message: %w", n.error());
    return m;
  }
  if (!existing.error().Is(global::errs::kNotFound)) return global::Errorf("store message: %w", existing.error());
  if (auto err = h.Insert(row)) return global::Errorf("store message: %w", err);
  return row;
}

bool ApplyOwnSeqAck(const db::DB& h, KeyedMutexes& locks, std::uint64_t user_id, std::string_view server_id,
                    std::string_view channel_id, std::string_view sender, std::int64_t client_seq,
                    std::int64_t host_seq) {
  const std::string server(server_id), channel(channel_id);
  std::unique_lock lock(locks.For(channel));
  auto own = h.First<ChatMessage>("server_id = ? AND channel_id = ? AND seq = ? AND sender_pubkey = ?",
                                  {server, channel, client_seq, std::string(sender)});
  if (!own.ok()) return false;
  if (auto u = h.Exec("UPDATE chat_messages SET host_seq = ?, status = ? WHERE id = ?", {host_seq, "delivered", own->ID});
      !u.ok()) {
    Log().Errorf("Relay client for server %s: store host number: %v", server, u.error());
  }
  lock.unlock();
  if (auto err = DeleteOutboxForMessage(h, user_id, own->ID, false)) {
    Log().Errorf("Relay client for server %s: clear outbox of message %d: %v", server, own->ID, err);
  }
  return true;
}

global::Result<std::string> OpenStoredWrappedKeyForUser(const db::DB& h, std::uint64_t user_id,
                                                        std::string_view sealed) {
  auto opened = enc::ForUser(user_id)->Decrypt(sealed);
  if (!opened.ok()) return global::Errorf("decrypt stored key: %w", opened.error());
  Wiped text{std::move(*opened)};
  if (IsHexKey(text.bytes)) return HexDecodeChannelKey(text.bytes);
  auto identity = LoadIdentityKeysForUser(h, user_id);
  if (!identity.ok()) return global::Errorf("load identity keys for sealed-box: %w", identity.error());
  auto box = codec::Base64Decode(text.bytes);
  if (!box.ok()) return global::Errorf("decode wrapped key: %w", box.error());
  auto key = OpenSealedBox(*box, identity->keys.x25519_private);
  if (!key.ok()) return global::Errorf("open sealed box: %w", key.error());
  return key;
}

std::int64_t EnvelopeProcessor::LocalKeyVersion(const std::string& channel_id) const {
  return ChannelKeyVersionForUser(sink_.h, sink_.user_id, sink_.server_id, channel_id);
}

global::Error EnvelopeProcessor::KeyUsable(const std::string& channel_id, std::int64_t key_version) const {
  if (key_version > 0) {
    const std::int64_t local = LocalKeyVersion(channel_id);
    if (local < key_version) {
      return global::Errorf("local key version %d is behind envelope generation %d", local, key_version);
    }
  }
  auto key = ChannelKeyForUser(sink_.h, sink_.user_id, sink_.server_id, channel_id);
  if (!key.ok()) return key.error();
  OPENSSL_cleanse(key->data(), key->size());
  return {};
}

global::Result<std::string> EnvelopeProcessor::PreviousKey(const std::string& channel_id) const {
  // The user's own copy first; the channel row's for a key stored before
  // members kept their own.
  auto own = sink_.h.Query(
      "SELECT prev_channel_key_enc FROM chat_user_channel_keys WHERE channel_id = ? AND user_id = ? AND server_id = ?",
      {channel_id, sink_.user_id, sink_.server_id});
  if (!own.ok()) return global::Errorf("load previous key generation: %w", own.error());
  if (const std::string sealed = own->empty() ? "" : own->rows[0][0].Text(); !sealed.empty()) {
    auto key = OpenStoredWrappedKeyForUser(sink_.h, sink_.user_id, sealed);
    if (key.ok()) return key;
  }
  auto rows = sink_.h.Query("SELECT prev_channel_key_enc FROM chat_channels WHERE id = ? AND server_id = ?",
                            {channel_id, sink_.server_id});
  if (!rows.ok()) return global::Errorf("load previous key generation: %w", rows.error());
  const std::string sealed = rows->empty() ? "" : rows->rows[0][0].Text();
  if (sealed.empty()) return global::Errorf("no previous generation retained for %s", channel_id);
  return OpenStoredWrappedKeyForUser(sink_.h, sink_.user_id, sealed);
}

void EnvelopeProcessor::ProcessWithKeyRetry(const json::Value& f) {
  const std::string channel = frame::Str(f, "channelId");
  if (!channel.empty()) {
    const std::int64_t key_version = frame::IntTrunc(f, "keyVersion");
    global::Error err = EnsureEnvelopeKey({
        .usable = [&] { return KeyUsable(channel, key_version); },
        .fetch = [&] { return sink_.fetch_key(channel); },
        .sleep = sink_.sleep,
    });
    if (err) {
      Log().Errorf("Relay client for server %s: envelope dropped after %d key-fetch attempts for %s: %v",
                   sink_.server_id, kEnvelopeKeyAttempts, EnvelopeLogTag(f, channel), err);
    }
  }
  Process(f);
}

void EnvelopeProcessor::Process(const json::Value& f) {
  // Direct messages take their own road, which joins here with them.
  if (frame::Flag(f, "isDM")) return;
  const std::string channel = frame::Str(f, "channelId");
  const std::string payload = frame::Str(f, "payload");
  if (channel.empty() || payload.empty()) return;
  auto blob = f.find("blobId");
  const bool has_blob = blob != f.end() && !blob->is_null();
  const std::int64_t host_seq = frame::IntTrunc(f, "hostSeq");
  const std::int64_t key_version = frame::IntTrunc(f, "keyVersion");

  if (key_version > 0 && LocalKeyVersion(channel) < key_version) (void)sink_.fetch_key(channel);
  auto current = ChannelKeyForUser(sink_.h, sink_.user_id, sink_.server_id, channel);
  if (!current.ok()) {
    if (auto err = sink_.fetch_key(channel)) {
      Log().Errorf("Relay client: failed to get channel key for %s: %v", channel, current.error());
      return;
    }
    current = ChannelKeyForUser(sink_.h, sink_.user_id, sink_.server_id, channel);
    if (!current.ok()) {
      Log().Errorf("Relay client: failed to get channel key for %s after refresh: %v", channel, current.error());
      return;
    }
  }
  Wiped key{std::move(*current)};
  auto plain = DecryptWithChannelKey(key.bytes, payload);
  if (!plain.ok() && !sink_.fetch_key(channel)) {
    if (auto fresh = ChannelKeyForUser(sink_.h, sink_.user_id, sink_.server_id, channel); fresh.ok()) {
      key.bytes = std::move(*fresh);
      plain = DecryptWithChannelKey(key.bytes, payload);
    }
  }
  if (!plain.ok()) {
    if (auto prev = PreviousKey(channel); prev.ok()) {
      auto again = DecryptWithChannelKey(*prev, payload);
      if (again.ok()) {
        key.bytes = std::move(*prev);
        plain = std::move(again);
      } else {
        OPENSSL_cleanse(prev->data(), prev->size());
      }
    }
  }
  if (!plain.ok()) {
    Log().Errorf("Relay client: decrypt failed for channel %s: %v", channel, plain.error());
    return;
  }
  if (plain->size() <= kSignatureSize) return;
  SignedPayload claimed;
  if (auto err = rec::FromJSON(std::string_view(*plain).substr(kSignatureSize), claimed)) {
    Log().Errorf("Relay client: unmarshal payload failed: %v", err);
    return;
  }
  auto verified = DecryptAndVerify(payload, key.bytes, claimed.Sender);
  if (!verified.ok()) {
    Log().Errorf("Relay client: verify failed for sender %s: %v", claimed.Sender, verified.error());
    return;
  }
  // The host names the connection that routed the envelope; a payload
  // signed by someone else was re-wrapped by that member.
  if (const std::string routed_by = frame::Str(f, "senderPubkey"); !routed_by.empty() && routed_by != verified->Sender) {
    Log().Errorf("Relay client: verify failed for sender %s: routed by %s", verified->Sender, routed_by);
    return;
  }

  std::optional<ChatMessage> stored;
  const std::vector<std::string> recipients = frame::Strings(f, "recipients");
  std::string audience;
  for (const std::string& r : recipients) {
    if (!r.empty()) {
      audience = r;
      break;
    }
  }
  // Edits and deletes change stored rows and store none of their own. The
  // host checked the sender's authority; the rows and roles kept here are
  // asked again, so a host cannot make one member rewrite another's words.
  if (verified->Kind == "edit" || verified->Kind == "delete") {
    const std::string id = frame::Str(f, "id");
    std::lock_guard lock(sink_.store_locks->For(channel));
    if (auto target = TargetSeqOf(verified->Body.text); target && sink_.tombstones) {
      sink_.tombstones->KeepTarget(sink_.h, id, channel, *target);
    }
    if (!MayTouchMessage(sink_.h, sink_.server_id, channel, verified->Sender, verified->Body.text)) {
      Log().Warnf("Relay client: dropped unauthorized %s from %s", verified->Kind, verified->Sender);
    } else if (verified->Kind == "edit") {
      (void)ApplyEdit(sink_.h, channel, *verified);
    } else {
      (void)ApplyDelete(sink_.h, channel, *verified);
    }
  } else {
    const std::string mentions =
        sink_.mentions ? CaptureMentions(*sink_.mentions, sink_.h, sink_.server_id, channel, verified->Sender,
                                         verified->Body.text)
                       : "";
    auto row = StoreMessageLocally(sink_.h, *sink_.store_locks, sink_.server_id, channel, *verified, host_seq,
                                   audience, mentions);
    if (row.ok()) {
      stored = std::move(*row);
    } else {
      Log().Errorf("Relay client: store failed: %v", row.error());
    }
    if (sink_.notify) sink_.notify(channel, *verified);
  }
  if (has_blob && sink_.write_to_host) sink_.write_to_host(json::Value{{"type", "ack_blob"}, {"blobId", *blob}});

  std::string preview;
  const KindSpec* spec = LookupKind(verified->Kind);
  if (stored && spec && spec->notifyable && audience.empty()) {
    preview = PreviewText(AllTextFields(verified->Kind, verified->Body.text));
  }
  std::string handle;
  if (auto m = sink_.h.First<ChatMember>("server_id = ? AND pubkey = ?", {sink_.server_id, verified->Sender}); m.ok()) {
    handle = m->Handle;
  }
  if (sink_.push) {
    json::Value data{{"serverId", sink_.server_id}, {"channelId", channel}, {"preview", preview},
                     {"senderHandle", handle},        {"kind", verified->Kind}};
    if (stored) {
      if (auto listed = MentionsFromColumn(stored->MentionPubkeys); !listed.empty()) data["mentions"] = listed;
    }
    sink_.push("chat-message-received", std::move(data));
  }
}

}  // namespace chat
