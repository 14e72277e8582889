#pragma once
// The custom emojis' room of the chat app: the server packs of servers
// hosted here and the personal packs of local identities (uploads,
// deletion, reordering, the lists and the image files), the pack import of
// a server, and the member API's rows through which a member's instance
// lists a server's pack and fetches its images. The chat app makes the room
// once its store is open, gives it what it needs of the rest of the app in
// an Env and mounts the room's tables where the rows stand in its own.
//
// The room also keeps the personal packs and chat-wide avatars of local
// identities on the hosts of joined servers: it builds the emoji_sync and
// avatar_sync frames (on a change, on the host's request, after a
// registration) and, on the host, applies the frames a member's instance
// sent. It serves the images of servers hosted elsewhere and the members'
// chat-wide avatars, fetched from the host when missing here. The relay
// clients, the relay peers' announced hashes, the host's signed requests
// and the app's background work stay with the app; the room reaches them
// through the Env, and the app's relay dispatch hands the frames to the
// room.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/emojis/store.hpp"
#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/keyed_mutexes.hpp"
#include "apps/chat/records.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "httpclient/client.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::emojis {

/// A joined server's host as one local user reaches it.
struct HostLink {
  /// The host's address.
  std::string url;
  /// A signed GET of `path` at the host, within the request's settings in
  /// `request` and 15 seconds at most, run on the app's gate of host
  /// fetches while the caller's task is parked; none when the user's share
  /// of the gate is taken. Blocks until the host answers.
  std::function<std::optional<global::Result<httpclient::HTTPResponse>>(const std::string& path,
                                                                          httpclient::HTTPRequest request)>
      get;
};

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// The app's logger.
  const logging::Logger* log = nullptr;
  /// The app's settings as they are now.
  std::function<const conf::Config&()> settings;
  /// Whether a local user may manage the server's emojis.
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server_id)> user_manages_emojis;
  /// The identity key of a local user; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// True when the acting user has a live member row on the server;
  /// otherwise the request has been answered with a refusal.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server_id)> require_server_member;
  /// The member API caller's live member row on the path's server, or none
  /// after the request was refused.
  std::function<std::optional<ChatMember>(web::Ctx& c, const db::DB& h)> require_member;
  /// Whether `pubkey` has a live member row on the server.
  std::function<bool(const db::DB& h, std::string_view server_id, std::string_view pubkey)> is_live_member;
  /// Sends the server's roster, which carries its emoji manifest, to its
  /// members.
  std::function<void(const std::string& server_id)> broadcast_roster;
  /// Tells the user's browser that a server it manages changed.
  std::function<void(std::uint64_t user_id)> announce_server_updated;
  /// Sends the server's roster and tells its members' browsers that a
  /// profile changed, later on the app's background work.
  std::function<void(const std::string& server_id)> broadcast_profiles;
  /// Whether the users' relay clients to the hosts of joined servers run
  /// (false once the app stopped them).
  std::function<bool()> relays_running;
  /// Writes `frame` to the host of `server` over the user's own relay
  /// client; false when none is open.
  std::function<bool(const std::string& server_id, std::uint64_t user_id, const json::Value& frame)> send_to_host;
  /// Whether the host of `server` is still owed the avatar of a push that
  /// found no open relay client, and the mark set (`owed`) or cleared.
  std::function<bool(const std::string& server_id)> avatar_owed;
  std::function<void(const std::string& server_id, bool owed)> mark_avatar_owed;
  /// On the host, after a member's copy was applied: the avatar hash
  /// (`avatar`) or emoji pack hash that the member's live relay connection
  /// announced becomes `hash`; nothing when the member is not connected or
  /// announced none.
  std::function<void(const std::string& server_id, const std::string& member, bool avatar, const std::string& hash)>
      adopt_peer_hash;
  /// The byte limit of a chat-wide avatar as the core's settings give it
  /// now (0 or less: none usable).
  std::function<std::int64_t()> picture_limit_bytes;
  /// The host of a joined server as the user reaches it with its member
  /// credentials; none for a server hosted here, an unknown server or a
  /// user without credentials there.
  std::function<std::optional<HostLink>(const db::DB& h, const std::string& server_id, std::uint64_t user_id)>
      host_link;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The session route of a member's chat-wide avatar, which stands among
  /// the app's profile routes.
  static std::span<const web::Route<Room>> IdentityAvatarRoutes();
  /// The REST rows a user's own key reaches: the packs of every server the
  /// account sees and one identity's pack, then the caller's own pack.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();
  static std::span<const externalapi::Endpoint<Room>> PersonalEndpoints();
  /// The member API rows, in their order: a member's chat-wide avatar,
  /// then the emojis.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();

  /// The emoji store on `h`, files in the app's emojis directory.
  EmojiStore Store(const db::DB& h) const;
  /// The directory of the stored emoji images.
  static std::string Dir();
  /// Removes staged pack imports older than their hour.
  static void SweepImportsOnce();

  void UploadServerEmoji(web::Ctx& c);
  void UploadMyEmoji(web::Ctx& c);
  void RemoveServerEmoji(web::Ctx& c);
  void RemoveMyEmoji(web::Ctx& c);
  void ReorderServerEmojis(web::Ctx& c);
  void ReorderMyEmojis(web::Ctx& c);
  void ListServerEmojis(web::Ctx& c);
  void ExtListServerEmojis(web::Ctx& c);
  void ListAllServerEmojis(web::Ctx& c);
  void ListMyEmojis(web::Ctx& c);
  void ListOwnerEmojis(web::Ctx& c);
  void GetUserEmojiFile(web::Ctx& c);
  void GetServerEmojiFile(web::Ctx& c);
  void GetMemberEmojiFile(web::Ctx& c);
  void ImportEmojisPreview(web::Ctx& c);
  void ImportEmojisCommit(web::Ctx& c);
  void GetEmojiImportPreview(web::Ctx& c);
  void ExtMemberServerEmojiFile(web::Ctx& c);
  void ExtMemberMemberEmojiFile(web::Ctx& c);

  // What travels to and from the hosts of joined servers (sync_handlers.cpp).
  // Safe from any thread: the relay's frame handlers and the routes call
  // them at once.

  /// On the host: a member's emoji_sync and avatar_sync frames for
  /// `server`, from the member's relay connection that registered as
  /// `member`; nothing when either is empty.
  void HandleRelayEmojiSync(const std::string& server, const std::string& member, const json::Value& f);
  void HandleRelayAvatarSync(const std::string& server, const std::string& member, const json::Value& f);
  /// The answers to a host's emoji_sync_request and avatar_sync_request on
  /// the relay client of (`server`, `user_id`), each frame's text written
  /// with `send` (false: the client dropped it). The emoji frames stop at
  /// the first one dropped; SendAvatarSync is true when the frame went.
  void SendEmojiSync(std::uint64_t user_id, const std::string& server,
                     const std::function<bool(std::string_view)>& send);
  bool SendAvatarSync(std::uint64_t user_id, const std::function<bool(std::string_view)>& send);
  /// After a registration: the avatar a failed push still owes the host.
  void FlushDirtyAvatarSync(std::uint64_t user_id, const std::string& server);
  /// A changed chat-wide avatar (`path` empty: removed) to the host of
  /// every joined server; hosted servers send fresh rosters.
  void PushAvatarSyncToForeignHosts(std::uint64_t user_id, const std::string& pubkey, const std::string& path);
  /// The avatar and emoji pack hashes a registration of the user announces.
  json::Value RegisterSyncHashes(std::uint64_t user_id) const;

  /// A member's chat-wide avatar as the server's roster names it: the
  /// host's copy or a local identity's own; on a joined server, the host's.
  void GetMemberIdentityAvatar(web::Ctx& c);
  void ExtMemberIdentityAvatar(web::Ctx& c);

 private:
  const logging::Logger& Log() const { return *env_.log; }
  // A server hosted elsewhere keeps its emojis on its host; a server id
  // without a row passes on. Answers and returns false for a refusal.
  bool ManagesServerEmojis(const db::DB& h, web::Ctx& c, const std::string& server);
  // The caller's identity key; answers "Chat identity not found" without one.
  std::string RequireIdentity(const db::DB& h, web::Ctx& c);
  // The upload steps shared by both scopes; the new row, or none when the
  // request has been answered.
  std::optional<ChatEmoji> UploadEmojiCore(web::Ctx& c, const EmojiScope& scope);
  // The bounds of an emoji received from another instance, as the settings
  // read now.
  SyncLimits EmojiSyncLimits() const;
  // The avatar_sync frame of the user's identity; none without one.
  std::optional<json::Value> AvatarSyncFrame(std::uint64_t user_id) const;
  // Hands `frames` to the relay client of (server, user) of every server
  // hosted elsewhere that `pubkey` is a live member of; a client that is
  // not connected drops them (the pack hash of its next registration
  // repairs the host's copy). Servers hosted here send fresh rosters,
  // which carry the member's manifest.
  void SendEmojiSyncToForeignHosts(std::uint64_t user_id, const std::string& pubkey,
                                   const std::vector<json::Value>& frames);
  // After a member's copy was applied: the peer's announced avatar hash
  // (`avatar`) or emoji pack hash follows its profile on the server.
  void TakeSyncedHash(const std::string& server, const std::string& member, bool avatar);
  // Serves an emoji image of a joined server from the host's path `path`,
  // checked against `expected` (its hash and type when known) and kept in
  // the server's cache when `keep`; 404 when the host fails, 429 past the
  // host's fetch rate.
  void ServeHostEmoji(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& path,
                      const ChatEmoji& expected, bool keep);
  // The file routes on a server hosted elsewhere; false for one hosted
  // here (nothing answered).
  bool ServeMirroredServerEmoji(web::Ctx& c, const db::DB& h, const std::string& server);
  bool ServeMirroredMemberEmoji(web::Ctx& c, const db::DB& h, const std::string& server);

  db::DB store_;
  Env env_;
  // One per emoji scope: name test, cap test and insert of an upload.
  mutable KeyedMutexes locks_;
  // Fetches of emoji images and avatars from each host.
  HostFetchRate host_fetches_{10, 40};
};

}  // namespace chat::emojis
