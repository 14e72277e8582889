// The role routes and the permission routes of a server.
#include <optional>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/managed.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/moderation/audit_log.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/roles/room.hpp"
#include "apps/chat/roles/store.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat::roles {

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

Actor ActorOf(const Env& env, const db::DB& h, web::Ctx& c, const std::string& server) {
  Actor a;
  a.user = externalapi::CallerUserID(c);
  a.pubkey = env.identity_pubkey(h, a.user);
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
std::optional<RoleRequest> ManageRoles(const Env& env, web::Ctx& c, const db::DB& store, Body& body) {
  auto m = internal::ReadManaged(c, store, body, perm::kManageRoles);
  if (!m) return std::nullopt;
  Actor a = ActorOf(env, m->h, c, m->server);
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
std::optional<RoleTarget> ManageRole(const Env& env, web::Ctx& c, const db::DB& store, Body& body,
                                     std::string Body::*id_field) {
  auto req = ManageRoles(env, c, store, body);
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

std::optional<ExtRoleChange> ReadExtRoleChange(const Env& env, web::Ctx& c, const db::DB& store, ExtRoleBody& body) {
  if (!global::ReadJSON(c, body)) return std::nullopt;
  ExtRoleChange out{store.WithContext(c.Context()), std::string(c.Param("serverId")), "", {}, {}};
  out.caller = env.caller_pubkey(c, out.h);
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

void Room::ListRoles(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto roles = h.Find<ChatRole>("server_id = ?", {server}, {.order = "position ASC"});
  if (!roles.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list roles", roles.error());
  const Actor a = ActorOf(env_, h, c, server);
  std::vector<RoleSummary> out;
  for (const ChatRole& r : *roles) out.push_back(SummaryOf(r, !r.IsOwner && CanManageRole(h, a, server, r)));
  global::ReplyOK(c, out);
}

void Room::CreateRole(web::Ctx& c) {
  // The members' mirrors learn the new role with the next structure frame.
  const auto broadcast = env_.broadcast_change(c, Broadcast::kStructure);
  CreateRoleBody body;
  auto req = ManageRoles(env_, c, store_, body);
  if (!req) return;
  const auto& [h, server, a] = *req;
  auto role = CreateRoleCore(role_mu_, h, server, body.Name, body.Color);
  if (!role.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create role", role.error());
  Audit(h, a, server, "role.created", "", {{"roleId", role->ID}, {"roleName", role->Name}});
  env_.dispatch_hook(server, "role.created", {{"roleId", role->ID}, {"roleName", role->Name}});
  RoleSummary out;
  out.ID = role->ID;
  out.Name = role->Name;
  out.Position = role->Position;
  global::ReplyOK(c, out);
}

void Room::UpdateRole(web::Ctx& c) {
  UpdateRoleBody body;
  auto req = ManageRole(env_, c, store_, body, &UpdateRoleBody::ID);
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
  env_.dispatch_hook(server, "role.updated", {{"roleId", role.ID}, {"roleName", updated.Name}});
  global::ReplyOK(c);
}

void Room::DeleteRole(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kStructure);
  RoleIDBody body;
  auto req = ManageRole(env_, c, store_, body, &RoleIDBody::ID);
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
  env_.reconcile_channel_keys(server, "");
  Audit(h, a, server, "role.deleted", "", {{"roleId", role.ID}, {"roleName", role.Name}});
  env_.dispatch_hook(server, "role.deleted", {{"roleId", role.ID}, {"roleName", role.Name}});
  global::ReplyOK(c);
}

void Room::ReorderRoles(web::Ctx& c) {
  ReorderRolesBody body;
  auto req = ManageRoles(env_, c, store_, body);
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

void Room::AssignRole(web::Ctx& c) {
  // The roster carries who holds which role (and the structure with it):
  // a member given or refused a right on a joined instance acts on it there.
  const auto broadcast = env_.broadcast_change(c, Broadcast::kRoster);
  MemberRoleBody body;
  auto req = ManageRoles(env_, c, store_, body);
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
  env_.reconcile_channel_keys(server, "");
  Audit(h, a, server, "member.role_assigned", member->Pubkey, {{"roleId", role->ID}, {"roleName", role->Name}});
  env_.role_changed(server, member->Pubkey, *role, true);
  global::ReplyOK(c);
}

void Room::RevokeRole(web::Ctx& c) {
  // The roster carries who holds which role (and the structure with it):
  // a member given or refused a right on a joined instance acts on it there.
  const auto broadcast = env_.broadcast_change(c, Broadcast::kRoster);
  MemberRoleBody body;
  auto req = ManageRole(env_, c, store_, body, &MemberRoleBody::RoleID);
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
  env_.reconcile_channel_keys(server, "");
  Audit(h, a, server, "member.role_revoked", member->Pubkey, {{"roleId", role.ID}, {"roleName", role.Name}});
  env_.role_changed(server, member->Pubkey, role, false);
  global::ReplyOK(c);
}

void Room::ListPermissions(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const Actor a = ActorOf(env_, h, c, server);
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
  out.InstanceMediaQuotaMb = env_.instance_media_quota_mb();
  global::ReplyOK(c, out);
}

void Room::UpdateRolePermissions(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kStructure);
  RoleBitsBody body;
  auto req = ManageRole(env_, c, store_, body, &RoleBitsBody::RoleID);
  if (!req) return;
  const auto& [h, server, a, role] = *req;
  if (!CanManageRole(h, a, server, role)) return internal::Refuse(c);
  if (auto err = UpdateRolePermissionsRecord(h, server, body.RoleID, body.PermissionBits)) {
    if (err.Is(kOwnerBits)) return internal::Refuse(c);
    if (err.Is(global::errs::kNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save role permissions", err);
  }
  // Here: the roster and browser fan-out.
  env_.reconcile_channel_keys(server, "");
  Audit(h, a, server, "role.permissions_updated", "",
        {{"roleId", role.ID}, {"roleName", role.Name}, {"from", role.Permissions},
         {"to", body.PermissionBits & ~perm::kDeleteServer}});
  env_.dispatch_hook(server, "role.updated", {{"roleId", role.ID}, {"roleName", role.Name}});
  global::ReplyOK(c);
}

void Room::SaveOverride(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kStructure);
  SaveOverrideBody body;
  auto req = ManageRole(env_, c, store_, body, &SaveOverrideBody::RoleID);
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
  env_.reconcile_channel_keys(server, body.ChannelID);
  Audit(h, a, server, "override.saved", "",
        {{"overrideId", *id}, {"roleId", body.RoleID}, {"categoryId", body.CategoryID},
         {"channelId", body.ChannelID}, {"allowBits", body.AllowBits}, {"denyBits", body.DenyBits}});
  global::ReplyOK(c, SavedOverride{*id});
}

void Room::DeleteOverride(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kStructure);
  OverrideIDBody body;
  auto req = ManageRoles(env_, c, store_, body);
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
  env_.reconcile_channel_keys(server, "");
  Audit(h, a, server, "override.deleted", "",
        {{"overrideId", o->ID}, {"roleId", o->RoleID}, {"categoryId", o->CategoryID}, {"channelId", o->ChannelID}});
  global::ReplyOK(c);
}

void Room::ExtMemberRoles(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kViewChannel)) return internal::Refuse(c);
  auto roles = h.Find<ChatRole>("server_id = ?", {server}, {.order = "position ASC"});
  if (!roles.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list roles", roles.error());
  std::vector<RoleSummary> out;
  for (const ChatRole& r : *roles) out.push_back(SummaryOf(r, !r.IsOwner && PubkeyCanManageRole(h, server, caller, r)));
  global::ReplyOK(c, out);
}

void Room::ExtMemberAssignRole(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kRoster);
  ExtRoleBody body;
  auto req = ReadExtRoleChange(env_, c, store_, body);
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
  env_.reconcile_channel_keys(server, "");
  moderation::RecordAudit(h, server, "member.role_assigned", 0, caller, target.Pubkey,
                          {{"roleId", role.ID}, {"roleName", role.Name}});
  env_.role_changed(server, target.Pubkey, role, true);
  global::ReplyOK(c);
}

void Room::ExtMemberRevokeRole(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kRoster);
  ExtRoleBody body;
  auto req = ReadExtRoleChange(env_, c, store_, body);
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
  env_.reconcile_channel_keys(server, "");
  moderation::RecordAudit(h, server, "member.role_revoked", 0, caller, target.Pubkey,
                          {{"roleId", role.ID}, {"roleName", role.Name}});
  env_.role_changed(server, target.Pubkey, role, false);
  global::ReplyOK(c);
}

}  // namespace chat::roles
