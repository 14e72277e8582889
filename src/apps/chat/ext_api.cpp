// The chat app's external endpoints: the public invite and contact
// endpoints, the relay, media transfer and the on-demand channel key; the
// REST table through which a user's own API key reaches the session
// handlers (the key's owner acts as if signed in); and the member API
// through which a member's instance reaches a server hosted here.
#include <string_view>

#include "apps/chat/chat.hpp"
#include "apps/chat/bots/room.hpp"
#include "apps/chat/channels/room.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/kb/room.hpp"
#include "apps/chat/moderation/room.hpp"
#include "externalapi/endpoints.hpp"
#include "user/user.hpp"
#include "web/routes.hpp"

namespace chat {

// The REST rows take the table's limit; the others name their own.
constexpr externalapi::EndpointTable kChatTable{
    .app_id = kAppID, .app_scope = "chat", .limit = {.rps = 10, .burst = 20}};

global::Error ChatApp::RegisterExtAPI() {
  static constexpr web::Guard kAvatarSize[] = {user::AvatarSizeGuard};

  // The public invite and contact endpoints: no key, limited per client
  // address.
  static constexpr externalapi::Endpoint<ChatApp> kPublic[] = {
      {.method = "POST",
       .path = "/invite/{code:string}/validate",
       .scope = "chat.invite",
       .description = "Validate a chat invite code",
       .handler = &ChatApp::ValidateInvitePublic,
       .limit = {.rps = 5, .burst = 10, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/invite/{code:string}/redeem",
       .scope = "chat.invite",
       .description = "Redeem a chat invite code and join the server",
       .handler = &ChatApp::RedeemInvitePublic,
       .limit = {.rps = 3, .burst = 5, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/contact-invite/{code:string}/redeem",
       .scope = "chat.invite",
       .description = "Redeem a contact invite code (Ed25519-signed claim)",
       .handler = &ChatApp::RedeemContactInvitePublic,
       .limit = {.rps = 3, .burst = 5, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/contact/respond",
       .scope = "chat.invite",
       .description = "Answer a pending contact friend request (recipient-signed)",
       .handler = &ChatApp::RespondContactPublic,
       .limit = {.rps = 5, .burst = 10, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
      {.method = "POST",
       .path = "/contact/remove",
       .scope = "chat.invite",
       .description = "Tear a contact pair's rows down (caller-signed)",
       .handler = &ChatApp::RemoveContactPublic,
       .limit = {.rps = 5, .burst = 10, .scope = externalapi::kScopeIP},
       .options = {.keyless = true}},
  };
  if (auto err = externalapi::Mount(kChatTable, *this, kPublic)) return err;
  if (auto err = RegisterRelayEndpoint()) return err;

  // Media for outside bots and for instances copying their members'
  // uploads here, and the on-demand channel key; each with its own limit.
  static constexpr externalapi::Endpoint<ChatApp> kMedia[] = {
      {.method = "GET",
       .path = "/media/{blobId:string}",
       .scope = "chat.media.read",
       .description = "Fetch an encrypted media blob (ciphertext). Range supported.",
       .handler = &ChatApp::ServeMedia,
       .limit = {.rps = 20, .burst = 40}},
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/media/upload",
       .scope = "chat.media.upload",
       .description = "Upload an encrypted media blob (one-shot) for bots.",
       .handler = &ChatApp::ExtUploadMedia,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/media/upload/init",
       .scope = "chat.media.upload",
       .description = "Initialize a chunked media upload session for bots.",
       .handler = &ChatApp::ExtInitMediaUpload,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/media/{blobId:string}/upload-chunk",
       .scope = "chat.media.upload",
       .description = "Upload a chunk for an existing media upload session.",
       .handler = &ChatApp::ExtUploadMediaChunk,
       .limit = {.rps = 10, .burst = 20}},
      {.method = "POST",
       .path = "/media/{blobId:string}/finalize",
       .scope = "chat.media.upload",
       .description = "Finalize a chunked media upload.",
       .handler = &ChatApp::ExtFinalizeMediaUpload,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/media/{blobId:string}/discard",
       .scope = "chat.media.upload",
       .description = "Discard an unfinished media upload (reclaims quota and disk).",
       .handler = &ChatApp::DiscardMediaBlob,
       .limit = {.rps = 10, .burst = 20}},
      {.method = "POST",
       .path = "/dms/media",
       .scope = "chat.media.upload",
       .description = "Upload a DM-scoped encrypted media blob (mirror target; pair-bound).",
       .handler = &ChatApp::ExtUploadDMMedia,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/channels/{channelId:string}/key",
       .scope = "chat.relay.connect",
       .description = "Fetch a channel key on-demand (sealed-box wrapped for caller).",
       .handler = &ChatApp::ExtChannelKey,
       .limit = {.rps = 10, .burst = 20}},
  };
  if (auto err = externalapi::Mount(kChatTable, *this, kMedia)) return err;

  // The REST table: a user's own key acts as the user, with the session
  // handlers.
  static constexpr externalapi::Endpoint<ChatApp> kRest[] = {
      {.method = "GET",
       .path = "/identity",
       .scope = "chat.identity",
       .description = "Get current chat identity",
       .handler = &ChatApp::GetIdentity},
      {.method = "POST",
       .path = "/identity",
       .scope = "chat.identity",
       .description = "Create chat identity (create-if-absent)",
       .handler = &ChatApp::CreateIdentity},
      {.method = "GET",
       .path = "/servers",
       .scope = "chat.read",
       .description = "List all chat servers",
       .handler = &ChatApp::ListServers},
  };
  // Here: the channel and category lists
  // (channels::Room::AccountListEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kRestMessageList[] = {
      {.method = "GET",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/messages",
       .scope = "chat.read",
       .description = "List messages (paginated)",
       .handler = &ChatApp::ListMessages},
  };
  // Here: the server-wide search (channels::Room::AccountSearchEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kRestMessageWrites[] = {
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/messages/send",
       .scope = "chat.write",
       .description = "Send a channel message",
       .handler = &ChatApp::SendMessage},
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/messages/delete",
       .scope = "chat.write",
       .description = "Delete a channel message (own messages unless moderator)",
       .handler = &ChatApp::DeleteMessage},
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/messages/edit",
       .scope = "chat.write",
       .description = "Edit a channel message (own messages unless moderator)",
       .handler = &ChatApp::EditMessage},
  };
  // Here: the read markers (channels::Room::AccountReadEndpoints), the
  // caller's friends and friend requests (friends::Room::AccountEndpoints)
  // and the rows after them (kRestAfterFriends, below).
  // Here: the DM conversations, messages and read positions
  // (dm::Room::AccountEndpoints), then the emoji packs an account sees
  // (emojis::Room::AccountEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kRestAfterEmojiPacks[] = {
      {.method = "POST",
       .path = "/identity/handle",
       .scope = "chat.identity",
       .description = "Set the caller's chat handle",
       .handler = &ChatApp::SetHandle},
      {.method = "POST",
       .path = "/identity/dms",
       .scope = "chat.identity",
       .description = "Set the caller's account-wide DM default",
       .handler = &ChatApp::SetDMsEnabled},
      {.method = "POST",
       .path = "/identity/friend-req",
       .scope = "chat.identity",
       .description = "Set the caller's account-wide friend-request default",
       .handler = &ChatApp::SetFriendReqEnabled},
      {.method = "POST",
       .path = "/identity/avatar",
       .scope = "chat.identity",
       .description = "Upload the caller's chat-wide avatar (multipart)",
       .handler = &ChatApp::UploadIdentityAvatar,
       .guards = kAvatarSize},
      {.method = "GET",
       .path = "/identity/avatar/remove",
       .scope = "chat.identity",
       .description = "Remove the caller's chat-wide avatar",
       .handler = &ChatApp::RemoveIdentityAvatar},
      {.method = "POST",
       .path = "/identity/avatar/remove",
       .scope = "chat.identity",
       .description = "Remove the caller's chat-wide avatar (POST form)",
       .handler = &ChatApp::RemoveIdentityAvatar},
  };
  // Here: the caller's friends and friend requests
  // (friends::Room::AccountEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kRestAfterFriends[] = {
      {.method = "GET",
       .path = "/blocks",
       .scope = "chat.identity",
       .description = "List the caller's blocked members",
       .handler = &ChatApp::ListBlocks},
      {.method = "POST",
       .path = "/blocks",
       .scope = "chat.identity",
       .description = "Block a member ({pubkey})",
       .handler = &ChatApp::CreateBlock},
      {.method = "DELETE",
       .path = "/blocks/{pubkey:string}",
       .scope = "chat.identity",
       .description = "Unblock a member",
       .handler = &ChatApp::RemoveBlock},
      {.method = "POST",
       .path = "/servers/{serverId:string}/members/me/dm-override",
       .scope = "chat.identity",
       .description = "Set the caller's per-server DM override (true|false|null; null inherits the account default)",
       .handler = &ChatApp::SetDMOverride},
      {.method = "POST",
       .path = "/servers/{serverId:string}/members/me/friend-req-override",
       .scope = "chat.identity",
       .description =
           "Set the caller's per-server friend-request override (true|false|null; null inherits the account default)",
       .handler = &ChatApp::SetFriendReqOverride},
  };
  if (auto err = externalapi::Mount(kChatTable, *this, kRest)) return err;
  if (auto err = externalapi::Mount(kChatTable, *channels_, channels::Room::AccountListEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kRestMessageList)) return err;
  if (auto err = externalapi::Mount(kChatTable, *channels_, channels::Room::AccountSearchEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kRestMessageWrites)) return err;
  if (auto err = externalapi::Mount(kChatTable, *channels_, channels::Room::AccountReadEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *friends_, friends::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kRestAfterFriends)) return err;
  if (auto err = externalapi::Mount(kChatTable, *dm_, dm::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *emojis_, emojis::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kRestAfterEmojiPacks)) return err;
  // Last: the caller's own emoji pack (emojis::Room::PersonalEndpoints).
  if (auto err = externalapi::Mount(kChatTable, *emojis_, emojis::Room::PersonalEndpoints())) return err;

  // The member API: a member's instance acting for the member (see
  // MemberPubkeyFromExtAPI).
  static constexpr externalapi::Endpoint<ChatApp> kMember[] = {
      {.method = "GET",
       .path = "/member/servers",
       .scope = "chat.member.read",
       .description = "List servers the caller's member pubkey belongs to",
       .handler = &ChatApp::ExtMemberServers},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/channels",
       .scope = "chat.member.read",
       .description = "List channels viewable by the caller",
       .handler = &ChatApp::ExtMemberChannels},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/categories",
       .scope = "chat.member.read",
       .description = "List categories of a server the caller belongs to",
       .handler = &ChatApp::ExtMemberCategories},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/members",
       .scope = "chat.member.read",
       .description = "List the roster of a server the caller belongs to",
       .handler = &ChatApp::ExtMemberMembers},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/channels/{channelId:string}/messages",
       .scope = "chat.member.read",
       .description = "List channel history (host-decrypted, member-scoped)",
       .handler = &ChatApp::ExtMemberChannelMessages},
  };
  // Here: the knowledge base's folders (kb::Room::MemberEndpoints).
  // Here: moderation (moderation::Room::MemberEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kMemberAfterModeration[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/roles",
       .scope = "chat.member.read",
       .description = "List a server's roles (manageable flags keyed to the caller)",
       .handler = &ChatApp::ExtMemberRoles},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/roles/assign",
       .scope = "chat.member.write",
       .description = "Assign a role to a member by pubkey (moderator action, runs on this host)",
       .handler = &ChatApp::ExtMemberAssignRole},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/roles/revoke",
       .scope = "chat.member.write",
       .description = "Revoke a role from a member by pubkey (moderator action, runs on this host)",
       .handler = &ChatApp::ExtMemberRevokeRole},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/invites",
       .scope = "chat.member.read",
       .description = "List the server's invites including revoked (MANAGE_INVITES)",
       .handler = &ChatApp::ExtMemberInvites},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/invites/create",
       .scope = "chat.member.write",
       .description = "Create an invite code (MANAGE_INVITES)",
       .handler = &ChatApp::ExtMemberCreateInvite},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/invites/revoke",
       .scope = "chat.member.write",
       .description = "Revoke an invite code (MANAGE_INVITES)",
       .handler = &ChatApp::ExtMemberRevokeInvite},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/settings",
       .scope = "chat.member.read",
       .description = "Server settings definitions with merged values (member-readable)",
       .handler = &ChatApp::ExtMemberServerSettings},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/settings/save",
       .scope = "chat.member.write",
       .description = "Save one server setting (MANAGE_SERVER)",
       .handler = &ChatApp::ExtMemberSaveServerSetting},
  };
  // Here: the ban list, the unban and the audit log
  // (moderation::Room::MemberListEndpoints), then the outside bots
  // (bots::Room::MemberEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kMemberAfterBots[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a member avatar",
       .handler = &ChatApp::ExtMemberAvatar},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/picture/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a server's picture (member-gated)",
       .handler = &ChatApp::ExtMemberServerPicture},
  };
  // Here: a member's chat-wide avatar and the custom emojis
  // (emojis::Room::MemberEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kMemberAfterEmojis[] = {
      {.method = "GET",
       .path = "/member/identity/avatar/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a chat-wide identity avatar (any-server membership gated)",
       .handler = &ChatApp::ExtIdentityAvatar},
      // The picture guard stays in front of the member's own upload: a
      // declared body over the limit is refused before it is read.
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/avatar",
       .scope = "chat.member.write",
       .description = "Upload the caller's own per-server avatar (multipart)",
       .handler = &ChatApp::ExtUploadMemberAvatar,
       .guards = kAvatarSize},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/avatar/remove",
       .scope = "chat.member.write",
       .description = "Remove the caller's own per-server avatar",
       .handler = &ChatApp::ExtRemoveMemberAvatar},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/avatar/remove",
       .scope = "chat.member.write",
       .description = "Remove the caller's own per-server avatar (POST form)",
       .handler = &ChatApp::ExtRemoveMemberAvatar},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/profile",
       .scope = "chat.member.write",
       .description = "Update the caller's own display name on a server",
       .handler = &ChatApp::ExtSetMemberProfile},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/leave",
       .scope = "chat.member.write",
       .description = "Leave a server the caller belongs to (runs the full join-teardown on this host)",
       .handler = &ChatApp::ExtMemberLeave},
  };
  // Last: typing (channels::Room::MemberTypingEndpoints).
  constexpr externalapi::EndpointTable kMemberTable{
      .app_id = kAppID, .app_scope = "chat", .limit = {.rps = 20, .burst = 40}};
  if (auto err = externalapi::Mount(kMemberTable, *this, kMember)) return err;
  if (auto err = externalapi::Mount(kMemberTable, *kb_, kb::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *moderation_, moderation::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *this, kMemberAfterModeration)) return err;
  if (auto err = externalapi::Mount(kMemberTable, *moderation_, moderation::Room::MemberListEndpoints())) {
    return err;
  }
  if (auto err = externalapi::Mount(kMemberTable, *bots_, bots::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *this, kMemberAfterBots)) return err;
  if (auto err = externalapi::Mount(kMemberTable, *emojis_, emojis::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *this, kMemberAfterEmojis)) return err;
  return externalapi::Mount(kMemberTable, *channels_, channels::Room::MemberTypingEndpoints());
}

}  // namespace chat
