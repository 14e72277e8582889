// The friends room's tables: the session routes of friend requests, the
// lists and the lookup, the removal that stands after the contact invites,
// and the account API rows of the same handlers.
#include "apps/chat/friends/room.hpp"

#include <utility>

namespace chat::friends {

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/friends/request", &Room::CreateFriendRequest},
      {"POST", "/friends/requests/{requestId:string}/respond", &Room::RespondFriendRequest},
      {"GET", "/friends/requests", &Room::ListFriendRequests},
      {"GET", "/friends", &Room::ListFriends},
      {"GET", "/friends/lookup", &Room::LookupFriendHandle},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::RemovalRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"DELETE", "/friends/{pubkey:string}", &Room::RemoveFriend},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountEndpoints() {
  static constexpr externalapi::Endpoint<Room> kAccount[] = {
      {.method = "GET",
       .path = "/friends",
       .scope = "chat.identity",
       .description = "List the caller's friends",
       .handler = &Room::ListFriends},
      {.method = "GET",
       .path = "/friends/requests",
       .scope = "chat.identity",
       .description = "List pending friend requests (incoming + outgoing)",
       .handler = &Room::ListFriendRequests},
      {.method = "GET",
       .path = "/friends/lookup",
       .scope = "chat.identity",
       .description = "Exact-match handle lookup (q=) for add-by-handle",
       .handler = &Room::LookupFriendHandle},
      {.method = "POST",
       .path = "/friends/request",
       .scope = "chat.identity",
       .description = "Send a friend request ({pubkey} or {handle})",
       .handler = &Room::CreateFriendRequest},
      {.method = "POST",
       .path = "/friends/requests/{requestId:string}/respond",
       .scope = "chat.identity",
       .description = "Accept or deny a pending friend request",
       .handler = &Room::RespondFriendRequest},
      {.method = "DELETE",
       .path = "/friends/{pubkey:string}",
       .scope = "chat.identity",
       .description = "Remove the friendship and all pending/denied requests between the pair",
       .handler = &Room::RemoveFriend},
  };
  return kAccount;
}

bool Room::RemoteServer(const std::string& server) const { return !server.empty() && env_.server_remote(server); }

}  // namespace chat::friends
