#pragma once
// The browser socket at /echo: every part of the server pushes changes to a
// user's browsers through it.
//
//   ws::Start(app, accessctl::CheckAclAccess, {.verify_token = VerifyAccessToken});
//   ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = "user-updated", .Data = doc}.Send();
//   ws::Broadcast("admin", "metrics-sample", sample);
//
// Pushes are {"event", "data"} bodies of the event "msg" in the namespace
// "default"; user messages also carry "isSendingDevice" and "isSender" when
// they name a sender. All functions are thread-safe and may be called from
// request handlers, schedulers and background tasks at any time; before
// Start, broadcasts do nothing and user messages find no connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"
#include "web/websocket.hpp"

namespace ws {

/// An event name (kebab-case).
using MsgEvent = std::string;

/// Decides whether a role may join the rooms "admin" and "metrics".
using RoomAccess = std::function<bool(std::uint64_t role_id)>;

/// Checks an access token; an error refuses the upgrade.
using TokenVerifier = std::function<global::Error(std::string_view token)>;

/// What a room join needs to know about a user as the database has it now.
struct UserStanding {
  std::uint64_t role_id = 0;
  bool active = false;
};

/// Looks a user up; nothing when the user does not exist (or cannot be
/// loaded). Called on the socket's tasks, so it may block briefly.
using UserLookup = std::function<std::optional<UserStanding>(std::uint64_t user_id)>;

/// The one namespace of the socket.
inline constexpr std::string_view kNamespace = "default";

/// The most rooms one connection may be in at once. The server keeps every
/// membership until the room is left or the connection closes, so a join
/// beyond this is refused ("a connection may join at most 64 rooms"); a
/// join of a room the connection is already in is still answered.
inline constexpr std::size_t kMaxRoomsPerConn = 64;
/// The longest room name a join may carry, in bytes; a longer one is
/// refused ("room name is longer than 128 bytes").
inline constexpr std::size_t kMaxRoomNameBytes = 128;
/// The largest message a client may send on the socket, whole frame
/// (namespace, room, event and body) included. Client frames carry short
/// names and no body the server reads; a larger message closes the
/// connection with code 1009.
inline constexpr std::size_t kMaxClientFrameBytes = 16 * 1024;

/// One live socket connection. Thread-safe.
class Conn {
 public:
  Conn(std::string id, std::shared_ptr<web::WsConn> socket) : id_(std::move(id)), socket_(std::move(socket)) {}

  /// The random connection ID the client learned after the upgrade.
  const std::string& ID() const { return id_; }
  /// The user and device recorded when the namespace was connected.
  std::uint64_t UserID() const;
  std::string DeviceID() const;
  /// Queues a text frame; false when the connection is closed.
  bool Write(std::string frame) const;

  // The hub's bookkeeping.
  void SetIdentity(std::uint64_t user_id, std::string device_id);
  const std::shared_ptr<web::WsConn>& Socket() const { return socket_; }

 private:
  const std::string id_;
  const std::shared_ptr<web::WsConn> socket_;
  mutable std::mutex mu_;
  std::uint64_t user_id_ = 0;
  std::string device_id_;
};

using ConnPtr = std::shared_ptr<Conn>;
using ConnList = std::shared_ptr<const std::vector<ConnPtr>>;

/// The live connections by user, each user's in connect order. A list
/// handed out by Get never changes under its reader: Set and Delete replace
/// the user's list. Thread-safe.
class ConnMap {
 public:
  void Set(std::uint64_t user_id, ConnPtr conn);
  /// Removes that connection (by identity); drops the user when none is left.
  void Delete(std::uint64_t user_id, const ConnPtr& conn);
  /// Delete, returning how many connections the user has left (decided
  /// under the same lock, so exactly one caller sees the last one go).
  std::size_t DeleteCounting(std::uint64_t user_id, const ConnPtr& conn);
  /// The user's connections; an empty list when none.
  ConnList Get(std::uint64_t user_id) const;
  /// Every user with at least one connection, 0 included for anonymous ones.
  std::vector<std::uint64_t> ListIDs() const;
  /// Forgets every connection (Start, tests).
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, ConnList> conns_;
};

/// The connection map of the installed registry.
ConnMap& Connections();

/// A push to the browsers of a list of users.
struct UserMsg {
  std::vector<std::uint64_t> UserIDs;
  /// The request that caused the push; its session names the sender's user
  /// and device. Used only during Send.
  web::Ctx* SenderCtx = nullptr;
  /// Reach only connections on the sender's device.
  bool RequireSameDevice = false;
  MsgEvent Event;
  json::Value Data;
  /// When set, the data as already written JSON, sent in place of `Data`
  /// (a record keeps its declared key order this way).
  std::optional<json::Raw> RawData;

  /// Delivers to every connection of each listed user, in list order.
  /// Fails only with "no user IDs provided" or "sender context is required
  /// when using RequireSameDevice" (then nothing is sent).
  global::Error Send() const;
};

struct StartOptions {
  /// Checks the access token before the upgrade. Without one every upgrade
  /// is refused: the socket is never open to callers without a valid token.
  /// A token that passes is still refused while it is signed out (on the
  /// block list of auth::Logout).
  TokenVerifier verify_token;
  /// A connection that sends nothing for this long is closed.
  std::chrono::seconds read_timeout{120};
  /// Origins ("host:port") a browser page may open the socket from besides
  /// the request's own Host. An upgrade whose Origin header names any other
  /// origin is refused with 403, so a page on another site cannot ride on
  /// the browser's session cookie. Requests without Origin (non-browser
  /// clients) are not affected.
  std::vector<std::string> trusted_origins;
  /// When set, room joins use the user's current role and active flag
  /// instead of the role recorded in the session at sign-in; a user found
  /// missing or inactive has every connection closed.
  UserLookup lookup_user;
};

/// Builds the socket server and registers GET /echo (token check, then the
/// upgrade) and HEAD /echo on the application root. Call once at start,
/// after the session middleware has joined the root chain.
void Start(web::App& app, RoomAccess room_access, StartOptions options = {});

/// Adds event names to the register.
void RegisterEvents(const std::vector<std::string>& names);
/// The registered event names in registration order.
std::vector<std::string> RegisteredEvents();

/// Pushes {event, data} to every connection that joined `room`, in one
/// order for all callers.
void Broadcast(std::string_view room, std::string_view event, const json::Value& data);
/// The same, leaving out the connection with `conn_id`.
void BroadcastToRoomExcept(std::string_view room, std::string_view event, const json::Value& data,
                           std::string_view conn_id);

/// Decides whether a user may join a room whose name begins with a gate's
/// prefix; gets the user ID (0 for a connection without a signed-in user)
/// and the rest of the room name after the prefix. Called on the socket's
/// tasks, so it may block briefly (a database lookup).
using RoomGate = std::function<bool(std::uint64_t user_id, std::string_view rest)>;

/// Guards every room whose name begins with `prefix` ("whiteboard:"): a join
/// is admitted only when `gate` says so, else it is refused with "no access
/// to room" and the room name in double quotes. A second gate for the same
/// prefix replaces the first. Thread-safe.
void RegisterRoomGate(std::string prefix, RoomGate gate);

/// Closes every connection of `user_id` (a deactivated or deleted user);
/// their disconnect handlers then run as for any close. Thread-safe.
void CloseUserConnections(std::uint64_t user_id);

/// True when the upgrade request's Origin header is absent, or names the
/// request's own Host or one of `trusted` ("host:port", compared exactly;
/// the Host without regard to case).
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& trusted);

/// What one server holds: its hub, its event names and its connections.
struct Registry;
/// A fresh registry (no server, no connection, the initial event names),
/// installed until the returned owner ends (start-up's services; tests).
global::Installed<Registry> InstallRegistry();

}  // namespace ws
