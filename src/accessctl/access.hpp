#pragma once
// Roles, app grants, access rules and the access middleware of /api.
//
// Two in-memory caches answer the hot questions without the database: the
// allow-all set (which role IDs pass every administrative prefix, app and
// socket room) and the role-app grants (which apps a role may use). Each has
// its own read-write lock; rows are loaded outside the locks and swapped in
// under the write lock. The access-rule rebuild runs under its own mutex and
// takes the role cache's locks inside it, never the other way round.
//
// Every function reads the main database (db::MainDB()) at the moment of use.
// The namespace is `accessctl` because POSIX declares a global `access()`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessctl/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace accessctl {

/// The request value that AclMiddleware sets to the user's role ID.
inline constexpr web::LocalKey<std::uint64_t> kCurrentRoleIDLocal{"accessctl.currentRoleId"};
/// The request value that AclMiddleware sets to the ID of the user it let
/// through.
inline constexpr web::LocalKey<std::uint64_t> kCurrentUserIDLocal{"accessctl.currentUserId"};

/// The administrative path prefixes that only allow-all roles reach, in the
/// order they are tried.
const std::vector<std::string_view>& AdminPathPrefixes();

// ---- start-up and caches ----

/// Creates the tables acl_rules, users, roles and role_apps (fatal on
/// failure), ensures the default roles "Admin" (allow-all) and "User"
/// (failures ignored) and loads both caches. Call once at start, after the
/// main database is open.
void Init();

/// Reloads the allow-all set from `roles`; a failed load keeps the current
/// set. Thread-safe.
void RefreshRoleCache();
/// Reloads the role-app grants from `role_apps`; a failed load keeps the
/// current cache. Thread-safe.
void RefreshRoleAppCache();

/// True when `role_id` is in the allow-all set (false for 0 and unknown
/// IDs). In-memory, read lock only.
bool IsAllowAll(std::uint64_t role_id);
/// The socket's room guard: the same answer as IsAllowAll.
bool CheckAclAccess(std::uint64_t role_id);
/// Loads the user row and answers IsAllowAll of its role; false when the user
/// cannot be loaded. Does not look at the active flag.
bool UserIsAllowAll(std::uint64_t user_id);
/// A user's role and active flag as the users table has them now.
struct UserStanding {
  std::uint64_t role_id = 0;
  bool active = false;
};
/// Loads the user row (one primary-key query); nothing when the user does
/// not exist or the load fails. The socket's room guard uses it so that a
/// role change or a deactivation applies at once.
std::optional<UserStanding> LoadUserStanding(std::uint64_t user_id);
/// The standing AclMiddleware goes by: kept in memory after the first load
/// of each user, until ForgetUserStanding. A missing user or a failed load
/// gives nothing and is not kept. At most kMaxCachedStandings users are
/// kept; one more starts the cache afresh. Thread-safe.
std::optional<UserStanding> CachedUserStanding(std::uint64_t user_id);
/// Drops the kept standing of `user_id`. Whoever changes a user's role or
/// active flag, or deletes the user, calls it once the change is committed
/// (the user package's routes do): a change the cache is not told of stays
/// unseen by the access middleware until the user's entry is dropped.
void ForgetUserStanding(std::uint64_t user_id);
inline constexpr std::size_t kMaxCachedStandings = 4096;
/// True when the role-app cache grants `app_id` to `role_id`. In-memory.
bool RoleHasApp(std::uint64_t role_id, std::string_view app_id);

/// The role of the current request: the value AclMiddleware stored under
/// kCurrentRoleIDLocal, else the session's "roleId" (0 when absent).
std::uint64_t CurrentRoleID(web::Ctx& c);
/// The user of the current request: the value AclMiddleware stored under
/// kCurrentUserIDLocal (the user whose standing it checked), else the
/// session's user ID (0 when signed out). Saves a second session read on
/// routes behind the middleware.
std::uint64_t CurrentUserID(web::Ctx& c);

/// A route guard: a caller whose current role allows everything passes;
/// anyone else gets a bare 403.
void AllowAllOnly(web::Ctx& c);

/// The middleware of the /api group: the session user must exist and be
/// active (else 401 with code 1029); roles without allow-all get a bare 403
/// on the administrative prefixes. The user's role and active flag come
/// from CachedUserStanding. Copy freely.
web::Handler AclMiddleware();

// ---- roles ----

/// Returns the ID of the role "Admin", creating it (allow-all) when missing.
/// `h` may be a transaction; the main database when null.
global::Result<std::uint64_t> EnsureAdminRole(const db::DB* h = nullptr);
/// The same for the default role "User" (not allow-all).
global::Result<std::uint64_t> EnsureDefaultUserRole(const db::DB* h = nullptr);
/// The first role named exactly "Admin" / "User"; errs::kNotFound when none.
global::Result<Role> GetAdminRole(const db::DB* h = nullptr);
global::Result<Role> GetDefaultRole(const db::DB* h = nullptr);

/// The role whose name equals `name` without regard to case.
std::optional<Role> OneByName(std::string_view name);
/// Inserts the role when its ID is 0, else updates every column. A role
/// that fails its record's rules (a name over 64 characters) is not stored:
/// the error lists the failures.
global::Result<Role> Update(Role role);
/// Every role in table order; nullopt on a database failure (logged).
std::optional<std::vector<Role>> GetRoles();
/// The role named exactly `name`; nullopt when missing or on failure.
std::optional<Role> GetRoleByName(std::string_view name);
/// The role with `id`; nullopt when missing or on failure.
std::optional<Role> GetRoleByID(std::uint64_t id);

/// Result of DeleteRole.
struct DeleteRoleResult {
  bool ok = false;
  /// The users holding the role, when that refused the delete.
  std::optional<std::vector<types::User>> users;
};
/// Deletes the role unless a user holds it; refreshes the role cache in
/// every case.
DeleteRoleResult DeleteRole(const Role& role);

/// Replaces the app grants of `role_id` in one transaction, then reloads the
/// role-app cache. A list naming an app twice fails and changes nothing.
global::Error SetRoleApps(std::uint64_t role_id, const std::vector<std::string>& app_ids);

// ---- access rules ----

/// Rebuilds acl_rules from the /api routes registered on `app` (see the .cpp
/// for the steps). Serialised by the rebuild mutex; failures are logged and
/// leave the previous rules in place.
void UpdateAcl(const web::App& app);

/// The path of an access rule for a route pattern: parameters in braces
/// ("/api/user/profile-picture/:name" and ":id<int>" become "{name}" and
/// "{id}", a named wildcard "*file" becomes "{file}", a bare "*" stays).
/// Paths already in that form come back unchanged, so rows stored by an
/// earlier version are rewritten by the next rebuild.
std::string RulePath(std::string_view route_path);
/// The same from an explicit route list in registration order.
void UpdateAclFromRoutes(const std::vector<web::RouteInfo>& routes);

/// The paths of the rules held by `role_id`, in table order.
global::Result<std::vector<std::string>> GetAclsByRole(std::uint64_t role_id);
/// The path of every rule, in table order (one per row).
global::Result<std::vector<std::string>> GetAllAcls();
/// GetAllAcls for an existing allow-all role, else GetAclsByRole. Kept in
/// memory per role after the first read (the profile asks on every page
/// load) until a rule is granted or taken back (POST /api/acl/rule/update),
/// the rules are rebuilt or a role changes (RefreshRoleCache, Update,
/// DeleteRole); rules written by other means are not seen until then. At most kMaxCachedAcls roles are kept; one more starts afresh.
global::Result<std::vector<std::string>> GetAcls(std::uint64_t role_id);
inline constexpr std::size_t kMaxCachedAcls = 256;

/// What GetAcls answers for a role, as kept in memory: the paths and their
/// JSON array exactly as a record field of that type writes it.
struct RulePaths {
  std::vector<std::string> paths;
  std::string json;
};
/// GetAcls without the copy: the kept list itself, shared and immutable.
global::Result<std::shared_ptr<const RulePaths>> GetAclsShared(std::uint64_t role_id);

// ---- routes ----

/// GET /api/roles/list, /api/roles/get; POST /api/roles/create, update,
/// delete, getByName, getById.
global::Error RegisterRoleRoutes(web::RouteGroup& api);
/// GET /api/roles/apps, POST /api/roles/apps/set.
global::Error RegisterRoleAppRoutes(web::RouteGroup& api);
/// GET /api/acl/list, POST /api/acl/rule/update (which rebuilds from `app`).
global::Error RegisterAclRoutes(web::App& app, web::RouteGroup& api);

namespace internal {
struct State;
}
/// Fresh role caches (allow-all roles, the roles' apps), installed until the
/// returned owner ends (start-up's services; tests).
global::Installed<internal::State> InstallState();

/// The role routes, then the ACL routes, then the role-app routes.
global::Error RegisterRoutes(web::App& app, web::RouteGroup& api);

}  // namespace accessctl
