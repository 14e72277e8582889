// The chat app's external endpoints: the public invite and contact
// endpoints, the relay, media transfer and the on-demand channel key; the
// REST table through which a user's own API key reaches the session
// handlers (the key's owner acts as if signed in); and the member API
// through which a member's instance reaches a server hosted here.
#include <string_view>

#include "apps/chat/chat.hpp"
#include "apps/chat/uploads.hpp"
#include "externalapi/gateway.hpp"
#include "user/user.hpp"
#include "web/routes.hpp"

namespace chat {

namespace {

// One keyed row of a table: path, description, scope, method, handler and
// at most one step that runs before the handler.
struct Row {
  const char* path;
  const char* description;
  const char* scope;
  const char* method;
  void (ChatApp::*handler)(web::Ctx&);
  web::Guard step = nullptr;
};

// The method of a REST row; any other text sets neither method nor path,
// so the gateway refuses the row.
void SetRestMethod(externalapi::EndpointBuilder& b, const Row& r) {
  const std::string_view m = r.method;
  if (m == "GET") b.GET(r.path);
  else if (m == "POST") b.POST(r.path);
  else if (m == "DELETE") b.DELETE(r.path);
}

// The member API knows two methods: a row that does not say POST reads.
void SetMemberMethod(externalapi::EndpointBuilder& b, const Row& r) {
  if (std::string_view(r.method) == "POST") b.POST(r.path);
  else b.GET(r.path);
}

}  // namespace

global::Error ChatApp::RegisterExtAPI() {
  // How a row is limited: requests a second and burst, counted per API key
  // (with a key required) or, for the public rows, per client address.
  struct Limit {
    double rps;
    int burst;
    bool keyed = true;
    std::size_t max_body = 0;
  };
  // Every row goes through here; `method` sets the method and path.
  auto declare = [this](const Row& r, const Limit& l, void (*method)(externalapi::EndpointBuilder&, const Row&)) {
    auto handler = r.handler;
    externalapi::EndpointBuilder b = externalapi::Register();
    b.AppWithIDs(std::string(kAppID), "chat");
    b.Description(r.description).Version("v1").Scope(r.scope).RequireAuth(l.keyed);
    b.RateLimit(l.rps, l.burst, l.keyed ? std::string("api_key") : std::string(externalapi::kScopeIP));
    if (r.step) b.Middleware(r.step);
    if (l.max_body != 0) b.MaxBody(l.max_body);
    method(b, r);
    return b.Handler([this, handler](web::Ctx& c) { (this->*handler)(c); }).Build();
  };

  // The public invite and contact endpoints: no key, limited per client
  // address.
  struct LimitedRow {
    Row row;
    double rps;
    int burst;
  };
  static constexpr LimitedRow kPublic[] = {
      {{"/invite/{code:string}/validate", "Validate a chat invite code", "chat.invite", "POST",
        &ChatApp::ValidateInvitePublic},
       5, 10},
      {{"/invite/{code:string}/redeem", "Redeem a chat invite code and join the server", "chat.invite", "POST",
        &ChatApp::RedeemInvitePublic},
       3, 5},
      {{"/contact-invite/{code:string}/redeem", "Redeem a contact invite code (Ed25519-signed claim)", "chat.invite",
        "POST", &ChatApp::RedeemContactInvitePublic},
       3, 5},
      {{"/contact/respond", "Answer a pending contact friend request (recipient-signed)", "chat.invite", "POST",
        &ChatApp::RespondContactPublic},
       5, 10},
      {{"/contact/remove", "Tear a contact pair's rows down (caller-signed)", "chat.invite", "POST",
        &ChatApp::RemoveContactPublic},
       5, 10},
  };
  for (const LimitedRow& p : kPublic) {
    if (auto err = declare(p.row, {.rps = p.rps, .burst = p.burst, .keyed = false}, SetRestMethod)) return err;
  }
  if (auto err = RegisterRelayEndpoint()) return err;

  // Media for outside bots and for instances copying their members'
  // uploads here, and the on-demand channel key; each with its own limit.
  static constexpr LimitedRow kMedia[] = {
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
      {{"/channels/{channelId:string}/key", "Fetch a channel key on-demand (sealed-box wrapped for caller).",
        "chat.relay.connect", "POST", &ChatApp::ExtChannelKey},
       10, 20},
  };
  for (const LimitedRow& m : kMedia) {
    if (auto err = declare(m.row, {.rps = m.rps, .burst = m.burst}, SetRestMethod)) return err;
  }

  // The REST table: a user's own key acts as the user, with the session
  // handlers.
  static constexpr Row kRest[] = {
      {"/identity", "Get current chat identity", "chat.identity", "GET", &ChatApp::GetIdentity},
      {"/identity", "Create chat identity (create-if-absent)", "chat.identity", "POST", &ChatApp::CreateIdentity},
      {"/servers", "List all chat servers", "chat.read", "GET", &ChatApp::ListServers},
      {"/servers/{serverId:string}/channels", "List channels for a server", "chat.read", "GET",
       &ChatApp::ListChannels},
      {"/servers/{serverId:string}/categories", "List categories for a server", "chat.read", "GET",
       &ChatApp::ListCategories},
      {"/servers/{serverId:string}/channels/{channelId:string}/messages", "List messages (paginated)", "chat.read",
       "GET", &ChatApp::ListMessages},
      {"/servers/{serverId:string}/search/messages",
       "Search messages across the server's viewable channels (q syntax: from: mentions: has: in: before: after: "
       "during: on:)",
       "chat.read", "GET", &ChatApp::SearchServerMessages},
      {"/servers/{serverId:string}/channels/{channelId:string}/messages/send", "Send a channel message", "chat.write",
       "POST", &ChatApp::SendMessage},
      {"/servers/{serverId:string}/channels/{channelId:string}/messages/delete",
       "Delete a channel message (own messages unless moderator)", "chat.write", "POST", &ChatApp::DeleteMessage},
      {"/servers/{serverId:string}/channels/{channelId:string}/messages/edit",
       "Edit a channel message (own messages unless moderator)", "chat.write", "POST", &ChatApp::EditMessage},
      {"/servers/{serverId:string}/channels/{channelId:string}/read",
       "Advance the caller's channel read marker (server stamps up-to-now)", "chat.write", "POST",
       &ChatApp::AckChannelRead},
      {"/servers/{serverId:string}/channels/read",
       "Bulk-advance the caller's read markers (whole server, or {channelIds} subset)", "chat.write", "POST",
       &ChatApp::BulkAckChannelReads},
      {"/dms", "List DM conversations", "chat.read", "GET", &ChatApp::ListDMs},
      {"/dms/create", "Create a DM conversation", "chat.write", "POST", &ChatApp::CreateDM},
      {"/dms/{dmId:string}/messages", "List DM messages (paginated)", "chat.read", "GET", &ChatApp::ListDMMessages},
      {"/dms/{dmId:string}/messages/send", "Send a DM message", "chat.write", "POST", &ChatApp::SendDMMessage},
      {"/dms/{dmId:string}/messages/edit", "Edit a DM message", "chat.write", "POST", &ChatApp::EditDMMessage},
      {"/dms/{dmId:string}/read", "Advance the caller's DM read marker (forward-only)", "chat.write", "POST",
       &ChatApp::AckDMRead},
      {"/dms/read", "Bulk-advance the caller's DM read markers (every conversation, or {dmIds} subset)", "chat.write",
       "POST", &ChatApp::BulkAckDMs},
      {"/dms/{dmId:string}/read-state", "The DM counterpart's read position (the Seen marker's seed)", "chat.read",
       "GET", &ChatApp::DMReadState},
      {"/emojis/all-servers", "Aggregate emoji packs of every server the account can see", "chat.read", "GET",
       &ChatApp::ListAllServerEmojis},
      {"/emojis/owner/{pubkey:string}", "List one identity's personal emoji pack", "chat.read", "GET",
       &ChatApp::ListOwnerEmojis},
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
      {"/friends", "List the caller's friends", "chat.identity", "GET", &ChatApp::ListFriends},
      {"/friends/requests", "List pending friend requests (incoming + outgoing)", "chat.identity", "GET",
       &ChatApp::ListFriendRequests},
      {"/friends/lookup", "Exact-match handle lookup (q=) for add-by-handle", "chat.identity", "GET",
       &ChatApp::LookupFriendHandle},
      {"/friends/request", "Send a friend request ({pubkey} or {handle})", "chat.identity", "POST",
       &ChatApp::CreateFriendRequest},
      {"/friends/requests/{requestId:string}/respond", "Accept or deny a pending friend request", "chat.identity",
       "POST", &ChatApp::RespondFriendRequest},
      {"/friends/{pubkey:string}", "Remove the friendship and all pending/denied requests between the pair",
       "chat.identity", "DELETE", &ChatApp::RemoveFriend},
      {"/blocks", "List the caller's blocked members", "chat.identity", "GET", &ChatApp::ListBlocks},
      {"/blocks", "Block a member ({pubkey})", "chat.identity", "POST", &ChatApp::CreateBlock},
      {"/blocks/{pubkey:string}", "Unblock a member", "chat.identity", "DELETE", &ChatApp::RemoveBlock},
      {"/servers/{serverId:string}/members/me/dm-override",
       "Set the caller's per-server DM override (true|false|null; null inherits the account default)",
       "chat.identity", "POST", &ChatApp::SetDMOverride},
      {"/servers/{serverId:string}/members/me/friend-req-override",
       "Set the caller's per-server friend-request override (true|false|null; null inherits the account default)",
       "chat.identity", "POST", &ChatApp::SetFriendReqOverride},
      {"/emojis", "List the caller's personal emoji pack", "chat.identity", "GET", &ChatApp::ListMyEmojis},
      {"/emojis", "Upload a personal emoji (multipart)", "chat.identity", "POST", &ChatApp::UploadMyEmoji,
       EmojiSizeGuard},
      {"/emojis/delete", "Delete a personal emoji ({id})", "chat.identity", "POST", &ChatApp::RemoveMyEmoji},
      {"/emojis/reorder", "Reorder the personal emoji pack", "chat.identity", "POST", &ChatApp::ReorderMyEmojis},
  };
  for (const Row& r : kRest) {
    const std::size_t cap = r.handler == &ChatApp::UploadMyEmoji ? kEmojiUploadBodyCap : 0;
    if (auto err = declare(r, {.rps = 10, .burst = 20, .max_body = cap}, SetRestMethod)) return err;
  }

  // The member API: a member's instance acting for the member (see
  // MemberPubkeyFromExtAPI).
  static constexpr Row kMember[] = {
      {"/member/servers", "List servers the caller's member pubkey belongs to", "chat.member.read", "GET",
       &ChatApp::ExtMemberServers},
      {"/member/servers/{serverId:string}/channels", "List channels viewable by the caller", "chat.member.read", "GET",
       &ChatApp::ExtMemberChannels},
      {"/member/servers/{serverId:string}/categories", "List categories of a server the caller belongs to",
       "chat.member.read", "GET", &ChatApp::ExtMemberCategories},
      {"/member/servers/{serverId:string}/members", "List the roster of a server the caller belongs to",
       "chat.member.read", "GET", &ChatApp::ExtMemberMembers},
      {"/member/servers/{serverId:string}/channels/{channelId:string}/messages",
       "List channel history (host-decrypted, member-scoped)", "chat.member.read", "GET",
       &ChatApp::ExtMemberChannelMessages},
      {"/member/servers/{serverId:string}/kb-folders", "List the ordered KB folders per viewable kb channel",
       "chat.member.read", "GET", &ChatApp::ExtKbFolders},
      {"/member/servers/{serverId:string}/kb-folders/create",
       "Create a KB folder (needs post rights in the channel; runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtCreateKbFolder},
      {"/member/servers/{serverId:string}/kb-folders/rename",
       "Rename a KB folder (channel-manager action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtRenameKbFolder},
      {"/member/servers/{serverId:string}/kb-folders/delete",
       "Delete a KB folder; its articles become unfiled (channel-manager action, runs on this host)",
       "chat.member.write", "POST", &ChatApp::ExtDeleteKbFolder},
      {"/member/servers/{serverId:string}/kb-folders/reorder",
       "Reorder the folders of a KB channel (channel-manager action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtReorderKbFolders},
      {"/member/servers/{serverId:string}/timeout",
       "Set or clear a moderation timeout on a member (moderator action, runs on this host)", "chat.member.write",
       "POST", &ChatApp::ExtMemberTimeout},
      {"/member/servers/{serverId:string}/slowmode",
       "Set or clear member slow mode (moderator action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtMemberSlowMode},
      {"/member/servers/{serverId:string}/ban",
       "Ban a member (kick + server blocklist; moderator action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtMemberBan},
      {"/member/servers/{serverId:string}/kick", "Kick a member (moderator action, runs on this host)",
       "chat.member.write", "POST", &ChatApp::ExtMemberKick},
      {"/member/servers/{serverId:string}/roles", "List a server's roles (manageable flags keyed to the caller)",
       "chat.member.read", "GET", &ChatApp::ExtMemberRoles},
      {"/member/servers/{serverId:string}/roles/assign",
       "Assign a role to a member by pubkey (moderator action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtMemberAssignRole},
      {"/member/servers/{serverId:string}/roles/revoke",
       "Revoke a role from a member by pubkey (moderator action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtMemberRevokeRole},
      {"/member/servers/{serverId:string}/invites", "List the server's invites including revoked (MANAGE_INVITES)",
       "chat.member.read", "GET", &ChatApp::ExtMemberInvites},
      {"/member/servers/{serverId:string}/invites/create", "Create an invite code (MANAGE_INVITES)",
       "chat.member.write", "POST", &ChatApp::ExtMemberCreateInvite},
      {"/member/servers/{serverId:string}/invites/revoke", "Revoke an invite code (MANAGE_INVITES)",
       "chat.member.write", "POST", &ChatApp::ExtMemberRevokeInvite},
      {"/member/servers/{serverId:string}/settings", "Server settings definitions with merged values (member-readable)",
       "chat.member.read", "GET", &ChatApp::ExtMemberServerSettings},
      {"/member/servers/{serverId:string}/settings/save", "Save one server setting (MANAGE_SERVER)",
       "chat.member.write", "POST", &ChatApp::ExtMemberSaveServerSetting},
      {"/member/servers/{serverId:string}/bans", "List the server's banned pubkeys (moderator view)",
       "chat.member.read", "GET", &ChatApp::ExtMemberBans},
      {"/member/servers/{serverId:string}/bans/unban",
       "Lift a ban so the pubkey can join again (moderator action, runs on this host)", "chat.member.write", "POST",
       &ChatApp::ExtMemberUnban},
      {"/member/servers/{serverId:string}/audit-log",
       "Moderation audit trail (keyset-paginated; q/actions/limit/before filters)", "chat.member.read", "GET",
       &ChatApp::ExtMemberAuditLog},
      {"/member/servers/{serverId:string}/bots", "List the server's bots (MANAGE_BOTS)", "chat.member.read", "GET",
       &ChatApp::ExtMemberBots},
      {"/member/servers/{serverId:string}/bots/remove", "Remove a bot with full key-rotation teardown (MANAGE_BOTS)",
       "chat.member.write", "POST", &ChatApp::ExtMemberRemoveBot},
      {"/member/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}", "Fetch a member avatar",
       "chat.member.read", "GET", &ChatApp::ExtMemberAvatar},
      {"/member/servers/{serverId:string}/picture/{name:path}", "Fetch a server's picture (member-gated)",
       "chat.member.read", "GET", &ChatApp::ExtMemberServerPicture},
      {"/member/servers/{serverId:string}/members/{pubkey:string}/identity-avatar/{name:path}",
       "Fetch a member's chat-wide identity avatar (host-side/synced)", "chat.member.read", "GET",
       &ChatApp::ExtMemberIdentityAvatar},
      {"/member/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file",
       "Fetch a member's synced personal emoji", "chat.member.read", "GET", &ChatApp::ExtMemberMemberEmojiFile},
      {"/member/servers/{serverId:string}/emojis", "List a server's emoji pack (member mirrors)", "chat.member.read",
       "GET", &ChatApp::ExtListServerEmojis},
      {"/member/servers/{serverId:string}/emojis/{emojiId:string}/file", "Fetch a server-scope emoji (peer proxy arm)",
       "chat.member.read", "GET", &ChatApp::ExtMemberServerEmojiFile},
      {"/member/identity/avatar/{name:path}", "Fetch a chat-wide identity avatar (any-server membership gated)",
       "chat.member.read", "GET", &ChatApp::ExtIdentityAvatar},
      // The picture guard stays in front of the member's own upload: a
      // declared body over the limit is refused before it is read.
      {"/member/servers/{serverId:string}/avatar", "Upload the caller's own per-server avatar (multipart)",
       "chat.member.write", "POST", &ChatApp::ExtUploadMemberAvatar, user::AvatarSizeGuard},
      {"/member/servers/{serverId:string}/avatar/remove", "Remove the caller's own per-server avatar",
       "chat.member.write", "GET", &ChatApp::ExtRemoveMemberAvatar},
      {"/member/servers/{serverId:string}/avatar/remove", "Remove the caller's own per-server avatar (POST form)",
       "chat.member.write", "POST", &ChatApp::ExtRemoveMemberAvatar},
      {"/member/servers/{serverId:string}/profile", "Update the caller's own display name on a server",
       "chat.member.write", "POST", &ChatApp::ExtSetMemberProfile},
      {"/member/servers/{serverId:string}/leave",
       "Leave a server the caller belongs to (runs the full join-teardown on this host)", "chat.member.write", "POST",
       &ChatApp::ExtMemberLeave},
      {"/member/servers/{serverId:string}/channels/{channelId:string}/typing",
       "Signal typing in a channel as the caller (2s server-side throttle; empty body, 204)", "chat.member.write",
       "POST", &ChatApp::ExtMemberChannelTyping},
  };
  for (const Row& r : kMember) {
    if (auto err = declare(r, {.rps = 20, .burst = 40}, SetMemberMethod)) return err;
  }
  return {};
}

}  // namespace chat
