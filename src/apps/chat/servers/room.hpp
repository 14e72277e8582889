#pragma once
// The servers room of the chat app: the servers a user belongs to (listed,
// made with their built-in roles, owner membership, first channel and
// system bot, renamed, updated and deleted with every row they own), their
// invites for the web client and through the member API's rows, the two
// public endpoints through which anyone with a code checks it and joins,
// the join by invite link here or at a host elsewhere with the mirror it
// keeps, the leave here or told to the host (kept and sent again while the
// host is not reached), the browser's connect and disconnect with the
// mirror's purge once the host no longer accepts the member, and the
// member API's lists of the caller's servers, channels and categories. The
// invites are read and written through the invite store (invites.hpp), the
// links and the host's redemption through join.hpp, and the checks go to
// the permission engine (permissions.hpp); what else the routes need of
// the app (the identities, the system bot, the roster and presence
// broadcasts, the emoji files, the hook scripts, the channel keys and read
// markers, the relay clients, the requests to a joined server's host and
// the background pool) comes through the Env. The chat app makes the room
// once its store is open, mounts the room's tables where the rows stand in
// its own, and calls it from the relay clients' hooks, its relay timer and
// the last browser's disconnect.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/emojis/store.hpp"
#include "apps/chat/key_rotation_notice.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/presence.hpp"
#include "apps/chat/servers/invites.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::servers {

/// A local user's member credentials on a joined server, with its host.
struct HostLogin {
  std::string host_url, key, secret;
  /// The local user the credentials belong to (0: not named).
  std::uint64_t user = 0;
};

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// Makes the chat identity of a local user who has none, with `handle`.
  std::function<global::Result<ChatIdentity>(const db::DB& h, std::uint64_t user, std::string_view handle)>
      create_identity;
  /// The member pubkey the request's external API key names; empty without
  /// one.
  std::function<std::string(web::Ctx& c, const db::DB& h)> caller_pubkey;
  /// The caller's live member row on the path's server ("serverId"), or
  /// nothing after the request was refused.
  std::function<std::optional<ChatMember>(web::Ctx& c, const db::DB& h)> require_member;
  /// Inside the transaction that makes a server: its system bot, owned by
  /// `owner`.
  std::function<global::Result<std::string>(const db::DB& tx, std::string_view server, std::uint64_t owner)>
      provision_system_bot;
  /// Held for the length of a handler that changes the server named in its
  /// body: when it ends and the handler answered with success, the
  /// server's roster goes to its members and relay peers.
  std::function<std::shared_ptr<void>(web::Ctx& c, const std::string& server)> roster_change;
  /// In the background: sends the roster of a server hosted here to its
  /// relay peers.
  std::function<void(const std::string& server)> broadcast_roster;
  /// The local users with a live membership of the server.
  std::function<std::vector<std::uint64_t>(const db::DB& h, const std::string& server)> member_users;
  /// The emoji store over the handle.
  std::function<EmojiStore(const db::DB& h)> emoji_store;
  /// Removes the server's hook scripts and their storage.
  std::function<global::Error(const std::string& server)> delete_server_hooks;
  /// Where a redemption at the public endpoint makes the member's API key.
  std::function<const MemberKeyIssuer&()> key_issuer;
  /// Runs `task` on the app's background pool.
  std::function<void(std::function<void()> task)> in_background;
  /// The system bot's row of a member who joined (`joined`) or left.
  std::function<void(const std::string& server, const std::string& pubkey, bool joined)> join_leave_row;
  /// The server's greeting of a member new to it.
  std::function<void(const std::string& server, const std::string& pubkey)> join_greeting;
  /// Raises `event` for the server's hook scripts; returns at once.
  std::function<void(const std::string& server, const std::string& event, userscripts::Map payload)> dispatch_hook;

  // Joining, leaving and the relay connection of the browser.
  /// The name of the local user's account, as a joiner's row shows it.
  std::function<std::string(std::uint64_t user)> account_name;
  /// The Ed25519 key text of the user's identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user)> identity_pubkey;
  /// The key text of the user's identity when its keys load; nothing
  /// otherwise.
  std::function<std::optional<std::string>(const db::DB& h, std::uint64_t user)> keyed_identity_pubkey;
  /// Whether the request's user is a live member of the server; answers
  /// the request when not.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server)> require_server_member;
  /// Starts the user's relay client to the host of a joined server unless
  /// one runs, a leave is pending or credentials or identity are missing.
  std::function<void(std::uint64_t user, const std::string& server)> ensure_relay_client;
  /// The app's relay clients and its presence registry of relay peers.
  std::function<RelayClientManager&()> relays;
  std::function<PresenceRegistry&()> presence;
  /// A presence change of `pubkey` on the server, to its members; the
  /// second form as a leave tells it to the members of a server hosted
  /// here.
  std::function<void(const std::string& server, const std::string& pubkey, bool online)> broadcast_presence;
  std::function<void(const std::string& server, const std::string& pubkey, bool online)>
      broadcast_presence_to_server;
  /// The roster after a member left, to the server's members.
  std::function<void(const std::string& server)> broadcast_member_left;
  /// Whether the member row is the server's system bot, which never leaves.
  std::function<bool(const db::DB& h, std::string_view server, const ChatMember& member)> system_bot_protected;
  /// Inside the leave's transaction: new keys for every channel of the
  /// server without `pubkey`, their notices added to `notices`.
  std::function<global::Error(const db::DB& tx, const std::string& server, const std::string& pubkey,
                              std::vector<KeyRotationNotice>& notices)>
      rotate_keys_without;
  /// Sends the notices of a committed rotation.
  std::function<void(const std::string& server, const std::vector<KeyRotationNotice>& notices)> send_key_rotations;
  /// Ends what the member still reaches of the server (its relay peer,
  /// calls and connections), for `reason`.
  std::function<void(const std::string& server, const std::string& pubkey, const std::string& reason)>
      teardown_member_access;
  /// Deletes the member's read markers of the server's channels.
  std::function<global::Result<std::int64_t>(const db::DB& h, const std::string& server, const std::string& pubkey)>
      purge_reads;
  /// The user's member credentials on the joined server.
  std::function<global::Result<HostLogin>(const db::DB& h, const std::string& server, std::uint64_t user)>
      host_login;
  /// One signed POST of an empty JSON object to `path` at the host, given
  /// up after 10 seconds; the shared one on the user's share of host calls.
  std::function<global::Result<httpclient::HTTPResponse>(const HostLogin& login, const std::string& path)>
      post_to_host;
  std::function<global::Result<httpclient::HTTPResponse>(std::uint64_t user, const HostLogin& login,
                                                         const std::string& path)>
      post_to_host_shared;
  /// A signed GET of `path` at the host of the joined server for the user.
  std::function<global::Result<httpclient::HTTPResponse>(const db::DB& h, const std::string& server,
                                                         std::uint64_t user, const std::string& path)>
      get_from_host;
  /// Answers `c` with the host's answer, or with `failure` for one that is
  /// no envelope.
  std::function<void(web::Ctx& c, httpclient::HTTPResponse& r, const char* failure)> pass_host_answer;
  /// Whether the app's sweepers were told to stop.
  std::function<bool()> sweepers_stopped;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The server list, its changes, the join and the connect routes, which
  /// stand after the storage page, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The invite routes, which stand after the roles, in their order.
  static std::span<const web::Route<Room>> InviteRoutes();
  /// The public invite endpoints, which stand first, in their order.
  static std::span<const externalapi::Endpoint<Room>> PublicEndpoints();
  /// The account API's server list, after the identity rows.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();
  /// The member API's server, channel and category lists, which stand
  /// first, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();
  /// The member API rows of the invites, after the roles, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberInviteEndpoints();
  /// The leave route, after moderation.
  static std::span<const web::Route<Room>> LeaveRoutes();
  /// The member API's leave, after the profiles.
  static std::span<const externalapi::Endpoint<Room>> MemberLeaveEndpoints();

  // Servers (server_handlers.cpp).
  void ListServers(web::Ctx& c);
  void CreateServer(web::Ctx& c);
  void RenameServer(web::Ctx& c);
  void UpdateServer(web::Ctx& c);
  void DeleteServer(web::Ctx& c);
  // Invites and their public validation and redemption (invite_handlers.cpp).
  void ListInvites(web::Ctx& c);
  void CreateInvite(web::Ctx& c);
  void RevokeInvite(web::Ctx& c);
  void ExtMemberInvites(web::Ctx& c);
  void ExtMemberCreateInvite(web::Ctx& c);
  void ExtMemberRevokeInvite(web::Ctx& c);
  void ValidateInvitePublic(web::Ctx& c);
  void RedeemInvitePublic(web::Ctx& c);
  /// Redeems `code` on a server hosted here for `req` and announces the
  /// member: the roster to the relay peers, "chat-member-joined" and
  /// "chat-invites-updated" to the local members, then in the background the
  /// system bot's join row and, for a member new to the server, the
  /// greeting and the "member.joined" hook. A joiner from another instance
  /// and a local user joining here take this one road.
  global::Result<RedeemResult> RedeemAndAnnounce(const db::DB& h, std::string_view code, const RedeemRequest& req,
                                                 const MemberKeyIssuer& issuer);
  // The member API's server, channel and category views
  // (member_server_handlers.cpp).
  void ExtMemberServers(web::Ctx& c);
  void ExtMemberChannels(web::Ctx& c);
  void ExtMemberCategories(web::Ctx& c);
  // Joining by invite link (join_handlers.cpp).
  void JoinServer(web::Ctx& c);
  /// Seeds the built-in roles of a mirrored server and heals their form.
  void EnsurePeerRoles(const db::DB& h, const std::string& server, std::int64_t everyone_bits);
  // Leaving (leave_handlers.cpp).
  void LeaveServer(web::Ctx& c);
  void ExtMemberLeave(web::Ctx& c);
  /// Sends each pending leave to its host again; on the app's relay timer.
  void SweepPendingLeaves();
  // The member side of the relay: the removal of a joined server's mirror,
  // and the routes through which the browser opens and closes a server
  // (connect_handlers.cpp).
  /// After a 401 on the handshake: purges only on the host's definite
  /// answer (403, or 200 with result false), never on a 401.
  void ConfirmRemovedAndPurge(RelayClient& c);
  /// Purges the mirror of a server whose host removed the member, tells
  /// the user's browsers and stops the client.
  void PurgeAfterHostRemoval(RelayClient& c, const std::string& reason, const std::string& detail);
  void ConnectToServer(web::Ctx& c);
  void DisconnectFromServer(web::Ctx& c);
  /// The user's last browser connection closed: local entries of servers
  /// hosted here go.
  void ClearLocalPresence(std::uint64_t user_id);

 /// Sends `event` without data to each of `users`; nothing for none.
  static void Push(const std::vector<std::uint64_t>& users, const char* event);

 private:
  /// Ends a membership of a server hosted here: the row, its roles and
  /// profile, new channel keys for those who stay, the member's access and
  /// read markers, the announcements and the hook, the bot's row last.
  global::Error LeaveCore(const std::string& server, const std::string& pubkey);
  /// The leave of a joined server, told to its host; kept to tell later
  /// when the host is not reached.
  void ForwardLeaveToHost(web::Ctx& c, const db::DB& h, std::uint64_t uid, const std::string& pubkey,
                          const std::string& server);
  void MarkLeavePending(const std::string& server, std::uint64_t uid, const std::string& key,
                        const std::string& secret);
  void DeliverPendingLeave(const ChatRelayCred& row);
  /// Drops the local mirror of the member's row on a joined server with
  /// its read markers, channel keys, presence, relay client and the copies
  /// of the server's emojis and pictures.
  void LeavePeerCleanup(const std::string& server, std::uint64_t user_id, const std::string& pubkey);

  db::DB store_;
  Env env_;
  // Seeding the built-in roles of mirrored servers.
  std::mutex peer_role_mu_;
};

}  // namespace chat::servers
