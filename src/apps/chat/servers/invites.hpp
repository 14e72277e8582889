#pragma once
// Invites of the servers hosted here and their redemption. An invite is a
// 12-character code from the secure random source over a-z, A-Z, 0-9; it
// admits members until it is revoked, expires or reaches its use limit.
//
// Redemption checks every input before it writes anything, then counts the
// use with one conditional update ("uses + 1" only while uses < max_uses),
// so two redemptions racing for the last use admit exactly one member. The
// member's instance gets a hidden API key of the server's owner bound to
// the member's public key; a key that cannot be made or bound undoes the
// membership and the use.
//
// Every function only uses the store handle it is given and is safe from
// any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat {

/// The invite code alphabet and length.
inline constexpr std::string_view kInviteCodeAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr int kInviteCodeLength = 12;
inline constexpr int kInviteNoteMax = 256;
/// The "client" value of another instance acting for one of its users.
inline constexpr std::string_view kPeerClient = "terminal-peer";
/// The scopes of the API key a redemption issues.
inline constexpr const char* kMemberKeyScopes[] = {"chat.relay.connect", "chat.media.read", "chat.media.upload",
                                                   "chat.member.read", "chat.member.write"};
inline constexpr std::string_view kMemberKeyPrefix = "chat-relay-";

extern const global::Error kInviteParams;        // "invalid invite parameters"
extern const global::Error kInviteNotRevocable;  // "invite not found or already revoked"
extern const global::Error kInviteNotFound;      // "invite not found"
extern const global::Error kInviteNotValid;      // "invite not valid"
extern const global::Error kPubkeyBanned;        // "pubkey is banned from this server"
extern const global::Error kAlreadyMember;       // "pubkey is already a member of this server"
extern const global::Error kJoiningKeys;         // "invalid joining keys"
extern const global::Error kGuestHandle;         // "guest joins require a handle"

/// Revoked rows, expired rows and used-up rows are invalid (in that order).
bool InviteIsValid(const ChatInvite& inv, const global::Time& now);
/// "revoked", "expired", "max_uses_reached", or empty for a valid invite.
std::string InviteInvalidReason(const ChatInvite& inv, const global::Time& now);

/// How an invite leaves the server.
struct InviteSummary {
  std::string Code;
  std::int64_t MaxUses = 0, Uses = 0;
  std::optional<std::string> ExpiresAt, RevokedAt;
  std::string Note, CreatedBy, CreatedAt;
  static void Describe(rec::Record<InviteSummary>& r);
};
InviteSummary SummaryOf(const ChatInvite& inv);

/// Every invite of the server, newest first.
global::Result<std::vector<InviteSummary>> InvitesFor(const db::DB& h, std::string_view server_id);
global::Result<ChatInvite> CreateInviteCore(const db::DB& h, std::string_view server_id, std::int64_t max_uses,
                                            std::int64_t expires_in_hours, std::string_view note,
                                            std::string_view created_by);
global::Error RevokeInviteCore(const db::DB& h, std::string_view server_id, std::string_view code);

/// The local user owning the server: the user of the owner's identity.
global::Result<std::uint64_t> OwnerUserIDOn(const db::DB& h, std::string_view server_id);

struct RedeemRequest {
  std::string IdentityPubkey, X25519Pubkey, Handle, DisplayName, AccountName;
  bool DMsEnabled = false, FriendReqEnabled = false;
  std::string Client;
  static void Describe(rec::Record<RedeemRequest>& r);
};

struct RedeemedChannel {
  std::string ID, Name, ChannelKeyWrapped;
  std::int64_t KeyVersion = 0;
  std::string Type;
  static void Describe(rec::Record<RedeemedChannel>& r);
};

struct RedeemResult {
  std::string ServerID, ServerName, HostURL, APIKey, APISecret;
  std::vector<RedeemedChannel> Channels;
  std::int64_t EveryonePermissions = 0;
  std::string OwnerPubkey;
  static void Describe(rec::Record<RedeemResult>& r);
};

/// The API key a redemption issues, as the key store made it.
struct IssuedKey {
  std::uint64_t ID = 0;
  std::string Key, Secret;
};

/// Where a redemption makes, binds and deletes the member's API key: the
/// gateway's key store in the program (GatewayKeyIssuer). Without `create`
/// no key is made (a member on this very instance needs none).
struct MemberKeyIssuer {
  std::function<global::Result<IssuedKey>(std::uint64_t owner_user, std::string_view name)> create;
  /// The key of an outside bot (its own description and scopes).
  std::function<global::Result<IssuedKey>(std::uint64_t owner_user, std::string_view name)> create_bot;
  std::function<global::Error(std::uint64_t id, std::string_view subject)> bind;
  std::function<global::Error(std::uint64_t id)> remove;
};
MemberKeyIssuer GatewayKeyIssuer();

/// The name of the key issued to `pubkey`: the prefix and the key text's
/// first 16 characters.
std::string MemberKeyName(std::string_view pubkey);

/// Sets the member's display name on the server (nothing for an empty
/// name), making the profile row when it is missing.
global::Error UpsertMemberProfileDisplayName(const db::DB& h, std::string_view server_id, std::string_view pubkey,
                                             std::string_view name);

/// Redeems `code` for the joiner in `req`; see the file comment. Fails with
/// one of the sentinels above or a wrapped store or key failure.
global::Result<RedeemResult> RedeemInviteCore(const db::DB& h, std::string_view code, const RedeemRequest& req,
                                              const MemberKeyIssuer& keys);

/// Public validation of a code: "valid", "serverName", "memberCount",
/// "hostUrl" (always empty) and "reason".
struct ValidateInviteResponse {
  bool Valid = false;
  std::string ServerName;
  std::int64_t MemberCount = 0;
  std::string HostURL, Reason;
  static void Describe(rec::Record<ValidateInviteResponse>& r);
};

}  // namespace chat
