// The broadcast room's table: the capabilities, the destinations and the
// YouTube connect, in their order.
#include "apps/chat/broadcast/room.hpp"

#include <utility>

namespace chat::broadcast {

Room::Room(Env env) : env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/broadcast/capabilities", &Room::Capabilities},
      {"GET", "/broadcast/destinations", &Room::ListDestinations},
      {"POST", "/broadcast/destinations/create", &Room::SaveDestination},
      {"POST", "/broadcast/destinations/update", &Room::SaveDestination},
      {"POST", "/broadcast/destinations/delete", &Room::DeleteDestination},
      {"GET", "/broadcast/youtube/auth-url", &Room::YoutubeAuthURL},
      {"GET", "/broadcast/youtube/callback", &Room::YoutubeCallback},
      {"POST", "/broadcast/youtube/disconnect", &Room::YoutubeDisconnect},
  };
  return kRoutes;
}

std::string Room::RedirectURIFor(web::Ctx& c) const {
  return env_.callback_uri(c.RemoteAddr(), c.Header("X-Forwarded-Proto"), c.Host());
}

}  // namespace chat::broadcast
