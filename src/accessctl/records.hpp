#pragma once
// Stored records of the access package: roles, app grants and access rules.

#include <cstdint>
#include <string>
#include <vector>

#include "global/rec.hpp"

namespace accessctl {

/// A role; every user row names one. `AllowAll` is set only by start-up code.
/// A name has at most 64 characters: the create and rename routes refuse a
/// longer one (code 1009, tag "max") and Update stores none.
struct Role {
  std::uint64_t ID = 0;
  std::string Name;
  bool AllowAll = false;

  static void Describe(rec::Record<Role>& r) {
    r.Name("access.Role").Table("roles");
    r.Field("ID", &Role::ID).Json("id").PrimaryKey().AutoIncrement();
    r.Field("Name", &Role::Name).Json("name").Rules("max=64").UniqueIndex("idx_roles_name");
    r.Field("AllowAll", &Role::AllowAll).Json("allowAll");
  }
};

/// One app granted to one role.
struct RoleApp {
  std::uint64_t RoleID = 0;
  std::string AppID;

  static void Describe(rec::Record<RoleApp>& r) {
    r.Name("access.RoleApp").Table("role_apps");
    r.Field("RoleID", &RoleApp::RoleID).Json("roleId").PrimaryKey();
    r.Field("AppID", &RoleApp::AppID).Json("appId").PrimaryKey();
  }
};

/// One access rule: a role holds the route (method, path).
struct AclRule {
  std::uint64_t ID = 0;
  std::string Method;
  std::string Path;
  std::uint64_t RoleID = 0;

  static void Describe(rec::Record<AclRule>& r) {
    r.Name("access.AclRule").Table("acl_rules");
    r.Field("ID", &AclRule::ID).Json("id").PrimaryKey().AutoIncrement();
    r.Field("Method", &AclRule::Method).Json("method");
    r.Field("Path", &AclRule::Path).Json("path");
    r.Field("RoleID", &AclRule::RoleID).Json("roleId").Index("idx_acl_rules_role_id");
  }
};

/// Identifies a route when rules are matched to registered routes: the
/// method in upper case and the path as registered.
struct RouteKey {
  std::string Method;
  std::string Path;
  auto operator<=>(const RouteKey&) const = default;
};

/// Body of POST /api/acl/rule/update. A method has at most 16 characters
/// and a path at most 512 (registered route paths are far shorter).
struct RuleUpdateReq {
  std::uint64_t RoleID = 0;
  std::string Method;
  std::string Path;
  bool Grant = false;

  static void Describe(rec::Record<RuleUpdateReq>& r) {
    r.Name("access.RuleUpdateReq");
    r.Field("RoleID", &RuleUpdateReq::RoleID).Json("roleId");
    r.Field("Method", &RuleUpdateReq::Method).Json("method").Rules("max=16");
    r.Field("Path", &RuleUpdateReq::Path).Json("path").Rules("max=512");
    r.Field("Grant", &RuleUpdateReq::Grant).Json("grant");
  }
};

}  // namespace accessctl
