// The identity room: its route tables in their order.
#include "apps/chat/identity/room.hpp"

namespace chat::identity {

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/identity", &Room::GetIdentity},
      {"POST", "/identity", &Room::CreateIdentity},
      {"POST", "/identity/regenerate", &Room::RegenerateIdentity},
      {"POST", "/identity/handle", &Room::SetHandle},
      {"POST", "/identity/dms", &Room::SetDMsEnabled},
      {"POST", "/identity/friend-req", &Room::SetFriendReqEnabled},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountEndpoints() {
  static constexpr externalapi::Endpoint<Room> kEndpoints[] = {
      {.method = "GET",
       .path = "/identity",
       .scope = "chat.identity",
       .description = "Get current chat identity",
       .handler = &Room::GetIdentity},
      {.method = "POST",
       .path = "/identity",
       .scope = "chat.identity",
       .description = "Create chat identity (create-if-absent)",
       .handler = &Room::CreateIdentity},
  };
  return kEndpoints;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountSettingEndpoints() {
  static constexpr externalapi::Endpoint<Room> kEndpoints[] = {
      {.method = "POST",
       .path = "/identity/handle",
       .scope = "chat.identity",
       .description = "Set the caller's chat handle",
       .handler = &Room::SetHandle},
      {.method = "POST",
       .path = "/identity/dms",
       .scope = "chat.identity",
       .description = "Set the caller's account-wide DM default",
       .handler = &Room::SetDMsEnabled},
      {.method = "POST",
       .path = "/identity/friend-req",
       .scope = "chat.identity",
       .description = "Set the caller's account-wide friend-request default",
       .handler = &Room::SetFriendReqEnabled},
  };
  return kEndpoints;
}

}  // namespace chat::identity
