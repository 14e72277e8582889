#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "accessctl/access.hpp"
#include "accessctl/internal/log.hpp"
#include "accessctl/internal/state.hpp"
#include "db/dialect.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"

namespace accessctl {

using internal::St;

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Rows per INSERT statement; keeps the placeholder count far below the
// limits of both engines.
constexpr std::size_t kInsertBatch = 500;

global::Error InsertRules(const db::DB& tx, const std::vector<AclRule>& rules) {
  for (std::size_t start = 0; start < rules.size(); start += kInsertBatch) {
    std::size_t end = std::min(rules.size(), start + kInsertBatch);
    std::string sql = "INSERT INTO " + db::Quote("acl_rules") + " (" + db::Quote("method") + ", " +
                      db::Quote("path") + ", " + db::Quote("role_id") + ") VALUES ";
    db::Args args;
    args.reserve((end - start) * 3);
    for (std::size_t i = start; i < end; ++i) {
      if (i != start) sql += ", ";
      sql += "(?, ?, ?)";
      args.emplace_back(rules[i].Method);
      args.emplace_back(rules[i].Path);
      args.emplace_back(rules[i].RoleID);
    }
    auto r = tx.Exec(sql, args);
    if (!r.ok()) return r.error();
  }
  return {};
}

global::Result<std::vector<std::string>> Paths(std::string_view where, const db::Args& args) {
  auto rows = db::MainDB().Find<AclRule>(where, args);
  if (!rows.ok()) {
    Log().Errorf("Unable to load acls: %v", rows.error());
    return rows.error();
  }
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.Path));
  return out;
}

void BareStatus(web::Ctx& c, int status) {
  c.Status(status);
  c.StopExecution();
}

}  // namespace

const std::vector<std::string_view>& AdminPathPrefixes() {
  static const std::vector<std::string_view> kPrefixes = {
      "/api/system",  "/api/external_api", "/api/mcp",     "/api/acl",     "/api/roles",
      "/api/user/admin", "/api/plugins",   "/api/monitor", "/api/logging", "/api/cli",
      "/api/fsbrowse", "/api/ddns",        "/api/letsencrypt", "/api/online_services",
  };
  return kPrefixes;
}

void UpdateAcl(const web::App& app) { UpdateAclFromRoutes(app.Routes()); }

std::string RulePath(std::string_view route_path) {
  std::string out;
  out.reserve(route_path.size() + 2);
  while (!route_path.empty()) {
    auto slash = route_path.find('/');
    std::string_view seg = route_path.substr(0, slash);
    std::string_view name;
    if (seg.size() > 1 && seg.front() == ':') {
      name = seg.substr(1, seg.find('<') == std::string_view::npos ? std::string_view::npos : seg.find('<') - 1);
    } else if (seg.size() > 1 && seg.front() == '*') {
      name = seg.substr(1);
    }
    if (!name.empty()) {
      out.push_back('{');
      out.append(name);
      out.push_back('}');
    } else {
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    route_path.remove_prefix(slash + 1);
  }
  return out;
}

void UpdateAclFromRoutes(const std::vector<web::RouteInfo>& routes) {
  std::lock_guard rebuild(St().rebuild_mu);
  RefreshRoleCache();
  // However the rebuild ends, the paths read before or during it go.
  struct DropAtEnd {
    ~DropAtEnd() { internal::DropAclPaths(); }
  } drop_at_end;

  db::DB d = db::MainDB();
  auto stored = d.Find<AclRule>();
  if (!stored.ok()) {
    Log().Errorf("Failed to fetch existing acl rules: %v", stored.error());
    return;
  }
  // Roles that held each route before, in load order, each once.
  std::map<RouteKey, std::vector<std::uint64_t>> held;
  for (const auto& r : *stored) {
    auto& roles = held[RouteKey{Upper(r.Method), RulePath(r.Path)}];
    if (std::find(roles.begin(), roles.end(), r.RoleID) == roles.end()) roles.push_back(r.RoleID);
  }
  const std::vector<std::uint64_t> allow_all = internal::AllowAllRoles();

  std::vector<AclRule> next;
  for (const auto& route : routes) {
    if (!route.path.starts_with("/api/")) continue;
    const std::string path = RulePath(route.path);
    RouteKey key{Upper(route.method), path};
    std::vector<std::uint64_t> added;
    for (auto id : allow_all) {
      next.push_back(AclRule{.Method = route.method, .Path = path, .RoleID = id});
      added.push_back(id);
    }
    if (auto it = held.find(key); it != held.end()) {
      for (auto id : it->second) {
        if (std::find(added.begin(), added.end(), id) != added.end()) continue;
        next.push_back(AclRule{.Method = route.method, .Path = path, .RoleID = id});
        added.push_back(id);
      }
    }
  }

  // Each step logs its own line; the transaction's rollback keeps the
  // previous rules whenever a step after the delete fails.
  enum class Step { kNone, kDelete, kInsert };
  Step failed = Step::kNone;
  global::Error step_err;
  bool began = false;
  auto err = d.Transaction([&](const db::DB& tx) -> global::Error {
    began = true;
    auto del = tx.DeleteWhere<AclRule>("1=1");
    if (!del.ok()) {
      failed = Step::kDelete;
      step_err = del.error();
      return del.error();
    }
    if (!next.empty()) {
      if (auto e = InsertRules(tx, next)) {
        failed = Step::kInsert;
        step_err = e;
        return e;
      }
    }
    return {};
  });
  if (!err) return;
  switch (failed) {
    case Step::kDelete:
      Log().Errorf("Failed to delete existing rules: %v", step_err);
      break;
    case Step::kInsert:
      Log().Errorf("Failed to create new rules: %v", step_err);
      break;
    case Step::kNone:
      if (began) {
        Log().Errorf("Failed to commit transaction: %v", err);
      } else {
        Log().Errorf("Failed to begin transaction: %v", err);
      }
      break;
  }
}

global::Result<std::vector<std::string>> GetAclsByRole(std::uint64_t role_id) {
  return Paths("role_id = ?", {role_id});
}

global::Result<std::vector<std::string>> GetAllAcls() { return Paths({}, {}); }

namespace internal {

void DropAclPaths() {
  std::unique_lock lock(St().acl_mu);
  St().acl_paths.clear();
  ++St().acl_generation;
}

}  // namespace internal

global::Result<std::shared_ptr<const RulePaths>> GetAclsShared(std::uint64_t role_id) {
  auto& st = St();
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(st.acl_mu);
    if (auto it = st.acl_paths.find(role_id); it != st.acl_paths.end()) return it->second;
    generation = st.acl_generation;
  }
  auto role = db::MainDB().First<Role>("id = ?", {role_id});
  auto paths = role.ok() && role->AllowAll ? GetAllAcls() : GetAclsByRole(role_id);
  if (!paths.ok()) return paths.error();
  auto kept = std::make_shared<RulePaths>();
  kept->paths = std::move(*paths);
  rec::AppendJSON(kept->json, kept->paths);
  // A role that could not be read is answered as one without allow-all;
  // that answer is not kept.
  const bool settled = role.ok() || role.error().Is(global::errs::kNotFound);
  if (settled) {
    std::unique_lock lock(st.acl_mu);
    if (generation == st.acl_generation) {
      if (st.acl_paths.size() >= kMaxCachedAcls) st.acl_paths.clear();
      st.acl_paths[role_id] = kept;
    }
  }
  return std::shared_ptr<const RulePaths>(std::move(kept));
}

global::Result<std::vector<std::string>> GetAcls(std::uint64_t role_id) {
  auto kept = GetAclsShared(role_id);
  if (!kept.ok()) return kept.error();
  return (*kept)->paths;
}

namespace {

void ListRules(web::Ctx& c) {
  auto rows = db::MainDB().Find<AclRule>();
  if (!rows.ok()) {
    Log().Errorf("Failed to fetch acl rules: %v", rows.error());
    BareStatus(c, 500);
    return;
  }
  global::ReplyOK(c, *rows);
}

void UpdateRule(web::Ctx& c) {
  RuleUpdateReq req;
  if (!global::ReadJSON(c, req)) return;
  db::DB d = db::MainDB();
  // The body's values are compared and stored as given.
  const db::Args where_args = {req.Method, req.Path, req.RoleID};
  if (req.Grant) {
    auto existing = d.First<AclRule>("method = ? AND path = ? AND role_id = ?", where_args);
    if (existing.ok()) {
      global::ReplyOK(c);
      return;
    }
    AclRule rule{.Method = req.Method, .Path = req.Path, .RoleID = req.RoleID};
    auto err = d.Insert(rule);
    // The kept rule paths go with every write, failed ones too (whether the
    // row changed is then unknown), and whether or not a rebuild follows.
    internal::DropAclPaths();
    if (err) {
      Log().Errorf("Failed to create acl rule: %v", err);
      BareStatus(c, 500);
      return;
    }
  } else {
    auto n = d.DeleteWhere<AclRule>("method = ? AND path = ? AND role_id = ?", where_args);
    internal::DropAclPaths();
    if (!n.ok()) {
      Log().Errorf("Failed to delete acl rule: %v", n.error());
      BareStatus(c, 500);
      return;
    }
  }
  if (const web::App* app = internal::St().acl_app.load()) UpdateAcl(*app);
  global::ReplyOK(c);
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/acl/list", &ListRules},
    {"POST", "/acl/rule/update", &UpdateRule},
};

}  // namespace

global::Error RegisterAclRoutes(web::App& app, web::RouteGroup& api) {
  internal::St().acl_app = &app;
  return web::Mount(api, kRoutes);
}

}  // namespace accessctl
