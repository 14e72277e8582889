#pragma once
// The delivery of direct messages between instances: on the sending
// instance the next number of a conversation's series, the envelope signed,
// sealed and routed (handled here when the recipient is served here, else
// handed to a host where the recipient is online or that holds it as its
// own user, over the sender's own relay client) or queued in the outbox
// behind the envelopes still waiting for its peer, with the flushes of that
// outbox; on the handling host the privacy gate and the delivery to a
// system bot, the recipient's relay connections and its local user; on the
// instance holding the recipient identity the receipt, which opens the
// envelope with the conversation's key (made from the wrapped key on a
// first message) and stores, edits or tombstones the message, keeping an
// envelope that came before what it needs. The "dm_route" and "dm_read"
// frames of a member's connection and the DM frames a host sends reach the
// room through the app's relay dispatch.
//
// The relay clients and the presence of relay peers, the identities' keys,
// the store-and-forward copies, the outbox rows, the numbering lock shared
// with the channels, the hook scripts of system bots and the DM room's
// requests and read positions stay with the app; the room reaches them
// through the Env.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/dm/envelope.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/keyed_mutexes.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/time.hpp"

namespace externalapi {
class WSConnection;
}

namespace chat {
class RelayClient;
class RelayPeer;
}  // namespace chat

namespace chat::dmroute {

/// A local user's identity row with its opened keys.
struct OpenedIdentity {
  KeySet keys;
  ChatIdentity row;
};

/// What the room needs of the rest of the chat app.
struct Env {
  /// The local user whose identity `pubkey` is; 0 for none.
  std::function<std::uint64_t(const db::DB& h, std::string_view pubkey)> user_for_pubkey;
  /// The user's identity row with its opened keys; the error otherwise.
  std::function<global::Result<OpenedIdentity>(const db::DB& h, std::uint64_t user_id)> identity;
  /// The handle shown for an identity: a local identity's, a live member's,
  /// else the key's first 12 characters.
  std::function<std::string(const std::string& pubkey)> handle_for;
  /// The relay peers of the identity on this host, one per server.
  std::function<std::vector<std::shared_ptr<RelayPeer>>(const std::string& pubkey)> peers;
  /// The joined servers whose host holds the identity as its own user.
  std::function<std::vector<std::string>(const std::string& pubkey)> held_by_hosts;
  /// Writes `frame` to the host of `server` over the user's own relay
  /// client; false when none is open.
  std::function<bool(const std::string& server, std::uint64_t user_id, const json::Value& frame)> send_to_host;
  /// Hands a system bot's envelope to its server's hook scripts.
  std::function<void(const DMEnvelope& env)> deliver_to_system_bot;
  /// Keeps a store-and-forward copy of the envelope for its recipient until
  /// her instance acknowledges it; the copy's id, 0 when none was kept.
  std::function<std::uint64_t(const DMEnvelope& env)> keep_copy;
  /// Whether a kept DM copy from either identity to the other waits.
  std::function<bool(const std::string& a, const std::string& b)> copies_between;
  /// The expiry of an envelope held behind a DM request from `held_at`.
  std::function<global::Time(global::Time held_at)> hold_expiry;
  /// Queues an entry in the outbox.
  std::function<global::Error(ChatOutboxEntry& e)> queue_outbox;
  /// The id of one envelope: its payload, number and sent time.
  std::function<std::string(std::string_view payload, std::int64_t seq, std::string_view sent_at)> envelope_id;
  /// Takes the app's lock over the numbering of messages.
  std::function<std::unique_lock<std::mutex>()> lock_numbering;
  /// Runs `task` on the app's bounded background pool.
  std::function<void(std::function<void()> task)> in_background;
  /// Answers a DM request owned here, as the DM room does.
  std::function<global::Result<ChatDMRequest>(const std::string& request_id, const std::string& status,
                                              const std::string& responder)>
      resolve_request;
  /// A new DM request to its recipient's relay peers and browsers.
  std::function<void(const ChatDMRequest& r)> notify_request;
  /// Tells the sender that the recipient does not take its DMs (`from`:
  /// the sender's relay connection here, null for a sender of this
  /// instance).
  std::function<void(const DMEnvelope& env, externalapi::WSConnection* from)> notify_denied;
  /// A receipt for the local user whose identity is `peer`; false when
  /// there is no such user or conversation.
  std::function<bool(const std::string& peer, const std::string& reader, const std::string& handle,
                     std::int64_t pos)>
      deliver_read_locally;
  /// A receipt a host relayed to the local user `user_id`.
  std::function<void(std::uint64_t user_id, const std::string& reader, const std::string& handle, std::int64_t pos)>
      apply_peer_read;
};

/// Safe from any thread: the DM room's routes, the relay's frame handlers,
/// the hook scripts and the background flushes call it at once. Every
/// receipt runs under the room's receipt lock, and a user's flushes and
/// sends take turns under its outbox lock.
class Room {
 public:
  Room(db::DB store, Env env);

  // The gate (gate.cpp).
  /// The privacy gate every DM envelope passes on the instance that
  /// delivers it to its recipient. `from` is the sender's relay connection
  /// on this host, null for a sender of this instance. True: deliver now.
  /// False: dropped (blocked pair, a system bot not taking DMs), refused
  /// (the sender hears "dm_denied") or, while `may_hold`, held behind the
  /// pair's DM request; without `may_hold` (a call invite) the request path
  /// is a refusal too and nothing is stored.
  bool DMGate(const DMEnvelope& env, externalapi::WSConnection* from, bool may_hold = true);
  /// The pair exchanged DMs through this instance and was not closed since.
  bool DMPairHasHistory(const std::string& sender, const std::string& recipient) const;

  // Routing, delivery and receipt (routing.cpp).
  /// Routes an envelope a local user wrote: handled here when the recipient
  /// is served here, else handed to a host where the recipient is online,
  /// or to a host that holds the recipient as its own user, over this
  /// user's own relay client of that server. False: no route.
  bool RouteDMEnvelope(std::uint64_t user_id, const DMEnvelope& env);
  /// Delivers an envelope that passed the gate: to a system bot, the
  /// recipient's relay connections, its local user; kept for later when the
  /// recipient is not connected.
  void DeliverDMEnvelopeFromHost(const DMEnvelope& env);
  /// Receipt on the instance holding the recipient identity.
  void DeliverDMToHostUsers(const DMEnvelope& env);
  bool RecipientHostedLocally(const std::string& pubkey) const;
  /// "dm_route" of a member's relay connection on this host, under the
  /// identity the connection registered.
  void HandleDMRouteFrame(externalapi::WSConnection& conn, const json::Value& frame);
  /// "dm_route", a kept DM copy, "dm_request", "dm_request_result" and the
  /// "dm_denied" refusal; false for any other frame.
  bool HandleHostDMFrame(RelayClient& c, const json::Value& frame);

  // The outbox (routing.cpp).
  /// Resends the user's waiting DM envelopes in order, taking its turn
  /// with the user's sends. An entry that finds no route, or a message
  /// whose peer's X25519 key is still unknown, stays, and so does every
  /// later entry to that peer; a message gets its key wrapped for the peer
  /// as soon as the key is known.
  void FlushUserDMOutbox(std::uint64_t user_id);
  /// A flush on a task of its own for every user with DM entries waiting
  /// for `recipient` (it came online, or its key became known here).
  void ScheduleDMOutboxFlushFor(const std::string& recipient);
  /// The same for the users whose messages wait for the key of a member of
  /// `server_id` that the server's roster has now brought.
  void ScheduleDMOutboxFlushForServer(const std::string& server_id);

  // Sending (send.cpp).
  /// The next number of the conversation's own series; 0 on a store failure.
  std::int64_t NextDMMessageSeq(const std::string& conversation_id);
  /// Signs, seals and routes one envelope of the conversation; queued in the
  /// outbox when no route is open or earlier envelopes still wait. True
  /// when routed.
  bool SendDMEnvelope(std::uint64_t user_id, const ChatDMConversation& conv, const std::string& kind,
                      const std::string& body, std::int64_t seq, std::uint64_t row_id, bool with_key);

  // The "dm_read" receipts that reach this instance over the relay, handed
  // to the DM room (read_frames.cpp).
  void HandlePeerDMReadFrame(externalapi::WSConnection& conn, const json::Value& frame);
  void HandleHostDMRead(const RelayClient& c, const json::Value& frame);

 private:
  // What the receipt of one envelope came to.
  enum class DMReceipt {
    kDone,    // handled, or refused for good
    kStored,  // a new message stored
    kEarly,   // it needs a message or a key that has not come yet
  };
  /// `seq` receives the number of the message stored (kStored), or of the
  /// message an early change waits for (kEarly; 0 when it waits for the
  /// conversation's key).
  DMReceipt ReceiveDM(const DMEnvelope& env, std::int64_t& seq);
  /// Keeps an envelope that waits for message `needs` (0: for the key).
  void KeepEarlyDM(const DMEnvelope& env, std::int64_t needs);
  static std::size_t EarlyDMBytes(const DMEnvelope& env);
  /// False when no new message was stored (a repeat, or a store failure).
  bool StoreDMReceivedMessage(const std::string& conversation, const std::string& sender, const std::string& payload,
                              const SignedPayload& p);
  /// An edit or deletion; false when its message (number `target`) is not
  /// stored yet.
  bool ApplyDMChange(const std::string& conversation, const std::string& sender, const SignedPayload& p,
                     std::int64_t& target);
  /// The flush with the user's turn already taken; answers the peers whose
  /// entries still wait.
  std::set<std::string> FlushUserDMOutboxLocked(std::uint64_t user_id);
  void ScheduleDMOutboxFlushes(const std::string& where, const db::Args& args);
  /// The peer's X25519 key text: the conversation's, else a local
  /// identity's or a live member row's (then kept in the conversation);
  /// empty while unknown.
  std::string PeerX25519For(ChatDMConversation& conv);
  /// The conversation's key wrapped for the peer; empty while the peer's
  /// key is unknown or when wrapping fails (logged).
  std::string WrapDMKeyForConversationPeer(std::uint64_t user_id, ChatDMConversation& conv);
  /// The key of the user's turn in outbox_order_.
  static std::string OrderKey(std::uint64_t user_id);

  db::DB store_;
  Env env_;
  // Envelopes of direct messages that came before what they need: an edit
  // or deletion before its message, or one without the conversation's key
  // before the message that brings it (envelopes released together may
  // meet this instance in any order). They are received again after a
  // message of their pair is stored. receipt_mu_ is held over every
  // receipt, so a message and an envelope waiting for it cannot pass each
  // other. Only envelopes that may now go through are received again.
  struct EarlyDM {
    DMEnvelope env;
    std::int64_t needs = 0;  // the message number it waits for; 0: the key
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::size_t kEarlyDMCap = 512;
  static constexpr std::size_t kEarlyDMPerPair = 64;
  // A frame may carry 2 MiB: larger envelopes are not kept, and all kept
  // ones together stay within the budget.
  static constexpr std::size_t kEarlyDMMaxBytes = std::size_t{64} << 10;
  static constexpr std::size_t kEarlyDMBudget = std::size_t{4} << 20;
  static constexpr auto kEarlyDMKeep = std::chrono::minutes(30);
  std::mutex receipt_mu_;
  std::deque<EarlyDM> early_dms_;
  // One per user: a flush and a send's routing take turns, so the peers
  // get a user's envelopes in the order they were written.
  KeyedMutexes outbox_order_;
};

}  // namespace chat::dmroute
