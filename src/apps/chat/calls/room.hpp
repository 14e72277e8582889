#pragma once
// The calls' room of the chat app: the calls of the servers hosted here
// (the core, with its voice channels, drawing and direct-message calls) and
// the call routes of a user of this instance. For a server hosted here a
// route runs the core with the user's own identity; for a server hosted
// elsewhere it turns the request into a call frame for the server's host.
// The chat app makes the room with its own view of the store, presence and
// delivery (a CallEnv), gives it what the routes need in an Env and mounts
// the room's table where the rows stand in its own.
//
// The relay side (the host's answers to call frames of registered
// connections, the frames pushed on from a host, the disconnect and the
// sweeper's start) stays with the app's relay; it reaches the core through
// Core().

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/chat/calls/core.hpp"
#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/json.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::calls {

/// What the routes need of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// The app's store as it is now (null before its set-up).
  std::function<db::DB()> store;
  /// True when the acting user has a live member row on the server;
  /// otherwise the request has been answered with a refusal.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server_id)> require_server_member;
  /// The identity key of a local user; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// The peer key of the user's own direct-message conversation with that
  /// ID; none when there is no such conversation or it is another user's.
  std::function<std::optional<std::string>(std::uint64_t user_id, const std::string& conversation)>
      conversation_peer;
  /// Whether a block either way stands between the two identities.
  std::function<bool(const std::string& a, const std::string& b)> dm_blocked;
};

class Room {
 public:
  /// `core_env` outlives the room.
  Room(const CallEnv& core_env, Env env, const clk::Clock& clock = clk::Default());
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();

  /// The calls of the servers hosted here.
  Calls& Core() { return core_; }
  const Calls& Core() const { return core_; }

  void StartCall(web::Ctx& c);
  void ActiveCallState(web::Ctx& c);
  void ActiveServerCalls(web::Ctx& c);
  void JoinCall(web::Ctx& c);
  void LeaveCall(web::Ctx& c);
  void EndCallRoute(web::Ctx& c);
  void SignalCall(web::Ctx& c);
  void PresentCall(web::Ctx& c);
  void DrawCall(web::Ctx& c);
  void RoomCall(web::Ctx& c);
  void VoiceJoin(web::Ctx& c);
  void MediaCall(web::Ctx& c);
  void DMCallFrame(web::Ctx& c);

  /// True when the request was answered: the server is hosted elsewhere
  /// and the frame went to its host (or could not). The live broadcast's
  /// routes forward their frames the same way.
  bool ForwardCallFrameIfRemote(web::Ctx& c, const std::string& server, std::uint64_t user, const json::Value& f);

 private:
  const CallEnv& core_env_;
  Env env_;
  Calls core_;
};

}  // namespace chat::calls
