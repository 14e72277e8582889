#pragma once
// The direct-message room of the chat app: a user's conversations from the
// browser (opening, listing, reading and deleting them; sending, editing,
// deleting, resending and dropping messages), the DM requests addressed to
// the user with the answer to one (on the instance that owns the request,
// with the held envelopes delivered and both sides told), the read
// positions (how far the owner read the peer's messages, moved from the
// browser and through the caller's API key, only forward, and how far the
// peer read the owner's: the receipt), and a member's per-server DM and
// friend-request switches. The chat app makes the room once its store is
// open, gives it what it needs of the rest of the app in an Env and mounts
// the room's tables where the rows stand in its own.
//
// What travels to other instances stays outside the room: the signed
// envelopes with their outbox, the gate and their delivery are the DM
// delivery room's (dmroute/), the "dm_read" frames to the peer's relay
// connections and the reader's host and the frames to a joined server's
// host are the app's; the room reaches both through the Env. The DM
// delivery room's gate hands a request it opens or answers to the room,
// and it hands the room a receipt that arrived; the app's relay dispatch
// hands it a member's answer to a request, a member's switch and a
// registered connection's pending requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/dm/envelope.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace externalapi {
class WSConnection;
}

namespace chat::dm {

/// A member's per-server switch.
enum class MemberSwitch { kDM, kFriendRequests };

/// What the room needs of the rest of the chat app.
struct Env {
  /// The local user whose identity `pubkey` is; 0 for none.
  std::function<std::uint64_t(const db::DB& h, std::string_view pubkey)> user_for_pubkey;
  /// Tells the peer of the user's conversation that `reader` (the user's
  /// identity, named `handle`) read up to `pos`, once and never queued:
  /// directly when the peer is a user here (DeliverReadLocally), to the
  /// peer's relay connections and through one of the user's own host
  /// connections.
  std::function<void(std::uint64_t user_id, const ChatDMConversation& conv, const std::string& reader,
                     const std::string& handle, std::int64_t pos)>
      fanout_read;
  /// The user's identity row once its keys open; the error otherwise.
  std::function<global::Result<ChatIdentity>(const db::DB& h, std::uint64_t user_id)> identity;
  /// The Ed25519 key text of the user's identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// The handle shown for an identity: a local identity's, a live member's,
  /// else the key's first 12 characters.
  std::function<std::string(const std::string& pubkey)> handle_for;
  /// Narrows a page of the user's DM messages (conditions `where` over
  /// `args`) by the search query `q`. False when the answer is written
  /// instead (too many searches, a query refused).
  std::function<bool(web::Ctx& c, std::uint64_t user_id, const std::string& q, std::string& where, db::Args& args)>
      narrow_search;
  /// The media blob ids a message body references, in body order.
  std::function<std::vector<std::string>(std::string_view kind, std::string_view body)> media_of;
  /// Deletes the conversation's blobs `blob_ids` with their files.
  std::function<void(const std::vector<std::string>& blob_ids, const std::string& conversation)> delete_media;
  /// Drops the outbox entries still waiting for one of the user's DM
  /// messages.
  std::function<global::Error(const db::DB& h, std::uint64_t user_id, std::uint64_t message_id)> drop_outbox_entries;
  /// The next number of the conversation's own series; 0 on a store failure.
  std::function<std::int64_t(const std::string& conversation)> next_seq;
  /// Signs, seals and routes one envelope of the conversation (`with_key`:
  /// the DM key wrapped for the peer rides along); queued in the outbox when
  /// no route is open or earlier envelopes still wait. True when routed.
  std::function<bool(std::uint64_t user_id, const ChatDMConversation& conv, const std::string& kind,
                     const std::string& body, std::int64_t seq, std::uint64_t row_id, bool with_key)>
      send_envelope;
  /// Writes `frame` to the host of `server` over the user's own relay
  /// client; false when none is open.
  std::function<bool(const std::string& server, std::uint64_t user_id, const json::Value& frame)> send_to_host;
  /// Delivers an envelope that passed the gate: to a system bot, the
  /// recipient's relay connections, its local user; kept for later when the
  /// recipient is not connected.
  std::function<void(const DMEnvelope& env)> deliver_envelope;
  /// Writes `text` to every relay peer of the identity on this host.
  std::function<void(const std::string& pubkey, const std::string& text)> write_to_peers;
  /// Runs `task` on the app's bounded background pool.
  std::function<void(std::function<void()> task)> in_background;
  /// Whether the server is a mirror of one hosted elsewhere.
  std::function<bool(const std::string& server)> server_remote;
  /// Tells the members of a server hosted here, and the browsers, that a
  /// member's profile changed.
  std::function<void(const std::string& server)> profile_changed;
};

/// Safe from any thread: the routes and the relay's frame handlers call it
/// at once, and it keeps no state beside the store handle.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The session routes of the caller's per-server switches, which stand
  /// after the friends room's rows.
  static std::span<const web::Route<Room>> OverrideRoutes();
  /// The account API rows of the caller's per-server switches,
  /// conversations, messages and read positions, in their order.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();

  /// A receipt for the local user whose identity is `peer`: raises the
  /// peer-read position of its conversation with `reader` and tells its
  /// browsers. False when `peer` is no user here or holds no such
  /// conversation.
  bool DeliverReadLocally(const std::string& peer, const std::string& reader, const std::string& handle,
                          std::int64_t pos);
  /// A receipt a host relayed to the local user `user_id`: the same for its
  /// conversation with `reader`, when there is one.
  void ApplyPeerRead(std::uint64_t user_id, const std::string& reader, const std::string& handle, std::int64_t pos);

  // Conversations and messages (conversation_handlers.cpp).
  void ListDMs(web::Ctx& c);
  void CreateDM(web::Ctx& c);
  void ListDMMessages(web::Ctx& c);
  void DeleteDM(web::Ctx& c);
  void SendDMMessage(web::Ctx& c);
  void EditDMMessage(web::Ctx& c);
  void DeleteDMMessage(web::Ctx& c);
  void RetryDMMessage(web::Ctx& c);
  void DiscardDMMessage(web::Ctx& c);
  // DM requests (request_handlers.cpp).
  void ListDMRequests(web::Ctx& c);
  void RespondDMRequest(web::Ctx& c);
  // Read positions (room.cpp).
  void AckRead(web::Ctx& c);
  void BulkAckRead(web::Ctx& c);
  void ReadState(web::Ctx& c);

  // DM requests owned here and their notices (request_frames.cpp).
  /// Answers a request owned here ("accepted" or "denied") and what follows
  /// it: the held envelopes delivered oldest first or dropped, both sides
  /// told in the background. Errors name the refusal.
  global::Result<ChatDMRequest> ResolveDMRequest(const std::string& request_id, const std::string& status,
                                                 const std::string& responder);
  /// A new request to its recipient's relay peers and browsers.
  void NotifyDMRequest(const ChatDMRequest& r);
  /// Tells the sender that the recipient does not take its DMs: a
  /// "dm_denied" frame on `from`, its relay connection on this host, or
  /// the browsers of a sender of this instance (null `from`).
  void NotifyDMDenied(const DMEnvelope& env, externalapi::WSConnection* from);
  /// The browser event `event` to the local user whose identity `pubkey`
  /// is; nothing when there is none.
  void NotifyDMRequestUser(const std::string& pubkey, const std::string& event, const json::Value& data);
  /// Every "pending" request addressed to the connection's identity, one
  /// "dm_request" frame each.
  void DeliverPendingDMRequests(const std::shared_ptr<externalapi::WSConnection>& conn);
  /// "dm_request_respond" of a registered connection: the answer of its
  /// identity to a request owned here.
  void HandleDMRequestRespond(externalapi::WSConnection& conn, const json::Value& frame);

  // Per-server DM and friend-request switches (override_handlers.cpp).
  void SetDMOverride(web::Ctx& c);
  void SetFriendReqOverride(web::Ctx& c);
  /// "dm_override_set" and "friend_req_override_set" of a registered
  /// connection, for its own identity on a server hosted here.
  void HandleOverrideSet(externalapi::WSConnection& conn, MemberSwitch which, const json::Value& f);

 private:
  global::Error SetMemberOverrideCore(MemberSwitch which, const std::string& server, const std::string& pubkey,
                                      std::optional<bool> value);
  void SetMemberOverride(web::Ctx& c, MemberSwitch which);
  void DeliverHeldDMEnvelopes(const ChatDMRequest& r);
  json::Value DMRequestFrame(const ChatDMRequest& r) const;
  void NotifyDMRequestResult(const ChatDMRequest& r);

  db::DB store_;
  Env env_;
};

}  // namespace chat::dm
