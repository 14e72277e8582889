#pragma once
// The friends room of the chat app: friend requests and friendships from
// the browser and through the caller's API key (a new request with its
// checks in their fixed order, the recipient's answer, the removal of a
// friend, the lists and the lookup by handle), the relay frames of friend
// requests on both sides (a host decides for the identities its member
// connections registered; a member instance mirrors what its host tells
// it), the request cards with their Accept and Deny buttons, the contact
// invites with the signed calls between instances that carry them, and
// the blocks. The chat app makes the room once its store is open, gives it
// what it needs of the rest of the app in an Env and mounts the room's
// tables where the rows stand in its own.
//
// The relay clients and connections, the presence of relay peers, the
// identities' keys, the browser pushes and the media views stay with the
// app; the room reaches them through the Env, and the app's relay dispatch
// hands the friend frames to the room.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/chat/dm/records.hpp"
#include "apps/chat/friends/claims.hpp"
#include "apps/chat/friends/friends.hpp"
#include "apps/chat/identity_crypto.hpp"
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

namespace chat {
class RelayClient;
}

namespace chat::friends {

/// A local user's identity row with its opened keys.
struct OpenedIdentity {
  KeySet keys;
  ChatIdentity row;
};

/// What an invite link names: the code and the base URL of the instance
/// ("scheme://host[:port]"), empty for a bare code.
struct InviteLinkParts {
  std::string code;
  std::string base;
};

/// What the room needs of the rest of the chat app.
struct Env {
  /// The local user whose identity `pubkey` is; 0 for none.
  std::function<std::uint64_t(const db::DB& h, std::string_view pubkey)> user_for_pubkey;
  /// The Ed25519 key text of the user's identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// The opened keys of the user's identity; the error otherwise.
  std::function<global::Result<KeySet>(const db::DB& h, std::uint64_t user_id)> identity_keys;
  /// The user's identity row with its opened keys; the error otherwise.
  std::function<global::Result<OpenedIdentity>(const db::DB& h, std::uint64_t user_id)> identity;
  /// The code and the base URL an invite link names; nothing for text that
  /// is no invite link or bare code.
  std::function<std::optional<InviteLinkParts>(std::string_view text)> read_invite_link;
  /// The handle shown for an identity: a local identity's, a live member's,
  /// else the key's first 12 characters.
  std::function<std::string(const std::string& pubkey)> handle_for;
  /// Whether the server is a mirror of one hosted elsewhere.
  std::function<bool(const std::string& server)> server_remote;
  /// Whether the identity has a relay peer on this host.
  std::function<bool(const std::string& pubkey)> relay_online;
  /// Writes `text` to every relay peer of the identity on this host.
  std::function<void(const std::string& pubkey, const std::string& text)> write_to_peers;
  /// The browser event `event` to the local user whose identity `pubkey`
  /// is; nothing when there is none.
  std::function<void(const std::string& pubkey, const std::string& event, const json::Value& data)> push;
  /// Runs `task` on the app's bounded background pool.
  std::function<void(std::function<void()> task)> in_background;
  /// Writes `frame` to the host of `server` over the user's own relay
  /// client; false when none is open.
  std::function<bool(const std::string& server, std::uint64_t user_id, const json::Value& frame)> send_to_host;
  /// Forgets every cached decision of who may view which media, so that a
  /// block hides the pair's DM media at once.
  std::function<void()> forget_media_views;
};

/// Safe from any thread: the routes, the relay's frame handlers and the
/// cards' buttons call it at once. A host's request and its result are
/// mirrored under the room's own lock.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes of blocks, requests, lists, the lookup, the
  /// contact invites and the removal of a friend, below the app's group, in
  /// their order.
  static std::span<const web::Route<Room>> Routes();
  /// The public contact endpoints another instance calls with a signed
  /// claim: no key, limited per client address.
  static std::span<const externalapi::Endpoint<Room>> PublicEndpoints();
  /// The account API rows of the caller's friends, friend requests and
  /// blocks, in their order.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();

  // Friend requests and friendships on this instance (request_handlers.cpp).
  /// A request from `me` to `key` (or to the identity named `handle` when
  /// `key` is empty), carried by the smallest shared server this instance
  /// hosts or by none for two identities of this instance. A refusal's
  /// error carries FriendRefusal and reads as a sentence for the user.
  global::Result<FriendRequestOutcome> CreateFriendRequestCore(const std::string& me, const std::string& key,
                                                               const std::string& handle);
  /// Answers a request owned here ("accepted" or "denied"): the friendships
  /// made, the card dismissed, both sides told in the background.
  /// kFriendRequestNotPending and kFriendRequestNotRecipient name the
  /// refusals.
  global::Result<ChatFriendRequest> ResolveFriendRequest(const std::string& id, const std::string& status,
                                                         const std::string& responder);
  /// Tells both sides' relay peers and browsers how a request ended
  /// (`status`; "removed" for a friendship gone, with no id or server).
  void NotifyFriendRequestResult(const std::string& id, const std::string& server, const std::string& initiator,
                                 const std::string& recipient, const std::string& status);

  void CreateFriendRequest(web::Ctx& c);
  void RespondFriendRequest(web::Ctx& c);
  void RemoveFriend(web::Ctx& c);
  void ListFriends(web::Ctx& c);
  void ListFriendRequests(web::Ctx& c);
  void LookupFriendHandle(web::Ctx& c);

  // Friend frames over the relay (relay_frames.cpp).
  /// The answer of a user to a request another instance decides, on the
  /// user's own relay client of `server` (any of the user's clients when it
  /// is empty); false when none took it.
  bool SendFriendRequestRespond(std::uint64_t user_id, const std::string& server, const std::string& request_id,
                                const std::string& action);
  /// Host side: "friend_request_create", "friend_request_respond" and
  /// "friend_remove" of a registered connection, on behalf of its identity.
  void HandleFriendRequestCreate(externalapi::WSConnection& conn, const json::Value& frame);
  void HandleFriendRequestRespond(externalapi::WSConnection& conn, const json::Value& frame);
  void HandleFriendRemove(externalapi::WSConnection& conn, const json::Value& frame);
  /// Every pending request addressed to the connection's identity, then the
  /// ids of all its open and denied requests for the member to prune by.
  void DeliverPendingFriendRequests(const std::shared_ptr<externalapi::WSConnection>& conn);
  /// Member side: the friend frames and friend errors a host sends; false
  /// for any other frame.
  bool HandleHostFriendFrame(RelayClient& c, const json::Value& frame);

  // Friend request cards (card_handlers.cpp).
  /// Cards for the pending requests, and handlers for the cards kept from
  /// before a restart; once at every start.
  void ReclaimFriendRequestCards();

  // Contact invites (contact_handlers.cpp): the caller's own from the
  // browser and through its API key, and the signed calls of another
  // instance.
  void CreateContactInvite(web::Ctx& c);
  void ListContactInvites(web::Ctx& c);
  void RevokeContactInvite(web::Ctx& c);
  void RedeemContactInvite(web::Ctx& c);
  void RedeemContactInvitePublic(web::Ctx& c);
  void RespondContactPublic(web::Ctx& c);
  void RemoveContactPublic(web::Ctx& c);
  /// Records the redeemer's pending request at the inviter's side; the
  /// answer for the redeemer's instance, or the refusal as a sentence.
  global::Result<json::Value> RedeemContactInviteCore(const std::string& code, const std::string& redeemer,
                                                      const std::string& handle, const std::string& origin);

  // Blocks (block_handlers.cpp).
  void CreateBlock(web::Ctx& c);
  void ListBlocks(web::Ctx& c);
  void RemoveBlock(web::Ctx& c);

 private:
  json::Value FriendRequestFrame(const ChatFriendRequest& r) const;
  void NotifyFriendRequest(const ChatFriendRequest& r);
  FriendSummary FriendSummaryFor(const std::string& key, const std::string& viewer) const;
  /// A request to an identity of another instance, sent to the host of the
  /// smallest joined server both are on; nothing when there is none or the
  /// frame was not written.
  std::optional<FriendRequestOutcome> ForwardFriendRequest(std::uint64_t user_id, const std::string& me,
                                                           const std::string& target);
  void NotifyFriendRequestCard(const std::string& initiator_handle, const ChatFriendRequest& r);
  std::function<global::Error(const std::string& action, const std::string& data)> FriendRequestCardHandler(
      const std::string& request_id);
  /// A server id whose row names another instance as its host.
  bool RemoteServer(const std::string& server) const;
  /// The redeemer's answer (`status`: "accepted" or "denied") to a contact
  /// request, signed with `keys` and sent to the inviter's instance.
  global::Error ForwardContactRespond(const KeySet& keys, const std::string& me, const std::string& status,
                                      const ChatFriendRequest& req);
  /// Tells the contact's instance that the pair is gone; drops the anchor.
  void ForwardContactRemove(const KeySet& keys, const std::string& me, const std::string& peer);

  static constexpr std::int64_t kLiveContactInvites = 10;
  static constexpr int kContactInviteMaxHours = 24 * 366;

  db::DB store_;
  Env env_;
  // Held over the store work of a host's friend request and of its
  // result, so a late copy of a request cannot be mirrored between the
  // result's check and its deletion of the pair's requests.
  std::mutex mirror_mu_;
  // The signatures of the contact claims seen lately.
  ClaimReplayGuard contact_claims_;
  // Held across the live count and the insert of a new invite.
  std::mutex contact_create_mu_;
};

}  // namespace chat::friends
