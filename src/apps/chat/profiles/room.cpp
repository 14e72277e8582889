// The profiles room: its route tables, in the order the app mounts them.
#include "apps/chat/profiles/room.hpp"

#include <utility>

#include "apps/chat/pictures.hpp"
#include "user/user.hpp"

namespace chat::profiles {
namespace {
// In front of every picture upload: a declared body over the limit is
// refused before it is read.
constexpr web::Guard kPictureGuard[] = {user::AvatarSizeGuard};
}  // namespace

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::IdentityAvatarRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/identity/avatar", &Room::UploadIdentityAvatar, {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"GET", "/identity/avatar/{name:path}", &Room::GetIdentityAvatar},
      {"POST", "/identity/avatar/remove", &Room::RemoveIdentityAvatar},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::ServerPictureRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/servers/{serverId:string}/picture", &Room::UploadServerPicture,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"GET", "/servers/{serverId:string}/picture/{name:path}", &Room::GetServerPicture},
      {"POST", "/servers/{serverId:string}/picture/remove", &Room::RemoveServerPicture},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      // The system bot's profile.
      {"GET", "/servers/{serverId:string}/bot/profile", &Room::GetBotProfile},
      {"POST", "/servers/{serverId:string}/bot/profile", &Room::SetBotProfile},
      {"POST", "/servers/{serverId:string}/bot/avatar", &Room::UploadBotAvatar,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"POST", "/servers/{serverId:string}/bot/avatar/remove", &Room::RemoveBotAvatar},
      // Profiles.
      {"GET", "/servers/{serverId:string}/profile", &Room::GetMemberProfile},
      {"POST", "/servers/{serverId:string}/profile", &Room::SetMemberProfile},
      {"POST", "/servers/{serverId:string}/profile/avatar", &Room::UploadMemberAvatar,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"POST", "/servers/{serverId:string}/profile/avatar/remove", &Room::RemoveMemberAvatar},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar", &Room::GetMemberAvatar},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}", &Room::GetMemberAvatar},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountEndpoints() {
  static constexpr externalapi::Endpoint<Room> kAccount[] = {
      {.method = "POST",
       .path = "/identity/avatar",
       .scope = "chat.identity",
       .description = "Upload the caller's chat-wide avatar (multipart)",
       .handler = &Room::UploadIdentityAvatar,
       .guards = kPictureGuard},
      {.method = "GET",
       .path = "/identity/avatar/remove",
       .scope = "chat.identity",
       .description = "Remove the caller's chat-wide avatar",
       .handler = &Room::RemoveIdentityAvatar},
      {.method = "POST",
       .path = "/identity/avatar/remove",
       .scope = "chat.identity",
       .description = "Remove the caller's chat-wide avatar (POST form)",
       .handler = &Room::RemoveIdentityAvatar},
  };
  return kAccount;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberPictureEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a member avatar",
       .handler = &Room::ExtMemberAvatar},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/picture/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a server's picture (member-gated)",
       .handler = &Room::ExtMemberServerPicture},
  };
  return kMember;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/identity/avatar/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a chat-wide identity avatar (any-server membership gated)",
       .handler = &Room::ExtIdentityAvatar},
      // The picture guard stays in front of the member's own upload: a
      // declared body over the limit is refused before it is read.
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/avatar",
       .scope = "chat.member.write",
       .description = "Upload the caller's own per-server avatar (multipart)",
       .handler = &Room::ExtUploadMemberAvatar,
       .guards = kPictureGuard},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/avatar/remove",
       .scope = "chat.member.write",
       .description = "Remove the caller's own per-server avatar",
       .handler = &Room::ExtRemoveMemberAvatar},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/avatar/remove",
       .scope = "chat.member.write",
       .description = "Remove the caller's own per-server avatar (POST form)",
       .handler = &Room::ExtRemoveMemberAvatar},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/profile",
       .scope = "chat.member.write",
       .description = "Update the caller's own display name on a server",
       .handler = &Room::ExtSetMemberProfile},
  };
  return kMember;
}

}  // namespace chat::profiles
