// The sending side of a user's DMs: the next number of a conversation's
// own series, and one envelope signed, sealed and routed to the peer, or
// queued in the outbox behind the envelopes still waiting for it. The DM
// room's routes reach both through its Env.
#include <openssl/crypto.h>

#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/internal/log.hpp"

namespace chat::dmroute {
namespace {

using internal::Log;

std::string Seconds(global::Time t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

}  // namespace

std::int64_t Room::NextDMMessageSeq(const std::string& conversation_id) {
  const std::unique_lock lock = env_.lock_numbering();
  auto counter = store_.First<ChatSeqCounter>("channel_id = ?", {conversation_id});
  if (!counter.ok()) {
    if (!counter.error().Is(global::errs::kNotFound)) {
      Log().Errorf("Failed to load DM seq counter for %s: %v", conversation_id, counter.error());
      return 0;
    }
    auto top = store_.Query("SELECT COALESCE(MAX(seq), 0) FROM chat_dm_messages WHERE conversation_id = ?",
                            {conversation_id});
    if (!top.ok()) {
      Log().Errorf("Failed to load DM seq counter for %s: %v", conversation_id, top.error());
      return 0;
    }
    ChatSeqCounter row{.ChannelID = conversation_id, .NextSeq = top->rows.empty() ? 1 : top->rows[0][0].Int() + 1};
    if (auto err = store_.Insert(row)) {
      Log().Errorf("Failed to create DM seq counter for %s: %v", conversation_id, err);
      return 0;
    }
    return row.NextSeq;
  }
  const std::int64_t next = counter->NextSeq + 1;
  if (auto n = store_.Exec("UPDATE chat_seq_counters SET next_seq = ? WHERE channel_id = ?", {next, conversation_id});
      !n.ok()) {
    Log().Errorf("Failed to bump DM seq counter for %s: %v", conversation_id, n.error());
    return 0;
  }
  return next;
}

bool Room::SendDMEnvelope(std::uint64_t uid, const ChatDMConversation& conv_in, const std::string& kind,
                             const std::string& body, std::int64_t seq, std::uint64_t row_id, bool with_key) {
  ChatDMConversation conv = conv_in;
  auto identity = env_.identity(store_, uid);
  if (!identity.ok()) return false;
  auto key = DecryptDMKeyForUser(uid, conv.DMKeyEnc);
  if (!key.ok()) return false;
  auto payload = SignAndEncrypt(kind, body, identity->row.PublicKey, seq, identity->keys.ed25519_private, *key);
  OPENSSL_cleanse(identity->keys.ed25519_private.data(), identity->keys.ed25519_private.size());
  OPENSSL_cleanse(identity->keys.x25519_private.data(), identity->keys.x25519_private.size());
  if (!payload.ok()) {
    OPENSSL_cleanse(key->data(), key->size());
    return false;
  }
  DMEnvelope env{.RecipientPubkey = conv.PeerPubkey, .SenderPubkey = identity->row.PublicKey,
                 .SenderHandle = identity->row.Handle, .Payload = *payload};
  if (with_key) {
    env.SenderX25519 = identity->row.X25519PublicKey;
    if (const std::string peer_text = PeerX25519For(conv); !peer_text.empty()) {
      auto peer = ParseX25519Pubkey(peer_text);
      if (!peer.ok()) Log().Errorf("Failed to parse X25519 pubkey: %v", peer.error());
      auto wrapped = WrapDMKeyForPeer(*key, peer.ok() ? *peer : std::string());
      if (wrapped.ok()) {
        env.WrappedKey = *wrapped;
      } else {
        Log().Errorf("Failed to wrap DM key: %v", wrapped.error());
      }
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  // Envelopes queued earlier leave first; while any of them still waits for
  // this peer, this one waits behind it. A message without the key wrapped
  // for the peer waits too: a peer without the conversation could not open
  // it, and the flush wraps the key once the peer's key is known. This
  // thread never waits for the turn: with a flush running, the envelope
  // queues and a flush of its own task follows.
  std::unique_lock order(outbox_order_.For(OrderKey(uid)), std::try_to_lock);
  bool behind = !order.owns_lock();
  if (!behind) behind = FlushUserDMOutboxLocked(uid).contains(env.RecipientPubkey);
  if (with_key && env.WrappedKey.empty()) behind = true;
  if (!behind && RouteDMEnvelope(uid, env)) return true;
  const std::string sent_at = Seconds(global::Time::Now());
  ChatOutboxEntry e{.UserID = uid, .MsgID = row_id, .IsDM = true, .EnvelopeID = env_.envelope_id(*payload, seq, sent_at),
                    .Kind = kind, .Payload = *payload, .ClientSeq = seq, .SentAt = sent_at,
                    .RecipientPubkey = env.RecipientPubkey, .WrappedKey = env.WrappedKey,
                    .SenderHandle = env.SenderHandle, .SenderX25519 = env.SenderX25519,
                    .SenderPubkey = env.SenderPubkey};
  if (auto err = env_.queue_outbox(e)) Log().Errorf("queue DM envelope: %v", err);
  if (!order.owns_lock()) env_.in_background([this, uid] { FlushUserDMOutbox(uid); });
  return false;
}

}  // namespace chat::dmroute
