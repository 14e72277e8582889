#pragma once
// The permission model of a chat server: 21 bits in a signed 64-bit word,
// the resolver over a member's roles and the category and channel
// overrides, the entry points every permission test goes through, the role
// hierarchy, and the start-up rewrite of former @everyone defaults.
//
// Resolution: @everyone's bits OR every linked role's bits; the owner role
// gives -1 at once; at channel level the overrides of the channel's
// category and then of the channel are applied role by role, ordered by
// position and then id, each as (word | allow) & ~deny. Nothing is cached;
// every function only reads the store and is safe from any thread;
// `PlacePermissions` holds what one read found, for a single fan-out.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "apps/chat/records.hpp"

namespace chat {

namespace perm {
inline constexpr std::int64_t kViewChannel = 1;
inline constexpr std::int64_t kSendMessages = 2;
inline constexpr std::int64_t kAddReactions = 4;
inline constexpr std::int64_t kEmbedLinks = 8;
inline constexpr std::int64_t kAttachFiles = 16;
inline constexpr std::int64_t kMentionEveryone = 32;
inline constexpr std::int64_t kManageMessages = 64;
inline constexpr std::int64_t kCreatePoll = 128;
inline constexpr std::int64_t kUseSlashCommands = 256;
inline constexpr std::int64_t kPinMessages = 512;
inline constexpr std::int64_t kReadHistory = 1024;
inline constexpr std::int64_t kConnectVoice = 2048;
inline constexpr std::int64_t kManageChannels = 65536;
inline constexpr std::int64_t kManageRoles = 131072;
inline constexpr std::int64_t kManageMembers = 262144;
inline constexpr std::int64_t kManageInvites = 524288;
inline constexpr std::int64_t kManageBots = 1048576;
inline constexpr std::int64_t kManageServer = 2097152;
inline constexpr std::int64_t kViewAuditLog = 4194304;
inline constexpr std::int64_t kManageEmojis = 8388608;
inline constexpr std::int64_t kDeleteServer = 4294967296;
/// Every bit: what the owner resolves to.
inline constexpr std::int64_t kAll = -1;
/// The @everyone role's bits on a new server.
inline constexpr std::int64_t kEveryoneDefault = 3487;
}  // namespace perm

/// One entry of the bit catalogue, as the permission page shows it.
struct PermissionInfo {
  std::int64_t Bit = 0;
  std::string Name;
  std::string Label;
  std::string Description;
  std::string Category;
  std::vector<std::string> ChannelTypes;
  static void Describe(rec::Record<PermissionInfo>& r);
};

/// The 21 entries in bit order.
std::vector<PermissionInfo> AllPermissionInfos();
/// The bit whose name equals `name` ignoring case.
std::optional<std::int64_t> PermissionBitForName(std::string_view name);

std::string EveryoneRoleID(std::string_view server_id);
std::string OwnerRoleID(std::string_view server_id);
std::string GuestRoleID(std::string_view server_id);
std::string SystemRoleID(std::string_view server_id);

/// The word of a member holding `role_ids` (never @everyone, which is
/// added here). An empty channel asks for the server-level word. Fails when
/// the @everyone role, the roles or the overrides cannot be read; a missing
/// @everyone role is such a failure.
global::Result<std::int64_t> ResolvePermissions(const db::DB& h, const std::vector<std::string>& role_ids,
                                                std::string_view server_id, std::string_view category_id,
                                                std::string_view channel_id);

/// The permission inputs of one place in a server, read once: the
/// @everyone word, the server's roles, the category (the channel's own when
/// none is given) and the overrides of both; with `LoadMembers`, also the
/// role lists of the server's live members. A fan-out to many members asks
/// it for each of them instead of resolving each from the database.
class PlacePermissions {
 public:
  /// Fails when the @everyone role, the roles or the overrides cannot be
  /// read; a missing @everyone role is such a failure.
  static global::Result<PlacePermissions> Load(const db::DB& h, std::string_view server_id,
                                               std::string_view category_id, std::string_view channel_id);
  /// Reads the role links of every live member of the server.
  global::Error LoadMembers(const db::DB& h);
  /// The word of a member holding `role_ids` (@everyone is added here).
  std::int64_t Word(const std::vector<std::string>& role_ids) const;
  /// Whether the live member of `pubkey` holds any bit of `bit`; false for
  /// an identity with no live member row (needs `LoadMembers`).
  bool MemberHas(std::string_view pubkey, std::int64_t bit) const;

 private:
  struct RoleBits {
    int position = 0;
    std::int64_t permissions = 0;
  };
  std::string server_, category_, channel_;
  std::int64_t everyone_ = 0;
  std::map<std::string, RoleBits, std::less<>> roles_;
  std::vector<ChatPermissionOverride> overrides_;
  std::map<std::string, std::vector<std::string>, std::less<>> member_roles_;
};

/// Those of `role_ids` that exist in the server, by position then id.
global::Result<std::vector<std::string>> OrderedOverrideRoles(const db::DB& h,
                                                              const std::vector<std::string>& role_ids,
                                                              std::string_view server_id);

/// The role ids linked to a member row.
global::Result<std::vector<std::string>> MemberRoleIDs(const db::DB& h, std::uint64_t member_id);

/// A local user's word in a server (0 without an identity, a live member
/// row or on any failure).
std::int64_t UserPermissionBits(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                                std::string_view channel_id);
/// Whether the live member of `pubkey` holds any bit of `bit`.
bool PubkeyHasPerm(const db::DB& h, std::string_view pubkey, std::string_view server_id,
                   std::string_view channel_id, std::int64_t bit);
/// A member row's word; the @everyone bits when resolution fails.
std::int64_t MemberPermissionBits(const db::DB& h, std::uint64_t member_id, std::string_view server_id,
                                  std::string_view channel_id);
/// The @everyone bits of a server, the default when it has no such row.
std::int64_t EveryonePermissionsFor(const db::DB& h, std::string_view server_id);
/// VIEW_CHANNEL and then `bit`, both in the channel.
bool SenderChannelPermAllowed(const db::DB& h, std::string_view pubkey, std::string_view server_id,
                              std::string_view channel_id, std::int64_t bit);

/// The highest position among a member's roles of the server (0 for none).
global::Result<int> MemberTopPosition(const db::DB& h, std::string_view server_id, std::uint64_t member_id);
global::Result<bool> MemberIsOwner(const db::DB& h, std::string_view server_id, std::uint64_t member_id);
/// May the actor moderate the target: never an owner; an owner anyone else;
/// otherwise a strictly lower top position. Any failed lookup is no.
bool ActorCanManageMemberRow(const db::DB& h, std::string_view server_id, std::uint64_t actor_member_id,
                             std::uint64_t target_member_id);
/// May the actor's live member row edit, grant or revoke a role of the
/// given position and owner flag.
bool ActorCanManageRoleRow(const db::DB& h, std::string_view server_id, std::uint64_t actor_member_id,
                           int role_position, bool role_is_owner);

/// The three start-up rewrites of @everyone rows still holding a former
/// default (1439, 3519, 3999) to the current one; each logs its failure.
void BackfillEveryoneDefaults(const db::DB& h);

}  // namespace chat
