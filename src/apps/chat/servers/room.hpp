#pragma once
// The servers room of the chat app: the servers a user belongs to (listed,
// made with their built-in roles, owner membership, first channel and
// system bot, renamed, updated and deleted with every row they own), their
// invites for the web client and through the member API's rows, the two
// public endpoints through which anyone with a code checks it and joins,
// and the member API's lists of the caller's servers, channels and
// categories. The invites are read and written through the invite store
// (invites.hpp) and the checks go to the permission engine
// (permissions.hpp); what else the routes need of the app (the identities,
// the system bot, the roster broadcasts, the emoji files, the hook scripts,
// the greeting and join rows and the background pool) comes through the
// Env. The chat app makes the room once its store is open and mounts the
// room's tables where the rows stand in its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/emojis/store.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/servers/invites.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::servers {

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
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The server list and its changes, which stand after the storage page,
  /// in their order.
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

 /// Sends `event` without data to each of `users`; nothing for none.
  static void Push(const std::vector<std::uint64_t>& users, const char* event);

 private:
  db::DB store_;
  Env env_;
};

}  // namespace chat::servers
