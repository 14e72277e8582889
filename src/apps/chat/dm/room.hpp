#pragma once
// The direct-message room of the chat app: so far the read positions of a
// user's conversations, how far the owner read the peer's messages (moved
// from the browser and through the caller's API key, only forward) and how
// far the peer read the owner's (the receipt). The chat app makes the room
// once its store is open, gives it what it needs of the rest of the app in
// an Env and mounts the room's tables where the rows stand in its own.
//
// What travels to other instances (the "dm_read" frames to the peer's
// relay connections and the reader's host) stays with the app; the room
// reaches it through the Env, and the app's frame handlers hand a receipt
// that arrived back to the room.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "apps/chat/dm/records.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::dm {

/// What the room needs of the rest of the chat app.
struct Env {
  /// The local user whose identity `pubkey` is; 0 for none.
  std::function<std::uint64_t(const db::DB& h, std::string_view pubkey)> user_for_pubkey;
  /// Tells the peer of the user's conversation that `reader` (the user's
  /// identity, named `handle`) read up to `pos`, once and never queued:
  /// directly when the peer is a user here (DeliverReadLocally), to the
  /// peer's relay connections and through one of the user's own host
  /// connections.
  std::function<void(std::uint64_t user_id, const ChatDMConversation& conv, const std::string& reader,
                     const std::string& handle, std::int64_t pos)>
      fanout_read;
};

/// Safe from any thread: the routes and the relay's frame handlers call it
/// at once, and it keeps no state beside the store handle.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The account API rows of the caller's read positions, in their order.
  static std::span<const externalapi::Endpoint<Room>> AccountEndpoints();

  /// A receipt for the local user whose identity is `peer`: raises the
  /// peer-read position of its conversation with `reader` and tells its
  /// browsers. False when `peer` is no user here or holds no such
  /// conversation.
  bool DeliverReadLocally(const std::string& peer, const std::string& reader, const std::string& handle,
                          std::int64_t pos);
  /// A receipt a host relayed to the local user `user_id`: the same for its
  /// conversation with `reader`, when there is one.
  void ApplyPeerRead(std::uint64_t user_id, const std::string& reader, const std::string& handle, std::int64_t pos);

  void AckRead(web::Ctx& c);
  void BulkAckRead(web::Ctx& c);
  void ReadState(web::Ctx& c);

 private:
  db::DB store_;
  Env env_;
};

}  // namespace chat::dm
