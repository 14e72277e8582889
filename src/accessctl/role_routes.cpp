#include <map>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "accessctl/internal/log.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "web/routes.hpp"

namespace accessctl {
namespace {

struct CreateReq {
  std::string Name;
  static void Describe(rec::Record<CreateReq>& r) {
    r.Name("access.createReq");
    r.Field("Name", &CreateReq::Name).Json("name").Rules("required,max=64");
  }
};

struct ChangeRoleReq {
  std::uint64_t ID = 0;
  std::string Name;
  static void Describe(rec::Record<ChangeRoleReq>& r) {
    r.Name("access.changeRoleReq");
    r.Field("ID", &ChangeRoleReq::ID).Json("id");
    r.Field("Name", &ChangeRoleReq::Name).Json("name").Rules("max=64");
  }
};

// At most 256 apps, each ID at most 256 characters (the longest plugin ID).
struct SetRoleAppsReq {
  std::uint64_t RoleID = 0;
  std::vector<std::string> AppIDs;
  static void Describe(rec::Record<SetRoleAppsReq>& r) {
    r.Name("access.setRoleAppsReq");
    r.Field("RoleID", &SetRoleAppsReq::RoleID).Json("roleId").Rules("required");
    r.Field("AppIDs", &SetRoleAppsReq::AppIDs).Json("appIds").Rules("max=256,dive,max=256");
  }
};

// The body of the delete and lookup routes: the role's fields without the
// name's bound, so that a role stored with a longer name before the bound
// can still be found and deleted.
struct RoleRef {
  std::uint64_t ID = 0;
  std::string Name;
  bool AllowAll = false;
  static void Describe(rec::Record<RoleRef>& r) {
    r.Name("access.roleRef");
    r.Field("ID", &RoleRef::ID).Json("id");
    r.Field("Name", &RoleRef::Name).Json("name");
    r.Field("AllowAll", &RoleRef::AllowAll).Json("allowAll");
  }
};

std::string ExistsText(const std::string& name) {
  return global::Sprintf("A role with the name \"%s\" already exists.", name);
}

void ListRoles(web::Ctx& c) {
  auto rows = db::MainDB().Find<Role>();
  if (!rows.ok()) {
    Log().Errorf("Failed to fetch acl from database: %v", rows.error());
    c.SendJSON(global::FailBody(0, std::string("Failed to fetch acl")));
    return;
  }
  global::ReplyOK(c, *rows);
}

void GetAllRoles(web::Ctx& c) {
  auto roles = GetRoles();
  if (!roles) {
    c.SendJSON(global::FailNullBody(0));
    return;
  }
  global::ReplyOK(c, *roles);
}

void CreateRole(web::Ctx& c) {
  CreateReq req;
  if (!global::ReadJSON(c, req)) return;
  if (OneByName(req.Name)) {
    c.SendJSON(global::FailBody(0, ExistsText(req.Name)));
    return;
  }
  auto saved = Update(Role{.Name = req.Name, .AllowAll = false});
  if (!saved.ok()) {
    Log().Errorf("Failed to update role %d in database: %v", 0, saved.error());
    c.SendJSON(global::FailBody(0, global::Sprintf("Failed to create role \"%s\"", req.Name)));
    return;
  }
  RefreshRoleCache();
  global::ReplyOK(c, *saved);
}

void RenameRole(web::Ctx& c) {
  ChangeRoleReq req;
  if (!global::ReadJSON(c, req)) return;
  if (auto same = OneByName(req.Name); same && same->ID != req.ID) {
    c.SendJSON(global::FailBody(0, ExistsText(req.Name)));
    return;
  }
  auto role = GetRoleByID(req.ID);
  if (!role) {
    c.SendJSON(global::FailBody(0, std::string("Role not found.")));
    return;
  }
  role->Name = req.Name;
  auto saved = Update(*role);
  if (!saved.ok()) {
    Log().Errorf("Failed to update role %d in database: %v", role->ID, saved.error());
    c.SendJSON(global::FailBody(0, global::Sprintf("Failed to update role \"%s\"", req.Name)));
    return;
  }
  RefreshRoleCache();
  global::ReplyOK(c, *saved);
}

void DeleteRoleRoute(web::Ctx& c) {
  RoleRef req;
  if (!global::ReadJSON(c, req)) return;
  auto res = DeleteRole(Role{.ID = req.ID, .Name = req.Name, .AllowAll = req.AllowAll});
  if (res.ok) {
    global::ReplyOK(c, std::vector<types::User>{});
  } else if (res.users) {
    c.SendJSON(global::FailBody(0, *res.users));
  } else {
    c.SendJSON(global::FailNullBody(0));
  }
}

void AnswerLookup(web::Ctx& c, const std::optional<Role>& role) {
  if (role) {
    global::ReplyOK(c, *role);
  } else {
    c.SendJSON(global::FailBody(0, Role{}));
  }
}

void RoleApps(web::Ctx& c) {
  auto rows = db::MainDB().Find<RoleApp>();
  if (!rows.ok()) {
    global::ReplyError(c, Log(), rows.error(), "Failed to fetch role apps.");
    return;
  }
  std::map<std::string, std::vector<std::string>> grouped;
  for (auto& r : *rows) grouped[std::to_string(r.RoleID)].push_back(std::move(r.AppID));
  global::ReplyOK(c, grouped);
}

void SetRoleAppsRoute(web::Ctx& c) {
  SetRoleAppsReq req;
  if (!global::ReadJSON(c, req)) return;
  if (auto err = SetRoleApps(req.RoleID, req.AppIDs)) {
    global::ReplyError(c, Log(), err, "Failed to save role apps.");
    return;
  }
  global::ReplyOK(c);
}

void RoleByName(web::Ctx& c) {
  RoleRef req;
  if (!global::ReadJSON(c, req)) return;
  AnswerLookup(c, GetRoleByName(req.Name));
}

void RoleByID(web::Ctx& c) {
  RoleRef req;
  if (!global::ReadJSON(c, req)) return;
  AnswerLookup(c, GetRoleByID(req.ID));
}

constexpr web::Route<> kRoleRoutes[] = {
    {"GET", "/roles/list", &ListRoles},
    {"GET", "/roles/get", &GetAllRoles},
    {"POST", "/roles/create", &CreateRole},
    {"POST", "/roles/update", &RenameRole},
    {"POST", "/roles/delete", &DeleteRoleRoute},
    {"POST", "/roles/getByName", &RoleByName},
    {"POST", "/roles/getById", &RoleByID},
};

constexpr web::Route<> kRoleAppRoutes[] = {
    {"GET", "/roles/apps", &RoleApps},
    {"POST", "/roles/apps/set", &SetRoleAppsRoute},
};

}  // namespace

void AllowAllOnly(web::Ctx& c) {
  if (!IsAllowAll(CurrentRoleID(c))) {
    c.Status(403);
    c.StopExecution();
    return;
  }
  c.Next();
}

global::Error RegisterRoleRoutes(web::RouteGroup& api) { return web::Mount(api, kRoleRoutes); }

global::Error RegisterRoleAppRoutes(web::RouteGroup& api) { return web::Mount(api, kRoleAppRoutes); }

global::Error RegisterRoutes(web::App& app, web::RouteGroup& api) {
  if (auto err = RegisterRoleRoutes(api)) return err;
  if (auto err = RegisterAclRoutes(app, api)) return err;
  return RegisterRoleAppRoutes(api);
}

}  // namespace accessctl
