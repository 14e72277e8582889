// The role routes and the permission routes of a server.
#include <set>

#include "apps/chat/moderation/audit_log.hpp"
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/managed.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/roles.hpp"
#include "apps/chat/settings.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat {

const global::Error kReorderCover = global::Error::New("reorder list must cover every custom role of the server exactly once");
const global::Error kOverrideTarget = global::Error::New("override must have exactly one of categoryId or channelId");
const global::Error kOverrideRole = global::Error::New("override role not found in server");
const global::Error kOwnerBits = global::Error::New("owner role permissions cannot be changed");

namespace {

using internal::Log;

struct RoleSummary {
  std::string ID, Name;
  int Position = 0;
  std::int64_t Permissions = 0;
  std::string Color;
  bool IsEveryone = false, IsOwner = false, IsGuest = false, IsSystem = false;
  std::int64_t MediaQuotaMB = 0;
  bool Manageable = false;
  static void Describe(rec::Record<RoleSummary>& r) {
    r.Name("chat.roleSummary");
    r.Field("ID", &RoleSummary::ID).Json("id");
    r.Field("Name", &RoleSummary::Name).Json("name");
    r.Field("Position", &RoleSummary::Position).Json("position");
    r.Field("Permissions", &RoleSummary::Permissions).Json("permissions");
    r.Field("Color", &RoleSummary::Color).Json("color");
    r.Field("IsEveryone", &RoleSummary::IsEveryone).Json("isEveryone");
    r.Field("IsOwner", &RoleSummary::IsOwner).Json("isOwner");
    r.Field("IsGuest", &RoleSummary::IsGuest).Json("isGuest");
    r.Field("IsSystem", &RoleSummary::IsSystem).Json("isSystem");
    r.Field("MediaQuotaMB", &RoleSummary::MediaQuotaMB).Json("mediaQuotaMb");
    r.Field("Manageable", &RoleSummary::Manageable).Json("manageable");
  }
};

RoleSummary SummaryOf(const ChatRole& r, bool manageable) {
  return {r.ID,      r.Name,    r.Position, r.Permissions, r.Color,        r.IsEveryone,
          r.IsOwner, r.IsGuest, r.IsSystem, r.MediaQuotaMB, manageable};
}

struct CreateRoleBody {
  std::string Name, Color;
  static void Describe(rec::Record<CreateRoleBody>& r) {
    r.Field("Name", &CreateRoleBody::Name).Json("name").Rules("required,min=1,max=50");
    r.Field("Color", &CreateRoleBody::Color).Json("color");
  }
};

struct UpdateRoleBody {
  std::string ID, Name, Color;
  std::optional<std::int64_t> MediaQuotaMB;
  static void Describe(rec::Record<UpdateRoleBody>& r) {
    r.Field("ID", &UpdateRoleBody::ID).Json("id").Rules("required");
    r.Field("Name", &UpdateRoleBody::Name).Json("name").Rules("omitempty,min=1,max=50");
    r.Field("Color", &UpdateRoleBody::Color).Json("color");
    r.Field("MediaQuotaMB", &UpdateRoleBody::MediaQuotaMB).Json("mediaQuotaMb");
  }
};

struct RoleIDBody {
  std::string ID;
  static void Describe(rec::Record<RoleIDBody>& r) { r.Field("ID", &RoleIDBody::ID).Json("id").Rules("required"); }
};

struct ReorderRolesBody {
  std::vector<std::string> RoleIDs;
  static void Describe(rec::Record<ReorderRolesBody>& r) {
    r.Field("RoleIDs", &ReorderRolesBody::RoleIDs).Json("roleIds").Rules("required");
  }
};

struct MemberRoleBody {
  std::uint64_t MemberID = 0;
  std::string RoleID;
  static void Describe(rec::Record<MemberRoleBody>& r) {
    r.Field("MemberID", &MemberRoleBody::MemberID).Json("memberId").Rules("required");
    r.Field("RoleID", &MemberRoleBody::RoleID).Json("roleId").Rules("required");
  }
};

// A role given or taken through the member API: the target by public key.
struct ExtRoleBody {
  std::string Pubkey, RoleID;
  static void Describe(rec::Record<ExtRoleBody>& r) {
    r.Field("Pubkey", &ExtRoleBody::Pubkey).Json("pubkey").Rules("required");
    r.Field("RoleID", &ExtRoleBody::RoleID).Json("roleId").Rules("required");
  }
};

struct RoleBitsBody {
  std::string RoleID;
  std::int64_t PermissionBits = 0;
  static void Describe(rec::Record<RoleBitsBody>& r) {
    r.Field("RoleID", &RoleBitsBody::RoleID).Json("roleId").Rules("required");
    r.Field("PermissionBits", &RoleBitsBody::PermissionBits).Json("permissionBits");
  }
};

struct SaveOverrideBody {
  std::uint64_t ID = 0;
  std::string CategoryID, ChannelID, RoleID;
  std::int64_t AllowBits = 0, DenyBits = 0;
  static void Describe(rec::Record<SaveOverrideBody>& r) {
    r.Field("ID", &SaveOverrideBody::ID).Json("id");
    r.Field("CategoryID", &SaveOverrideBody::CategoryID).Json("categoryId");
    r.Field("ChannelID", &SaveOverrideBody::ChannelID).Json("channelId");
    r.Field("RoleID", &SaveOverrideBody::RoleID).Json("roleId").Rules("required");
    r.Field("AllowBits", &SaveOverrideBody::AllowBits).Json("allowBits");
    r.Field("DenyBits", &SaveOverrideBody::DenyBits).Json("denyBits");
  }
};

struct OverrideIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<OverrideIDBody>& r) {
    r.Field("ID", &OverrideIDBody::ID).Json("id").Rules("required");
  }
};

struct SavedOverride {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<SavedOverride>& r) { r.Field("ID", &SavedOverride::ID).Json("id"); }
};

struct PermissionConfig {
  std::vector<RoleSummary> Roles;
  std::vector<ChatPermissionOverride> Overrides;
  std::vector<PermissionInfo> PermissionInfos;
  std::int64_t InstanceMediaQuotaMb = 0;
  static void Describe(rec::Record<PermissionConfig>& r) {
    r.Name("chat.permissionConfigResponse");
    r.Field("Roles", &PermissionConfig::Roles).Json("roles");
    r.Field("Overrides", &PermissionConfig::Overrides).Json("overrides");
    r.Field("PermissionInfos", &PermissionConfig::PermissionInfos).Json("permissionInfos");
    r.Field("InstanceMediaQuotaMb", &PermissionConfig::InstanceMediaQuotaMb).Json("instanceMediaQuotaMb");
  }
};

// The caller as the role and permission routes see them.
struct Actor {
  std::uint64_t user = 0;
  std::string pubkey;
  std::optional<ChatMember> member;
};

Actor ActorOf(const db::DB& h, web::Ctx& c, const std::string& server) {
  Actor a;
  a.user = externalapi::CallerUserID(c);
  a.pubkey = IdentityPubkeyFor(h, a.user);
  if (!a.pubkey.empty()) {
    auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, a.pubkey});
    if (m.ok()) a.member = *m;
  }
  return a;
}

bool HasManageRoles(const db::DB& h, const Actor& a, const std::string& server) {
  return (UserPermissionBits(h, a.user, server, "") & perm::kManageRoles) != 0;
}

bool CanManageRole(const db::DB& h, const Actor& a, const std::string& server, const ChatRole& role) {
  return a.member && ActorCanManageRoleRow(h, server, a.member->ID, role.Position, role.IsOwner);
}

void Audit(const db::DB& h, const Actor& a, const std::string& server, std::string_view action,
           std::string_view target, const json::Value& details) {
  if (a.pubkey.empty()) return;
  moderation::RecordAudit(h, server, action, a.user, a.pubkey, target, details);
}

// A role or permission write: the managed request with the caller's
// identity and membership.
struct RoleRequest {
  db::DB h;
  std::string server;
  Actor a;
};

template <class Body>
std::optional<RoleRequest> ManageRoles(web::Ctx& c, const db::DB& store, Body& body) {
  auto m = internal::ReadManaged(c, store, body, perm::kManageRoles);
  if (!m) return std::nullopt;
  Actor a = ActorOf(m->h, c, m->server);
  return RoleRequest{std::move(m->h), std::move(m->server), std::move(a)};
}

// A managed request about one of the server's roles, named by the body's
// `id_field`: nothing after answering "not found" when there is no such
// role.
struct RoleTarget {
  db::DB h;
  std::string server;
  Actor a;
  ChatRole role;
};

// The server's role `id`, or nothing after answering "not found".
std::optional<ChatRole> RoleOn(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& id) {
  auto role = h.First<ChatRole>("id = ? AND server_id = ?", {id, server});
  if (!role.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  return *std::move(role);
}

template <class Body>
std::optional<RoleTarget> ManageRole(web::Ctx& c, const db::DB& store, Body& body, std::string Body::*id_field) {
  auto req = ManageRoles(c, store, body);
  if (!req) return std::nullopt;
  auto role = RoleOn(c, req->h, req->server, body.*id_field);
  if (!role) return std::nullopt;
  return RoleTarget{std::move(req->h), std::move(req->server), std::move(req->a), *std::move(role)};
}

bool IsBuiltIn(const ChatRole& r) { return r.IsEveryone || r.IsOwner || r.IsGuest || r.IsSystem; }

// The member API's caller may manage a role of the server: its live member
// row there outranks the role.
bool PubkeyCanManageRole(const db::DB& h, const std::string& server, const std::string& pubkey, const ChatRole& role) {
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  return me.ok() && ActorCanManageRoleRow(h, server, me->ID, role.Position, role.IsOwner);
}

// A role write of the member API: the body read, the caller holding
// MANAGE_ROLES, and the role and the live target member of the server,
// or nothing after the request was answered.
struct ExtRoleChange {
  db::DB h;
  std::string server, caller;
  ChatRole role;
  ChatMember target;
};

std::optional<ExtRoleChange> ReadExtRoleChange(web::Ctx& c, const db::DB& store, ExtRoleBody& body) {
  if (!global::ReadJSON(c, body)) return std::nullopt;
  ExtRoleChange out{store.WithContext(c.Context()), std::string(c.Param("serverId")), "", {}, {}};
  out.caller = MemberPubkeyFromExtAPI(c, out.h);
  if (out.caller.empty() || !PubkeyHasPerm(out.h, out.caller, out.server, "", perm::kManageRoles)) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto role = out.h.First<ChatRole>("id = ? AND server_id = ?", {body.RoleID, out.server});
  auto target =
      out.h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {out.server, body.Pubkey});
  if (!role.ok() || !target.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  out.role = *std::move(role);
  out.target = *std::move(target);
  return out;
}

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

void ChatApp::ListRoles(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!RequireServerMember(h, c, server)) return;
  auto roles = h.Find<ChatRole>("server_id = ?", {server}, {.order = "position ASC"});
  if (!roles.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list roles", roles.error());
  const Actor a = ActorOf(h, c, server);
  std::vector<RoleSummary> out;
  for (const ChatRole& r : *roles) out.push_back(SummaryOf(r, !r.IsOwner && CanManageRole(h, a, server, r)));
  global::ReplyOK(c, out);
}

void ChatApp::CreateRole(web::Ctx& c) {
  // The members' mirrors learn the new role with the next structure frame.
  StructureBroadcast broadcast(*this, c);
  CreateRoleBody body;
  auto req = ManageRoles(c, store_, body);
  if (!req) return;
  const auto& [h, server, a] = *req;
  auto role = CreateRoleCore(role_mu_, h, server, body.Name, body.Color);
  if (!role.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create role", role.error());
  Audit(h, a, server, "role.created", "", {{"roleId", role->ID}, {"roleName", role->Name}});
  DispatchHook(server, "role.created", {{"roleId", role->ID}, {"roleName", role->Name}});
  RoleSummary out;
  out.ID = role->ID;
  out.Name = role->Name;
  out.Position = role->Position;
  global::ReplyOK(c, out);
}

void ChatApp::UpdateRole(web::Ctx& c) {
  UpdateRoleBody body;
  auto req = ManageRole(c, store_, body, &UpdateRoleBody::ID);
  if (!req) return;
  const auto& [h, server, a, role] = *req;
  if (role.IsOwner || !CanManageRole(h, a, server, role)) return internal::Refuse(c);
  ChatRole updated = role;
  json::Value changes = json::Value::array();
  updated.Color = body.Color;
  if (!body.Name.empty() && !IsBuiltIn(role)) {
    updated.Name = body.Name;
    if (updated.Name != role.Name) changes.push_back("name");
  }
  if (updated.Color != role.Color) changes.push_back("color");
  if (body.MediaQuotaMB && *body.MediaQuotaMB >= 0) {
    updated.MediaQuotaMB = *body.MediaQuotaMB;
    changes.push_back("mediaQuotaMb");
  }
  updated.UpdatedAt = global::Time::Now();
  if (auto n = h.Update(updated); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update role", n.error());
  }
  Audit(h, a, server, "role.updated", "", {{"roleId", role.ID}, {"roleName", role.Name}, {"changes", changes}});
  DispatchHook(server, "role.updated", {{"roleId", role.ID}, {"roleName", updated.Name}});
  global::ReplyOK(c);
}

void ChatApp::DeleteRole(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  RoleIDBody body;
  auto req = ManageRole(c, store_, body, &RoleIDBody::ID);
  if (!req) return;
  const auto& [h, server, a, role] = *req;
  if (IsBuiltIn(role) || !CanManageRole(h, a, server, role)) return internal::Refuse(c);
  global::Error err;
  {
    std::lock_guard lock(role_mu_);
    err = h.Transaction([&](const db::DB& tx) -> global::Error {
      if (auto n = tx.DeleteWhere<ChatMemberRole>("role_id = ?", {role.ID}); !n.ok()) return n.error();
      if (auto n = tx.DeleteWhere<ChatPermissionOverride>("role_id = ? AND server_id = ?", {role.ID, server}); !n.ok()) {
        return n.error();
      }
      if (auto n = tx.DeleteWhere<ChatRole>("id = ? AND server_id = ?", {role.ID, server}); !n.ok()) return n.error();
      return {};
    });
  }
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete role", err);
  InBackground([this, server = std::string(server)] { ReconcileChannelKeys(server, ""); });
  Audit(h, a, server, "role.deleted", "", {{"roleId", role.ID}, {"roleName", role.Name}});
  DispatchHook(server, "role.deleted", {{"roleId", role.ID}, {"roleName", role.Name}});
  global::ReplyOK(c);
}

void ChatApp::ReorderRoles(web::Ctx& c) {
  ReorderRolesBody body;
  auto req = ManageRoles(c, store_, body);
  if (!req) return;
  const auto& [h, server, a] = *req;
  if (!a.member) return internal::Refuse(c);
  auto highest = h.Query(
      "SELECT COALESCE(MAX(position), 2) FROM chat_roles WHERE server_id = ? AND is_everyone = ? AND is_owner = ? AND "
      "is_guest = ?",
      {server, false, false, false});
  auto owner = MemberIsOwner(h, server, a.member->ID);
  auto top = MemberTopPosition(h, server, a.member->ID);
  if (!highest.ok() || !owner.ok() || !top.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve hierarchy",
                             !highest.ok() ? highest.error() : !owner.ok() ? owner.error() : top.error());
  }
  if (!*owner && highest->rows[0][0].Int() >= *top) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Reordering requires a role above every custom role")));
    return;
  }
  if (auto err = ReorderRolesCore(role_mu_, h, server, body.RoleIDs)) {
    if (err.Is(kReorderCover)) return internal::Refuse(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reorder roles", err);
  }
  Audit(h, a, server, "role.reordered", "", {{"order", body.RoleIDs}});
  global::ReplyOK(c);
}

void ChatApp::AssignRole(web::Ctx& c) {
  // The roster carries who holds which role (and the structure with it):
  // a member given or refused a right on a joined instance acts on it there.
  StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
  MemberRoleBody body;
  auto req = ManageRoles(c, store_, body);
  if (!req) return;
  const auto& [h, server, a] = *req;
  if (a.pubkey.empty()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity",
                             global::Error::New("no chat identity"));
  }
  auto role = RoleOn(c, h, server, body.RoleID);
  if (!role) return;
  if (role->IsOwner || role->IsEveryone || role->IsSystem || !CanManageRole(h, a, server, *role)) {
    return internal::Refuse(c);
  }
  auto member = h.First<ChatMember>("id = ? AND server_id = ? AND removed_at IS NULL", {body.MemberID, server});
  if (!member.ok()) return internal::NotFound(c);
  if (member->Pubkey == a.pubkey) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("You cannot assign a role to yourself.")));
    return;
  }
  if (auto err = AssignRoleCore(h, server, member->ID, *role)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to assign role", err);
  }
  InBackground([this, server = std::string(server)] { ReconcileChannelKeys(server, ""); });
  Audit(h, a, server, "member.role_assigned", member->Pubkey, {{"roleId", role->ID}, {"roleName", role->Name}});
  RaiseRoleChange(server, member->Pubkey, *role, true);
  global::ReplyOK(c);
}

void ChatApp::RevokeRole(web::Ctx& c) {
  // The roster carries who holds which role (and the structure with it):
  // a member given or refused a right on a joined instance acts on it there.
  StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
  MemberRoleBody body;
  auto req = ManageRole(c, store_, body, &MemberRoleBody::RoleID);
  if (!req) return;
  const auto& [h, server, a, role] = *req;
  if (role.IsOwner) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("The @owner role cannot be revoked.")));
    return;
  }
  if (!CanManageRole(h, a, server, role)) return internal::Refuse(c);
  auto member = h.First<ChatMember>("id = ? AND server_id = ? AND removed_at IS NULL", {body.MemberID, server});
  if (!member.ok()) return internal::NotFound(c);
  if (role.IsSystem || (role.IsGuest && member->Source == "guest")) return internal::Refuse(c);
  if (auto err = RevokeRoleCore(h, member->ID, role)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke role", err);
  }
  InBackground([this, server = std::string(server)] { ReconcileChannelKeys(server, ""); });
  Audit(h, a, server, "member.role_revoked", member->Pubkey, {{"roleId", role.ID}, {"roleName", role.Name}});
  RaiseRoleChange(server, member->Pubkey, role, false);
  global::ReplyOK(c);
}

void ChatApp::ListPermissions(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const Actor a = ActorOf(h, c, server);
  if (!HasManageRoles(h, a, server)) return internal::Refuse(c);
  auto roles = h.Find<ChatRole>("server_id = ?", {server}, {.order = "position ASC"});
  if (!roles.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load roles", roles.error());
  auto overrides = h.Find<ChatPermissionOverride>("server_id = ?", {server}, {.order = "id ASC"});
  if (!overrides.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load overrides", overrides.error());
  }
  PermissionConfig out;
  for (const ChatRole& r : *roles) out.Roles.push_back(SummaryOf(r, false));
  out.Overrides = std::move(*overrides);
  out.PermissionInfos = AllPermissionInfos();
  conf::Config* cfg = cfg_.load();
  out.InstanceMediaQuotaMb = cfg ? cfg->Get(0, kMediaQuotaPerDayMb) : kMediaQuotaPerDayMb.fallback;
  global::ReplyOK(c, out);
}

void ChatApp::UpdateRolePermissions(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  RoleBitsBody body;
  auto req = ManageRole(c, store_, body, &RoleBitsBody::RoleID);
  if (!req) return;
  const auto& [h, server, a, role] = *req;
  if (!CanManageRole(h, a, server, role)) return internal::Refuse(c);
  if (auto err = UpdateRolePermissionsRecord(h, server, body.RoleID, body.PermissionBits)) {
    if (err.Is(kOwnerBits)) return internal::Refuse(c);
    if (err.Is(global::errs::kNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save role permissions", err);
  }
  // Here: the roster and browser fan-out.
  InBackground([this, server = std::string(server)] { ReconcileChannelKeys(server, ""); });
  Audit(h, a, server, "role.permissions_updated", "",
        {{"roleId", role.ID}, {"roleName", role.Name}, {"from", role.Permissions},
         {"to", body.PermissionBits & ~perm::kDeleteServer}});
  DispatchHook(server, "role.updated", {{"roleId", role.ID}, {"roleName", role.Name}});
  global::ReplyOK(c);
}

void ChatApp::SaveOverride(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  SaveOverrideBody body;
  auto req = ManageRole(c, store_, body, &SaveOverrideBody::RoleID);
  if (!req) return;
  const auto& [h, server, a, role] = *req;
  if (!CanManageRole(h, a, server, role)) return internal::Refuse(c);
  if (body.ID != 0) {
    // Moving an override to another role needs the right over its current
    // role too.
    auto current = h.First<ChatPermissionOverride>("id = ? AND server_id = ?", {body.ID, server});
    if (current.ok()) {
      auto owner_role = h.First<ChatRole>("id = ? AND server_id = ?", {current->RoleID, server});
      if (!owner_role.ok() || !CanManageRole(h, a, server, *owner_role)) return internal::Refuse(c);
    }
  }
  auto id = SaveOverrideRecord(h, server, body.ID, body.CategoryID, body.ChannelID, body.RoleID, body.AllowBits,
                               body.DenyBits);
  if (!id.ok()) {
    if (id.error().Is(kOverrideTarget)) return internal::Refuse(c);
    if (id.error().Is(kOverrideRole)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save override", id.error());
  }
  InBackground([this, server = std::string(server), channel = body.ChannelID] { ReconcileChannelKeys(server, channel); });
  Audit(h, a, server, "override.saved", "",
        {{"overrideId", *id}, {"roleId", body.RoleID}, {"categoryId", body.CategoryID},
         {"channelId", body.ChannelID}, {"allowBits", body.AllowBits}, {"denyBits", body.DenyBits}});
  global::ReplyOK(c, SavedOverride{*id});
}

void ChatApp::DeleteOverride(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  OverrideIDBody body;
  auto req = ManageRoles(c, store_, body);
  if (!req) return;
  const auto& [h, server, a] = *req;
  auto o = h.First<ChatPermissionOverride>("id = ? AND server_id = ?", {body.ID, server});
  if (!o.ok()) return internal::NotFound(c);
  auto role = RoleOn(c, h, server, o->RoleID);
  if (!role) return;
  if (!CanManageRole(h, a, server, *role)) return internal::Refuse(c);
  if (auto n = h.DeleteWhere<ChatPermissionOverride>("id = ? AND server_id = ?", {body.ID, server}); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete override", n.error());
  }
  InBackground([this, server = std::string(server)] { ReconcileChannelKeys(server, ""); });
  Audit(h, a, server, "override.deleted", "",
        {{"overrideId", o->ID}, {"roleId", o->RoleID}, {"categoryId", o->CategoryID}, {"channelId", o->ChannelID}});
  global::ReplyOK(c);
}

void ChatApp::ExtMemberRoles(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kViewChannel)) return internal::Refuse(c);
  auto roles = h.Find<ChatRole>("server_id = ?", {server}, {.order = "position ASC"});
  if (!roles.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list roles", roles.error());
  std::vector<RoleSummary> out;
  for (const ChatRole& r : *roles) out.push_back(SummaryOf(r, !r.IsOwner && PubkeyCanManageRole(h, server, caller, r)));
  global::ReplyOK(c, out);
}

void ChatApp::ExtMemberAssignRole(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
  ExtRoleBody body;
  auto req = ReadExtRoleChange(c, store_, body);
  if (!req) return;
  const auto& [h, server, caller, role, target] = *req;
  if (role.IsOwner || role.IsEveryone || role.IsSystem || !PubkeyCanManageRole(h, server, caller, role)) {
    return internal::Refuse(c);
  }
  if (target.Pubkey == caller) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("You cannot assign a role to yourself.")));
    return;
  }
  if (auto err = AssignRoleCore(h, server, target.ID, role)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to assign role", err);
  }
  InBackground([this, server = server] { ReconcileChannelKeys(server, ""); });
  moderation::RecordAudit(h, server, "member.role_assigned", 0, caller, target.Pubkey,
                          {{"roleId", role.ID}, {"roleName", role.Name}});
  RaiseRoleChange(server, target.Pubkey, role, true);
  global::ReplyOK(c);
}

void ChatApp::ExtMemberRevokeRole(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
  ExtRoleBody body;
  auto req = ReadExtRoleChange(c, store_, body);
  if (!req) return;
  const auto& [h, server, caller, role, target] = *req;
  if (role.IsOwner) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("The @owner role cannot be revoked.")));
    return;
  }
  if (role.IsSystem || !PubkeyCanManageRole(h, server, caller, role) ||
      (role.IsGuest && target.Source == "guest")) {
    return internal::Refuse(c);
  }
  if (auto err = RevokeRoleCore(h, target.ID, role)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke role", err);
  }
  InBackground([this, server = server] { ReconcileChannelKeys(server, ""); });
  moderation::RecordAudit(h, server, "member.role_revoked", 0, caller, target.Pubkey,
                          {{"roleId", role.ID}, {"roleName", role.Name}});
  RaiseRoleChange(server, target.Pubkey, role, false);
  global::ReplyOK(c);
}

}  // namespace chat
