// DM envelopes on all three roles: routing on the sending instance (handled
// here when the recipient is served here, else handed to a host where the
// recipient is online, over the sender's own relay client), delivery on
// the handling host after the gate, and receipt on the instance holding
// the recipient identity, which opens the envelope with the conversation's
// key (made from the wrapped key on a first message) and stores, edits or
// tombstones the message.
#include <openssl/crypto.h>

#include <set>
#include <utility>

#include "apps/chat/dm/avatars.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/relay/presence.hpp"
#include "crypto/digest.hpp"
#include "externalapi/gateway.hpp"
#include "ws/ws.hpp"

namespace chat::dmroute {
namespace {

using internal::Log;

struct TargetBody {
  std::int64_t TargetSeq = 0;
  std::string Text;
  static void Describe(rec::Record<TargetBody>& r) {
    r.Name("chat.messageBodyTarget");
    r.Field("TargetSeq", &TargetBody::TargetSeq).Json("targetSeq");
    r.Field("Text", &TargetBody::Text).Json("text");
  }
};

std::optional<TargetBody> ParseTarget(const SignedPayload& p) {
  TargetBody b;
  if (rec::FromJSON(p.Body.text, b)) return std::nullopt;
  if (b.TargetSeq <= 0) return std::nullopt;
  return b;
}

}  // namespace

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::string Room::OrderKey(std::uint64_t user_id) { return "dm:" + std::to_string(user_id); }

bool Room::RecipientHostedLocally(const std::string& pubkey) const {
  if (pubkey.empty()) return false;
  if (auto n = store_.Count<ChatIdentity>("public_key = ?", {pubkey}); n.ok() && *n > 0) return true;
  auto n = store_.Query(
      "SELECT COUNT(*) FROM chat_members m JOIN chat_servers s ON s.id = m.server_id WHERE m.pubkey = ? AND "
      "m.removed_at IS NULL AND (s.host_url IS NULL OR s.host_url = '')",
      {pubkey});
  return n.ok() && !n->rows.empty() && n->rows[0][0].Int() > 0;
}

bool Room::RouteDMEnvelope(std::uint64_t user_id, const DMEnvelope& env) {
  bool connected_here = false;
  for (const auto& p : env_.peers(env.RecipientPubkey)) connected_here = connected_here || p->HasConns();
  if (connected_here || RecipientHostedLocally(env.RecipientPubkey)) {
    if (DMGate(env, nullptr)) DeliverDMEnvelopeFromHost(env);
    return true;
  }
  const json::Value f = DMEnvelopeJSON(env);
  // Only the sender's own client of a server: the host takes the sender
  // from the connection's identity, so another local user's client would
  // carry the envelope under the wrong name.
  for (const auto& p : env_.peers(env.RecipientPubkey)) {
    if (p->server_id.empty()) continue;
    if (env_.send_to_host(p->server_id, user_id, f)) return true;
  }
  // A host that holds the recipient as its own user delivers there (kept
  // for that user and pushed once online), online or not: waiting in the
  // outbox until the recipient's browser opens the server could outlast
  // the outbox entry.
  for (const std::string& server : env_.held_by_hosts(env.RecipientPubkey)) {
    if (env_.send_to_host(server, user_id, f)) return true;
  }
  return false;
}

void Room::DeliverDMEnvelopeFromHost(const DMEnvelope& env) {
  if (dm::IsSystemBotPubkey(store_, env.RecipientPubkey)) {
    // A system bot's DMs go to its server's hook scripts and nowhere else.
    env_.deliver_to_system_bot(env);
    return;
  }
  // A recipient whose identity lives elsewhere gets a kept copy before
  // anything is written, and it goes only when her instance acknowledges
  // it: a write that succeeds may still sit in a connection that is dying
  // unnoticed, and the copy then reaches her when she registers again. The
  // live frame names the copy so that her acknowledgement removes it; one
  // that arrives twice is stored once.
  const bool local = env_.user_for_pubkey(store_, env.RecipientPubkey) != 0;
  json::Value f = DMEnvelopeJSON(env);
  if (!local) {
    // A copy refused (the cap) or failed is logged by the store; the frame
    // still goes out, as one nobody waits for.
    if (const std::uint64_t id = env_.keep_copy(env); id > 0) f["blobId"] = id;
  }
  const std::string text = json::Dump(f);
  for (const auto& p : env_.peers(env.RecipientPubkey)) {
    if (p->HasConns()) (void)p->WriteAll(text);
  }
  DeliverDMToHostUsers(env);
}

void Room::DeliverDMToHostUsers(const DMEnvelope& env) {
  std::lock_guard lock(receipt_mu_);
  std::int64_t seq = 0;
  const DMReceipt first = ReceiveDM(env, seq);
  if (first == DMReceipt::kEarly) {
    KeepEarlyDM(env, seq);
    return;
  }
  if (first != DMReceipt::kStored) return;
  // A stored message may be what envelopes kept for its pair wait for: a
  // change of its number, or any envelope that lacked the key of a
  // conversation that had not begun. Each one that stores a message in
  // turn may release others.
  std::vector<std::int64_t> stored{seq};
  while (!stored.empty()) {
    const std::int64_t s = stored.back();
    stored.pop_back();
    std::vector<EarlyDM> waiting;
    for (auto it = early_dms_.begin(); it != early_dms_.end();) {
      if (it->env.RecipientPubkey == env.RecipientPubkey && it->env.SenderPubkey == env.SenderPubkey &&
          (it->needs == s || it->needs == 0)) {
        waiting.push_back(std::move(*it));
        it = early_dms_.erase(it);
      } else {
        ++it;
      }
    }
    // One still waiting keeps its place in time (and its room).
    for (EarlyDM& w : waiting) {
      std::int64_t got = 0;
      const DMReceipt r = ReceiveDM(w.env, got);
      if (r == DMReceipt::kEarly) {
        w.needs = got;
        early_dms_.push_back(std::move(w));
      }
      if (r == DMReceipt::kStored) stored.push_back(got);
    }
  }
}

void Room::KeepEarlyDM(const DMEnvelope& env, std::int64_t needs) {
  const std::size_t bytes = EarlyDMBytes(env);
  if (bytes > kEarlyDMMaxBytes) {
    Log().Warnf("dropped a DM envelope of %d bytes from %s that came before its message", bytes,
                env.SenderPubkey);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(early_dms_, [&](const EarlyDM& w) {
    if (now - w.at <= kEarlyDMKeep) return false;
    Log().Warnf("dropped a DM envelope from %s that waited %d minutes for its message",
                w.env.SenderPubkey, kEarlyDMKeep.count());
    return true;
  });
  // One pair cannot push out the envelopes of the others.
  std::size_t of_pair = 0;
  auto oldest_of_pair = early_dms_.end();
  for (auto it = early_dms_.begin(); it != early_dms_.end(); ++it) {
    if (it->env.RecipientPubkey != env.RecipientPubkey || it->env.SenderPubkey != env.SenderPubkey) continue;
    if (of_pair++ == 0) oldest_of_pair = it;
  }
  auto drop = [&](std::deque<EarlyDM>::iterator it) {
    Log().Warnf("too many DM envelopes wait for their messages; dropped the oldest from %s",
                it->env.SenderPubkey);
    early_dms_.erase(it);
  };
  if (of_pair >= kEarlyDMPerPair) drop(oldest_of_pair);
  std::size_t kept = bytes;
  for (const EarlyDM& w : early_dms_) kept += EarlyDMBytes(w.env);
  while (!early_dms_.empty() && (early_dms_.size() >= kEarlyDMCap || kept > kEarlyDMBudget)) {
    kept -= EarlyDMBytes(early_dms_.front().env);
    drop(early_dms_.begin());
  }
  Log().Infof("a DM envelope from %s waits for the message it needs", env.SenderPubkey);
  early_dms_.push_back({env, needs, now});
}

std::size_t Room::EarlyDMBytes(const DMEnvelope& env) {
  return env.Payload.size() + env.WrappedKey.size() + env.SenderHandle.size() + env.SenderX25519.size();
}

Room::DMReceipt Room::ReceiveDM(const DMEnvelope& env, std::int64_t& seq) {
  seq = 0;
  auto identity = store_.First<ChatIdentity>("public_key = ?", {env.RecipientPubkey});
  if (!identity.ok()) return DMReceipt::kDone;
  const std::uint64_t owner = identity->UserID;
  const std::string& sender = env.SenderPubkey;
  if (!IsCanonicalEd25519Pubkey(sender)) return DMReceipt::kDone;
  // The recipient's own blocks hold on its instance whatever the host knows.
  if (auto n = store_.Count<ChatBlock>("blocker_pubkey = ? AND blocked_pubkey = ?", {env.RecipientPubkey, sender});
      n.ok() && *n > 0) {
    return DMReceipt::kDone;
  }
  auto conv = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {owner, sender});
  std::string key;
  if (!conv.ok()) {
    if (!conv.error().Is(global::errs::kNotFound)) return DMReceipt::kDone;
    // Without the key the envelope waits for the one that brings it.
    if (env.WrappedKey.empty()) return DMReceipt::kEarly;
    auto keys = env_.identity(store_, owner);
    if (!keys.ok()) {
      Log().Errorf("deliverDMToHostUsers: failed to load identity keys: %v", keys.error());
      return DMReceipt::kDone;
    }
    auto raw = UnwrapDMKey(env.WrappedKey, keys->keys.x25519_private);
    if (!raw.ok()) {
      Log().Errorf("deliverDMToHostUsers: failed to unwrap DM key: %v", raw.error());
      return DMReceipt::kDone;
    }
    auto sealed = EncryptDMKeyForUser(owner, *raw);
    if (!sealed.ok()) {
      Log().Errorf("deliverDMToHostUsers: failed to encrypt DM key: %v", sealed.error());
      return DMReceipt::kDone;
    }
    std::string handle = env.SenderHandle;
    if (handle.empty()) handle = env_.handle_for(sender);
    const std::string x25519 = IsCanonicalX25519Pubkey(env.SenderX25519) ? env.SenderX25519 : "";
    ChatDMConversation row{.ID = std::string(kDMConversationPrefix) + GenerateDMID(), .PeerPubkey = sender,
                           .PeerHandle = handle, .PeerX25519Pubkey = x25519, .OwnerUserID = owner,
                           .DMKeyEnc = *sealed, .Initiator = false, .CreatedAt = global::Time::Now().UTC(),
                           .UpdatedAt = global::Time::Now().UTC()};
    if (auto err = store_.Insert(row)) {
      Log().Errorf("deliverDMToHostUsers: failed to create conversation: %v", err);
      return DMReceipt::kDone;
    }
    conv = row;
    key = std::move(*raw);
  } else {
    auto raw = DecryptDMKeyForUser(owner, conv->DMKeyEnc);
    if (!raw.ok()) {
      Log().Errorf("deliverDMToHostUsers: failed to decrypt DM key: %v", raw.error());
      return DMReceipt::kDone;
    }
    key = std::move(*raw);
  }
  auto opened = DecryptAndVerify(env.Payload, key, sender);
  if (!opened.ok() && !env.WrappedKey.empty()) {
    // The peer started the conversation anew under a new key.
    if (auto keys = env_.identity(store_, owner); keys.ok()) {
      if (auto raw = UnwrapDMKey(env.WrappedKey, keys->keys.x25519_private); raw.ok()) {
        opened = DecryptAndVerify(env.Payload, *raw, sender);
        if (opened.ok()) {
          if (auto sealed = EncryptDMKeyForUser(owner, *raw); sealed.ok()) {
            (void)store_.Exec("UPDATE chat_dm_conversations SET dm_key_enc = ? WHERE id = ?", {*sealed, conv->ID});
          }
        }
        OPENSSL_cleanse(raw->data(), raw->size());
      }
    }
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (!opened.ok()) {
    Log().Errorf("deliverDMToHostUsers: decrypt/verify failed: %v", opened.error());
    return DMReceipt::kDone;
  }
  if (opened->Sender != sender) {
    Log().Errorf("deliverDMToHostUsers: decrypt/verify failed: %v", "signed sender differs from envelope sender");
    return DMReceipt::kDone;
  }
  DMReceipt receipt = DMReceipt::kDone;
  if (opened->Kind == "edit" || opened->Kind == "delete") {
    if (!ApplyDMChange(conv->ID, sender, *opened, seq)) return DMReceipt::kEarly;
  } else if (StoreDMReceivedMessage(conv->ID, sender, env.Payload, *opened)) {
    seq = opened->Seq;
    receipt = DMReceipt::kStored;
  }
  (void)store_.Exec("UPDATE chat_dm_conversations SET last_message_at = ? WHERE id = ?",
                    {global::Time::Now().UTC(), conv->ID});
  (void)ws::UserMsg{.UserIDs = {owner}, .Event = "chat-dm-received"}.Send();
  return receipt;
}

bool Room::StoreDMReceivedMessage(const std::string& conversation, const std::string& sender,
                                     const std::string& payload, const SignedPayload& p) {
  const global::Time now = global::Time::Now().UTC();
  global::Time sent = now;
  if (auto t = global::ParseRFC3339(p.SentAt); t.ok()) sent = t->UTC();
  // A repeat of the same envelope leaves one row; a new conversation
  // numbering from 1 again keeps the older messages with the same numbers.
  const std::string envelope_id = env_.envelope_id(payload, p.Seq, p.SentAt);
  auto existing = store_.Count<ChatDMMessage>("conversation_id = ? AND sender_pubkey = ? AND envelope_id = ?",
                                              {conversation, sender, envelope_id});
  if (existing.ok() && *existing > 0) return false;
  ChatDMMessage row{.ConversationID = conversation, .SenderPubkey = sender, .Seq = p.Seq, .Kind = p.Kind,
                    .Body = p.Body.text, .SentAt = sent, .ReceivedAt = now, .Status = "delivered",
                    .CreatedAt = now, .UpdatedAt = now, .EnvelopeID = envelope_id};
  if (auto err = store_.Insert(row)) {
    Log().Errorf("deliverDMToHostUsers: store failed: %v", err);
    return false;
  }
  return true;
}

bool Room::ApplyDMChange(const std::string& conversation, const std::string& sender, const SignedPayload& p,
                            std::int64_t& target) {
  auto b = ParseTarget(p);
  if (!b) return true;
  target = b->TargetSeq;
  const global::Time now = global::Time::Now().UTC();
  constexpr std::string_view kTarget =
      " WHERE id = (SELECT MAX(id) FROM chat_dm_messages WHERE conversation_id = ? AND sender_pubkey = ? AND seq = ? "
      "AND deleted_at IS NULL)";
  auto changed =
      p.Kind == "delete"
          ? store_.Exec("UPDATE chat_dm_messages SET body = '', deleted_at = ?, updated_at = ?" + std::string(kTarget),
                        {now, now, conversation, sender, b->TargetSeq})
          : store_.Exec("UPDATE chat_dm_messages SET body = ?, edited_at = ?, updated_at = ?" + std::string(kTarget),
                        {b->Text, now, now, conversation, sender, b->TargetSeq});
  if (!changed.ok() || *changed > 0) return true;
  // Nothing changed: the message is deleted already, or has not come yet.
  auto stored = store_.Count<ChatDMMessage>("conversation_id = ? AND sender_pubkey = ? AND seq = ?",
                                            {conversation, sender, b->TargetSeq});
  return !stored.ok() || *stored > 0;
}

void Room::HandleDMRouteFrame(externalapi::WSConnection& conn, const json::Value& f) {
  DMEnvelope env = DMEnvelopeFrom(f);
  env.Type = "dm_route";
  // The sender is the identity the connection registered, never the frame's.
  env.SenderPubkey = RelayPubkey(conn);
  if (env.SenderPubkey.empty() || env.RecipientPubkey.empty() || env.Payload.empty()) return;
  if (!IsCanonicalEd25519Pubkey(env.RecipientPubkey)) return;
  if (DMGate(env, &conn)) DeliverDMEnvelopeFromHost(env);
}

bool Room::HandleHostDMFrame(RelayClient& c, const json::Value& f) {
  const std::string type = frame::Str(f, "type");
  const RelayClientParams& p = c.Params();
  if (type == "dm_route" || (type == "pending_blob" && frame::Flag(f, "isDM"))) {
    if (!frame::Str(f, "payload").empty()) {
      DMEnvelope env = DMEnvelopeFrom(f);
      if (env.RecipientPubkey.empty()) env.RecipientPubkey = p.pubkey;
      // Only envelopes for this client's own identity.
      if (env.RecipientPubkey == p.pubkey) DeliverDMToHostUsers(env);
    }
    if (f.contains("blobId")) (void)c.SendEnvelope(json::Dump(json::Value{{"type", "ack_blob"}, {"blobId", f["blobId"]}}));
    return true;
  }
  if (type == "dm_read") {
    HandleHostDMRead(c, f);
    return true;
  }
  if (type == "dm_request") {
    const std::string id = frame::Str(f, "requestId");
    const std::string initiator = frame::Str(f, "initiatorPubkey");
    if (id.empty() || initiator.empty()) return true;
    auto row = store_.First<ChatDMRequest>("id = ?", {id});
    if (!row.ok()) {
      if (!row.error().Is(global::errs::kNotFound)) return true;
      const global::Time now = global::Time::Now().UTC();
      ChatDMRequest mirror{.ID = id, .InitiatorPubkey = initiator, .RecipientPubkey = p.pubkey, .Status = "pending",
                           .ServerID = p.server_id, .CreatedAt = now, .UpdatedAt = now};
      if (store_.Insert(mirror)) return true;
      row = mirror;
    } else if (row->Status != "pending") {
      return true;
    }
    const auto avatars = dm::PeerAvatarURLs(store_, {initiator});
    auto a = avatars.find(initiator);
    (void)ws::UserMsg{.UserIDs = {p.user_id},
                      .Event = "chat-dm-request",
                      .Data = {{"id", id},
                               {"initiatorPubkey", initiator},
                               {"initiatorHandle", frame::Str(f, "initiatorHandle")},
                               {"avatarUrl", a == avatars.end() ? "" : a->second},
                               {"createdAt", row->CreatedAt.UTC().Format(global::kRFC3339)}}}
        .Send();
    return true;
  }
  if (type == "dm_request_result") {
    const std::string id = frame::Str(f, "requestId");
    const std::string status = frame::Str(f, "status");
    if (id.empty() || (status != "accepted" && status != "denied")) return true;
    const global::Time now = global::Time::Now().UTC();
    (void)store_.Exec("UPDATE chat_dm_requests SET status = ?, responded_at = ?, updated_at = ? WHERE id = ? AND "
                      "status = ?",
                      {status, now, now, id, "pending"});
    (void)ws::UserMsg{.UserIDs = {p.user_id}, .Event = "chat-dm-request-result", .Data = f}.Send();
    return true;
  }
  if (type == "error" && frame::Str(f, "error") == "dm_denied") {
    const std::string hash = frame::Str(f, "payloadHash");
    auto entries = store_.Find<ChatOutboxEntry>("user_id = ? AND is_dm = ?", {p.user_id, true});
    if (entries.ok()) {
      for (const ChatOutboxEntry& e : *entries) {
        if (crypto::Sha256Hex(e.Payload) != hash) continue;
        if (e.MsgID != 0) (void)store_.Exec("UPDATE chat_dm_messages SET status = ? WHERE id = ?", {"failed", e.MsgID});
        (void)store_.Exec("DELETE FROM chat_outbox WHERE id = ?", {e.ID});
      }
    }
    (void)ws::UserMsg{.UserIDs = {p.user_id},
                      .Event = "chat-dm-request-result",
                      .Data = {{"status", "denied"}, {"peerPubkey", frame::Str(f, "recipientPubkey")}}}
        .Send();
    return true;
  }
  return false;
}

std::string Room::PeerX25519For(ChatDMConversation& conv) {
  if (!conv.PeerX25519Pubkey.empty()) return conv.PeerX25519Pubkey;
  std::string found;
  if (auto local = store_.First<ChatIdentity>("public_key = ?", {conv.PeerPubkey});
      local.ok() && IsCanonicalX25519Pubkey(local->X25519PublicKey)) {
    found = local->X25519PublicKey;
  } else if (auto m = store_.First<ChatMember>("pubkey = ? AND removed_at IS NULL AND x25519_pubkey <> ''",
                                               {conv.PeerPubkey});
             m.ok() && IsCanonicalX25519Pubkey(m->X25519Pubkey)) {
    found = m->X25519Pubkey;
  }
  if (found.empty()) return {};
  conv.PeerX25519Pubkey = found;
  (void)store_.Exec("UPDATE chat_dm_conversations SET peer_x25519_pubkey = ? WHERE id = ?", {found, conv.ID});
  return found;
}

std::string Room::WrapDMKeyForConversationPeer(std::uint64_t user_id, ChatDMConversation& conv) {
  const std::string peer_text = PeerX25519For(conv);
  if (peer_text.empty()) return {};
  auto peer = ParseX25519Pubkey(peer_text);
  if (!peer.ok()) {
    Log().Errorf("Failed to parse X25519 pubkey: %v", peer.error());
    return {};
  }
  auto key = DecryptDMKeyForUser(user_id, conv.DMKeyEnc);
  if (!key.ok()) {
    Log().Errorf("Failed to wrap DM key: %v", key.error());
    return {};
  }
  auto wrapped = WrapDMKeyForPeer(*key, *peer);
  OPENSSL_cleanse(key->data(), key->size());
  if (!wrapped.ok()) {
    Log().Errorf("Failed to wrap DM key: %v", wrapped.error());
    return {};
  }
  return *wrapped;
}

void Room::FlushUserDMOutbox(std::uint64_t user_id) {
  std::lock_guard order(outbox_order_.For(OrderKey(user_id)));
  (void)FlushUserDMOutboxLocked(user_id);
}

std::set<std::string> Room::FlushUserDMOutboxLocked(std::uint64_t user_id) {
  std::set<std::string> waiting;
  auto entries = store_.Find<ChatOutboxEntry>("user_id = ? AND is_dm = ? AND expires_at > ?",
                                              {user_id, true, global::Time::Now().UTC()}, {.order = "id ASC"});
  if (!entries.ok()) {
    Log().Errorf("Chat outbox: failed to load DM entries: %v", entries.error());
    return waiting;
  }
  for (const ChatOutboxEntry& e : *entries) {
    // Everything after an entry that must wait, waits with it: the peer
    // gets the conversation's envelopes in the order they were written.
    if (waiting.contains(e.RecipientPubkey)) continue;
    DMEnvelope env{.RecipientPubkey = e.RecipientPubkey, .SenderPubkey = e.SenderPubkey,
                   .SenderHandle = e.SenderHandle, .SenderX25519 = e.SenderX25519, .Payload = e.Payload,
                   .WrappedKey = e.WrappedKey};
    // A message written before the peer's X25519 key was known leaves with
    // the conversation's key wrapped for the peer once it is.
    if (!e.SenderX25519.empty() && e.WrappedKey.empty()) {
      auto conv = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {user_id, e.RecipientPubkey});
      if (!conv.ok()) {
        if (!conv.error().Is(global::errs::kNotFound)) {
          waiting.insert(e.RecipientPubkey);
          continue;
        }
        // The conversation is gone, and with it the key its payload was
        // sealed under: nothing could ever open it.
        (void)store_.Exec("DELETE FROM chat_outbox WHERE id = ?", {e.ID});
        continue;
      }
      env.WrappedKey = WrapDMKeyForConversationPeer(user_id, *conv);
      if (env.WrappedKey.empty()) {
        waiting.insert(e.RecipientPubkey);
        continue;
      }
      if (auto n = store_.Exec("UPDATE chat_outbox SET wrapped_key = ? WHERE id = ?", {env.WrappedKey, e.ID}); !n.ok()) {
        Log().Errorf("Chat outbox: keep wrapped DM key of entry %d: %v", e.ID, n.error());
      }
    }
    if (!RouteDMEnvelope(user_id, env)) {
      waiting.insert(e.RecipientPubkey);
      continue;
    }
    (void)store_.Exec("DELETE FROM chat_outbox WHERE id = ?", {e.ID});
    if (e.MsgID != 0) {
      (void)store_.Exec("UPDATE chat_dm_messages SET status = ?, received_at = ? WHERE id = ? AND status = ?",
                        {"delivered", global::Time::Now().UTC(), e.MsgID, "pending"});
      (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "chat-dm-received"}.Send();
    }
  }
  return waiting;
}

void Room::ScheduleDMOutboxFlushes(const std::string& where, const db::Args& args) {
  auto users = store_.Query("SELECT DISTINCT o.user_id FROM chat_outbox o WHERE o.is_dm = ? AND " + where,
                            [&] {
                              db::Args all{true};
                              all.insert(all.end(), args.begin(), args.end());
                              return all;
                            }());
  if (!users.ok()) {
    Log().Errorf("Chat outbox: failed to find waiting DMs: %v", users.error());
    return;
  }
  for (const auto& row : users->rows) {
    const auto uid = static_cast<std::uint64_t>(row[0].Int());
    env_.in_background([this, uid] { FlushUserDMOutbox(uid); });
  }
}

void Room::ScheduleDMOutboxFlushFor(const std::string& recipient) {
  ScheduleDMOutboxFlushes("o.recipient_pubkey = ?", {recipient});
}

void Room::ScheduleDMOutboxFlushForServer(const std::string& server_id) {
  ScheduleDMOutboxFlushes("o.sender_x25519 <> '' AND (o.wrapped_key IS NULL OR o.wrapped_key = '') AND "
                          "o.recipient_pubkey IN (SELECT m.pubkey FROM chat_members m WHERE m.server_id = ? AND "
                          "m.removed_at IS NULL AND m.x25519_pubkey <> '')",
                          {server_id});
}

}  // namespace chat::dmroute
