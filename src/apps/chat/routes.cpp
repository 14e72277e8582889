// The app's session routes in their fixed order, by area. Each area's
// remaining rows join the table with their handlers.
#include "apps/chat/chat.hpp"
#include "web/routes.hpp"

namespace chat {

global::Error ChatApp::RegisterRoutes(web::RouteGroup& api, web::RouteGroup&) {
  static constexpr web::Route<ChatApp> kRoutes[] = {
      // Identity.
      {"GET", "/identity", &ChatApp::GetIdentity},
      {"POST", "/identity", &ChatApp::CreateIdentity},
      {"POST", "/identity/regenerate", &ChatApp::RegenerateIdentity},
      {"POST", "/identity/handle", &ChatApp::SetHandle},
      {"POST", "/identity/dms", &ChatApp::SetDMsEnabled},
      {"POST", "/identity/friend-req", &ChatApp::SetFriendReqEnabled},
      // Servers, server settings, server picture and storage.
      {"GET", "/servers", &ChatApp::ListServers},
      {"POST", "/servers", &ChatApp::CreateServer},
      // Members, moderation, audit log and leaving.
      {"GET", "/servers/{serverId:string}/audit-log", &ChatApp::GetAuditLog},
  };
  return web::Mount(api, *this, kRoutes);
}

}  // namespace chat
