// The store steps of the roles: the built-in @guest role, custom roles made,
// renumbered and deleted under the room's role lock, the links of members
// to roles, and the writes of the permission routes.
#include "apps/chat/roles/store.hpp"

#include <set>

#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/permissions.hpp"
#include "global/time.hpp"

namespace chat::roles {

const global::Error kReorderCover = global::Error::New("reorder list must cover every custom role of the server exactly once");
const global::Error kOverrideTarget = global::Error::New("override must have exactly one of categoryId or channelId");
const global::Error kOverrideRole = global::Error::New("override role not found in server");
const global::Error kOwnerBits = global::Error::New("owner role permissions cannot be changed");

namespace {

using internal::Log;

}  // namespace

global::Error EnsureGuestRole(const db::DB& h, std::string_view server_id) {
  auto n = h.Count<ChatRole>("id = ?", {GuestRoleID(server_id)});
  if (!n.ok()) return n.error();
  if (*n > 0) return {};
  const global::Time now = global::Time::Now();
  ChatRole guest{.ID = GuestRoleID(server_id), .ServerID = std::string(server_id), .Name = "@guest", .Position = 1,
                 .Color = "#9e9e9e", .IsGuest = true, .CreatedAt = now, .UpdatedAt = now};
  auto err = h.Insert(guest);
  return err && err.Is(db::kUniqueViolation) ? global::Error{} : err;
}

void BackfillGuestRoles(const db::DB& h) {
  auto rows = h.Query("SELECT id FROM chat_servers WHERE id NOT IN (SELECT server_id FROM chat_roles WHERE is_guest = ?)",
                      {true});
  if (!rows.ok()) return Log().Errorf("failed to list servers for @guest backfill: %v", rows.error());
  for (const auto& r : rows->rows) {
    const std::string id = r[0].Text();
    if (auto err = EnsureGuestRole(h, id)) Log().Errorf("Failed to create the @guest role of server %s: %v", id, err);
  }
}

global::Result<ChatRole> CreateRoleCore(std::mutex& role_mu, const db::DB& h, std::string_view server_id,
                                        std::string_view name, std::string_view color) {
  auto id = NewID("role_");
  if (!id.ok()) return id.error();
  const global::Time now = global::Time::Now();
  ChatRole role{.ID = *id, .ServerID = std::string(server_id), .Name = std::string(name), .Position = 2,
                .Color = std::string(color), .CreatedAt = now, .UpdatedAt = now};
  std::lock_guard lock(role_mu);
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec(
        "UPDATE chat_roles SET position = position + 1 WHERE server_id = ? AND is_everyone = ? AND is_owner = ? AND "
        "is_guest = ?",
        {std::string(server_id), false, false, false});
    if (!n.ok()) return n.error();
    return tx.Insert(role);
  });
  if (err) return err;
  return role;
}

global::Error ReorderRolesCore(std::mutex& role_mu, const db::DB& h, std::string_view server_id,
                               const std::vector<std::string>& ids) {
  const std::string server(server_id);
  const char* custom = "server_id = ? AND is_everyone = ? AND is_owner = ? AND is_guest = ? AND is_system = ?";
  auto count = h.Count<ChatRole>(custom, {server, false, false, false, false});
  if (!count.ok()) return count.error();
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return global::Errorf("role %s appears twice in the reorder list", id);
  }
  if (static_cast<std::int64_t>(seen.size()) != *count) return kReorderCover;
  std::lock_guard lock(role_mu);
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto n = tx.Exec(std::string("UPDATE chat_roles SET position = ?, updated_at = ? WHERE id = ? AND ") + custom,
                       {static_cast<std::int64_t>(i + 2), global::Time::Now(), ids[i], server, false, false, false,
                        false});
      if (!n.ok()) return n.error();
      if (*n == 0) return global::Errorf("role %s is not a custom role of server %s", ids[i], server);
    }
    return {};
  });
}

global::Error AssignRoleCore(const db::DB& h, std::string_view server_id, std::uint64_t member_id,
                             const ChatRole& role) {
  auto n = h.Count<ChatMemberRole>("member_id = ? AND role_id = ?", {member_id, role.ID});
  if (!n.ok()) return n.error();
  if (*n > 0) return {};
  ChatMemberRole link{.MemberID = member_id, .RoleID = role.ID, .ServerID = std::string(server_id),
                      .CreatedAt = global::Time::Now()};
  if (auto err = h.Insert(link); err && !err.Is(db::kUniqueViolation)) return err;
  return {};
}

global::Error RevokeRoleCore(const db::DB& h, std::uint64_t member_id, const ChatRole& role) {
  auto n = h.DeleteWhere<ChatMemberRole>("member_id = ? AND role_id = ?", {member_id, role.ID});
  if (!n.ok()) return n.error();
  return {};
}

global::Error UpdateRolePermissionsRecord(const db::DB& h, std::string_view server_id, std::string_view role_id,
                                          std::int64_t bits) {
  auto role = h.First<ChatRole>("id = ? AND server_id = ?", {std::string(role_id), std::string(server_id)});
  if (!role.ok()) return role.error();
  if (role->IsOwner) return kOwnerBits;
  auto n = h.Exec("UPDATE chat_roles SET permissions = ?, updated_at = ? WHERE id = ? AND server_id = ?",
                  {bits & ~perm::kDeleteServer, global::Time::Now(), std::string(role_id), std::string(server_id)});
  return n.ok() ? global::Error{} : n.error();
}

global::Result<std::uint64_t> SaveOverrideRecord(const db::DB& h, std::string_view server_id, std::uint64_t id,
                                                 std::string_view category_id, std::string_view channel_id,
                                                 std::string_view role_id, std::int64_t allow, std::int64_t deny) {
  if (category_id.empty() == channel_id.empty()) return kOverrideTarget;
  const std::string server(server_id), category(category_id), channel(channel_id), role(role_id);
  auto n = h.Count<ChatRole>("id = ? AND server_id = ?", {role, server});
  if (!n.ok()) return n.error();
  if (*n == 0) return kOverrideRole;
  if (id == 0) {
    auto existing = category.empty()
                        ? h.First<ChatPermissionOverride>(
                              "server_id = ? AND role_id = ? AND channel_id = ? AND category_id = ''",
                              {server, role, channel})
                        : h.First<ChatPermissionOverride>(
                              "server_id = ? AND role_id = ? AND category_id = ? AND channel_id = ''",
                              {server, role, category});
    if (existing.ok()) id = existing->ID;
    else if (!existing.error().Is(global::errs::kNotFound)) return existing.error();
  }
  const global::Time now = global::Time::Now();
  if (id != 0) {
    auto u = h.Exec(
        "UPDATE chat_permission_overrides SET category_id = ?, channel_id = ?, role_id = ?, allow_bits = ?, "
        "deny_bits = ?, updated_at = ? WHERE id = ? AND server_id = ?",
        {category, channel, role, allow, deny, now, id, server});
    if (!u.ok()) return u.error();
    return id;
  }
  ChatPermissionOverride o{.ServerID = server, .CategoryID = category, .ChannelID = channel, .RoleID = role,
                           .AllowBits = allow, .DenyBits = deny, .CreatedAt = now, .UpdatedAt = now};
  if (auto err = h.Insert(o)) return err;
  return o.ID;
}

}  // namespace chat::roles
