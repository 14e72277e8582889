#pragma once
// The identity room of the chat app: a local user's chat identity as the
// user's browser and own API key reach it. The identity's keys and handle
// are read, made and (behind a second factor) replaced; the handle is set
// and follows to the identity's live member rows, its conversations, the
// servers hosted here and the hosts of joined servers; and the account-wide
// DM and friend-request switches are set. The chat app makes the room once
// its store is open, gives it what it needs of the rest of the app in an
// Env and mounts the room's tables where the rows stand in its own.
//
// The identity rows themselves and their lookups stand in apps_chat_base
// (identity.hpp); the presence signals and the relay clients stay with the
// app, which the room reaches through the Env.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::identity {

/// What the room needs of the rest of the chat app.
struct Env {
  /// Tells the local members and relay peers of a server hosted here the
  /// member's presence, which carries its handle.
  std::function<void(const std::string& server, const std::string& pubkey)> announce_presence;
  /// Registers the user's relay client with the host of the joined server
  /// afresh (the old connection stopped first), on the app's background
  /// pool; returns at once.
  std::function<void(std::uint64_t user_id, const std::string& server)> register_again;
};

/// Safe from any thread: the routes call it at once.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session rows of the identity, which start the app's table, in
  /// their order.
  static std::span<const web::Route<Room>> Routes();
  /// The account API rows that read and make the identity, which start the
  /// REST table.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();
  /// The account API rows of the handle and the two switches, after the
  /// emoji packs an account sees.
  static std::span<const externalapi::Endpoint<Room>> AccountSettingEndpoints();

  void GetIdentity(web::Ctx& c);
  void CreateIdentity(web::Ctx& c);
  void RegenerateIdentity(web::Ctx& c);
  void SetHandle(web::Ctx& c);
  void SetDMsEnabled(web::Ctx& c);
  void SetFriendReqEnabled(web::Ctx& c);

 private:
  /// The identity's new handle reaches the servers it is a live member of:
  /// a hosted server's members and relay peers with the presence, a joined
  /// server's host with a fresh registration of the user's relay client.
  void PropagateHandle(const db::DB& h, std::uint64_t user_id, const std::string& pubkey);

  db::DB store_;
  Env env_;
};

}  // namespace chat::identity
