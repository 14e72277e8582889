// The app's session routes in their fixed order, by area. Each area's
// remaining rows join the table with their handlers.
#include "apps/chat/chat.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/uploads.hpp"
#include "user/user.hpp"
#include "web/routes.hpp"

namespace chat {

namespace {
constexpr web::Guard kPictureGuard[] = {user::AvatarSizeGuard};
constexpr web::Guard kOneShotGuard[] = {OneShotSizeGuard};
constexpr web::Guard kEmojiGuard[] = {EmojiSizeGuard};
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
      // Direct messages, DM requests and blocks.
      {"GET", "/dms", &ChatApp::ListDMs},
      {"POST", "/dms/create", &ChatApp::CreateDM},
      {"GET", "/dms/requests", &ChatApp::ListDMRequests},
      {"POST", "/dms/requests/{requestId:string}/respond", &ChatApp::RespondDMRequest},
      {"POST", "/dms/read", &ChatApp::BulkAckDMs},
      {"GET", "/dms/{dmId:string}/messages", &ChatApp::ListDMMessages},
      {"POST", "/dms/{dmId:string}/read", &ChatApp::AckDMRead},
      {"GET", "/dms/{dmId:string}/read-state", &ChatApp::DMReadState},
      {"POST", "/dms/{dmId:string}/delete", &ChatApp::DeleteDM},
      {"POST", "/dms/{dmId:string}/messages/send", &ChatApp::SendDMMessage},
      {"POST", "/dms/{dmId:string}/messages/edit", &ChatApp::EditDMMessage},
      {"POST", "/dms/{dmId:string}/messages/delete", &ChatApp::DeleteDMMessage},
      {"POST", "/dms/{dmId:string}/messages/retry", &ChatApp::RetryDMMessage},
      {"POST", "/dms/{dmId:string}/messages/discard", &ChatApp::DiscardDMMessage},
      {"POST", "/blocks", &ChatApp::CreateBlock},
      {"GET", "/blocks", &ChatApp::ListBlocks},
      {"DELETE", "/blocks/{pubkey:string}", &ChatApp::RemoveBlock},
      // Friend requests and friendships.
      {"POST", "/friends/request", &ChatApp::CreateFriendRequest},
      {"POST", "/friends/requests/{requestId:string}/respond", &ChatApp::RespondFriendRequest},
      {"GET", "/friends/requests", &ChatApp::ListFriendRequests},
      {"GET", "/friends", &ChatApp::ListFriends},
      {"GET", "/friends/lookup", &ChatApp::LookupFriendHandle},
      {"POST", "/friends/contact-invites", &ChatApp::CreateContactInvite},
      {"GET", "/friends/contact-invites", &ChatApp::ListContactInvites},
      {"POST", "/friends/contact-invites/revoke", &ChatApp::RevokeContactInvite},
      {"POST", "/friends/contact/redeem", &ChatApp::RedeemContactInvite},
      {"DELETE", "/friends/{pubkey:string}", &ChatApp::RemoveFriend},
      {"POST", "/servers/{serverId:string}/members/me/dm-override", &ChatApp::SetDMOverride},
      {"POST", "/servers/{serverId:string}/members/me/friend-req-override", &ChatApp::SetFriendReqOverride},
      // Servers, server settings, server picture and storage.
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
      // Custom emojis.
      {"GET", "/servers/{serverId:string}/emojis", &ChatApp::ListServerEmojis},
      {"POST", "/servers/{serverId:string}/emojis", &ChatApp::UploadServerEmoji, kEmojiRoute, kEmojiGuard},
      {"POST", "/servers/{serverId:string}/emojis/delete", &ChatApp::RemoveServerEmoji},
      {"POST", "/servers/{serverId:string}/emojis/reorder", &ChatApp::ReorderServerEmojis},
      {"POST", "/servers/{serverId:string}/emojis/import", &ChatApp::ImportEmojisPreview, kEmojiImportRoute},
      {"POST", "/servers/{serverId:string}/emojis/import/commit", &ChatApp::ImportEmojisCommit},
      {"GET", "/servers/{serverId:string}/emojis/import/{token:string}/{candidateId:string}/preview",
       &ChatApp::GetEmojiImportPreview},
      {"GET", "/servers/{serverId:string}/emojis/{emojiId:string}/file", &ChatApp::GetServerEmojiFile},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file",
       &ChatApp::GetMemberEmojiFile},
      {"GET", "/emojis", &ChatApp::ListMyEmojis},
      {"GET", "/emojis/all-servers", &ChatApp::ListAllServerEmojis},
      {"POST", "/emojis", &ChatApp::UploadMyEmoji, kEmojiRoute, kEmojiGuard},
      {"POST", "/emojis/delete", &ChatApp::RemoveMyEmoji},
      {"POST", "/emojis/reorder", &ChatApp::ReorderMyEmojis},
      {"GET", "/emojis/owner/{pubkey:string}", &ChatApp::ListOwnerEmojis},
      {"GET", "/emojis/{emojiId:string}/file", &ChatApp::GetUserEmojiFile},
      // Channels and categories.
      {"GET", "/servers/{serverId:string}/channels", &ChatApp::ListChannels},
      {"POST", "/servers/{serverId:string}/channels/create", &ChatApp::CreateChannel},
      {"POST", "/servers/{serverId:string}/channels/rename", &ChatApp::RenameChannel},
      {"POST", "/servers/{serverId:string}/channels/delete", &ChatApp::DeleteChannel},
      {"POST", "/servers/{serverId:string}/channels/reorder", &ChatApp::ReorderChannels},
      {"GET", "/servers/{serverId:string}/channels/{channelId:string}/messages", &ChatApp::ListMessages},
      {"GET", "/servers/{serverId:string}/channels/{channelId:string}/key", &ChatApp::GetChannelKey},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/send", &ChatApp::SendMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/edit", &ChatApp::EditMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/delete", &ChatApp::DeleteMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/retry", &ChatApp::RetryMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/discard", &ChatApp::DiscardMessage},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/read", &ChatApp::AckChannelRead},
      {"POST", "/servers/{serverId:string}/channels/read", &ChatApp::BulkAckChannelReads},
      {"GET", "/servers/{serverId:string}/read-state", &ChatApp::ListServerReadState},
      {"GET", "/servers/{serverId:string}/search/messages", &ChatApp::SearchServerMessages},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/typing", &ChatApp::ChannelTyping},
      {"GET", "/servers/{serverId:string}/categories", &ChatApp::ListCategories},
      {"POST", "/servers/{serverId:string}/categories/create", &ChatApp::CreateCategory},
      {"POST", "/servers/{serverId:string}/categories/rename", &ChatApp::RenameCategory},
      {"POST", "/servers/{serverId:string}/categories/delete", &ChatApp::DeleteCategory},
      {"POST", "/servers/{serverId:string}/categories/reorder", &ChatApp::ReorderCategories},
      {"GET", "/servers/{serverId:string}/kb-folders", &ChatApp::ListKbFolders},
      {"POST", "/servers/{serverId:string}/kb-folders/create", &ChatApp::CreateKbFolder},
      {"POST", "/servers/{serverId:string}/kb-folders/rename", &ChatApp::RenameKbFolder},
      {"POST", "/servers/{serverId:string}/kb-folders/delete", &ChatApp::DeleteKbFolder},
      {"POST", "/servers/{serverId:string}/kb-folders/reorder", &ChatApp::ReorderKbFolders},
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
      // Members, moderation, audit log and leaving.
      {"GET", "/servers/{serverId:string}/members", &ChatApp::ListMembers},
      {"POST", "/servers/{serverId:string}/members/kick", &ChatApp::KickMember},
      {"POST", "/servers/{serverId:string}/members/kick-batch", &ChatApp::KickMembersBatch},
      {"POST", "/servers/{serverId:string}/members/ban", &ChatApp::BanMember},
      {"POST", "/servers/{serverId:string}/members/timeout", &ChatApp::TimeoutMember},
      {"POST", "/servers/{serverId:string}/members/slowmode", &ChatApp::SetMemberSlowMode},
      {"GET", "/servers/{serverId:string}/bans", &ChatApp::ListBans},
      {"POST", "/servers/{serverId:string}/bans/unban", &ChatApp::UnbanMember},
      {"GET", "/servers/{serverId:string}/audit-log", &ChatApp::GetAuditLog},
      {"POST", "/servers/{serverId:string}/leave", &ChatApp::LeaveServer},
      // Hook scripts.
      {"GET", "/servers/{serverId:string}/hooks", &ChatApp::ListChatHooks},
      {"POST", "/servers/{serverId:string}/hooks/save", &ChatApp::SaveChatHook},
      {"POST", "/servers/{serverId:string}/hooks/delete", &ChatApp::DeleteChatHook},
      {"POST", "/servers/{serverId:string}/hooks/test", &ChatApp::TestChatHook},
      {"GET", "/servers/{serverId:string}/hooks/commands", &ChatApp::ListHookCommands},
      {"POST", "/servers/{serverId:string}/hooks/invoke", &ChatApp::InvokeHookCommandEndpoint},
      // Outside bots.
      {"GET", "/servers/{serverId:string}/bots", &ChatApp::ListBots},
      {"POST", "/servers/{serverId:string}/bots/register", &ChatApp::RegisterBot},
      {"POST", "/servers/{serverId:string}/bots/remove", &ChatApp::RemoveBot},
      // Profiles.
      {"GET", "/servers/{serverId:string}/profile", &ChatApp::GetMemberProfile},
      {"POST", "/servers/{serverId:string}/profile", &ChatApp::SetMemberProfile},
      {"POST", "/servers/{serverId:string}/profile/avatar", &ChatApp::UploadMemberAvatar,
       {.max_body = kPictureRouteBodyCap}, kPictureGuard},
      {"POST", "/servers/{serverId:string}/profile/avatar/remove", &ChatApp::RemoveMemberAvatar},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar", &ChatApp::GetMemberAvatar},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}", &ChatApp::GetMemberAvatar},
      // Media.
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/media/upload", &ChatApp::UploadMedia,
       kOneShotRoute, kOneShotGuard},
      {"POST", "/dms/{dmId:string}/media/upload", &ChatApp::UploadDMMedia, kOneShotRoute, kOneShotGuard},
      {"POST", "/media/upload/init", &ChatApp::InitMediaUpload},
      {"POST", "/media/{blobId:string}/upload-chunk", &ChatApp::UploadMediaChunk, kMediaChunkRoute},
      {"POST", "/media/{blobId:string}/finalize", &ChatApp::FinalizeMediaUpload},
      {"POST", "/media/{blobId:string}/discard", &ChatApp::DiscardMediaBlob},
      {"GET", "/media/{blobId:string}", &ChatApp::ServeMedia},
      // Calls, voice channels and direct-message calls.
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/call/start", &ChatApp::StartCall},
      {"GET", "/servers/{serverId:string}/channels/{channelId:string}/call/active", &ChatApp::ActiveCallState},
      {"GET", "/servers/{serverId:string}/calls/active", &ChatApp::ActiveServerCalls},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/join", &ChatApp::JoinCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/leave", &ChatApp::LeaveCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/end", &ChatApp::EndCallRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/signal", &ChatApp::SignalCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/present", &ChatApp::PresentCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/draw", &ChatApp::DrawCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/room", &ChatApp::RoomCall},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/voice/join", &ChatApp::VoiceJoin},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/media", &ChatApp::MediaCall},
      {"POST", "/dms/{dmId:string}/call/frame", &ChatApp::DMCallFrame},
      // Live broadcast.
      {"GET", "/broadcast/capabilities", &ChatApp::BroadcastCapabilitiesRoute},
      {"GET", "/broadcast/destinations", &ChatApp::ListBroadcastDestinationsRoute},
      {"POST", "/broadcast/destinations/create", &ChatApp::SaveBroadcastDestinationRoute},
      {"POST", "/broadcast/destinations/update", &ChatApp::SaveBroadcastDestinationRoute},
      {"POST", "/broadcast/destinations/delete", &ChatApp::DeleteBroadcastDestinationRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/start", &ChatApp::StartBroadcastRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/stop", &ChatApp::StopBroadcastRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/focus", &ChatApp::FocusBroadcastRoute},
  };
  static constexpr web::Route<ChatApp> kPublicRoutes[] = {
      {"GET", "/join", &ChatApp::ServePublicJoinPage},
      {"GET", "/sw.js", &ChatApp::ServePublicSW},
  };
  if (auto err = web::Mount(api, *this, kRoutes)) return err;
  return web::Mount(pub, *this, kPublicRoutes);
}

}  // namespace chat
