// The friends room's tables: the session routes of blocks, friend
// requests, the lists, the lookup, the contact invites and the removal of
// a friend, the public contact endpoints of the signed calls between
// instances, and the account API rows of friends and blocks.
#include "apps/chat/friends/room.hpp"

#include <utility>

namespace chat::friends {

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      // Blocks.
      {"POST", "/blocks", &Room::CreateBlock},
      {"GET", "/blocks", &Room::ListBlocks},
      {"DELETE", "/blocks/{pubkey:string}", &Room::RemoveBlock},
      // Friend requests, friendships and the lookup by handle.
      {"POST", "/friends/request", &Room::CreateFriendRequest},
      {"POST", "/friends/requests/{requestId:string}/respond", &Room::RespondFriendRequest},
      {"GET", "/friends/requests", &Room::ListFriendRequests},
      {"GET", "/friends", &Room::ListFriends},
      {"GET", "/friends/lookup", &Room::LookupFriendHandle},
      // Contact invites.
      {"POST", "/friends/contact-invites", &Room::CreateContactInvite},
      {"GET", "/friends/contact-invites", &Room::ListContactInvites},
      {"POST", "/friends/contact-invites/revoke", &Room::RevokeContactInvite},
      {"POST", "/friends/contact/redeem", &Room::RedeemContactInvite},
      // The removal of a friend.
      {"DELETE", "/friends/{pubkey:string}", &Room::RemoveFriend},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::PublicEndpoints() {
  static constexpr externalapi::Endpoint<Room> kPublic[] = {
      {.method = "POST",
       .path = "/contact-invite/{code:string}/redeem",
       .scope = "chat.invite",
       .description = "Redeem a contact invite code (Ed25519-signed claim)",
       .handler = &Room::RedeemContactInvitePublic,
       .limit = {.rps = 3, .burst = 5, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/contact/respond",
       .scope = "chat.invite",
       .description = "Answer a pending contact friend request (recipient-signed)",
       .handler = &Room::RespondContactPublic,
       .limit = {.rps = 5, .burst = 10, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/contact/remove",
       .scope = "chat.invite",
       .description = "Tear a contact pair's rows down (caller-signed)",
       .handler = &Room::RemoveContactPublic,
       .limit = {.rps = 5, .burst = 10, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
  };
  return kPublic;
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
      {.method = "GET",
       .path = "/blocks",
       .scope = "chat.identity",
       .description = "List the caller's blocked members",
       .handler = &Room::ListBlocks},
      {.method = "POST",
       .path = "/blocks",
       .scope = "chat.identity",
       .description = "Block a member ({pubkey})",
       .handler = &Room::CreateBlock},
      {.method = "DELETE",
       .path = "/blocks/{pubkey:string}",
       .scope = "chat.identity",
       .description = "Unblock a member",
       .handler = &Room::RemoveBlock},
  };
  return kAccount;
}

bool Room::RemoteServer(const std::string& server) const { return !server.empty() && env_.server_remote(server); }

}  // namespace chat::friends
