// The chat app's route tables in the running test edition, on SQLite and
// PostgreSQL: every session, public and external route that the app lists
// is served, and the external declarations carry their scopes and limits.
// Then the routes that joined the tables last, as their callers use them:
// the storage page and its media purge, the system bot's profile, the REST
// rows a user's own key reaches, and the member API's roles, audit log,
// emoji pack and chat-wide avatars.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "accessctl/access.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/emojis/store.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/settings.hpp"
#include "apps/chat/media/storage.hpp"
#include "codec/percent.hpp"
#include "conf/config.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "support/pg_database.hpp"
#include "support/path_spellings.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "served_fixture.hpp"
#include "testedition/testedition.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

struct RouteRow {
  const char* method;
  const char* path;
};

// One external endpoint: method, path under /extapi/chat/v1, scope,
// description, rate per second, burst, what the rate counts, key needed.
struct EndpointRow {
  const char* method;
  const char* path;
  const char* scope;
  const char* description;
  double rps;
  int burst;
  const char* counted;
  bool key;
};

// The session routes under /api/chat and the public ones under /public/chat.
constexpr RouteRow kSessionRoutes[] = {
    {"GET", "/identity"},
    {"POST", "/identity"},
    {"POST", "/identity/regenerate"},
    {"POST", "/identity/handle"},
    {"POST", "/identity/dms"},
    {"POST", "/identity/friend-req"},
    {"POST", "/identity/avatar"},
    {"GET", "/identity/avatar/{name:path}"},
    {"POST", "/identity/avatar/remove"},
    {"GET", "/storage/servers"},
    {"POST", "/storage/purge"},
    {"GET", "/servers"},
    {"POST", "/servers"},
    {"POST", "/servers/rename"},
    {"POST", "/servers/update"},
    {"GET", "/servers/{serverId:string}/settings"},
    {"POST", "/servers/{serverId:string}/settings/save"},
    {"POST", "/servers/delete"},
    {"POST", "/servers/{serverId:string}/picture"},
    {"GET", "/servers/{serverId:string}/picture/{name:path}"},
    {"POST", "/servers/{serverId:string}/picture/remove"},
    {"GET", "/servers/{serverId:string}/channels"},
    {"POST", "/servers/{serverId:string}/channels/create"},
    {"POST", "/servers/{serverId:string}/channels/rename"},
    {"POST", "/servers/{serverId:string}/channels/delete"},
    {"POST", "/servers/{serverId:string}/channels/reorder"},
    {"GET", "/servers/{serverId:string}/channels/{channelId:string}/key"},
    {"GET", "/servers/{serverId:string}/categories"},
    {"POST", "/servers/{serverId:string}/categories/create"},
    {"POST", "/servers/{serverId:string}/categories/rename"},
    {"POST", "/servers/{serverId:string}/categories/delete"},
    {"POST", "/servers/{serverId:string}/categories/reorder"},
    {"GET", "/servers/{serverId:string}/kb-folders"},
    {"POST", "/servers/{serverId:string}/kb-folders/create"},
    {"POST", "/servers/{serverId:string}/kb-folders/rename"},
    {"POST", "/servers/{serverId:string}/kb-folders/delete"},
    {"POST", "/servers/{serverId:string}/kb-folders/reorder"},
    {"GET", "/servers/{serverId:string}/permissions"},
    {"POST", "/servers/{serverId:string}/permissions/roles/update"},
    {"POST", "/servers/{serverId:string}/permissions/overrides/save"},
    {"POST", "/servers/{serverId:string}/permissions/overrides/delete"},
    {"GET", "/servers/{serverId:string}/roles"},
    {"POST", "/servers/{serverId:string}/roles/create"},
    {"POST", "/servers/{serverId:string}/roles/update"},
    {"POST", "/servers/{serverId:string}/roles/delete"},
    {"POST", "/servers/{serverId:string}/roles/reorder"},
    {"POST", "/servers/{serverId:string}/roles/assign"},
    {"POST", "/servers/{serverId:string}/roles/revoke"},
    {"GET", "/servers/{serverId:string}/invites"},
    {"POST", "/servers/{serverId:string}/invites/create"},
    {"POST", "/servers/{serverId:string}/invites/revoke"},
    {"POST", "/servers/join"},
    {"GET", "/servers/{serverId:string}/bots"},
    {"POST", "/servers/{serverId:string}/bots/register"},
    {"POST", "/servers/{serverId:string}/bots/remove"},
    {"GET", "/servers/{serverId:string}/bot/profile"},
    {"POST", "/servers/{serverId:string}/bot/profile"},
    {"POST", "/servers/{serverId:string}/bot/avatar"},
    {"POST", "/servers/{serverId:string}/bot/avatar/remove"},
    {"GET", "/servers/{serverId:string}/hooks"},
    {"POST", "/servers/{serverId:string}/hooks/save"},
    {"POST", "/servers/{serverId:string}/hooks/delete"},
    {"POST", "/servers/{serverId:string}/hooks/test"},
    {"GET", "/servers/{serverId:string}/hooks/commands"},
    {"POST", "/servers/{serverId:string}/hooks/invoke"},
    {"GET", "/servers/{serverId:string}/members"},
    {"POST", "/servers/{serverId:string}/members/kick"},
    {"POST", "/servers/{serverId:string}/members/kick-batch"},
    {"POST", "/servers/{serverId:string}/members/timeout"},
    {"POST", "/servers/{serverId:string}/members/ban"},
    {"POST", "/servers/{serverId:string}/members/slowmode"},
    {"GET", "/servers/{serverId:string}/bans"},
    {"POST", "/servers/{serverId:string}/bans/unban"},
    {"GET", "/servers/{serverId:string}/audit-log"},
    {"POST", "/servers/{serverId:string}/leave"},
    {"GET", "/servers/{serverId:string}/profile"},
    {"POST", "/servers/{serverId:string}/profile"},
    {"POST", "/servers/{serverId:string}/profile/avatar"},
    {"GET", "/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}"},
    {"GET", "/servers/{serverId:string}/members/{pubkey:string}/identity-avatar/{name:path}"},
    {"POST", "/servers/{serverId:string}/profile/avatar/remove"},
    {"GET", "/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file"},
    {"GET", "/servers/{serverId:string}/emojis"},
    {"POST", "/servers/{serverId:string}/emojis"},
    {"POST", "/servers/{serverId:string}/emojis/delete"},
    {"POST", "/servers/{serverId:string}/emojis/reorder"},
    {"POST", "/servers/{serverId:string}/emojis/import"},
    {"POST", "/servers/{serverId:string}/emojis/import/commit"},
    {"GET", "/servers/{serverId:string}/emojis/import/{token:string}/{candidateId:string}/preview"},
    {"GET", "/servers/{serverId:string}/emojis/{emojiId:string}/file"},
    {"GET", "/emojis"},
    {"GET", "/emojis/all-servers"},
    {"POST", "/emojis"},
    {"POST", "/emojis/delete"},
    {"POST", "/emojis/reorder"},
    {"GET", "/emojis/owner/{pubkey:string}"},
    {"GET", "/emojis/{emojiId:string}/file"},
    {"POST", "/servers/{serverId:string}/connect"},
    {"POST", "/servers/{serverId:string}/disconnect"},
    {"GET", "/servers/{serverId:string}/channels/{channelId:string}/messages"},
    {"GET", "/servers/{serverId:string}/search/messages"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/send"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/edit"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/delete"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/retry"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/discard"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/read"},
    {"POST", "/servers/{serverId:string}/channels/read"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/typing"},
    {"GET", "/servers/{serverId:string}/read-state"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/call/start"},
    {"GET", "/servers/{serverId:string}/channels/{channelId:string}/call/active"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/voice/join"},
    {"GET", "/servers/{serverId:string}/calls/active"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/join"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/leave"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/end"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/signal"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/present"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/draw"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/room"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/media"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/start"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/stop"},
    {"POST", "/servers/{serverId:string}/call/{callId:string}/broadcast/focus"},
    {"GET", "/broadcast/capabilities"},
    {"GET", "/broadcast/destinations"},
    {"POST", "/broadcast/destinations/create"},
    {"POST", "/broadcast/destinations/update"},
    {"POST", "/broadcast/destinations/delete"},
    {"GET", "/broadcast/youtube/auth-url"},
    {"GET", "/broadcast/youtube/callback"},
    {"POST", "/broadcast/youtube/disconnect"},
    {"POST", "/dms/{dmId:string}/call/frame"},
    {"GET", "/dms"},
    {"GET", "/dms/requests"},
    {"POST", "/dms/requests/{requestId:string}/respond"},
    {"POST", "/dms/create"},
    {"GET", "/dms/{dmId:string}/messages"},
    {"POST", "/dms/{dmId:string}/messages/send"},
    {"POST", "/dms/{dmId:string}/messages/edit"},
    {"POST", "/dms/{dmId:string}/messages/delete"},
    {"POST", "/dms/{dmId:string}/messages/retry"},
    {"POST", "/dms/{dmId:string}/messages/discard"},
    {"POST", "/dms/{dmId:string}/delete"},
    {"POST", "/dms/{dmId:string}/read"},
    {"POST", "/dms/read"},
    {"GET", "/dms/{dmId:string}/read-state"},
    {"GET", "/friends"},
    {"GET", "/friends/requests"},
    {"GET", "/friends/lookup"},
    {"POST", "/friends/request"},
    {"POST", "/friends/requests/{requestId:string}/respond"},
    {"DELETE", "/friends/{pubkey:string}"},
    {"POST", "/blocks"},
    {"GET", "/blocks"},
    {"DELETE", "/blocks/{pubkey:string}"},
    {"POST", "/friends/contact/redeem"},
    {"GET", "/friends/contact-invites"},
    {"POST", "/friends/contact-invites"},
    {"POST", "/friends/contact-invites/revoke"},
    {"POST", "/servers/{serverId:string}/members/me/dm-override"},
    {"POST", "/servers/{serverId:string}/members/me/friend-req-override"},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/media/upload"},
    {"POST", "/dms/{dmId:string}/media/upload"},
    {"GET", "/media/{blobId:string}"},
    {"POST", "/media/upload/init"},
    {"POST", "/media/{blobId:string}/upload-chunk"},
    {"POST", "/media/{blobId:string}/finalize"},
    {"POST", "/media/{blobId:string}/discard"},
};
constexpr RouteRow kPublicRoutes[] = {
    {"GET", "/join"},
    {"GET", "/sw.js"},
};

constexpr EndpointRow kChatEndpoints[] = {
    {"POST", "/invite/{code:string}/validate", "chat.invite", "Validate a chat invite code", 5, 10, "ip", false},
    {"POST", "/invite/{code:string}/redeem", "chat.invite", "Redeem a chat invite code and join the server", 3, 5, "ip", false},
    {"POST", "/contact-invite/{code:string}/redeem", "chat.invite", "Redeem a contact invite code (Ed25519-signed claim)", 3, 5, "ip", false},
    {"POST", "/contact/respond", "chat.invite", "Answer a pending contact friend request (recipient-signed)", 5, 10, "ip", false},
    {"POST", "/contact/remove", "chat.invite", "Tear a contact pair's rows down (caller-signed)", 5, 10, "ip", false},
    {"WS", "/relay", "chat.relay.connect", "Chat WS relay \xe2\x80\x94 presence, message routing, store-and-forward", 30, 120, "api_key", true},
    {"GET", "/media/{blobId:string}", "chat.media.read", "Fetch an encrypted media blob (ciphertext). Range supported.", 20, 40, "api_key", true},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/media/upload", "chat.media.upload", "Upload an encrypted media blob (one-shot) for bots.", 5, 10, "api_key", true},
    {"POST", "/media/upload/init", "chat.media.upload", "Initialize a chunked media upload session for bots.", 5, 10, "api_key", true},
    {"POST", "/media/{blobId:string}/upload-chunk", "chat.media.upload", "Upload a chunk for an existing media upload session.", 10, 20, "api_key", true},
    {"POST", "/media/{blobId:string}/finalize", "chat.media.upload", "Finalize a chunked media upload.", 5, 10, "api_key", true},
    {"POST", "/media/{blobId:string}/discard", "chat.media.upload", "Discard an unfinished media upload (reclaims quota and disk).", 10, 20, "api_key", true},
    {"POST", "/dms/media", "chat.media.upload", "Upload a DM-scoped encrypted media blob (mirror target; pair-bound).", 5, 10, "api_key", true},
    {"POST", "/channels/{channelId:string}/key", "chat.relay.connect", "Fetch a channel key on-demand (sealed-box wrapped for caller).", 10, 20, "api_key", true},
    {"GET", "/identity", "chat.identity", "Get current chat identity", 10, 20, "api_key", true},
    {"POST", "/identity", "chat.identity", "Create chat identity (create-if-absent)", 10, 20, "api_key", true},
    {"GET", "/servers", "chat.read", "List all chat servers", 10, 20, "api_key", true},
    {"GET", "/servers/{serverId:string}/channels", "chat.read", "List channels for a server", 10, 20, "api_key", true},
    {"GET", "/servers/{serverId:string}/categories", "chat.read", "List categories for a server", 10, 20, "api_key", true},
    {"GET", "/servers/{serverId:string}/channels/{channelId:string}/messages", "chat.read", "List messages (paginated)", 10, 20, "api_key", true},
    {"GET", "/servers/{serverId:string}/search/messages", "chat.read", "Search messages across the server's viewable channels (q syntax: from: mentions: has: in: before: after: during: on:)", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/send", "chat.write", "Send a channel message", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/delete", "chat.write", "Delete a channel message (own messages unless moderator)", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/messages/edit", "chat.write", "Edit a channel message (own messages unless moderator)", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/channels/{channelId:string}/read", "chat.write", "Advance the caller's channel read marker (server stamps up-to-now)", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/channels/read", "chat.write", "Bulk-advance the caller's read markers (whole server, or {channelIds} subset)", 10, 20, "api_key", true},
    {"GET", "/dms", "chat.read", "List DM conversations", 10, 20, "api_key", true},
    {"POST", "/dms/create", "chat.write", "Create a DM conversation", 10, 20, "api_key", true},
    {"GET", "/dms/{dmId:string}/messages", "chat.read", "List DM messages (paginated)", 10, 20, "api_key", true},
    {"POST", "/dms/{dmId:string}/messages/send", "chat.write", "Send a DM message", 10, 20, "api_key", true},
    {"POST", "/dms/{dmId:string}/messages/edit", "chat.write", "Edit a DM message", 10, 20, "api_key", true},
    {"POST", "/dms/{dmId:string}/read", "chat.write", "Advance the caller's DM read marker (forward-only)", 10, 20, "api_key", true},
    {"POST", "/dms/read", "chat.write", "Bulk-advance the caller's DM read markers (every conversation, or {dmIds} subset)", 10, 20, "api_key", true},
    {"GET", "/dms/{dmId:string}/read-state", "chat.read", "The DM counterpart's read position (the Seen marker's seed)", 10, 20, "api_key", true},
    {"GET", "/emojis/all-servers", "chat.read", "Aggregate emoji packs of every server the account can see", 10, 20, "api_key", true},
    {"GET", "/emojis/owner/{pubkey:string}", "chat.read", "List one identity's personal emoji pack", 10, 20, "api_key", true},
    {"POST", "/identity/handle", "chat.identity", "Set the caller's chat handle", 10, 20, "api_key", true},
    {"POST", "/identity/dms", "chat.identity", "Set the caller's account-wide DM default", 10, 20, "api_key", true},
    {"POST", "/identity/friend-req", "chat.identity", "Set the caller's account-wide friend-request default", 10, 20, "api_key", true},
    {"POST", "/identity/avatar", "chat.identity", "Upload the caller's chat-wide avatar (multipart)", 10, 20, "api_key", true},
    {"GET", "/identity/avatar/remove", "chat.identity", "Remove the caller's chat-wide avatar", 10, 20, "api_key", true},
    {"POST", "/identity/avatar/remove", "chat.identity", "Remove the caller's chat-wide avatar (POST form)", 10, 20, "api_key", true},
    {"GET", "/friends", "chat.identity", "List the caller's friends", 10, 20, "api_key", true},
    {"GET", "/friends/requests", "chat.identity", "List pending friend requests (incoming + outgoing)", 10, 20, "api_key", true},
    {"GET", "/friends/lookup", "chat.identity", "Exact-match handle lookup (q=) for add-by-handle", 10, 20, "api_key", true},
    {"POST", "/friends/request", "chat.identity", "Send a friend request ({pubkey} or {handle})", 10, 20, "api_key", true},
    {"POST", "/friends/requests/{requestId:string}/respond", "chat.identity", "Accept or deny a pending friend request", 10, 20, "api_key", true},
    {"DELETE", "/friends/{pubkey:string}", "chat.identity", "Remove the friendship and all pending/denied requests between the pair", 10, 20, "api_key", true},
    {"GET", "/blocks", "chat.identity", "List the caller's blocked members", 10, 20, "api_key", true},
    {"POST", "/blocks", "chat.identity", "Block a member ({pubkey})", 10, 20, "api_key", true},
    {"DELETE", "/blocks/{pubkey:string}", "chat.identity", "Unblock a member", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/members/me/dm-override", "chat.identity", "Set the caller's per-server DM override (true|false|null; null inherits the account default)", 10, 20, "api_key", true},
    {"POST", "/servers/{serverId:string}/members/me/friend-req-override", "chat.identity", "Set the caller's per-server friend-request override (true|false|null; null inherits the account default)", 10, 20, "api_key", true},
    {"GET", "/emojis", "chat.identity", "List the caller's personal emoji pack", 10, 20, "api_key", true},
    {"POST", "/emojis", "chat.identity", "Upload a personal emoji (multipart)", 10, 20, "api_key", true},
    {"POST", "/emojis/delete", "chat.identity", "Delete a personal emoji ({id})", 10, 20, "api_key", true},
    {"POST", "/emojis/reorder", "chat.identity", "Reorder the personal emoji pack", 10, 20, "api_key", true},
    {"GET", "/member/servers", "chat.member.read", "List servers the caller's member pubkey belongs to", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/channels", "chat.member.read", "List channels viewable by the caller", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/categories", "chat.member.read", "List categories of a server the caller belongs to", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/members", "chat.member.read", "List the roster of a server the caller belongs to", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/channels/{channelId:string}/messages", "chat.member.read", "List channel history (host-decrypted, member-scoped)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/kb-folders", "chat.member.read", "List the ordered KB folders per viewable kb channel", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/kb-folders/create", "chat.member.write", "Create a KB folder (needs post rights in the channel; runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/kb-folders/rename", "chat.member.write", "Rename a KB folder (channel-manager action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/kb-folders/delete", "chat.member.write", "Delete a KB folder; its articles become unfiled (channel-manager action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/kb-folders/reorder", "chat.member.write", "Reorder the folders of a KB channel (channel-manager action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/timeout", "chat.member.write", "Set or clear a moderation timeout on a member (moderator action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/slowmode", "chat.member.write", "Set or clear member slow mode (moderator action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/ban", "chat.member.write", "Ban a member (kick + server blocklist; moderator action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/kick", "chat.member.write", "Kick a member (moderator action, runs on this host)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/roles", "chat.member.read", "List a server's roles (manageable flags keyed to the caller)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/roles/assign", "chat.member.write", "Assign a role to a member by pubkey (moderator action, runs on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/roles/revoke", "chat.member.write", "Revoke a role from a member by pubkey (moderator action, runs on this host)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/invites", "chat.member.read", "List the server's invites including revoked (MANAGE_INVITES)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/invites/create", "chat.member.write", "Create an invite code (MANAGE_INVITES)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/invites/revoke", "chat.member.write", "Revoke an invite code (MANAGE_INVITES)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/settings", "chat.member.read", "Server settings definitions with merged values (member-readable)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/settings/save", "chat.member.write", "Save one server setting (MANAGE_SERVER)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/bans", "chat.member.read", "List the server's banned pubkeys (moderator view)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/bans/unban", "chat.member.write", "Lift a ban so the pubkey can join again (moderator action, runs on this host)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/audit-log", "chat.member.read", "Moderation audit trail (keyset-paginated; q/actions/limit/before filters)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/bots", "chat.member.read", "List the server's bots (MANAGE_BOTS)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/bots/remove", "chat.member.write", "Remove a bot with full key-rotation teardown (MANAGE_BOTS)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/members/{pubkey:string}/avatar/{name:path}", "chat.member.read", "Fetch a member avatar", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/picture/{name:path}", "chat.member.read", "Fetch a server's picture (member-gated)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/members/{pubkey:string}/identity-avatar/{name:path}", "chat.member.read", "Fetch a member's chat-wide identity avatar (host-side/synced)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file", "chat.member.read", "Fetch a member's synced personal emoji", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/emojis", "chat.member.read", "List a server's emoji pack (member mirrors)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/emojis/{emojiId:string}/file", "chat.member.read", "Fetch a server-scope emoji (peer proxy arm)", 20, 40, "api_key", true},
    {"GET", "/member/identity/avatar/{name:path}", "chat.member.read", "Fetch a chat-wide identity avatar (any-server membership gated)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/avatar", "chat.member.write", "Upload the caller's own per-server avatar (multipart)", 20, 40, "api_key", true},
    {"GET", "/member/servers/{serverId:string}/avatar/remove", "chat.member.write", "Remove the caller's own per-server avatar", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/avatar/remove", "chat.member.write", "Remove the caller's own per-server avatar (POST form)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/profile", "chat.member.write", "Update the caller's own display name on a server", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/leave", "chat.member.write", "Leave a server the caller belongs to (runs the full join-teardown on this host)", 20, 40, "api_key", true},
    {"POST", "/member/servers/{serverId:string}/channels/{channelId:string}/typing", "chat.member.write", "Signal typing in a channel as the caller (2s server-side throttle; empty body, 204)", 20, 40, "api_key", true},
};

// A path of a table with every parameter given a value: file names for the
// parameters that name one, "p" for the others.
std::string Concrete(std::string_view path) {
  static const std::regex kParam(R"(\{([A-Za-z]+)(:[a-z]+)?\})");
  std::string out;
  auto it = std::cregex_iterator(path.data(), path.data() + path.size(), kParam);
  std::size_t at = 0;
  for (; it != std::cregex_iterator(); ++it) {
    out.append(path.substr(at, static_cast<std::size_t>(it->position()) - at));
    out += (*it)[1] == "name" ? "x.png" : "p";
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(path.substr(at));
  return out;
}

// The methods in an Allow header.
std::set<std::string> AllowOf(const testsupport::RawResponse& r) {
  std::set<std::string> out;
  auto it = r.headers.find("allow");
  if (it == r.headers.end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view m = rest.substr(0, comma);
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
    if (!m.empty()) out.emplace(m);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// A 1x1 PNG.
std::string Png() {
  return crypto::HexDecode(
             "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002"
             "000154a24f5d0000000049454e44ae426082")
      .value();
}

constexpr const char* kFormType = "multipart/form-data; boundary=XyZ";

// A form with one file field of `data`, padded inside the file to `total`
// bytes when that is larger.
std::string Form(std::string data, std::size_t total = 0) {
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  const std::size_t bare = head.size() + data.size() + tail.size();
  if (total > bare) data.append(total - bare, '\0');
  return head + data + tail;
}

// A signed call of the external API with `key`, or an unsigned one without.
// Each call signs a second of its own, so no two calls are one replay.
testsupport::RawResponse ExtRaw(int port, const std::string& method, const std::string& path,
                                const std::string& body, const externalapi::APIKey* key,
                                const std::string& content_type = "application/json") {
  static std::atomic<int> back{0};
  std::string headers;
  if (key) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string ts = std::to_string(now - (back++ % 240));
    // The signature covers the path as the client wrote it, decoded.
    const std::string signed_path = codec::PercentDecodeLenient(path.substr(0, path.find('?')), codec::kPathSegment);
    headers = "X-API-Key: " + key->Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " +
              global::SignHMAC(key->Secret, ts, method, signed_path, body) + "\r\n";
  }
  return RawClient(port).Send(method, path, body, content_type, headers);
}

json ExtSend(int port, const std::string& method, const std::string& path, const std::string& body,
             const externalapi::APIKey* key) {
  auto r = ExtRaw(port, method, path, body, key);
  json out = json::parse(r.body, nullptr, false);
  if (!out.is_discarded()) return out;
  ADD_FAILURE() << method << " " << path << " answered " << r.status << ": " << r.body;
  return json::object();
}

// The keys of a joiner on another instance and the redeem body its
// instance sends for them.
struct Joiner {
  std::string ed, x;
  static Joiner Make() {
    auto g = chat::GenerateIdentityKeys();
    EXPECT_TRUE(g.ok());
    return {chat::Ed25519PubkeyText(g->keys.ed25519_public), chat::X25519PubkeyText(g->keys.x25519_public)};
  }
  json Body(const std::string& handle) const {
    return {{"identityPubkey", ed}, {"x25519Pubkey", x}, {"handle", handle}, {"client", "terminal-peer"},
            {"dmsEnabled", true},   {"friendReqEnabled", false}};
  }
};

class ChatRoutesServed : public chattest::ChatServerTest {
 protected:
  ChatRoutesServed() : ChatServerTest("chatroutes") {}

  static json Send(RawClient& who, const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = who.Send(method, path, body);
    json out = json::parse(r.body, nullptr, false);
    if (!out.is_discarded()) return out;
    ADD_FAILURE() << method << " " << path << " answered " << r.status << ": " << r.body;
    return json::object();
  }
  json Post(const std::string& path, const json& body) { return Send(*client_, "POST", "/api/chat" + path, body.dump()); }
  json Get(const std::string& path) { return Send(*client_, "GET", "/api/chat" + path); }

  static void ExpectSentence(const json& r, int code, const std::string& sentence) {
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], code) << r.dump();
    EXPECT_EQ(r["data"], sentence) << r.dump();
  }

  // A second local user who may use the chat app, signed in.
  RawClient Bob() {
    RawClient bob(server_->Port());
    bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
    auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
    EXPECT_TRUE(role.ok() && role->size() == 1);
    EXPECT_EQ(Send(*client_, "POST", "/api/roles/apps/set",
                   json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
              true);
    Send(bob, "POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
    return bob;
  }

  externalapi::APIKey Key(std::uint64_t user, std::vector<std::string> scopes) {
    auto k = externalapi::GetManager()->Keys().CreateAPIKey({.name = "mine", .scopes = std::move(scopes), .user_id = user});
    EXPECT_TRUE(k.ok()) << k.error().Text();
    return k.ok() ? *k : externalapi::APIKey{};
  }

  // Redeems a new invite of the server for `j`, as its instance would; the
  // member key the host issued.
  externalapi::APIKey Redeem(const std::string& server, const Joiner& j, const std::string& handle) {
    const std::string code = Post("/servers/" + server + "/invites/create", json::object())["data"]["code"];
    json joined = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + code + "/redeem", j.Body(handle).dump(),
                          nullptr);
    EXPECT_EQ(joined["result"], true) << joined.dump();
    externalapi::APIKey key;
    key.Key = joined["data"].value("apiKey", "");
    key.Secret = joined["data"].value("apiSecret", "");
    return key;
  }

  // A new server hosted here with the caller's identity; its id.
  std::string NewServer(const std::string& name) {
    if (Get("/identity")["data"]["publicKey"] == "") {
      EXPECT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
    }
    json made = Post("/servers", {{"name", name}});
    EXPECT_EQ(made["result"], true) << made.dump();
    return made["data"].value("id", "");
  }
};

// The router answers OPTIONS on a path it routes with 405 and the methods
// the path has; on a path it does not route, with 404. No handler runs, so
// the walk touches nothing and tells a missing row from a handler that
// answers 404 itself.
TEST_P(ChatRoutesServed, EveryRowOfTheRouteTablesIsServedWithItsMethod) {
  auto probe = [&](const std::string& target) { return client_->Send("OPTIONS", target); };
  // The probe tells the three cases apart.
  EXPECT_EQ(probe("/api/chat/no-such-route").status, 404);
  auto known = probe("/api/chat/identity");
  EXPECT_EQ(known.status, 405);
  EXPECT_EQ(AllowOf(known), (std::set<std::string>{"GET", "POST"}));

  auto walk = [&](const std::string& prefix, const RouteRow& row) {
    const std::string target = prefix + Concrete(row.path);
    SCOPED_TRACE(std::string(row.method) + " " + target);
    auto r = probe(target);
    EXPECT_EQ(r.status, 405) << "no route for the path";
    const std::string method = std::string_view(row.method) == "WS" ? "GET" : row.method;
    EXPECT_TRUE(AllowOf(r).contains(method)) << "the path has no " << method << " route";
  };
  for (const RouteRow& row : kSessionRoutes) walk("/api/chat", row);
  for (const RouteRow& row : kPublicRoutes) walk("/public/chat", row);
  for (const EndpointRow& e : kChatEndpoints) walk("/extapi/chat/v1", {e.method, e.path});
}

TEST_P(ChatRoutesServed, TheGatewayListsTheChatEndpointsAsDeclared) {
  json list = Send(*client_, "GET", "/api/external_api/endpoints");
  ASSERT_EQ(list["result"], true) << list.dump();
  using Declared = std::tuple<std::string, std::string, std::string, std::string, double, int, std::string, bool>;
  std::multiset<Declared> got, want;
  for (const json& e : list["data"]) {
    if (e["appId"] != chat::kAppID) continue;
    EXPECT_EQ(e["appScope"], "chat");
    EXPECT_EQ(e["version"], "v1");
    EXPECT_EQ(e["fullPath"], "/extapi/chat/v1" + e["path"].get<std::string>());
    const json& limit = e["defaultRateLimit"];
    got.insert({e["method"], e["path"], e["scope"], e["description"], limit["rps"].get<double>(),
                limit["burst"].get<int>(), limit["scope"], e["requireAuth"].get<bool>()});
  }
  for (const EndpointRow& r : kChatEndpoints) {
    want.insert({r.method, r.path, r.scope, r.description, r.rps, r.burst, r.counted, r.key});
  }
  EXPECT_EQ(got.size(), 97u);
  std::vector<Declared> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  for (const Declared& d : missing) ADD_FAILURE() << "not declared: " << std::get<0>(d) << " " << std::get<1>(d);
  for (const Declared& d : extra) ADD_FAILURE() << "declared otherwise: " << std::get<0>(d) << " " << std::get<1>(d);
}

// A media blob row of `server` with its file (unless `file` is false).
chat::ChatMediaBlob Blob(const db::DB& h, const fs::path& chat_dir, const std::string& server, const std::string& mime,
                         std::int64_t size, const char* status = "complete", bool file = true,
                         global::Time at = global::Time::Now().Add(std::chrono::seconds(-60))) {
  chat::ChatMediaBlob b{.BlobID = chat::NewBlobID(), .ServerID = server, .ChannelID = "ch", .UploaderPubkey = "ed25519_u",
                        .MimeType = mime, .SizeBytes = size, .FormatVersion = 1, .Status = status, .CreatedAt = at};
  b.DiskFilename = b.BlobID + ".bin";
  EXPECT_FALSE(h.Insert(b));
  if (file) {
    fs::create_directories(chat_dir / "media" / server);
    std::ofstream(chat_dir / "media" / server / b.DiskFilename) << std::string(static_cast<std::size_t>(size), 'm');
  }
  return b;
}

chat::ChatMessage Message(const db::DB& h, const std::string& server, const std::string& kind, const std::string& body,
                          global::Time at, std::int64_t seq) {
  chat::ChatMessage m{.ServerID = server, .ChannelID = "ch", .SenderPubkey = "ed25519_s", .Seq = seq, .Kind = kind,
                      .Body = body, .SentAt = at, .CreatedAt = at, .UpdatedAt = at};
  EXPECT_FALSE(h.Insert(m));
  return m;
}

TEST_P(ChatRoutesServed, TheStoragePageCountsEachServersRowsAndMediaForAnAdministrator) {
  RawClient bob = Bob();
  ExpectRefused(Send(bob, "GET", "/api/chat/storage/servers"), 1009);

  const std::string quiet = NewServer("Quiet");
  const std::string busy = NewServer("Busy");
  json fresh = Get("/storage/servers");
  ASSERT_EQ(fresh["result"], true) << fresh.dump();
  ASSERT_EQ(fresh["data"]["servers"].size(), 2u);
  const json& q = fresh["data"]["servers"][0];
  EXPECT_EQ(q["id"], quiet) << "oldest first";
  EXPECT_EQ(q["name"], "Quiet");
  EXPECT_EQ(q["createdBy"], "annsmith");
  EXPECT_EQ(q["isHost"], true);
  EXPECT_FALSE(q.contains("hostUrl"));
  EXPECT_FALSE(q.contains("lastActivity"));
  // Owner and system bot; the first channel; the three built-in roles and
  // the system bot's.
  EXPECT_EQ(q["memberCount"], 2);
  EXPECT_EQ(q["channelCount"], 1);
  EXPECT_EQ(q["categoryCount"], 0);
  EXPECT_EQ(q["roleCount"], 4);
  EXPECT_EQ(q["mediaCount"], 0);
  EXPECT_FALSE(fresh["data"].contains("retention")) << "no run recorded";

  db::DB h = Store();
  const fs::path dir = ChatDir();
  Blob(h, dir, busy, "image/png", 100);
  Blob(h, dir, busy, "image/gif", 10);
  Blob(h, dir, busy, "video/mp4", 200);
  Blob(h, dir, busy, "audio/ogg", 50);
  Blob(h, dir, busy, "video/webm", 7, "pending");
  Blob(h, dir, busy, "video/webm", 9, "failed");
  const global::Time newest = global::Time::Now().Add(std::chrono::seconds(-5));
  Message(h, busy, "message", "{}", global::Time::Now().Add(std::chrono::hours(-3)), 1);
  Message(h, busy, "message", "{}", newest, 2);
  chat::ChatMessage gone = Message(h, busy, "message", "{}", global::Time::Now(), 3);
  ASSERT_TRUE(h.Exec("UPDATE chat_messages SET deleted_at = ? WHERE id = ?", {global::Time::Now(), gone.ID}).ok());
  // A member who left no longer counts; a mirror of a server hosted
  // elsewhere is listed with its host.
  ASSERT_TRUE(h.Exec("UPDATE chat_members SET removed_at = ? WHERE server_id = ? AND is_bot = ?",
                     {global::Time::Now(), quiet, true})
                  .ok());
  chat::ChatServer mirror{.ID = "srv_mirror", .Name = "Far", .HostURL = "https://far.example", .OwnerPubkey = "ed25519_far",
                          .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(mirror));
  chat::ChatMember far_owner{.ServerID = "srv_mirror", .Pubkey = "ed25519_far", .Handle = "farowner",
                             .AddedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(far_owner));
  const json report{{"ranAt", "2026-03-01T09:05:00Z"}, {"freedBlobs", 3}, {"freedBlobBytes", 4096},
                    {"freedMessages", 12}, {"freedDms", 1}};
  ASSERT_FALSE(conf::Instance(chat::kAppID).Set(0, chat::kRetentionLastRun, report.dump()));

  json later = Get("/storage/servers");
  ASSERT_EQ(later["result"], true) << later.dump();
  const json& servers = later["data"]["servers"];
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0]["memberCount"], 1);
  const json& b = servers[1];
  EXPECT_EQ(b["id"], busy);
  EXPECT_EQ(b["messageCount"], 2);
  EXPECT_EQ(b["mediaCount"], 4);
  EXPECT_EQ(b["imageCount"], 2);
  EXPECT_EQ(b["imageBytes"], 110);
  EXPECT_EQ(b["videoCount"], 1);
  EXPECT_EQ(b["videoBytes"], 200);
  EXPECT_EQ(b["fileCount"], 1);
  EXPECT_EQ(b["fileBytes"], 50);
  EXPECT_EQ(b["mediaBytes"], 360);
  EXPECT_EQ(b["pendingBlobs"], 1);
  ASSERT_TRUE(b.contains("lastActivity")) << b.dump();
  auto last = global::ParseRFC3339(b["lastActivity"].get<std::string>());
  ASSERT_TRUE(last.ok()) << b.dump();
  EXPECT_EQ(last->Unix(), newest.Unix()) << "the newest message not deleted";
  const json& far = servers[2];
  EXPECT_EQ(far["isHost"], false);
  EXPECT_EQ(far["hostUrl"], "https://far.example");
  EXPECT_EQ(far["createdBy"], "farowner") << "an owner of another instance by its handle";
  const json& totals = later["data"]["totals"];
  EXPECT_EQ(totals, (json{{"serverCount", 3}, {"memberCount", 4}, {"messageCount", 2}, {"mediaCount", 4},
                          {"mediaBytes", 360}, {"imageBytes", 110}, {"videoBytes", 200}, {"fileBytes", 50},
                          {"pendingBlobs", 1}}));
  const json& retention = later["data"]["retention"];
  EXPECT_EQ(global::ParseRFC3339(retention["lastRun"].get<std::string>())->Unix(),
            global::ParseRFC3339("2026-03-01T09:05:00Z")->Unix());
  EXPECT_EQ(retention["freedBlobs"], 3);
  EXPECT_EQ(retention["freedBlobBytes"], 4096);
  EXPECT_EQ(retention["freedMessages"], 12);
  EXPECT_EQ(retention["freedDms"], 1);
}

TEST_P(ChatRoutesServed, APurgeRemovesOldCompleteMediaAndKeepsWhatAnArticleNames) {
  const std::string id = NewServer("Media");
  const std::string other = NewServer("Other");
  db::DB h = Store();
  const fs::path dir = ChatDir();
  const global::Time old = global::Time::Now().AddDate(0, 0, -10);
  const chat::ChatMediaBlob old_png = Blob(h, dir, id, "image/png", 100, "complete", true, old);
  const chat::ChatMediaBlob old_gone = Blob(h, dir, id, "video/mp4", 40, "complete", false, old);
  const chat::ChatMediaBlob in_article = Blob(h, dir, id, "image/png", 30, "complete", true, old);
  const chat::ChatMediaBlob recent = Blob(h, dir, id, "image/png", 20);
  const chat::ChatMediaBlob pending = Blob(h, dir, id, "video/mp4", 5, "pending", true, old);
  const chat::ChatMediaBlob elsewhere = Blob(h, dir, other, "image/png", 8, "complete", true, old);
  Message(h, id, "kb-article", json{{"title", "Setup"}, {"blobIds", {in_article.BlobID}}}.dump(), old, 1);
  Message(h, id, "media", json{{"blobId", old_png.BlobID}}.dump(), old, 2);
  chat::ChatMessage deleted = Message(h, id, "media", json{{"blobId", old_gone.BlobID}}.dump(), old, 3);
  ASSERT_TRUE(h.Exec("UPDATE chat_messages SET deleted_at = ? WHERE id = ?", {global::Time::Now(), deleted.ID}).ok());
  auto alive = [&](const chat::ChatMediaBlob& b) {
    return *h.Count<chat::ChatMediaBlob>("blob_id = ?", {b.BlobID}) == 1;
  };
  auto on_disk = [&](const chat::ChatMediaBlob& b) { return fs::exists(dir / "media" / b.ServerID / b.DiskFilename); };

  // Bodies and rights are checked before anything goes.
  EXPECT_EQ(Post("/storage/purge", {{"serverId", id}})["code"], 1009);
  EXPECT_EQ(client_->Send("POST", "/api/chat/storage/purge", "not json").status, 400);
  ExpectSentence(Post("/storage/purge", {{"serverId", id}, {"olderThanDays", -1}}), 1009,
                 "olderThanDays must be zero or greater");
  RawClient bob = Bob();
  ExpectRefused(Send(bob, "POST", "/api/chat/storage/purge", json{{"serverId", id}, {"olderThanDays", 0}}.dump()),
                1009);
  EXPECT_TRUE(alive(old_png));

  // A week's cut leaves the recent blob alone; the article's blob and the
  // unfinished upload stay; the blob whose file had already gone counts.
  json week = Post("/storage/purge", {{"serverId", id}, {"olderThanDays", 7}});
  ASSERT_EQ(week["result"], true) << week.dump();
  EXPECT_EQ(week["data"], (json{{"blobsDeleted", 2}, {"bytesFreed", 140}, {"messagesKept", 2}}));
  EXPECT_FALSE(alive(old_png));
  EXPECT_FALSE(on_disk(old_png));
  EXPECT_FALSE(alive(old_gone));
  EXPECT_TRUE(alive(in_article) && on_disk(in_article));
  EXPECT_TRUE(alive(pending) && on_disk(pending));
  EXPECT_TRUE(alive(recent) && on_disk(recent));
  EXPECT_TRUE(alive(elsewhere) && on_disk(elsewhere)) << "another server's media";
  EXPECT_EQ(*h.Count<chat::ChatMessage>("server_id = ?", {id}), 3) << "messages stay";

  // With 0 days every complete blob made before the request goes but the
  // article's; once the article is deleted, its blob goes too.
  EXPECT_EQ(Post("/storage/purge", {{"serverId", id}, {"olderThanDays", 0}})["data"]["blobsDeleted"], 1);
  EXPECT_FALSE(alive(recent));
  EXPECT_TRUE(alive(in_article));
  ASSERT_TRUE(h.Exec("UPDATE chat_messages SET deleted_at = ? WHERE kind = 'kb-article'", {global::Time::Now()}).ok());
  json last = Post("/storage/purge", {{"serverId", id}, {"olderThanDays", 0}});
  EXPECT_EQ(last["data"]["blobsDeleted"], 1);
  EXPECT_EQ(last["data"]["bytesFreed"], 30);
  EXPECT_FALSE(on_disk(in_article));
  EXPECT_TRUE(alive(pending));
}

TEST_P(ChatRoutesServed, ServerBotManagersEditTheSystemBotsNamePictureAndDirectMessages) {
  const std::string id = NewServer("Botted");
  const std::string base = "/servers/" + id + "/bot";
  const chat::ChatServer row = Store().First<chat::ChatServer>("id = ?", {id}).value();
  ASSERT_FALSE(row.SystemBotPubkey.empty());

  json got = Get(base + "/profile");
  ASSERT_EQ(got["result"], true) << got.dump();
  EXPECT_EQ(got["data"], (json{{"handle", "terminal-bot"}, {"pubkey", row.SystemBotPubkey},
                               {"displayName", "Terminal Bot"}, {"avatarUrl", ""}, {"dmsEnabled", false}}));

  json set = Post(base + "/profile", {{"displayName", "Helper"}, {"dmsEnabled", true}});
  ASSERT_EQ(set["result"], true) << set.dump();
  EXPECT_EQ(set["data"], (json{{"displayName", "Helper"}}));
  EXPECT_EQ(Get(base + "/profile")["data"]["displayName"], "Helper");
  EXPECT_EQ(Get(base + "/profile")["data"]["dmsEnabled"], true);
  auto bot = [&] {
    return Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, row.SystemBotPubkey}).value();
  };
  EXPECT_EQ(bot().DMOverride, std::optional<bool>(true));
  // Without "dmsEnabled" the switch stays; an empty name shows the handle.
  ASSERT_EQ(Post(base + "/profile", {{"displayName", ""}})["result"], true);
  EXPECT_EQ(Get(base + "/profile")["data"]["displayName"], "terminal-bot");
  EXPECT_EQ(bot().DMOverride, std::optional<bool>(true));
  ASSERT_EQ(Post(base + "/profile", {{"dmsEnabled", false}})["result"], true);
  EXPECT_EQ(Get(base + "/profile")["data"]["dmsEnabled"], false);
  EXPECT_EQ(Post(base + "/profile", {{"displayName", std::string(101, 'n')}})["code"], 1009);
  EXPECT_EQ(client_->Send("POST", "/api/chat" + base + "/profile", "{not json").status, 400);

  // The picture: the guard, the content check, the store and the removal.
  const fs::path dir = ChatDir() / "member_avatars";
  auto upload = [&](const std::string& body) { return client_->Send("POST", "/api/chat" + base + "/avatar", body, kFormType); };
  EXPECT_EQ(upload(Form(Png(), 1024 * 1024 + 1)).status, 413);
  ExpectSentence(json::parse(upload(Form("no picture here")).body, nullptr, false), 1009, "File type not allowed.");
  EXPECT_EQ(Get(base + "/profile")["data"]["avatarUrl"], "");
  json pic = json::parse(upload(Form(Png())).body, nullptr, false);
  ASSERT_EQ(pic["result"], true) << pic.dump();
  const std::string url = pic["data"]["avatarUrl"];
  const std::string name = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(url, "/api/chat/servers/" + id + "/members/" + row.SystemBotPubkey + "/avatar/" + name);
  EXPECT_EQ(name.substr(36), ".png");
  EXPECT_TRUE(fs::exists(dir / name));
  EXPECT_EQ(Get(base + "/profile")["data"]["avatarUrl"], url);
  auto served = client_->Send("GET", url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, Png());
  ASSERT_EQ(Post(base + "/avatar/remove", json::object())["result"], true);
  EXPECT_FALSE(fs::exists(dir / name));
  EXPECT_EQ(Get(base + "/profile")["data"]["avatarUrl"], "");
  EXPECT_EQ(Post(base + "/avatar/remove", json::object())["result"], true) << "nothing to remove";

  // Bob is a member without MANAGE_BOTS; a server that does not exist and
  // a joined server's mirror are refused as well.
  RawClient bob = Bob();
  ASSERT_EQ(Send(bob, "POST", "/api/chat/identity", R"({"handle":"bob"})")["result"], true);
  const std::string bob_key = Send(bob, "GET", "/api/chat/identity")["data"]["publicKey"];
  chat::ChatMember bob_row{.ServerID = id, .Pubkey = bob_key, .Handle = "bob", .AddedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(bob_row));
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> calls = {
      {"GET", "/profile", "", "application/json"},
      {"POST", "/profile", R"({"displayName":"Mine"})", "application/json"},
      {"POST", "/avatar", Form(Png()), kFormType},
      {"POST", "/avatar/remove", "{}", "application/json"},
  };
  db::DB h = Store();
  const std::string me = Get("/identity")["data"]["publicKey"];
  chat::ChatServer mirror{.ID = "srv_joined", .Name = "Joined", .HostURL = "https://far.example",
                          .OwnerPubkey = me, .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(mirror));
  chat::ChatMember mine{.ServerID = "srv_joined", .Pubkey = me, .Handle = "ann", .AddedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(mine));
  chat::ChatRole owner{.ID = chat::OwnerRoleID("srv_joined"), .ServerID = "srv_joined", .Name = "@owner",
                       .Position = 1, .Permissions = -1, .IsOwner = true, .CreatedAt = global::Time::Now(),
                       .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(owner));
  chat::ChatMemberRole link{.MemberID = mine.ID, .RoleID = owner.ID, .ServerID = "srv_joined",
                            .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(link));
  for (const auto& [method, path, body, type] : calls) {
    SCOPED_TRACE(method + " " + path);
    auto bob_r = bob.Send(method, "/api/chat" + base + path, body, type);
    ExpectRefused(json::parse(bob_r.body, nullptr, false), 1009);
    auto nowhere = client_->Send(method, "/api/chat/servers/srv_nowhere/bot" + path, body, type);
    ExpectRefused(json::parse(nowhere.body, nullptr, false), 1009);
    auto joined = client_->Send(method, "/api/chat/servers/srv_joined/bot" + path, body, type);
    ExpectRefused(json::parse(joined.body, nullptr, false), 1009);
  }
  EXPECT_EQ(Get(base + "/profile")["data"]["displayName"], "terminal-bot") << "the refusals changed nothing";
  EXPECT_EQ(Get(base + "/profile")["data"]["avatarUrl"], "");
}

TEST_P(ChatRoutesServed, AUsersOwnKeyReachesMessagesReadMarkersDMsEmojisBlocksAndSwitches) {
  const std::string id = NewServer("Keyed");
  const std::string me = Get("/identity")["data"]["publicKey"];
  const std::string ch = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  const Joiner joe = Joiner::Make();
  (void)Redeem(id, joe, "joe");
  const externalapi::APIKey all = Key(uid_, {"chat.*"});
  const externalapi::APIKey read = Key(uid_, {"chat.read"});
  const int port = server_->Port();
  const std::string v1 = "/extapi/chat/v1";
  const std::string chan = v1 + "/servers/" + id + "/channels/" + ch;

  // Channel messages and read markers.
  json sent = ExtSend(port, "POST", chan + "/messages/send",
                      json{{"kind", "message"}, {"body", {{"text", "from a script"}}}}.dump(), &all);
  ASSERT_EQ(sent["result"], true) << sent.dump();
  json listed = ExtSend(port, "GET", chan + "/messages?limit=10", "", &read);
  ASSERT_EQ(listed["result"], true) << listed.dump();
  // The system bot may have greeted Joe meanwhile; Ann's message is there.
  int mine_listed = 0;
  for (const json& m : listed["data"]["messages"]) mine_listed += m["senderPubkey"] == me && m["kind"] == "message";
  EXPECT_EQ(mine_listed, 1) << listed.dump();
  json marker = ExtSend(port, "POST", chan + "/read", "", &all);
  ASSERT_EQ(marker["result"], true) << marker.dump();
  EXPECT_GE(marker["data"]["pos"].get<std::int64_t>(), 1);
  json bulk = ExtSend(port, "POST", v1 + "/servers/" + id + "/channels/read", "{}", &all);
  EXPECT_EQ(bulk["result"], true) << bulk.dump();

  // A conversation with the member of another instance.
  json dm = ExtSend(port, "POST", v1 + "/dms/create", json{{"peerPubkey", joe.ed}}.dump(), &all);
  ASSERT_EQ(dm["result"], true) << dm.dump();
  const std::string dm_id = dm["data"]["id"];
  json dms = ExtSend(port, "GET", v1 + "/dms", "", &read);
  ASSERT_EQ(dms["data"].size(), 1u) << dms.dump();
  EXPECT_EQ(dms["data"][0]["peerPubkey"], joe.ed);
  json dm_sent = ExtSend(port, "POST", v1 + "/dms/" + dm_id + "/messages/send",
                         json{{"kind", "message"}, {"body", {{"text", "hello joe"}}}}.dump(), &all);
  ASSERT_EQ(dm_sent["result"], true) << dm_sent.dump();
  json dm_list = ExtSend(port, "GET", v1 + "/dms/" + dm_id + "/messages", "", &read);
  ASSERT_EQ(dm_list["result"], true) << dm_list.dump();
  ASSERT_FALSE(dm_list["data"]["messages"].empty()) << dm_list.dump();
  const json first = dm_list["data"]["messages"][0];
  json edited = ExtSend(port, "POST", v1 + "/dms/" + dm_id + "/messages/edit",
                        json{{"seq", first["seq"]}, {"body", {{"text", "hello again"}}}}.dump(), &all);
  EXPECT_EQ(edited["result"], true) << edited.dump();
  json after_edit = ExtSend(port, "GET", v1 + "/dms/" + dm_id + "/messages", "", &read);
  ASSERT_FALSE(after_edit["data"]["messages"].empty()) << after_edit.dump();
  EXPECT_EQ(after_edit["data"]["messages"][0]["body"]["text"], "hello again") << after_edit.dump();
  EXPECT_EQ(ExtSend(port, "POST", v1 + "/dms/" + dm_id + "/read", json{{"seq", 1}}.dump(), &all)["result"], true);
  EXPECT_EQ(ExtSend(port, "POST", v1 + "/dms/read", "{}", &all)["result"], true);
  json seen = ExtSend(port, "GET", v1 + "/dms/" + dm_id + "/read-state", "", &read);
  EXPECT_EQ(seen["result"], true) << seen.dump();
  // Another user's conversation is not reached through this key.
  RawClient bob = Bob();
  ASSERT_EQ(Send(bob, "POST", "/api/chat/identity", R"({"handle":"bob"})")["result"], true);
  const externalapi::APIKey bobs = Key(UserID("bob@example.com"), {"chat.*"});
  EXPECT_NE(ExtSend(port, "GET", v1 + "/dms/" + dm_id + "/messages", "", &bobs)["result"], true);

  // Emoji packs.
  json packs = ExtSend(port, "GET", v1 + "/emojis/all-servers", "", &read);
  ASSERT_EQ(packs["result"], true) << packs.dump();
  ASSERT_EQ(packs["data"].size(), 1u);
  EXPECT_EQ(packs["data"][0]["serverId"], id);
  EXPECT_EQ(ExtSend(port, "GET", v1 + "/emojis/owner/" + me, "", &read)["result"], true);
  EXPECT_EQ(ExtSend(port, "GET", v1 + "/emojis", "", &all)["data"].size(), 0u);
  ExpectRefused(ExtSend(port, "POST", v1 + "/emojis/reorder", json{{"emojis", json::array()}}.dump(), &all), 1009);
  ExpectRefused(ExtSend(port, "POST", v1 + "/emojis/delete", json{{"id", "emo_nothing"}}.dump(), &all), 1018);
  // The emoji upload's guard runs before its handler, as in the browser.
  const std::string emoji_path = v1 + "/emojis";
  auto over = ExtRaw(port, "POST", emoji_path, Form(Png(), 256 * 1024 + 1), &all, kFormType);
  EXPECT_EQ(over.status, 413);

  // Blocks and friends, with the two DELETE rows.
  ASSERT_EQ(ExtSend(port, "POST", v1 + "/blocks", json{{"pubkey", joe.ed}}.dump(), &all)["result"], true);
  json blocks = ExtSend(port, "GET", v1 + "/blocks", "", &all);
  ASSERT_EQ(blocks["data"].size(), 1u) << blocks.dump();
  EXPECT_EQ(ExtSend(port, "DELETE", v1 + "/blocks/" + joe.ed, "", &all)["result"], true);
  EXPECT_EQ(ExtSend(port, "GET", v1 + "/blocks", "", &all)["data"].size(), 0u);
  EXPECT_EQ(*Store().Count<chat::ChatBlock>(""), 0);
  chat::ChatFriendship pair{.ServerID = id, .APubkey = me, .BPubkey = joe.ed, .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(pair));
  EXPECT_EQ(ExtSend(port, "GET", v1 + "/friends", "", &all)["data"].size(), 1u);
  EXPECT_EQ(ExtSend(port, "DELETE", v1 + "/friends/" + joe.ed, "", &all)["result"], true);
  EXPECT_EQ(*Store().Count<chat::ChatFriendship>(""), 0);

  // The per-server switches of the key's owner.
  auto mine = [&] { return Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, me}).value(); };
  ASSERT_EQ(ExtSend(port, "POST", v1 + "/servers/" + id + "/members/me/dm-override",
                    json{{"override", true}}.dump(), &all)["result"],
            true);
  EXPECT_EQ(mine().DMOverride, std::optional<bool>(true));
  ASSERT_EQ(ExtSend(port, "POST", v1 + "/servers/" + id + "/members/me/friend-req-override",
                    json{{"override", false}}.dump(), &all)["result"],
            true);
  EXPECT_EQ(mine().FriendReqOverride, std::optional<bool>(false));

  // A read key reads and is refused every write and identity row.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"POST", chan + "/messages/send"},
      {"POST", chan + "/read"},
      {"POST", v1 + "/dms/create"},
      {"POST", v1 + "/blocks"},
      {"DELETE", v1 + "/blocks/" + joe.ed},
      {"GET", v1 + "/emojis"},
      {"POST", v1 + "/servers/" + id + "/members/me/dm-override"},
  };
  const std::string body = json{{"kind", "message"}, {"body", {{"text", "no"}}}, {"peerPubkey", joe.ed},
                                {"pubkey", joe.ed}, {"override", false}}.dump();
  for (const auto& [method, path] : refused) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_NE(ExtSend(port, method, path, method == "GET" || method == "DELETE" ? "" : body, &read)["result"], true);
  }
  EXPECT_EQ(*Store().Count<chat::ChatBlock>(""), 0);
  EXPECT_EQ(mine().DMOverride, std::optional<bool>(true));
  EXPECT_EQ(*Store().Count<chat::ChatMessage>("server_id = ? AND kind = 'message'", {id}), 1);
}

TEST_P(ChatRoutesServed, MembersListRolesAndModeratorsAssignAndRevokeThemByPubkey) {
  const std::string id = NewServer("Ranks");
  const std::string me = Get("/identity")["data"]["publicKey"];
  const Joiner joe = Joiner::Make(), kim = Joiner::Make();
  const externalapi::APIKey joe_key = Redeem(id, joe, "joe");
  (void)Redeem(id, kim, "kim");
  const externalapi::APIKey own = Key(uid_, {"chat.member.read", "chat.member.write"});
  const int port = server_->Port();
  const std::string base = "/extapi/chat/v1/member/servers/" + id;
  json made = Post("/servers/" + id + "/roles/create", {{"name", "Helper"}, {"color", "#00ff00"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string helper = made["data"]["id"];

  // Every member reads the roles; what it may manage is its own.
  auto manageable = [](const json& list) {
    std::map<std::string, bool> out;
    for (const json& r : list["data"]) out[r["name"]] = r["manageable"];
    return out;
  };
  json as_joe = ExtSend(port, "GET", base + "/roles", "", &joe_key);
  ASSERT_EQ(as_joe["result"], true) << as_joe.dump();
  EXPECT_EQ(as_joe["data"].size(), 5u);
  EXPECT_EQ(as_joe["data"][0]["name"], "@everyone") << "by position";
  for (const auto& [name, may] : manageable(as_joe)) EXPECT_FALSE(may) << name;
  auto as_owner = manageable(ExtSend(port, "GET", base + "/roles", "", &own));
  EXPECT_FALSE(as_owner["@owner 👑"]);
  EXPECT_TRUE(as_owner["Helper"]);
  ExpectRefused(ExtSend(port, "GET", "/extapi/chat/v1/member/servers/srv_nowhere/roles", "", &joe_key), 1009);

  auto links = [&](const std::string& pubkey) {
    return *Store().Count<chat::ChatMemberRole>(
        "role_id = ? AND member_id IN (SELECT id FROM chat_members WHERE pubkey = ?)", {helper, pubkey});
  };
  auto role_body = [](const std::string& pubkey, const std::string& role) {
    return json{{"pubkey", pubkey}, {"roleId", role}}.dump();
  };
  // A member without MANAGE_ROLES changes nothing.
  ExpectRefused(ExtSend(port, "POST", base + "/roles/assign", role_body(kim.ed, helper), &joe_key), 1009);
  EXPECT_EQ(links(kim.ed), 0);
  // The owner's own key: the refusals in their order, then the grant.
  EXPECT_EQ(ExtSend(port, "POST", base + "/roles/assign", json{{"pubkey", kim.ed}}.dump(), &own)["code"], 1009);
  ExpectRefused(ExtSend(port, "POST", base + "/roles/assign", role_body(kim.ed, "role_nothing"), &own), 1018);
  ExpectRefused(ExtSend(port, "POST", base + "/roles/assign", role_body(Joiner::Make().ed, helper), &own), 1018);
  ExpectRefused(ExtSend(port, "POST", base + "/roles/assign", role_body(kim.ed, chat::OwnerRoleID(id)), &own), 1009);
  ExpectRefused(ExtSend(port, "POST", base + "/roles/assign", role_body(kim.ed, chat::SystemRoleID(id)), &own), 1009);
  ExpectSentence(ExtSend(port, "POST", base + "/roles/assign", role_body(me, helper), &own), 1009,
                 "You cannot assign a role to yourself.");
  EXPECT_EQ(links(me), 0);
  ASSERT_EQ(ExtSend(port, "POST", base + "/roles/assign", role_body(kim.ed, helper), &own)["result"], true);
  EXPECT_EQ(links(kim.ed), 1);
  ASSERT_EQ(ExtSend(port, "POST", base + "/roles/assign", role_body(kim.ed, helper), &own)["result"], true);
  EXPECT_EQ(links(kim.ed), 1) << "held once";

  // Revoking: the owner role has its sentence, the system role is refused.
  ExpectSentence(ExtSend(port, "POST", base + "/roles/revoke", role_body(me, chat::OwnerRoleID(id)), &own), 1009,
                 "The @owner role cannot be revoked.");
  const std::string bot = Store().First<chat::ChatServer>("id = ?", {id}).value().SystemBotPubkey;
  ExpectRefused(ExtSend(port, "POST", base + "/roles/revoke", role_body(bot, chat::SystemRoleID(id)), &own), 1009);
  ExpectRefused(ExtSend(port, "POST", base + "/roles/revoke", role_body(kim.ed, helper), &joe_key), 1009);
  EXPECT_EQ(links(kim.ed), 1);
  ASSERT_EQ(ExtSend(port, "POST", base + "/roles/revoke", role_body(kim.ed, helper), &own)["result"], true);
  EXPECT_EQ(links(kim.ed), 0);

  // The audit log: both changes, by the caller's key, newest first, for
  // those who may view it.
  ExpectRefused(ExtSend(port, "GET", base + "/audit-log", "", &joe_key), 1009);
  json audit = ExtSend(port, "GET", base + "/audit-log?actions=member.role_assigned,member.role_revoked", "", &own);
  ASSERT_EQ(audit["result"], true) << audit.dump();
  const json& entries = audit["data"]["entries"];
  ASSERT_EQ(entries.size(), 3u) << audit.dump();
  EXPECT_EQ(entries[0]["action"], "member.role_revoked");
  EXPECT_EQ(entries[2]["action"], "member.role_assigned");
  for (const json& e : entries) {
    EXPECT_EQ(e["actorPubkey"], me);
    EXPECT_EQ(e["targetPubkey"], kim.ed);
    EXPECT_EQ(e["targetHandle"], "kim");
  }
  EXPECT_EQ(*Store().Count<chat::ChatAuditLog>("action = 'member.role_revoked' AND actor_user_id = 0"), 1);
  json page = ExtSend(port, "GET", base + "/audit-log?limit=1", "", &own);
  EXPECT_EQ(page["data"]["entries"].size(), 1u);
  EXPECT_EQ(page["data"]["hasMore"], true);
  json next = ExtSend(port, "GET", base + "/audit-log?limit=1&before=" +
                                       std::to_string(page["data"]["entries"][0]["id"].get<std::uint64_t>()),
                      "", &own);
  EXPECT_LT(next["data"]["entries"][0]["id"], page["data"]["entries"][0]["id"]);

  // A grant of VIEW_AUDIT_LOG lets Joe read it.
  ASSERT_EQ(Post("/servers/" + id + "/permissions/roles/update",
                 {{"roleId", helper}, {"permissionBits", chat::perm::kViewChannel | chat::perm::kViewAuditLog}})["result"],
            true);
  ASSERT_EQ(ExtSend(port, "POST", base + "/roles/assign", role_body(joe.ed, helper), &own)["result"], true);
  EXPECT_EQ(ExtSend(port, "GET", base + "/audit-log", "", &joe_key)["result"], true);
}

TEST_P(ChatRoutesServed, MembersReadTheServersEmojiPackAndChatWideAvatars) {
  const std::string id = NewServer("Faces");
  const std::string other = NewServer("Elsewhere");
  const Joiner joe = Joiner::Make();
  const externalapi::APIKey joe_key = Redeem(id, joe, "joe");
  const int port = server_->Port();
  chat::ChatEmoji emoji{.ID = "emo_party", .ScopeType = std::string(chat::kEmojiScopeServer), .ServerID = id,
                        .Name = "party", .File = "emo_party.webp", .MimeType = "image/webp", .SortOrder = 0,
                        .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(emoji));
  chat::ChatEmoji theirs = emoji;
  theirs.ID = "emo_other";
  theirs.ServerID = other;
  ASSERT_FALSE(Store().Insert(theirs));

  json pack = ExtSend(port, "GET", "/extapi/chat/v1/member/servers/" + id + "/emojis", "", &joe_key);
  ASSERT_EQ(pack["result"], true) << pack.dump();
  ASSERT_EQ(pack["data"].size(), 1u) << pack.dump();
  EXPECT_EQ(pack["data"][0]["id"], "emo_party");
  EXPECT_EQ(pack["data"][0]["name"], "party");
  ExpectRefused(ExtSend(port, "GET", "/extapi/chat/v1/member/servers/" + other + "/emojis", "", &joe_key), 1009);

  // Ann's chat-wide avatar, for an instance with a member here.
  json pic = json::parse(client_->Send("POST", "/api/chat/identity/avatar", Form(Png()), kFormType).body, nullptr, false);
  ASSERT_EQ(pic["result"], true) << pic.dump();
  const std::string url = pic["data"]["avatarUrl"];
  const std::string name = url.substr(url.rfind('/') + 1);
  const std::string path = "/extapi/chat/v1/member/identity/avatar/" + name;
  auto fetched = ExtRaw(port, "GET", path, "", &joe_key);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, Png());
  EXPECT_EQ(ExtRaw(port, "GET", "/extapi/chat/v1/member/identity/avatar/missing.png", "", &joe_key).status, 404);
  // Bob's own key names an identity that is a member nowhere.
  RawClient bob = Bob();
  ASSERT_EQ(Send(bob, "POST", "/api/chat/identity", R"({"handle":"bob"})")["result"], true);
  const externalapi::APIKey bobs = Key(UserID("bob@example.com"), {"chat.member.read"});
  ExpectRefused(json::parse(ExtRaw(port, "GET", path, "", &bobs).body, nullptr, false), 1009);
  // Once Joe has left every server here, neither route answers him.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?", {global::Time::Now(), joe.ed}).ok());
  ExpectRefused(json::parse(ExtRaw(port, "GET", path, "", &joe_key).body, nullptr, false), 1009);
  ExpectRefused(ExtSend(port, "GET", "/extapi/chat/v1/member/servers/" + id + "/emojis", "", &joe_key), 1009);
}

// The newer routes as an attacker calls them: without a session, as a user
// whose role may not use chat, as a member of another server, through
// hostile spellings of their paths and IDs and with oversized bodies. Each
// call is refused with its code and no data, and nothing changes.
TEST_P(ChatRoutesServed, TheNewerRoutesRefuseStrangersHostilePathsAndOversizedBodies) {
  const std::string id = NewServer("Guarded");
  const std::string me = Get("/identity")["data"]["publicKey"];
  const int port = server_->Port();
  db::DB h = Store();
  const chat::ChatMediaBlob old = Blob(h, ChatDir(), id, "image/png", 100, "complete", true,
                                       global::Time::Now().AddDate(0, 0, -30));
  auto bot_pic = client_->Send("POST", "/api/chat/servers/" + id + "/bot/avatar", Form(Png()), kFormType);
  ASSERT_EQ(json::parse(bot_pic.body, nullptr, false)["result"], true) << bot_pic.body;
  json ann_pic = json::parse(client_->Send("POST", "/api/chat/identity/avatar", Form(Png()), kFormType).body, nullptr,
                             false);
  ASSERT_EQ(ann_pic["result"], true) << ann_pic.dump();
  const std::string ann_avatar = ann_pic["data"]["avatarUrl"];
  const std::string avatar_name = ann_avatar.substr(ann_avatar.rfind('/') + 1);
  json helper = Post("/servers/" + id + "/roles/create", {{"name", "Helper"}});
  ASSERT_EQ(helper["result"], true) << helper.dump();
  const std::string helper_id = helper["data"]["id"];

  // Bob may use chat and owns a server of his own; Joe is a member there
  // through his instance; Carol's role may not use chat.
  RawClient bob = Bob();
  ASSERT_EQ(Send(bob, "POST", "/api/chat/identity", R"({"handle":"bob"})")["result"], true);
  const std::string bobs = Send(bob, "POST", "/api/chat/servers", R"({"name":"Bobs"})")["data"]["id"];
  ASSERT_FALSE(bobs.empty());
  const std::string bob_code =
      Send(bob, "POST", "/api/chat/servers/" + bobs + "/invites/create", "{}")["data"]["code"];
  const Joiner joe = Joiner::Make();
  json joined = ExtSend(port, "POST", "/extapi/chat/v1/invite/" + bob_code + "/redeem", joe.Body("joe").dump(), nullptr);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  externalapi::APIKey joe_key;
  joe_key.Key = joined["data"].value("apiKey", "");
  joe_key.Secret = joined["data"].value("apiSecret", "");
  const externalapi::APIKey bob_key =
      Key(UserID("bob@example.com"), {"chat.read", "chat.write", "chat.member.read", "chat.member.write"});
  RawClient carol(port);
  carol.SignUpAndIn("carol@example.com", "carolx", "Secret-pass-1");
  json viewers = Send(*client_, "POST", "/api/roles/create", R"({"name":"Viewers"})");
  ASSERT_EQ(viewers["result"], true) << viewers.dump();
  const std::uint64_t carol_id = UserID("carol@example.com");
  ASSERT_TRUE(db::MainDB().Exec("UPDATE users SET role_id = ? WHERE id = ?", {viewers["data"]["id"].get<std::int64_t>(),
                                                                              carol_id}).ok());
  accessctl::ForgetUserStanding(carol_id);
  const externalapi::APIKey carol_key = Key(carol_id, {"chat.member.read", "chat.member.write"});
  RawClient anonymous(port);
  anonymous.RefreshCrumb();

  // What must stay as it is.
  const json bot_before = Get("/servers/" + id + "/bot/profile")["data"];
  ASSERT_NE(bot_before["avatarUrl"], "") << bot_before.dump();
  auto unchanged = [&] {
    EXPECT_EQ(*h.Count<chat::ChatMediaBlob>("blob_id = ?", {old.BlobID}), 1) << "a refused purge removed media";
    EXPECT_EQ(Get("/servers/" + id + "/bot/profile")["data"], bot_before) << "a refused call changed the bot";
    EXPECT_EQ(*h.Count<chat::ChatMemberRole>("role_id = ?", {helper_id}), 0) << "a refused call assigned a role";
  };

  struct Call {
    std::string method, path, body, type;
  };
  const std::string bot = "/api/chat/servers/" + id + "/bot";
  const std::string json_type = "application/json";
  const std::vector<Call> session = {
      {"GET", "/api/chat/storage/servers", "", json_type},
      {"POST", "/api/chat/storage/purge", json{{"serverId", id}, {"olderThanDays", 0}}.dump(), json_type},
      {"GET", bot + "/profile", "", json_type},
      {"POST", bot + "/profile", R"({"displayName":"Mine"})", json_type},
      {"POST", bot + "/avatar", Form(Png()), kFormType},
      {"POST", bot + "/avatar/remove", "{}", json_type},
  };
  auto parsed = [](const testsupport::RawResponse& r) { return json::parse(r.body, nullptr, false); };
  auto expect_no_data = [&](const testsupport::RawResponse& r) {
    const json j = parsed(r);
    EXPECT_TRUE(j.is_discarded() || !j.is_object() || j.value("result", false) == false) << r.status << " " << r.body;
    if (j.is_object()) EXPECT_TRUE(!j.contains("data") || j["data"].is_null() || j["data"].is_string()) << r.body;
    EXPECT_EQ(r.body.find("terminal-bot"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("\x89PNG"), std::string::npos) << "a picture was served";
  };
  // Without a session or without the right to use chat, any spelling: the
  // guard's status. As a member of another server: the app's refusal.
  for (const Call& call : session) {
    for (const auto& v : testsupport::PathSpellings(call.path)) {
      SCOPED_TRACE(::testing::Message() << call.method << " " << ::testing::PrintToString(v.target));
      auto nobody = anonymous.Send(call.method, v.target, call.body, call.type);
      expect_no_data(nobody);
      if (v.same_route) EXPECT_EQ(nobody.status, 401);
      auto no_right = carol.Send(call.method, v.target, call.body, call.type);
      expect_no_data(no_right);
      if (v.same_route) EXPECT_EQ(no_right.status, 403);
      auto stranger = bob.Send(call.method, v.target, call.body, call.type);
      expect_no_data(stranger);
      if (v.same_route) ExpectRefused(parsed(stranger), 1009);
    }
  }
  unchanged();

  // The owner's reads answer every spelling of the same route alike and no
  // other spelling.
  for (const std::string& path : {std::string("/api/chat/storage/servers"), bot + "/profile"}) {
    const auto plain = client_->Send("GET", path);
    ASSERT_EQ(parsed(plain)["result"], true) << plain.body;
    for (const auto& v : testsupport::PathSpellings(path)) {
      SCOPED_TRACE(::testing::PrintToString(v.target));
      auto got = client_->Send("GET", v.target);
      if (v.same_route) {
        EXPECT_EQ(got.status, plain.status);
        EXPECT_EQ(got.body, plain.body);
      } else {
        expect_no_data(got);
      }
    }
  }

  // Hostile server IDs in the owner's own calls name no server of hers.
  const std::string upper = [&] {
    std::string u = id;
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return u;
  }();
  for (const std::string& server : {id + "%2f..%2f" + id, "..%2f" + id, id + "%2F", upper, std::string("12345"),
                                    std::string("%2e%2e"), std::string("srv_%00") + id.substr(4)}) {
    SCOPED_TRACE(server);
    for (const Call& call : std::vector<Call>{
             {"GET", "/api/chat/servers/" + server + "/bot/profile", "", json_type},
             {"POST", "/api/chat/servers/" + server + "/bot/profile", R"({"displayName":"Mine"})", json_type},
             {"POST", "/api/chat/servers/" + server + "/bot/avatar/remove", "{}", json_type}}) {
      expect_no_data(client_->Send(call.method, call.path, call.body, call.type));
    }
    expect_no_data(client_->Send("POST", "/api/chat/storage/purge",
                                 R"({"serverId":")" + server + R"(","olderThanDays":0})"));
  }
  // Bodies of the wrong type and over the cap.
  for (const std::string& body : {std::string(R"({"serverId":12,"olderThanDays":0})"),
                                  R"({"serverId":")" + id + R"(","olderThanDays":"0"})",
                                  R"({"serverId":")" + id + R"(","olderThanDays":1.5})",
                                  R"({"serverId":[")" + id + R"("],"olderThanDays":0})"}) {
    SCOPED_TRACE(body);
    auto r = client_->Send("POST", "/api/chat/storage/purge", body);
    expect_no_data(r);
    EXPECT_TRUE(r.status == 400 || parsed(r)["code"] == 1009) << r.status << " " << r.body;
  }
  const std::string huge = R"({"displayName":")" + std::string(1024 * 1024, 'n') + R"("})";
  EXPECT_EQ(client_->Send("POST", bot + "/profile", huge).status, 413);
  EXPECT_EQ(client_->Send("POST", "/api/chat/storage/purge",
                          R"({"serverId":")" + id + R"(","olderThanDays":0,"pad":")" + std::string(1024 * 1024, 'p') +
                              R"("})")
                .status,
            413);
  unchanged();

  // The member API and the external rows: no key, a key whose owner may not
  // use chat, a user's own key that is a member nowhere here, and the member
  // key of another server.
  const std::string v1 = "/extapi/chat/v1";
  const std::string member = v1 + "/member/servers/" + id;
  const std::vector<Call> ext = {
      {"GET", member + "/roles", "", json_type},
      {"POST", member + "/roles/assign", json{{"pubkey", me}, {"roleId", helper_id}}.dump(), json_type},
      {"GET", member + "/audit-log", "", json_type},
      {"GET", member + "/emojis", "", json_type},
      {"GET", member + "/members", "", json_type},
      {"GET", member + "/bans", "", json_type},
      {"GET", member + "/picture/x.png", "", json_type},
      {"GET", v1 + "/member/identity/avatar/" + avatar_name, "", json_type},
      {"GET", v1 + "/servers/" + id + "/channels", "", json_type},
  };
  auto refused = [&](const testsupport::RawResponse& r) {
    expect_no_data(r);
    EXPECT_EQ(parsed(r)["result"], false) << r.status << " " << r.body;
    EXPECT_EQ(parsed(r)["code"], 1009) << r.status << " " << r.body;
  };
  for (const Call& call : ext) {
    SCOPED_TRACE(call.method + " " + call.path);
    refused(ExtRaw(port, call.method, call.path, call.body, nullptr));
    expect_no_data(ExtRaw(port, call.method, call.path, call.body, &carol_key));
    // A chat-wide avatar is served by its unguessable name to any live
    // member of a server here, as rosters name it.
    if (call.path.starts_with(v1 + "/member/identity")) continue;
    refused(ExtRaw(port, call.method, call.path, call.body, &bob_key));
    refused(ExtRaw(port, call.method, call.path, call.body, &joe_key));
  }
  // Hostile names and IDs in a member's own calls reach no file here.
  const std::string joe_base = v1 + "/member/servers/" + bobs;
  for (const std::string& path :
       {v1 + "/member/identity/avatar/..%2f..%2fchat.db", v1 + "/member/identity/avatar/%2e%2e%2fchat.db",
        v1 + "/member/identity/avatar/../chat.db", joe_base + "/picture/..%2f..%2fchat.db",
        joe_base + "/members/" + joe.ed + "/avatar/..%2fchat.db", joe_base + "/emojis/..%2f..%2fchat.db/file",
        joe_base + "/emojis/12345/file", "/EXTAPI/chat/v1/member/servers/" + bobs + "/roles",
        v1 + "/MEMBER/servers/" + bobs + "/roles"}) {
    SCOPED_TRACE(path);
    auto r = ExtRaw(port, "GET", path, "", &joe_key);
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos);
    expect_no_data(r);
  }
  // An oversized body is refused before the member API reads it.
  const std::string big = json{{"pubkey", me}, {"roleId", helper_id}, {"pad", std::string(4 * 1024 * 1024, 'p')}}.dump();
  expect_no_data(ExtRaw(port, "POST", joe_base + "/roles/assign", big, &joe_key));
  unchanged();
}

// The storage page reads the newest message time as the store wrote it;
// every form a store writes reads as the same instant.
TEST(ChatStorageTimes, EachStoredFormReadsAsTheSameInstant) {
  const std::int64_t want = global::ParseRFC3339("2026-03-01T07:05:00.25Z")->UnixMilli();
  for (const char* text : {"2026-03-01 09:05:00.25+02:00", "2026-03-01T09:05:00.25+02:00", "2026-03-01 07:05:00.25",
                           "2026-03-01 09:05:00.25+02", "2026-03-01T07:05:00.250000000Z", " 2026-03-01T07:05:00.25Z\n"}) {
    SCOPED_TRACE(text);
    auto t = chat::ParseDBTimestamp(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->UnixMilli(), want);
  }
  for (const char* text : {"", "   ", "yesterday", "2026-13-01 00:00:00", "2026-03-01"}) {
    EXPECT_FALSE(chat::ParseDBTimestamp(text).has_value()) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatRoutesServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
