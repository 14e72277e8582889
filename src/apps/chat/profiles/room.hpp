#pragma once
// The profiles room of the chat app: the pictures and names members see.
// A member's per-server profile (its display name and picture) from the web
// client and, on a server hosted here, through the member API of the
// member's own instance; the system bot's profile and picture on a server
// hosted here; the identity's chat-wide avatar; and a hosted server's
// picture. On a joined server a member's change goes to the host, which
// owns the profile, and a picture not kept here yet is fetched from the
// host. The chat app makes the room once its store is open, gives it what
// it needs of the rest of the app in an Env and mounts the room's tables
// where the rows stand in its own.
//
// The permission and membership checks, the identities, the requests and
// fetches to a joined server's host, the system bot's row, the roster
// broadcast and the copies of the chat-wide avatar sent to joined servers'
// hosts stay with the app; the room reaches them through the Env.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::profiles {

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// Runs a handler that may change a member's profile or a server's
  /// picture, then drops the app's cached media views and, once the handler
  /// answered with success, sends the roster of the path's server, when it
  /// is hosted here, to the server's relay peers on the background pool.
  std::function<void(web::Ctx& c, const std::function<void()>& handler)> roster_change;
  /// The Ed25519 key text of the user's identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// Whether `pubkey` is a live member of the server.
  std::function<bool(const db::DB& h, std::string_view server, std::string_view pubkey)> live_member;
  /// Whether the request's user is a member of the server; otherwise the
  /// request has been answered.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server)> require_server_member;
  /// Whether a local user may manage the server, and its bots.
  std::function<bool(const db::DB& h, std::uint64_t user_id, const std::string& server)> user_manages_server;
  std::function<bool(const db::DB& h, std::uint64_t user_id, const std::string& server)> user_manages_bots;
  /// The member pubkey the request's external API key names; empty without
  /// one.
  std::function<std::string(web::Ctx& c, const db::DB& h)> caller_pubkey;
  /// The caller's live member row on the path's server ("serverId"), or
  /// nothing after the request was refused.
  std::function<std::optional<ChatMember>(web::Ctx& c, const db::DB& h)> require_member;
  /// The system bot's member row of a server hosted here, made when
  /// missing.
  std::function<global::Result<ChatMember>(const db::DB& h, ChatServer& server)> system_bot;
  /// Whether the server is a mirror of one hosted elsewhere.
  std::function<bool(const db::DB& h, const std::string& server)> hosted_elsewhere;
  /// One signed POST of the JSON `body` to `path` at the host of the joined
  /// server for the user, the request parked meanwhile; answers `c` with the
  /// host's answer or with `failure`.
  std::function<void(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t user,
                     const std::string& path, const std::string& body, const char* failure)>
      post_to_host;
  /// When the user holds member credentials for the server (a joined one),
  /// hands the request's body to `path` at its host as it came (with its
  /// content type), a body over `limit` bytes answered 413 instead, and
  /// answers `c` with the host's answer or with `failure`; true then. False,
  /// with `c` untouched, without credentials.
  std::function<bool(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t user,
                     const std::string& path, std::int64_t limit, const char* failure)>
      forward_body_to_host;
  /// A signed GET of `path` at the host of the joined server for the user:
  /// true once `c` is answered with the host's answer (or the 429 of a
  /// user's share of host calls taken, or `failure`); false, with `c`
  /// untouched, when the host could not be reached.
  std::function<bool(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t user,
                     const std::string& path, const char* failure)>
      get_from_host;
  /// Answers `c` with the picture `name` of the joined server from its host
  /// (the signed fetch of `path`, kept under the app data directory
  /// `dir`/`sub`), on the app's host fetch gate: true once answered, false
  /// when the host gave no image.
  std::function<bool(web::Ctx& c, const db::DB& h, const std::string& server, std::string_view dir,
                     std::string_view sub, const std::string& name, const std::string& path)>
      serve_host_picture;
  /// Pushes `event` without data to the local users who are live members of
  /// the server.
  std::function<void(const db::DB& h, const std::string& server, const char* event)> push_to_members;
  /// Sends the user's chat-wide avatar (the file at `path`, or its removal
  /// when empty) to the hosts of the user's joined servers.
  std::function<void(std::uint64_t user_id, const std::string& pubkey, const std::string& path)>
      push_avatar_to_hosts;
};

/// Safe from any thread: the routes call it at once.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session rows of the identity's avatar, which end the app's
  /// identity rows, in their order.
  static std::span<const web::Route<Room>> IdentityAvatarRoutes();
  /// The session rows of a hosted server's picture, which end the app's
  /// server rows, in their order.
  static std::span<const web::Route<Room>> ServerPictureRoutes();
  /// The session rows of the system bot's profile, then of the member's own
  /// profile and the members' pictures, after the outside bots' rows.
  static std::span<const web::Route<Room>> Routes();
  /// The account API rows of the identity's avatar, after the app's other
  /// identity rows.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();
  /// The member API rows of a member's picture and the server's picture,
  /// after the outside bots' rows.
  static std::span<const externalapi::Endpoint<Room>> MemberPictureEndpoints();
  /// The member API rows of the chat-wide avatar and the caller's own
  /// per-server picture and name, after the custom emojis' rows.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();

  // The member's own per-server profile (profile_handlers.cpp).
  void GetMemberProfile(web::Ctx& c);
  void SetMemberProfile(web::Ctx& c);
  void ExtSetMemberProfile(web::Ctx& c);
  void UploadMemberAvatar(web::Ctx& c);
  void RemoveMemberAvatar(web::Ctx& c);
  void GetMemberAvatar(web::Ctx& c);
  void ExtUploadMemberAvatar(web::Ctx& c);
  void ExtRemoveMemberAvatar(web::Ctx& c);
  void ExtMemberAvatar(web::Ctx& c);

  // The system bot's profile (bot_handlers.cpp).
  void GetBotProfile(web::Ctx& c);
  void SetBotProfile(web::Ctx& c);
  void UploadBotAvatar(web::Ctx& c);
  void RemoveBotAvatar(web::Ctx& c);

  // The identity's avatar (identity_picture_handlers.cpp).
  void UploadIdentityAvatar(web::Ctx& c);
  void GetIdentityAvatar(web::Ctx& c);
  void RemoveIdentityAvatar(web::Ctx& c);
  void ExtIdentityAvatar(web::Ctx& c);

  // The server's picture (server_picture_handlers.cpp).
  void UploadServerPicture(web::Ctx& c);
  void GetServerPicture(web::Ctx& c);
  void RemoveServerPicture(web::Ctx& c);
  void ExtMemberServerPicture(web::Ctx& c);

 private:
  // A member's per-server profile on the server's host, for the member's
  // own routes and for the system bot's (profile_handlers.cpp).
  /// Stores the display name (creating the profile row), tells the server's
  /// local members and replies {"displayName"}.
  void SetMemberProfileCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
                            const std::string& name);
  /// Stores the request's picture as the member's, removes the one it
  /// replaces, tells the server's local members and replies {"avatarUrl"}.
  void UploadMemberAvatarCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey);
  /// Clears and removes the member's picture (success also without one).
  void RemoveMemberAvatarCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey);
  /// A profile changed: the server's local members reload the roster.
  void ProfileChanged(const db::DB& h, const std::string& server);
  /// A member's picture of a joined server, only under the name the host's
  /// roster gave that member.
  void ServeJoinedMemberAvatar(web::Ctx& c, const db::DB& h, const std::string& server);

  /// The live member row of the system bot of the path's server, which must
  /// be hosted here, for a caller with MANAGE_BOTS; otherwise the request
  /// has been answered (bot_handlers.cpp).
  std::optional<ChatMember> BotProfileTarget(web::Ctx& c, const db::DB& h);

  /// A hosted server's picture, or a joined server's from its host
  /// (server_picture_handlers.cpp).
  void ServePicture(web::Ctx& c, const db::DB& h, const std::string& server);
  /// The server's picture changed: its local members reload the server.
  void PictureChanged(const db::DB& h, const std::string& server);

  db::DB store_;
  Env env_;
};

}  // namespace chat::profiles
