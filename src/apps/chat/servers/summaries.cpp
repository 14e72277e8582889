#include "apps/chat/servers/summaries.hpp"

namespace chat {

void ServerSummary::Describe(rec::Record<ServerSummary>& r) {
  r.Name("chat.serverSummary");
  r.Field("ID", &ServerSummary::ID).Json("id");
  r.Field("Name", &ServerSummary::Name).Json("name");
  r.Field("Picture", &ServerSummary::Picture).Json("picture");
  r.Field("IsHost", &ServerSummary::IsHost).Json("isHost");
  r.Field("HostURL", &ServerSummary::HostURL).Json("hostUrl");
  r.Field("Role", &ServerSummary::Role).Json("role");
  r.Field("MyPermissions", &ServerSummary::MyPermissions).Json("myPermissions");
  r.Field("MemberCount", &ServerSummary::MemberCount).Json("memberCount");
  r.Field("Unread", &ServerSummary::Unread).Json("unread");
  r.Field("Mentions", &ServerSummary::Mentions).Json("mentions");
  r.Field("WelcomeChannelID", &ServerSummary::WelcomeChannelID).Json("welcomeChannelId");
  r.Field("GreetingChannelID", &ServerSummary::GreetingChannelID).Json("greetingChannelId");
  r.Field("CreatedAt", &ServerSummary::CreatedAt).Json("createdAt");
}

}  // namespace chat
