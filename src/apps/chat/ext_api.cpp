// The chat app's external endpoints: the REST table through which a user's
// own API key reaches the session handlers (the key's owner acts as if
// signed in). The other rows of the table, the endpoints other instances
// call and the member API join it with their handlers.
#include "apps/chat/chat.hpp"
#include "externalapi/gateway.hpp"
#include "web/routes.hpp"
#include "user/user.hpp"

namespace chat {

global::Error ChatApp::RegisterExtAPI() {
  // Here: the public invite and contact endpoints, the relay, media and the
  // on-demand channel key.
  struct Row {
    const char* path;
    const char* description;
    const char* scope;
    const char* method;
    void (ChatApp::*handler)(web::Ctx&);
    web::Guard step = nullptr;
  };
  static constexpr Row kRest[] = {
      {"/identity", "Get current chat identity", "chat.identity", "GET", &ChatApp::GetIdentity},
      {"/identity", "Create chat identity (create-if-absent)", "chat.identity", "POST", &ChatApp::CreateIdentity},
      {"/servers", "List all chat servers", "chat.read", "GET", &ChatApp::ListServers},
      {"/servers/{serverId:string}/channels", "List channels for a server", "chat.read", "GET",
       &ChatApp::ListChannels},
      {"/servers/{serverId:string}/categories", "List categories for a server", "chat.read", "GET",
       &ChatApp::ListCategories},
      {"/identity/handle", "Set the caller's chat handle", "chat.identity", "POST", &ChatApp::SetHandle},
      {"/identity/dms", "Set the caller's account-wide DM default", "chat.identity", "POST", &ChatApp::SetDMsEnabled},
      {"/identity/friend-req", "Set the caller's account-wide friend-request default", "chat.identity", "POST",
       &ChatApp::SetFriendReqEnabled},
      {"/identity/avatar", "Upload the caller's chat-wide avatar (multipart)", "chat.identity", "POST",
       &ChatApp::UploadIdentityAvatar, user::AvatarSizeGuard},
      {"/identity/avatar/remove", "Remove the caller's chat-wide avatar", "chat.identity", "GET",
       &ChatApp::RemoveIdentityAvatar},
      {"/identity/avatar/remove", "Remove the caller's chat-wide avatar (POST form)", "chat.identity", "POST",
       &ChatApp::RemoveIdentityAvatar},
  };
  for (const Row& r : kRest) {
    auto handler = r.handler;
    externalapi::EndpointBuilder b = externalapi::Register();
    b.AppWithIDs(std::string(kAppID), "chat");
    if (std::string_view(r.method) == "GET") b.GET(r.path);
    else b.POST(r.path);
    b.Scope(r.scope).Description(r.description).Version("v1").RequireAuth(true).RateLimit(10, 20, "api_key");
    if (r.step) b.Middleware(r.step);
    if (auto err = b.Handler([this, handler](web::Ctx& c) { (this->*handler)(c); }).Build()) return err;
  }
  // Here: the member API table.
  return {};
}

}  // namespace chat
