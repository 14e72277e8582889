// The channels room's tables: the session routes of the channels, of the
// read markers, search and typing, and of the categories, each standing
// where its rows stand among the app's; the account API rows of the lists,
// the search and the read markers, and the member API row of typing.
#include "apps/chat/channels/room.hpp"

#include <utility>

namespace chat::channels {

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::ChannelRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/channels", &Room::ListChannels},
      {"POST", "/servers/{serverId:string}/channels/create", &Room::CreateChannel},
      {"POST", "/servers/{serverId:string}/channels/rename", &Room::RenameChannel},
      {"POST", "/servers/{serverId:string}/channels/delete", &Room::DeleteChannel},
      {"POST", "/servers/{serverId:string}/channels/reorder", &Room::ReorderChannels},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::ReadRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/read", &Room::AckChannelRead},
      {"POST", "/servers/{serverId:string}/channels/read", &Room::BulkAckChannelReads},
      {"GET", "/servers/{serverId:string}/read-state", &Room::ListServerReadState},
      {"GET", "/servers/{serverId:string}/search/messages", &Room::SearchServerMessages},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/typing", &Room::ChannelTyping},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::CategoryRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/categories", &Room::ListCategories},
      {"POST", "/servers/{serverId:string}/categories/create", &Room::CreateCategory},
      {"POST", "/servers/{serverId:string}/categories/rename", &Room::RenameCategory},
      {"POST", "/servers/{serverId:string}/categories/delete", &Room::DeleteCategory},
      {"POST", "/servers/{serverId:string}/categories/reorder", &Room::ReorderCategories},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountListEndpoints() {
  static constexpr externalapi::Endpoint<Room> kRows[] = {
      {.method = "GET",
       .path = "/servers/{serverId:string}/channels",
       .scope = "chat.read",
       .description = "List channels for a server",
       .handler = &Room::ListChannels},
      {.method = "GET",
       .path = "/servers/{serverId:string}/categories",
       .scope = "chat.read",
       .description = "List categories for a server",
       .handler = &Room::ListCategories},
  };
  return kRows;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountSearchEndpoints() {
  static constexpr externalapi::Endpoint<Room> kRows[] = {
      {.method = "GET",
       .path = "/servers/{serverId:string}/search/messages",
       .scope = "chat.read",
       .description =
           "Search messages across the server's viewable channels (q syntax: from: mentions: has: in: before: after: "
           "during: on:)",
       .handler = &Room::SearchServerMessages},
  };
  return kRows;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountReadEndpoints() {
  static constexpr externalapi::Endpoint<Room> kRows[] = {
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/read",
       .scope = "chat.write",
       .description = "Advance the caller's channel read marker (server stamps up-to-now)",
       .handler = &Room::AckChannelRead},
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/read",
       .scope = "chat.write",
       .description = "Bulk-advance the caller's read markers (whole server, or {channelIds} subset)",
       .handler = &Room::BulkAckChannelReads},
  };
  return kRows;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberTypingEndpoints() {
  static constexpr externalapi::Endpoint<Room> kRows[] = {
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/channels/{channelId:string}/typing",
       .scope = "chat.member.write",
       .description = "Signal typing in a channel as the caller (2s server-side throttle; empty body, 204)",
       .handler = &Room::ExtMemberChannelTyping},
  };
  return kRows;
}

}  // namespace chat::channels
