#pragma once
// The hook scripts' room of the chat app: the scripts and interceptors of
// the servers hosted here, their runtime (made on first use), the routes
// that list, save, delete and test them, and the slash commands a member
// lists and invokes, here or through the host of a joined server. The chat
// app makes the room once its store is open, gives it what it needs of the
// rest of the app in an Env and mounts the room's table where its rows
// stand in its own; the app's events reach the scripts through Dispatch.
//
//   Room room(store, app, std::move(env));
//   room.Dispatch("srv", "member.joined", {{"memberPubkey", pk}});   // returns at once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "appcore/app.hpp"
#include "apps/chat/hooks/commands.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/hooks/store.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::hooks {

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// The app's logger.
  const logging::Logger* log = nullptr;
  /// What scripts do on the live server and the rules their runs consult;
  /// the room sets the store.
  HookActions actions;
  /// http.fetch of scripts may reach loopback pages (tests only).
  bool fetch_admit_loopback = false;
  /// Whether a local user may see the server (its server-level view
  /// right), and whether the user may manage its scripts.
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server)> user_may_view;
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server)> user_manages_hooks;
  /// The public key of the user's chat identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// Sends `frame` to the host of the joined server on the user's relay
  /// client; false when none is connected.
  std::function<bool(const std::string& server, std::uint64_t user_id, const json::Value& frame)> send_to_host;
};

class Room {
 public:
  /// `app` must outlive the room (the runtime reads its ID).
  Room(db::DB store, const apps::BasicApp& app, Env env);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();

  void ListHooks(web::Ctx& c);
  void SaveHook(web::Ctx& c);
  void DeleteHook(web::Ctx& c);
  void TestHook(web::Ctx& c);
  void ListCommands(web::Ctx& c);
  void InvokeCommand(web::Ctx& c);

  /// The runtime of the servers hosted here, made on first use; null
  /// without a main database.
  HookRuntime* Runtime();
  /// Starts the hook scripts of a server hosted here for `event` and
  /// returns at once; nothing happens for a server hosted elsewhere.
  void Dispatch(const std::string& server, const std::string& event, userscripts::Map payload);
  /// The scripts, their storage and the shared storage of a deleted server.
  global::Error DeleteServer(const std::string& server);

  /// Sends a "hook_call" with `fields` to the host of the joined server on
  /// the user's relay client and waits up to kHookCallWait for the answer;
  /// the waiter is removed however the call ends.
  userscripts::Map RelayCall(const std::string& server, std::uint64_t user, userscripts::Map fields);
  /// The calls waiting for a host's "hook_call_result".
  HookCallWaits& Calls() { return calls_; }

  /// Waits for the runtime's queued and running runs, then refuses new
  /// ones (nothing when none was made).
  void Stop();

 private:
  const logging::Logger& Log() const { return *env_.log; }
  // The runtime when the caller may manage the hosted server's scripts;
  // otherwise the refusal is answered and null returned.
  HookRuntime* Target(web::Ctx& c, const std::string& server);

  db::DB store_;
  const apps::BasicApp& app_;
  Env env_;
  HookCallWaits calls_;
  // The runtime; made once under the lock, read without it after.
  std::mutex runtime_mu_;
  std::atomic<HookRuntime*> runtime_ptr_{nullptr};
  std::unique_ptr<HookRuntime> runtime_;
};

}  // namespace chat::hooks
