// The app's session routes in their fixed order, by area. Each area's
// remaining rows join the table with their handlers; a room of the app
// mounts its own table where its rows stand.
#include "apps/chat/chat.hpp"
#include "apps/chat/bots/room.hpp"
#include "apps/chat/broadcast/room.hpp"
#include "apps/chat/calls/room.hpp"
#include "apps/chat/channels/room.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/identity/room.hpp"
#include "apps/chat/kb/room.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/moderation/room.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/roles/room.hpp"
#include "apps/chat/servers/room.hpp"
#include "web/routes.hpp"

namespace chat {

global::Error ChatApp::RegisterRoutes(web::RouteGroup& api, web::RouteGroup& pub) {
  // First: the identity (identity::Room::Routes). Then the identity's avatar (profiles::Room::IdentityAvatarRoutes), then
  // direct messages, DM requests and the DM read positions
  // (dm::Room::Routes), then blocks, friend requests, friendships, the
  // lookup by handle, contact invites and the removal of a friend
  // (friends::Room::Routes), then the per-server DM and friend-request
  // switches (dm::Room::OverrideRoutes), then the storage page
  // (media::Room::StorageRoutes), then the servers' list, changes, join
  // and connection (servers::Room::Routes), then the server's settings (roles::Room::SettingsRoutes), the server's
  // picture (profiles::Room::ServerPictureRoutes), the custom emojis
  // (emojis::Room::Routes), then the channels (channels::Room::ChannelRoutes).
  static constexpr web::Route<ChatApp> kChannelMessages[] = {
      {"GET", "/servers/{serverId:string}/channels/{channelId:string}/messages", &ChatApp::ListMessages},
      {"GET", "/servers/{serverId:string}/channels/{channelId:string}/key", &ChatApp::GetChannelKey},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/send", &ChatApp::SendMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/edit", &ChatApp::EditMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/delete", &ChatApp::DeleteMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/retry", &ChatApp::RetryMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/discard", &ChatApp::DiscardMessage},
  };
  // Here: the read markers, the server-wide search and typing
  // (channels::Room::ReadRoutes), the categories
  // (channels::Room::CategoryRoutes), the knowledge base's folders
  // (kb::Room::Routes), then the permissions and roles (roles::Room::Routes),
  // then the invites (servers::Room::InviteRoutes).
  static constexpr web::Route<ChatApp> kAfterInvites[] = {
      // Members.
      {"GET", "/servers/{serverId:string}/members", &ChatApp::ListMembers},
  };
  // Here: moderation and the audit log (moderation::Room::Routes), then
  // leaving (servers::Room::LeaveRoutes), then the hook scripts
  // (hooks::Room::Routes), then the outside bots (bots::Room::Routes), then
  // the system bot's profile, the member's own profile and the members'
  // pictures (profiles::Room::Routes), then a
  // member's chat-wide avatar (emojis::Room::IdentityAvatarRoutes), then
  // the media uploads, sessions and blobs (media::Room::Routes), then the
  // calls, voice channels and direct-message calls (calls::Room::Routes),
  // then the live broadcast's capabilities, destinations and YouTube
  // connect (broadcast::Room::Routes).
  static constexpr web::Route<ChatApp> kAfterBroadcastRoom[] = {
      // Live broadcast of a call.
      {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/start", &ChatApp::StartBroadcastRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/stop", &ChatApp::StopBroadcastRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/focus", &ChatApp::FocusBroadcastRoute},
  };
  static constexpr web::Route<ChatApp> kPublicRoutes[] = {
      {"GET", "/join", &ChatApp::ServePublicJoinPage},
      {"GET", "/sw.js", &ChatApp::ServePublicSW},
  };
  if (auto err = web::Mount(api, *identity_, identity::Room::Routes())) return err;
  if (auto err = web::Mount(api, *profiles_, profiles::Room::IdentityAvatarRoutes())) return err;
  if (auto err = web::Mount(api, *dm_, dm::Room::Routes())) return err;
  if (auto err = web::Mount(api, *friends_, friends::Room::Routes())) return err;
  if (auto err = web::Mount(api, *dm_, dm::Room::OverrideRoutes())) return err;
  if (auto err = web::Mount(api, *media_, media::Room::StorageRoutes())) return err;
  if (auto err = web::Mount(api, *servers_, servers::Room::Routes())) return err;
  if (auto err = web::Mount(api, *roles_, roles::Room::SettingsRoutes())) return err;
  if (auto err = web::Mount(api, *profiles_, profiles::Room::ServerPictureRoutes())) return err;
  if (auto err = web::Mount(api, *emojis_, emojis::Room::Routes())) return err;
  if (auto err = web::Mount(api, *channels_, channels::Room::ChannelRoutes())) return err;
  if (auto err = web::Mount(api, *this, kChannelMessages)) return err;
  if (auto err = web::Mount(api, *channels_, channels::Room::ReadRoutes())) return err;
  if (auto err = web::Mount(api, *channels_, channels::Room::CategoryRoutes())) return err;
  if (auto err = web::Mount(api, *kb_, kb::Room::Routes())) return err;
  if (auto err = web::Mount(api, *roles_, roles::Room::Routes())) return err;
  if (auto err = web::Mount(api, *servers_, servers::Room::InviteRoutes())) return err;
  if (auto err = web::Mount(api, *this, kAfterInvites)) return err;
  if (auto err = web::Mount(api, *moderation_, moderation::Room::Routes())) return err;
  if (auto err = web::Mount(api, *servers_, servers::Room::LeaveRoutes())) return err;
  if (auto err = web::Mount(api, *hooks_, hooks::Room::Routes())) return err;
  if (auto err = web::Mount(api, *bots_, bots::Room::Routes())) return err;
  if (auto err = web::Mount(api, *profiles_, profiles::Room::Routes())) return err;
  if (auto err = web::Mount(api, *emojis_, emojis::Room::IdentityAvatarRoutes())) return err;
  if (auto err = web::Mount(api, *media_, media::Room::Routes())) return err;
  if (auto err = web::Mount(api, *calls_, calls::Room::Routes())) return err;
  if (auto err = web::Mount(api, *broadcast_room_, broadcast::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterBroadcastRoom)) return err;
  return web::Mount(pub, *this, kPublicRoutes);
}

}  // namespace chat
