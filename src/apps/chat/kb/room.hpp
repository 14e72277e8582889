#pragma once
// The knowledge base's room of the chat app: the folders of its channels
// with their session routes (which on a joined server hand the request to
// the host) and their member API rows (which always act on this instance's
// store for the calling member). The chat app makes the room once its
// store is open, gives it what it needs of the rest of the app in an Env
// and mounts the room's two tables where the rows stand in its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/chat/kb/folders.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::kb {

/// The member a member API key stands for, on the server it belongs to.
struct Member {
  std::uint64_t id = 0;
  std::string server_id;
};

/// What the room needs of the rest of the chat app. Each function reads
/// through the handle it is given (the request's).
struct Env {
  /// The app's logger.
  const logging::Logger* log = nullptr;
  ChannelTypeOf channel_type;
  /// Whether the signed-in user is a current member of the server; when
  /// not, the refusal has been answered.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server_id)> require_server_member;
  /// Whether the server is one hosted here (not one joined elsewhere).
  std::function<bool(const db::DB& h, std::string_view server_id)> hosted_here;
  /// A local user's rights in a channel ("" for the server).
  std::function<Rights(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                       std::string_view channel_id)>
      user_rights;
  /// On a joined server the user holds credentials for, hands the request
  /// (its body at most `max_body` bytes, a longer one is refused) to the
  /// host at `path` and answers with the host's reply; false, without
  /// answering, when this is no such server.
  std::function<bool(web::Ctx& c, const db::DB& h, const std::string& server_id, std::uint64_t user_id,
                     const std::string& path, std::size_t max_body)>
      forward_to_host;
  /// The member the request's key stands for; none when the refusal has
  /// been answered.
  std::function<std::optional<Member>(web::Ctx& c, const db::DB& h)> require_member;
  /// A member's rights in a channel ("" for the server).
  std::function<Rights(const db::DB& h, std::uint64_t member_id, std::string_view server_id,
                       std::string_view channel_id)>
      member_rights;
  /// Runs a handler that changes a server's structure: once it answered
  /// with success, the server's members hear of the change.
  std::function<void(web::Ctx& c, const std::function<void()>& handler)> structure_change;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The member API rows, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();

  void ListFolders(web::Ctx& c);
  void CreateFolder(web::Ctx& c);
  void RenameFolder(web::Ctx& c);
  void DeleteFolder(web::Ctx& c);
  void ReorderFolders(web::Ctx& c);
  void ExtListFolders(web::Ctx& c);
  void ExtCreateFolder(web::Ctx& c);
  void ExtRenameFolder(web::Ctx& c);
  void ExtDeleteFolder(web::Ctx& c);
  void ExtReorderFolders(web::Ctx& c);

 private:
  enum class Op { kCreate, kRename, kDelete, kReorder };

  const logging::Logger& Log() const { return *env_.log; }
  void RunOp(web::Ctx& c, const db::DB& h, const std::string& server, Op op, const RightsIn& rights);
  void SessionOp(web::Ctx& c, Op op);
  void ExtOp(web::Ctx& c, Op op);
  void ReplyFolders(web::Ctx& c, const db::DB& h, const std::string& server, const RightsIn& rights);

  db::DB store_;
  Env env_;
  // Serialises creating and renaming folders.
  std::mutex folder_mu_;
};

}  // namespace chat::kb
