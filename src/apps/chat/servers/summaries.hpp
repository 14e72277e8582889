#pragma once
// The summaries of servers and channels that the web client's lists and
// the member API give.

#include <cstdint>
#include <string>

#include "apps/chat/channels/summaries.hpp"
#include "global/rec.hpp"

namespace chat {

/// A server as its member sees it in the server list.
struct ServerSummary {
  std::string ID, Name, Picture;
  bool IsHost = false;
  std::string HostURL, Role;
  std::int64_t MyPermissions = 0, MemberCount = 0;
  int Unread = 0, Mentions = 0;
  std::string WelcomeChannelID, GreetingChannelID, CreatedAt;
  static void Describe(rec::Record<ServerSummary>& r);
};

}  // namespace chat
