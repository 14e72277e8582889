// The roles room: its store and Env, and its route tables in the order
// their rows stand in the app's.
#include "apps/chat/roles/room.hpp"

#include <utility>

namespace chat::roles {

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      // Permissions and roles.
      {"GET", "/servers/{serverId:string}/permissions", &Room::ListPermissions},
      {"POST", "/servers/{serverId:string}/permissions/roles/update", &Room::UpdateRolePermissions},
      {"POST", "/servers/{serverId:string}/permissions/overrides/save", &Room::SaveOverride},
      {"POST", "/servers/{serverId:string}/permissions/overrides/delete", &Room::DeleteOverride},
      {"GET", "/servers/{serverId:string}/roles", &Room::ListRoles},
      {"POST", "/servers/{serverId:string}/roles/create", &Room::CreateRole},
      {"POST", "/servers/{serverId:string}/roles/update", &Room::UpdateRole},
      {"POST", "/servers/{serverId:string}/roles/delete", &Room::DeleteRole},
      {"POST", "/servers/{serverId:string}/roles/reorder", &Room::ReorderRoles},
      {"POST", "/servers/{serverId:string}/roles/assign", &Room::AssignRole},
      {"POST", "/servers/{serverId:string}/roles/revoke", &Room::RevokeRole},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::SettingsRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/settings", &Room::ListServerSettings},
      {"POST", "/servers/{serverId:string}/settings/save", &Room::SaveServerSetting},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/roles",
       .scope = "chat.member.read",
       .description = "List a server's roles (manageable flags keyed to the caller)",
       .handler = &Room::ExtMemberRoles},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/roles/assign",
       .scope = "chat.member.write",
       .description = "Assign a role to a member by pubkey (moderator action, runs on this host)",
       .handler = &Room::ExtMemberAssignRole},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/roles/revoke",
       .scope = "chat.member.write",
       .description = "Revoke a role from a member by pubkey (moderator action, runs on this host)",
       .handler = &Room::ExtMemberRevokeRole},
  };
  return kMember;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberSettingsEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/settings",
       .scope = "chat.member.read",
       .description = "Server settings definitions with merged values (member-readable)",
       .handler = &Room::ExtMemberServerSettings},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/settings/save",
       .scope = "chat.member.write",
       .description = "Save one server setting (MANAGE_SERVER)",
       .handler = &Room::ExtMemberSaveServerSetting},
  };
  return kMember;
}

}  // namespace chat::roles
