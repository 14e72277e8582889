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
#include "apps/chat/identity/room.hpp"
#include "apps/chat/kb/room.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/moderation/room.hpp"
#include "apps/chat/roles/room.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/servers/room.hpp"
#include "externalapi/endpoints.hpp"
#include "web/routes.hpp"

namespace chat {

// The REST rows take the table's limit; the others name their own.
constexpr externalapi::EndpointTable kChatTable{
    .app_id = kAppID, .app_scope = "chat", .limit = {.rps = 10, .burst = 20}};

global::Error ChatApp::RegisterExtAPI() {
  // The public invite endpoints (servers::Room::PublicEndpoints), then the
  // public contact endpoints (friends::Room::PublicEndpoints): no key,
  // limited per client address.
  if (auto err = externalapi::Mount(kChatTable, *servers_, servers::Room::PublicEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *friends_, friends::Room::PublicEndpoints())) return err;
  if (auto err = RegisterRelayEndpoint()) return err;

  // Media for outside bots and for instances copying their members'
  // uploads here, and the on-demand channel key; each with its own limit.
  // Here: the media rows (media::Room::ExtEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kChannelKey[] = {
      {.method = "POST",
       .path = "/channels/{channelId:string}/key",
       .scope = "chat.relay.connect",
       .description = "Fetch a channel key on-demand (sealed-box wrapped for caller).",
       .handler = &ChatApp::ExtChannelKey,
       .limit = {.rps = 10, .burst = 20}},
  };
  if (auto err = externalapi::Mount(kChatTable, *media_, media::Room::ExtEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kChannelKey)) return err;

  // The REST table: a user's own key acts as the user, with the session
  // handlers. First: the identity's read and make
  // (identity::Room::AccountEndpoints), the server list
  // (servers::Room::AccountEndpoints), then the channel and category lists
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
  // Then the caller's handle and account-wide switches
  // (identity::Room::AccountSettingEndpoints).
  // Then the caller's friends, friend requests and blocks
  // (friends::Room::AccountEndpoints), and the caller's per-server
  // switches, conversations, messages and read positions
  // (dm::Room::AccountEndpoints).
  // After the rows above: the identity's avatar
  // (profiles::Room::AccountEndpoints).
  if (auto err = externalapi::Mount(kChatTable, *identity_, identity::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *servers_, servers::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *channels_, channels::Room::AccountListEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kRestMessageList)) return err;
  if (auto err = externalapi::Mount(kChatTable, *channels_, channels::Room::AccountSearchEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *this, kRestMessageWrites)) return err;
  if (auto err = externalapi::Mount(kChatTable, *channels_, channels::Room::AccountReadEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *friends_, friends::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *dm_, dm::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *emojis_, emojis::Room::AccountEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *identity_, identity::Room::AccountSettingEndpoints())) return err;
  if (auto err = externalapi::Mount(kChatTable, *profiles_, profiles::Room::AccountEndpoints())) return err;
  // Last: the caller's own emoji pack (emojis::Room::PersonalEndpoints).
  if (auto err = externalapi::Mount(kChatTable, *emojis_, emojis::Room::PersonalEndpoints())) return err;

  // The member API: a member's instance acting for the member (see
  // MemberPubkeyFromExtAPI).
  // First: the caller's servers, a server's channels and categories
  // (servers::Room::MemberEndpoints).
  static constexpr externalapi::Endpoint<ChatApp> kMember[] = {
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
  // Here: moderation (moderation::Room::MemberEndpoints), then the roles
  // (roles::Room::MemberEndpoints), then the invites
  // (servers::Room::MemberInviteEndpoints).
  // Here: the server's settings (roles::Room::MemberSettingsEndpoints), then
  // the ban list, the unban and the audit log
  // (moderation::Room::MemberListEndpoints), then the outside bots
  // (bots::Room::MemberEndpoints), then a member's picture and the server's
  // picture (profiles::Room::MemberPictureEndpoints), then a member's
  // chat-wide avatar and the custom emojis (emojis::Room::MemberEndpoints),
  // then the chat-wide avatar, the caller's own per-server picture and name
  // (profiles::Room::MemberEndpoints), then the leave
  // (servers::Room::MemberLeaveEndpoints).
  // Last: typing (channels::Room::MemberTypingEndpoints).
  constexpr externalapi::EndpointTable kMemberTable{
      .app_id = kAppID, .app_scope = "chat", .limit = {.rps = 20, .burst = 40}};
  if (auto err = externalapi::Mount(kMemberTable, *servers_, servers::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *this, kMember)) return err;
  if (auto err = externalapi::Mount(kMemberTable, *kb_, kb::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *moderation_, moderation::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *roles_, roles::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *servers_, servers::Room::MemberInviteEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *roles_, roles::Room::MemberSettingsEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *moderation_, moderation::Room::MemberListEndpoints())) {
    return err;
  }
  if (auto err = externalapi::Mount(kMemberTable, *bots_, bots::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *profiles_, profiles::Room::MemberPictureEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *emojis_, emojis::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *profiles_, profiles::Room::MemberEndpoints())) return err;
  if (auto err = externalapi::Mount(kMemberTable, *servers_, servers::Room::MemberLeaveEndpoints())) return err;
  // Last: a member's typing signal (channels::Room::MemberTypingEndpoints).
  return externalapi::Mount(kMemberTable, *channels_, channels::Room::MemberTypingEndpoints());
}

}  // namespace chat
