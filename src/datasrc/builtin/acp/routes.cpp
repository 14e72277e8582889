// The coding-agent catalogue routes under /api/datasrc: an administrator
// lists every agent with its install state and use, and replaces the
// overrides.

#include <map>
#include <set>

#include "accessctl/access.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/internal/log.hpp"
#include "datasrc/manager.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace datasrc::builtin::acp {
namespace {

using Ordered = nlohmann::ordered_json;

global::Result<std::map<std::string, std::int64_t>> ConnectionsPerAgent(std::uint64_t user_id) {
  auto m = Manager();
  db::DB h = m ? m->DB() : db::MainDB();
  auto rows = h.Find<core::Connection>("user_id = ? AND service = ?", {user_id, std::string(kService)});
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::int64_t> out;
  for (const auto& r : *rows) {
    if (!r.Configuration.is_object()) continue;
    auto it = r.Configuration.find("agent");
    if (it != r.Configuration.end() && it->is_string()) ++out[it->get<std::string>()];
  }
  return out;
}

void ListAgents(web::Ctx& c) {
  auto over = Overrides();
  if (!over.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read the ACP agent catalog.", over.error());
    return;
  }
  auto counts = ConnectionsPerAgent(session::GetUserID(c));
  if (!counts.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to count ACP connections.", counts.error());
    return;
  }
  std::set<std::string> ids;
  for (const auto& [id, a] : Catalog()) ids.insert(id);
  for (const auto& [id, a] : *over) ids.insert(id);
  Ordered rows = Ordered::array();
  for (const auto& id : ids) {
    auto builtin = Catalog().find(id);
    auto o = over->find(id);
    const CatalogAgent& a = o != over->end() ? o->second : builtin->second;
    Ordered row = Ordered::object();
    row["id"] = id;
    if (builtin != Catalog().end() && !builtin->second.title.empty()) row["title"] = builtin->second.title;
    row["command"] = a.Command;
    row["args"] = a.Args;
    row["env"] = Ordered::object();
    for (const auto& [k, v] : a.Env) row["env"][k] = v;
    row["disabled"] = a.Disabled;
    row["source"] = builtin == Catalog().end() ? "custom" : (o != over->end() ? "overridden" : "builtin");
    row["installed"] = a.Resolve().second;
    auto n = counts->find(id);
    row["connections"] = n != counts->end() ? n->second : 0;
    rows.push_back(std::move(row));
  }
  Ordered body = Ordered::object();
  body["result"] = true;
  body["data"] = Ordered{{"agents", rows}};
  body["code"] = 0;
  c.SendJSON(body.dump());
}

global::Result<std::map<std::string, CatalogAgent>> Validated(const json::Value& overrides) {
  std::map<std::string, CatalogAgent> out;
  for (auto& [raw_id, v] : overrides.items()) {
    std::string id = Trim(raw_id);
    if (id.empty()) return global::Error::New("agent id must not be empty");
    CatalogAgent a;
    try {
      a = AgentFromJSON(v);
    } catch (const std::exception& e) {
      return global::Errorf("agent %q: %s", id, e.what());
    }
    a.Command = Trim(a.Command);
    if (a.Command.empty() && !a.Disabled) return global::Errorf("agent %q: command is required unless the entry is disabled", id);
    for (const auto& [k, val] : a.Env) {
      if (Trim(k).empty()) return global::Errorf("agent %q: environment variable name must not be empty", id);
    }
    out[id] = std::move(a);
  }
  return out;
}

void SaveAgents(web::Ctx& c) {
  auto parsed = json::Parse(c.Body());
  if (!parsed.ok()) {
    c.Status(400);
    c.StopExecution();
    return;
  }
  json::Value body = std::move(*parsed);
  json::Value overrides = json::Value::object();
  if (body.is_object()) {
    if (auto it = body.find("overrides"); it != body.end() && !it->is_null()) overrides = *it;
  }
  if (!overrides.is_object()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "overrides must be an object", {});
    return;
  }
  auto cleaned = Validated(overrides);
  if (!cleaned.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, cleaned.error().Text(), cleaned.error());
    return;
  }
  if (auto err = SaveOverrides(*cleaned)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save the ACP agent catalog.", err);
    return;
  }
  global::ReplyOK(c);
}

}  // namespace

void RegisterAgentRoutes(web::RouteGroup& g) {
  static constexpr web::Guard kAdminOnly[] = {accessctl::AllowAllOnly};
  static constexpr web::Route<> kRoutes[] = {
      {"GET", "/acp/agents", &ListAgents, {}, kAdminOnly},
      {"PUT", "/acp/agents", &SaveAgents, {}, kAdminOnly},
  };
  if (auto err = web::Mount(g, kRoutes)) Log().Fatalf("failed to mount the ACP agent routes: %v", err);
}

}  // namespace datasrc::builtin::acp
