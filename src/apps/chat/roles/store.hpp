#pragma once
// Custom roles: creation at the bottom of the custom roles, renumbering and
// deletion under the roles room's role lock, links of members to roles, and
// the store steps of the permission routes.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace chat::roles {

/// The reorder list does not name every custom role exactly once.
extern const global::Error kReorderCover;
/// An override names both or neither of a category and a channel.
extern const global::Error kOverrideTarget;
/// An override's role is not a role of the server.
extern const global::Error kOverrideRole;
/// The owner role's bits cannot change.
extern const global::Error kOwnerBits;

/// Makes the server's @guest role when it has none (servers made before
/// the built-in roles included it).
global::Error EnsureGuestRole(const db::DB& h, std::string_view server_id);
/// At start-up: the @guest role of every server, hosted or mirrored, that
/// lacks one. Failures are logged.
void BackfillGuestRoles(const db::DB& h);

/// A new role at position 2; every role above @everyone, @owner and @guest
/// moves one up. Creating, reordering and deleting custom roles all hold
/// `role_mu` (the room's role lock).
global::Result<ChatRole> CreateRoleCore(std::mutex& role_mu, const db::DB& h, std::string_view server_id,
                                        std::string_view name, std::string_view color);
/// Gives the i-th custom role of `ids` position i + 2.
global::Error ReorderRolesCore(std::mutex& role_mu, const db::DB& h, std::string_view server_id,
                               const std::vector<std::string>& ids);
global::Error AssignRoleCore(const db::DB& h, std::string_view server_id, std::uint64_t member_id,
                             const ChatRole& role);
global::Error RevokeRoleCore(const db::DB& h, std::uint64_t member_id, const ChatRole& role);
/// The role's bits without DELETE_SERVER; refuses the owner role.
global::Error UpdateRolePermissionsRecord(const db::DB& h, std::string_view server_id, std::string_view role_id,
                                          std::int64_t bits);
/// Saves by id, else the existing override of the role on the target, else
/// a new one; returns its id.
global::Result<std::uint64_t> SaveOverrideRecord(const db::DB& h, std::string_view server_id, std::uint64_t id,
                                                 std::string_view category_id, std::string_view channel_id,
                                                 std::string_view role_id, std::int64_t allow, std::int64_t deny);

}  // namespace chat::roles
