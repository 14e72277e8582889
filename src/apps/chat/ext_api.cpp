// The chat app's external endpoints: the REST table through which a user's
// own API key reaches the session handlers (the key's owner acts as if
// signed in), the public invite endpoints, and the member API through which
// a member's instance reaches a server hosted here. The other rows join
// these tables with their handlers.
#include "apps/chat/chat.hpp"
#include "externalapi/gateway.hpp"
#include "web/routes.hpp"
#include "user/user.hpp"

namespace chat {

global::Error ChatApp::RegisterExtAPI() {
  // The public invite endpoints: no key, limited per client address.
  struct PublicRow {
    const char* path;
    const char* description;
    double rps;
    int burst;
    void (ChatApp::*handler)(web::Ctx&);
  };
  static constexpr PublicRow kPublic[] = {
      {"/invite/{code:string}/validate", "Validate a chat invite code", 5, 10, &ChatApp::ValidateInvitePublic},
      {"/invite/{code:string}/redeem", "Redeem a chat invite code and join the server", 3, 5,
       &ChatApp::RedeemInvitePublic},
      {"/contact-invite/{code:string}/redeem", "Redeem a contact invite code (Ed25519-signed claim)", 3, 5,
       &ChatApp::RedeemContactInvitePublic},
      {"/contact/respond", "Answer a pending contact friend request (recipient-signed)", 5, 10,
       &ChatApp::RespondContactPublic},
      {"/contact/remove", "Tear a contact pair's rows down (caller-signed)", 5, 10, &ChatApp::RemoveContactPublic},
  };
  for (const PublicRow& r : kPublic) {
    auto handler = r.handler;
    externalapi::EndpointBuilder b = externalapi::Register();
    b.AppWithIDs(std::string(kAppID), "chat").POST(r.path).Scope("chat.invite").Description(r.description);
    b.Version("v1").RequireAuth(false).RateLimit(r.rps, r.burst, std::string(externalapi::kScopeIP));
    if (auto err = b.Handler([this, handler](web::Ctx& c) { (this->*handler)(c); }).Build()) return err;
  }
  if (auto err = RegisterRelayEndpoint()) return err;
  // Here: the on-demand channel key.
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
      {"/servers/{serverId:string}/search/messages",
       "Search messages across the server's viewable channels (q syntax: from: mentions: has: in: before: after: "
       "during: on:)",
       "chat.read", "GET", &ChatApp::SearchServerMessages},
      {"/identity/handle", "Set the caller's chat handle", "chat.identity", "POST", &ChatApp::SetHandle},
      {"/identity/dms", "Set the caller's account-wide DM default", "chat.identity", "POST", &ChatApp::SetDMsEnabled},
      {"/identity/friend-req", "Set the caller's account-wide friend-request default", "chat.identity", "POST",
       &ChatApp::SetFriendReqEnabled},
      {"/friends/request", "Send a friend request by key or handle", "chat.identity", "POST",
       &ChatApp::CreateFriendRequest},
      {"/friends/requests/{requestId:string}/respond", "Accept or deny a friend request", "chat.identity", "POST",
       &ChatApp::RespondFriendRequest},
      {"/friends/requests", "List the caller's open friend requests", "chat.identity", "GET",
       &ChatApp::ListFriendRequests},
      {"/friends", "List the caller's friends", "chat.identity", "GET", &ChatApp::ListFriends},
      {"/friends/lookup", "Find identities by handle", "chat.identity", "GET", &ChatApp::LookupFriendHandle},
      {"/identity/avatar", "Upload the caller's chat-wide avatar (multipart)", "chat.identity", "POST",
       &ChatApp::UploadIdentityAvatar, user::AvatarSizeGuard},
      {"/identity/avatar/remove", "Remove the caller's chat-wide avatar", "chat.identity", "GET",
       &ChatApp::RemoveIdentityAvatar},
      {"/identity/avatar/remove", "Remove the caller's chat-wide avatar (POST form)", "chat.identity", "POST",
       &ChatApp::RemoveIdentityAvatar},
      {"/channels/{channelId:string}/key", "Fetch a channel key on-demand (sealed-box wrapped for caller).",
       "chat.relay.connect", "POST", &ChatApp::ExtChannelKey},
      {"/servers/{serverId:string}/channels/{channelId:string}/messages/edit",
       "Edit a channel message (own messages unless moderator)", "chat.write", "POST", &ChatApp::EditMessage},
      {"/servers/{serverId:string}/channels/{channelId:string}/messages/delete",
       "Delete a channel message (own messages unless moderator)", "chat.write", "POST", &ChatApp::DeleteMessage},
  };
  // Each row keyed, limited per API key.
  auto declare = [this](const Row& r, double rps, int burst) {
    auto handler = r.handler;
    externalapi::EndpointBuilder b = externalapi::Register();
    b.AppWithIDs(std::string(kAppID), "chat");
    if (std::string_view(r.method) == "GET") b.GET(r.path);
    else b.POST(r.path);
    b.Scope(r.scope).Description(r.description).Version("v1").RequireAuth(true).RateLimit(rps, burst, "api_key");
    if (r.step) b.Middleware(r.step);
    return b.Handler([this, handler](web::Ctx& c) { (this->*handler)(c); }).Build();
  };
  for (const Row& r : kRest) {
    if (auto err = declare(r, 10, 20)) return err;
  }
  // Media for outside bots and for instances copying their members'
  // uploads here; each with its own limit per key.
  struct MediaRow {
    Row row;
    double rps;
    int burst;
  };
  static constexpr MediaRow kMedia[] = {
      {{"/media/{blobId:string}", "Fetch an encrypted media blob (ciphertext). Range supported.", "chat.media.read",
        "GET", &ChatApp::ServeMedia},
       20, 40},
      {{"/servers/{serverId:string}/channels/{channelId:string}/media/upload",
        "Upload an encrypted media blob (one-shot) for bots.", "chat.media.upload", "POST", &ChatApp::ExtUploadMedia},
       5, 10},
      {{"/media/upload/init", "Initialize a chunked media upload session for bots.", "chat.media.upload", "POST",
        &ChatApp::ExtInitMediaUpload},
       5, 10},
      {{"/media/{blobId:string}/upload-chunk", "Upload a chunk for an existing media upload session.",
        "chat.media.upload", "POST", &ChatApp::ExtUploadMediaChunk},
       10, 20},
      {{"/media/{blobId:string}/finalize", "Finalize a chunked media upload.", "chat.media.upload", "POST",
        &ChatApp::ExtFinalizeMediaUpload},
       5, 10},
      {{"/media/{blobId:string}/discard", "Discard an unfinished media upload (reclaims quota and disk).",
        "chat.media.upload", "POST", &ChatApp::DiscardMediaBlob},
       10, 20},
      {{"/dms/media", "Upload a DM-scoped encrypted media blob (mirror target; pair-bound).", "chat.media.upload",
        "POST", &ChatApp::ExtUploadDMMedia},
       5, 10},
  };
  for (const MediaRow& m : kMedia) {
    if (auto err = declare(m.row, m.rps, m.burst)) return err;
  }
  // The member API: a member's instance acting for the member (see
  // MemberPubkeyFromExtAPI). Its other rows join with their handlers.
  static constexpr Row kMember[] = {
      {"/member/servers", "List the servers the caller is a member of", "chat.member.read", "GET",
       &ChatApp::ExtMemberServers},
      {"/member/servers/{serverId:string}/channels", "List the channels the caller may view", "chat.member.read",
       "GET", &ChatApp::ExtMemberChannels},
      {"/member/servers/{serverId:string}/categories", "List the server's categories", "chat.member.read", "GET",
       &ChatApp::ExtMemberCategories},
      {"/member/servers/{serverId:string}/members", "List the server's members (paged with limit, after, q, roles, "
       "states)", "chat.member.read", "GET", &ChatApp::ExtMemberMembers},
      {"/member/servers/{serverId:string}/settings", "Get the server's settings", "chat.member.read", "GET",
       &ChatApp::ExtMemberServerSettings},
      {"/member/servers/{serverId:string}/settings/save", "Save one server setting (MANAGE_SERVER)",
       "chat.member.write", "POST", &ChatApp::ExtMemberSaveServerSetting},
      {"/member/servers/{serverId:string}/invites", "List the server's invites including revoked (MANAGE_INVITES)",
       "chat.member.read", "GET", &ChatApp::ExtMemberInvites},
      {"/member/servers/{serverId:string}/invites/create", "Create an invite code (MANAGE_INVITES)",
       "chat.member.write", "POST", &ChatApp::ExtMemberCreateInvite},
      {"/member/servers/{serverId:string}/invites/revoke", "Revoke an invite code (MANAGE_INVITES)",
       "chat.member.write", "POST", &ChatApp::ExtMemberRevokeInvite},
      {"/member/servers/{serverId:string}/kb-folders", "List the server's knowledge-base folders",
       "chat.member.read", "GET", &ChatApp::ExtKbFolders},
      {"/member/servers/{serverId:string}/kb-folders/create", "Create a knowledge-base folder",
       "chat.member.write", "POST", &ChatApp::ExtCreateKbFolder},
      {"/member/servers/{serverId:string}/kb-folders/rename", "Rename a knowledge-base folder (MANAGE_CHANNELS)",
       "chat.member.write", "POST", &ChatApp::ExtRenameKbFolder},
      {"/member/servers/{serverId:string}/kb-folders/delete", "Delete a knowledge-base folder (MANAGE_CHANNELS)",
       "chat.member.write", "POST", &ChatApp::ExtDeleteKbFolder},
      {"/member/servers/{serverId:string}/kb-folders/reorder", "Reorder knowledge-base folders (MANAGE_CHANNELS)",
       "chat.member.write", "POST", &ChatApp::ExtReorderKbFolders},
      {"/member/servers/{serverId:string}/avatar", "Upload the caller's avatar on this server (multipart)",
       "chat.member.write", "POST", &ChatApp::ExtUploadMemberAvatar, user::AvatarSizeGuard},
      {"/member/servers/{serverId:string}/avatar/remove", "Remove the caller's avatar on this server",
       "chat.member.write", "GET", &ChatApp::ExtRemoveMemberAvatar},
      {"/member/servers/{serverId:string}/avatar/remove", "Remove the caller's avatar on this server (POST form)",
       "chat.member.write", "POST", &ChatApp::ExtRemoveMemberAvatar},
      {"/member/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}", "Get a member's avatar",
       "chat.member.read", "GET", &ChatApp::ExtMemberAvatar},
      {"/member/servers/{serverId:string}/picture/{name:path}", "Get the server's picture", "chat.member.read",
       "GET", &ChatApp::ExtMemberServerPicture},
      {"/member/servers/{serverId:string}/emojis/{emojiId:string}/file", "Get a server emoji's image",
       "chat.member.read", "GET", &ChatApp::ExtMemberServerEmojiFile},
      {"/member/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file",
       "Get a member's personal emoji image on this server", "chat.member.read", "GET",
       &ChatApp::ExtMemberMemberEmojiFile},
      {"/member/servers/{serverId:string}/members/{pubkey:string}/identity-avatar/{name:string}",
       "Get a member's chat-wide avatar on this server", "chat.member.read", "GET", &ChatApp::ExtMemberIdentityAvatar},
      {"/member/servers/{serverId:string}/profile", "Set the caller's display name on this server",
       "chat.member.write", "POST", &ChatApp::ExtSetMemberProfile},
      {"/member/servers/{serverId:string}/ban", "Ban a member (kick + server blocklist; moderator action, runs on "
       "this host)", "chat.member.write", "POST", &ChatApp::ExtMemberBan},
      {"/member/servers/{serverId:string}/kick", "Kick a member (moderator action, runs on this host)",
       "chat.member.write", "POST", &ChatApp::ExtMemberKick},
      {"/member/servers/{serverId:string}/bans", "List the server's banned pubkeys (moderator view)",
       "chat.member.read", "GET", &ChatApp::ExtMemberBans},
      {"/member/servers/{serverId:string}/bans/unban", "Lift a ban so the pubkey can join again (moderator action, "
       "runs on this host)", "chat.member.write", "POST", &ChatApp::ExtMemberUnban},
      {"/member/servers/{serverId:string}/timeout", "Set or clear a moderation timeout on a member (moderator "
       "action, runs on this host)", "chat.member.write", "POST", &ChatApp::ExtMemberTimeout},
      {"/member/servers/{serverId:string}/slowmode", "Set or clear member slow mode (moderator action, runs on this "
       "host)", "chat.member.write", "POST", &ChatApp::ExtMemberSlowMode},
      {"/member/servers/{serverId:string}/bots", "List the server's bots (MANAGE_BOTS)", "chat.member.read", "GET",
       &ChatApp::ExtMemberBots},
      {"/member/servers/{serverId:string}/bots/remove", "Remove a bot from the server (MANAGE_BOTS)",
       "chat.member.write", "POST", &ChatApp::ExtMemberRemoveBot},
      {"/member/servers/{serverId:string}/leave", "Leave a server the caller belongs to (runs the full join-teardown "
       "on this host)", "chat.member.write", "POST", &ChatApp::ExtMemberLeave},
      {"/member/servers/{serverId:string}/channels/{channelId:string}/messages",
       "List a channel's messages as the caller may see them (before, after, kind, limit, q)", "chat.member.read",
       "GET", &ChatApp::ExtMemberChannelMessages},
      {"/member/servers/{serverId:string}/channels/{channelId:string}/typing",
       "Signal typing in a channel as the caller (2s server-side throttle; empty body, 204)", "chat.member.write",
       "POST", &ChatApp::ExtMemberChannelTyping},
  };
  for (const Row& r : kMember) {
    if (auto err = declare(r, 20, 40)) return err;
  }
  return {};
}

}  // namespace chat
