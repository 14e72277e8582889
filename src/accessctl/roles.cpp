#include <utility>

#include "accessctl/access.hpp"
#include "accessctl/internal/log.hpp"
#include "accessctl/internal/state.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/validate.hpp"

namespace accessctl {
namespace internal {

State& St() { return global::SlotOf<State>().Get(); }

db::DB Handle(const db::DB* h) { return (h != nullptr && *h) ? *h : db::MainDB(); }

std::vector<std::uint64_t> AllowAllRoles() {
  std::shared_lock lock(St().role_mu);
  return {St().allow_all.begin(), St().allow_all.end()};
}

}  // namespace internal

global::Installed<internal::State> InstallState() { return global::Install<internal::State>(); }

using internal::Handle;
using internal::St;

namespace {

global::Result<Role> FirstByExactName(const db::DB& h, std::string_view name) {
  return h.First<Role>("name = ?", {std::string(name)});
}

}  // namespace

void Init() {
  db::EnsureTable<AclRule>();
  db::EnsureTable<types::User>();
  db::EnsureTable<Role>();
  db::EnsureTable<RoleApp>();
  // A failure here leaves start-up going; the roles are looked for again at
  // the next start.
  (void)EnsureAdminRole();
  (void)EnsureDefaultUserRole();
  RefreshRoleCache();
  RefreshRoleAppCache();
}

void RefreshRoleCache() {
  // Roles changed: a role's allow-all flag decides which rules GetAcls
  // answers, and a deleted role's ID may come back.
  internal::DropAclPaths();
  auto rows = db::MainDB().Find<Role>();
  if (!rows.ok()) {
    Log().Errorf("Failed to refresh role cache: %v", rows.error());
    return;
  }
  std::set<std::uint64_t> next;
  for (const auto& r : *rows) {
    if (r.AllowAll) next.insert(r.ID);
  }
  std::unique_lock lock(St().role_mu);
  St().allow_all = std::move(next);
}

void RefreshRoleAppCache() {
  auto rows = db::MainDB().Find<RoleApp>();
  if (!rows.ok()) {
    Log().Errorf("Failed to refresh role-app cache: %v", rows.error());
    return;
  }
  std::map<std::uint64_t, std::set<std::string, std::less<>>> next;
  for (auto& r : *rows) next[r.RoleID].insert(std::move(r.AppID));
  std::unique_lock lock(St().role_app_mu);
  St().role_apps = std::move(next);
}

bool IsAllowAll(std::uint64_t role_id) {
  std::shared_lock lock(St().role_mu);
  return St().allow_all.contains(role_id);
}

bool CheckAclAccess(std::uint64_t role_id) { return IsAllowAll(role_id); }

bool UserIsAllowAll(std::uint64_t user_id) {
  auto rows = db::MainDB().Query("SELECT role_id FROM users WHERE id = ?", {user_id});
  if (!rows.ok() || rows->empty()) return false;
  return IsAllowAll(static_cast<std::uint64_t>(rows->rows[0][0].Int()));
}

bool RoleHasApp(std::uint64_t role_id, std::string_view app_id) {
  std::shared_lock lock(St().role_app_mu);
  auto it = St().role_apps.find(role_id);
  return it != St().role_apps.end() && it->second.contains(app_id);
}

global::Result<std::uint64_t> EnsureAdminRole(const db::DB* h) {
  db::DB d = Handle(h);
  auto found = FirstByExactName(d, "Admin");
  if (found.ok()) return found->ID;
  if (!found.error().Is(global::errs::kNotFound)) {
    return global::Errorf("failed to check role table: %v", found.error());
  }
  Role role{.Name = "Admin", .AllowAll = true};
  if (auto err = d.Insert(role)) {
    Log().Errorf("Failed to create admin role: %v", err);
    return global::Errorf("failed to create admin role: %v", err);
  }
  return role.ID;
}

global::Result<std::uint64_t> EnsureDefaultUserRole(const db::DB* h) {
  db::DB d = Handle(h);
  auto found = FirstByExactName(d, "User");
  if (found.ok()) return found->ID;
  if (!found.error().Is(global::errs::kNotFound)) {
    return global::Errorf("failed to check role table: %v", found.error());
  }
  Role role{.Name = "User", .AllowAll = false};
  if (auto err = d.Insert(role)) return global::Errorf("failed to create default role: %v", err);
  return role.ID;
}

global::Result<Role> GetAdminRole(const db::DB* h) { return FirstByExactName(Handle(h), "Admin"); }
global::Result<Role> GetDefaultRole(const db::DB* h) { return FirstByExactName(Handle(h), "User"); }

std::optional<Role> OneByName(std::string_view name) {
  auto r = db::MainDB().First<Role>("LOWER(name) = LOWER(?)", {std::string(name)});
  if (r.ok()) return *r;
  if (!r.error().Is(global::errs::kNotFound)) Log().Errorf("Failed to fetch role from database: %v", r.error());
  return std::nullopt;
}

global::Result<Role> Update(Role role) {
  if (auto failures = global::Validator::Shared().Struct(role); !failures.empty()) {
    return global::FailuresError(failures);
  }
  db::DB d = db::MainDB();
  if (role.ID == 0) {
    if (auto err = d.Insert(role)) return err;
    return role;
  }
  auto n = d.Update(role);
  internal::DropAclPaths();
  if (!n.ok()) return n.error();
  return role;
}

std::optional<std::vector<Role>> GetRoles() {
  auto rows = db::MainDB().Find<Role>();
  if (!rows.ok()) {
    Log().Errorf("Error occurred during attempt to access database: %v", rows.error());
    return std::nullopt;
  }
  return std::move(*rows);
}

namespace {

std::optional<Role> LoggedLookup(const global::Result<Role>& r) {
  if (r.ok()) return *r;
  if (r.error().Is(global::errs::kNotFound)) {
    Log().Debugf("Role not found in database");
  } else {
    Log().Errorf("Error occurred during attempt to access database: %v", r.error());
  }
  return std::nullopt;
}

}  // namespace

std::optional<Role> GetRoleByName(std::string_view name) {
  return LoggedLookup(db::MainDB().First<Role>("name = ?", {std::string(name)}));
}

std::optional<Role> GetRoleByID(std::uint64_t id) {
  return LoggedLookup(db::MainDB().First<Role>("id = ?", {id}));
}

DeleteRoleResult DeleteRole(const Role& role) {
  DeleteRoleResult out;
  db::DB d = db::MainDB();
  auto holders = d.Find<types::User>("role_id = ?", {role.ID});
  if (!holders.ok()) {
    Log().Debugf("Could not check users: %v", holders.error());
  } else if (!holders->empty()) {
    Log().Debugf("Could not delete in use role: %v.", role.Name);
    out.users = std::move(*holders);
  } else {
    auto n = role.ID == 0 ? global::Result<std::int64_t>(global::Errorf("role ID is missing"))
                          : d.DeleteWhere<Role>("id = ?", {role.ID});
    if (!n.ok()) {
      Log().Errorf("Error occurred during attempt delete role: %v", n.error());
    } else {
      Log().Debugf("Role %v successfully deleted.", role.Name);
      out.ok = true;
    }
  }
  RefreshRoleCache();
  return out;
}

global::Error SetRoleApps(std::uint64_t role_id, const std::vector<std::string>& app_ids) {
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    auto del = tx.DeleteWhere<RoleApp>("role_id = ?", {role_id});
    if (!del.ok()) return del.error();
    for (const auto& app : app_ids) {
      RoleApp row{.RoleID = role_id, .AppID = app};
      if (auto e = tx.Insert(row)) return e;
    }
    return {};
  });
  if (err) return err;
  RefreshRoleAppCache();
  return {};
}

}  // namespace accessctl
