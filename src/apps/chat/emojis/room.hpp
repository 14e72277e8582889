#pragma once
// The custom emojis' room of the chat app: the server packs of servers
// hosted here and the personal packs of local identities (uploads,
// deletion, reordering, the lists and the image files), the pack import of
// a server, and the member API's rows through which a member's instance
// lists a server's pack and fetches its images. The chat app makes the room
// once its store is open, gives it what it needs of the rest of the app in
// an Env and mounts the room's tables where the rows stand in its own.
//
// What travels to and from the hosts of joined servers (the relay frames,
// the copies of images of servers hosted elsewhere) stays with the app's
// relay; the room reaches it through the Env.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/emojis/store.hpp"
#include "apps/chat/keyed_mutexes.hpp"
#include "apps/chat/records.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::emojis {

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
  /// Hands emoji_sync frames of a local identity to the hosts of the
  /// servers it joined.
  std::function<void(std::uint64_t user_id, const std::string& pubkey, const std::vector<json::Value>& frames)>
      send_to_hosts;
  /// The image routes of a server hosted elsewhere: answered from the copy
  /// kept here or from its host; false for a server hosted here (nothing
  /// answered).
  std::function<bool(web::Ctx& c, const db::DB& h, const std::string& server_id)> serve_mirrored_server_emoji;
  std::function<bool(web::Ctx& c, const db::DB& h, const std::string& server_id)> serve_mirrored_member_emoji;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The REST rows a user's own key reaches: the packs of every server the
  /// account sees and one identity's pack, then the caller's own pack.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();
  static std::span<const externalapi::Endpoint<Room>> PersonalEndpoints();
  /// The member API rows, in their order.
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

  db::DB store_;
  Env env_;
  // One per emoji scope: name test, cap test and insert of an upload.
  mutable KeyedMutexes locks_;
};

}  // namespace chat::emojis
