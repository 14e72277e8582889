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
#include "apps/chat/kb/room.hpp"
#include "apps/chat/moderation/room.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/uploads.hpp"
#include "user/user.hpp"
#include "web/routes.hpp"

namespace chat {

namespace {
constexpr web::Guard kPictureGuard[] = {user::AvatarSizeGuard};
constexpr web::Guard kOneShotGuard[] = {OneShotSizeGuard};
}  // namespace

global::Error ChatApp::RegisterRoutes(web::RouteGroup& api, web::RouteGroup& pub) {
  static constexpr web::Route<ChatApp> kRoutes[] = {
      // Identity.
      {"GET", "/identity", &ChatApp::GetIdentity},
      {"POST", "/identity", &ChatApp::CreateIdentity},
      {"POST", "/identity/regenerate", &ChatApp::RegenerateIdentity},
      {"POST", "/identity/handle", &ChatApp::SetHandle},
      {"POST", "/identity/dms", &ChatApp::SetDMsEnabled},
      {"POST", "/identity/friend-req", &ChatApp::SetFriendReqEnabled},
      {"POST", "/identity/avatar", &ChatApp::UploadIdentityAvatar, {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"GET", "/identity/avatar/{name:path}", &ChatApp::GetIdentityAvatar},
      {"POST", "/identity/avatar/remove", &ChatApp::RemoveIdentityAvatar},
  };
  // Here: direct messages, DM requests and the DM read positions
  // (dm::Room::Routes).
  static constexpr web::Route<ChatApp> kAfterDMs[] = {
      // Blocks.
      {"POST", "/blocks", &ChatApp::CreateBlock},
      {"GET", "/blocks", &ChatApp::ListBlocks},
      {"DELETE", "/blocks/{pubkey:string}", &ChatApp::RemoveBlock},
  };
  // Here: friend requests, friendships and the lookup by handle
  // (friends::Room::Routes).
  static constexpr web::Route<ChatApp> kAfterFriendRequests[] = {
      // Contact invites.
      {"POST", "/friends/contact-invites", &ChatApp::CreateContactInvite},
      {"GET", "/friends/contact-invites", &ChatApp::ListContactInvites},
      {"POST", "/friends/contact-invites/revoke", &ChatApp::RevokeContactInvite},
      {"POST", "/friends/contact/redeem", &ChatApp::RedeemContactInvite},
  };
  // Here: the removal of a friend (friends::Room::RemovalRoutes).
  static constexpr web::Route<ChatApp> kAfterFriendRemoval[] = {
      {"POST", "/servers/{serverId:string}/members/me/dm-override", &ChatApp::SetDMOverride},
      {"POST", "/servers/{serverId:string}/members/me/friend-req-override", &ChatApp::SetFriendReqOverride},
      // Servers, server settings, server picture and storage.
      {"GET", "/storage/servers", &ChatApp::ServerStorageStats},
      {"POST", "/storage/purge", &ChatApp::PurgeOldMedia},
      {"GET", "/servers", &ChatApp::ListServers},
      {"POST", "/servers", &ChatApp::CreateServer},
      {"POST", "/servers/rename", &ChatApp::RenameServer},
      {"POST", "/servers/update", &ChatApp::UpdateServer},
      {"POST", "/servers/delete", &ChatApp::DeleteServer},
      {"POST", "/servers/join", &ChatApp::JoinServer},
      {"POST", "/servers/{serverId:string}/connect", &ChatApp::ConnectToServer},
      {"POST", "/servers/{serverId:string}/disconnect", &ChatApp::DisconnectFromServer},
      {"GET", "/servers/{serverId:string}/settings", &ChatApp::ListServerSettings},
      {"POST", "/servers/{serverId:string}/settings/save", &ChatApp::SaveServerSetting},
      {"POST", "/servers/{serverId:string}/picture", &ChatApp::UploadServerPicture,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"GET", "/servers/{serverId:string}/picture/{name:path}", &ChatApp::GetServerPicture},
      {"POST", "/servers/{serverId:string}/picture/remove", &ChatApp::RemoveServerPicture},
  };
  // Here: the custom emojis (emojis::Room::Routes), then the channels
  // (channels::Room::ChannelRoutes).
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
  // (channels::Room::CategoryRoutes), then the knowledge base's folders
  // (kb::Room::Routes).
  static constexpr web::Route<ChatApp> kAfterKnowledgeBase[] = {
      // Permissions and roles.
      {"GET", "/servers/{serverId:string}/permissions", &ChatApp::ListPermissions},
      {"POST", "/servers/{serverId:string}/permissions/roles/update", &ChatApp::UpdateRolePermissions},
      {"POST", "/servers/{serverId:string}/permissions/overrides/save", &ChatApp::SaveOverride},
      {"POST", "/servers/{serverId:string}/permissions/overrides/delete", &ChatApp::DeleteOverride},
      {"GET", "/servers/{serverId:string}/roles", &ChatApp::ListRoles},
      {"POST", "/servers/{serverId:string}/roles/create", &ChatApp::CreateRole},
      {"POST", "/servers/{serverId:string}/roles/update", &ChatApp::UpdateRole},
      {"POST", "/servers/{serverId:string}/roles/delete", &ChatApp::DeleteRole},
      {"POST", "/servers/{serverId:string}/roles/reorder", &ChatApp::ReorderRoles},
      {"POST", "/servers/{serverId:string}/roles/assign", &ChatApp::AssignRole},
      {"POST", "/servers/{serverId:string}/roles/revoke", &ChatApp::RevokeRole},
      // Invites.
      {"GET", "/servers/{serverId:string}/invites", &ChatApp::ListInvites},
      {"POST", "/servers/{serverId:string}/invites/create", &ChatApp::CreateInvite},
      {"POST", "/servers/{serverId:string}/invites/revoke", &ChatApp::RevokeInvite},
      // Members.
      {"GET", "/servers/{serverId:string}/members", &ChatApp::ListMembers},
  };
  // Here: moderation and the audit log (moderation::Room::Routes).
  static constexpr web::Route<ChatApp> kAfterModeration[] = {
      // Leaving.
      {"POST", "/servers/{serverId:string}/leave", &ChatApp::LeaveServer},
  };
  // Here: the hook scripts (hooks::Room::Routes), then the outside bots
  // (bots::Room::Routes).
  static constexpr web::Route<ChatApp> kAfterBots[] = {
      // The system bot's profile.
      {"GET", "/servers/{serverId:string}/bot/profile", &ChatApp::GetBotProfile},
      {"POST", "/servers/{serverId:string}/bot/profile", &ChatApp::SetBotProfile},
      {"POST", "/servers/{serverId:string}/bot/avatar", &ChatApp::UploadBotAvatar,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"POST", "/servers/{serverId:string}/bot/avatar/remove", &ChatApp::RemoveBotAvatar},
      // Profiles.
      {"GET", "/servers/{serverId:string}/profile", &ChatApp::GetMemberProfile},
      {"POST", "/servers/{serverId:string}/profile", &ChatApp::SetMemberProfile},
      {"POST", "/servers/{serverId:string}/profile/avatar", &ChatApp::UploadMemberAvatar,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"POST", "/servers/{serverId:string}/profile/avatar/remove", &ChatApp::RemoveMemberAvatar},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar", &ChatApp::GetMemberAvatar},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}", &ChatApp::GetMemberAvatar},
  };
  // Here: a member's chat-wide avatar (emojis::Room::IdentityAvatarRoutes).
  static constexpr web::Route<ChatApp> kAfterIdentityAvatars[] = {
      // Media.
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/media/upload", &ChatApp::UploadMedia,
       kOneShotRoute, kOneShotGuard},
      {"POST", "/dms/{dmId:string}/media/upload", &ChatApp::UploadDMMedia, kOneShotRoute, kOneShotGuard},
      {"POST", "/media/upload/init", &ChatApp::InitMediaUpload},
      {"POST", "/media/{blobId:string}/upload-chunk", &ChatApp::UploadMediaChunk, kMediaChunkRoute},
      {"POST", "/media/{blobId:string}/finalize", &ChatApp::FinalizeMediaUpload},
      {"POST", "/media/{blobId:string}/discard", &ChatApp::DiscardMediaBlob},
      {"GET", "/media/{blobId:string}", &ChatApp::ServeMedia},
  };
  // Here: the calls, voice channels and direct-message calls
  // (calls::Room::Routes), then the live broadcast's capabilities,
  // destinations and YouTube connect (broadcast::Room::Routes).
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
  if (auto err = web::Mount(api, *this, kRoutes)) return err;
  if (auto err = web::Mount(api, *dm_, dm::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterDMs)) return err;
  if (auto err = web::Mount(api, *friends_, friends::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterFriendRequests)) return err;
  if (auto err = web::Mount(api, *friends_, friends::Room::RemovalRoutes())) return err;
  if (auto err = web::Mount(api, *this, kAfterFriendRemoval)) return err;
  if (auto err = web::Mount(api, *emojis_, emojis::Room::Routes())) return err;
  if (auto err = web::Mount(api, *channels_, channels::Room::ChannelRoutes())) return err;
  if (auto err = web::Mount(api, *this, kChannelMessages)) return err;
  if (auto err = web::Mount(api, *channels_, channels::Room::ReadRoutes())) return err;
  if (auto err = web::Mount(api, *channels_, channels::Room::CategoryRoutes())) return err;
  if (auto err = web::Mount(api, *kb_, kb::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterKnowledgeBase)) return err;
  if (auto err = web::Mount(api, *moderation_, moderation::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterModeration)) return err;
  if (auto err = web::Mount(api, *hooks_, hooks::Room::Routes())) return err;
  if (auto err = web::Mount(api, *bots_, bots::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterBots)) return err;
  if (auto err = web::Mount(api, *emojis_, emojis::Room::IdentityAvatarRoutes())) return err;
  if (auto err = web::Mount(api, *this, kAfterIdentityAvatars)) return err;
  if (auto err = web::Mount(api, *calls_, calls::Room::Routes())) return err;
  if (auto err = web::Mount(api, *broadcast_room_, broadcast::Room::Routes())) return err;
  if (auto err = web::Mount(api, *this, kAfterBroadcastRoom)) return err;
  return web::Mount(pub, *this, kPublicRoutes);
}

}  // namespace chat
