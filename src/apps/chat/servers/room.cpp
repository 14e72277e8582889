// The servers room: its store and Env, and its route tables in the order
// their rows stand in the app's.
#include "apps/chat/servers/room.hpp"

#include <utility>

#include "ws/ws.hpp"

namespace chat::servers {

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

void Room::Push(const std::vector<std::uint64_t>& users, const char* event) {
  if (!users.empty()) (void)ws::UserMsg{.UserIDs = users, .Event = event}.Send();
}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      // Servers.
      {"GET", "/servers", &Room::ListServers},
      {"POST", "/servers", &Room::CreateServer},
      {"POST", "/servers/rename", &Room::RenameServer},
      {"POST", "/servers/update", &Room::UpdateServer},
      {"POST", "/servers/delete", &Room::DeleteServer},
      {"POST", "/servers/join", &Room::JoinServer},
      {"POST", "/servers/{serverId:string}/connect", &Room::ConnectToServer},
      {"POST", "/servers/{serverId:string}/disconnect", &Room::DisconnectFromServer},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::InviteRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/invites", &Room::ListInvites},
      {"POST", "/servers/{serverId:string}/invites/create", &Room::CreateInvite},
      {"POST", "/servers/{serverId:string}/invites/revoke", &Room::RevokeInvite},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::PublicEndpoints() {
  // No key, limited per client address.
  static constexpr externalapi::Endpoint<Room> kPublic[] = {
      {.method = "POST",
       .path = "/invite/{code:string}/validate",
       .scope = "chat.invite",
       .description = "Validate a chat invite code",
       .handler = &Room::ValidateInvitePublic,
       .limit = {.rps = 5, .burst = 10, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/invite/{code:string}/redeem",
       .scope = "chat.invite",
       .description = "Redeem a chat invite code and join the server",
       .handler = &Room::RedeemInvitePublic,
       .limit = {.rps = 3, .burst = 5, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
  };
  return kPublic;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountEndpoints() {
  static constexpr externalapi::Endpoint<Room> kRest[] = {
      {.method = "GET",
       .path = "/servers",
       .scope = "chat.read",
       .description = "List all chat servers",
       .handler = &Room::ListServers},
  };
  return kRest;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers",
       .scope = "chat.member.read",
       .description = "List servers the caller's member pubkey belongs to",
       .handler = &Room::ExtMemberServers},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/channels",
       .scope = "chat.member.read",
       .description = "List channels viewable by the caller",
       .handler = &Room::ExtMemberChannels},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/categories",
       .scope = "chat.member.read",
       .description = "List categories of a server the caller belongs to",
       .handler = &Room::ExtMemberCategories},
  };
  return kMember;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberInviteEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/invites",
       .scope = "chat.member.read",
       .description = "List the server's invites including revoked (MANAGE_INVITES)",
       .handler = &Room::ExtMemberInvites},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/invites/create",
       .scope = "chat.member.write",
       .description = "Create an invite code (MANAGE_INVITES)",
       .handler = &Room::ExtMemberCreateInvite},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/invites/revoke",
       .scope = "chat.member.write",
       .description = "Revoke an invite code (MANAGE_INVITES)",
       .handler = &Room::ExtMemberRevokeInvite},
  };
  return kMember;
}

std::span<const web::Route<Room>> Room::LeaveRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      // Leaving.
      {"POST", "/servers/{serverId:string}/leave", &Room::LeaveServer},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberLeaveEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/leave",
       .scope = "chat.member.write",
       .description = "Leave a server the caller belongs to (runs the full join-teardown on this host)",
       .handler = &Room::ExtMemberLeave},
  };
  return kMember;
}

}  // namespace chat::servers
