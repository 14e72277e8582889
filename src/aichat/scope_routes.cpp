#include "aichat/scope_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aichat/internal/log.hpp"
#include "aichat/registry.hpp"
#include "aichat/scopes.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace aichat {
namespace {

// The body of the two upsert routes; every field may be left out.
struct ScopeBody {
  std::string Name;
  std::string SystemPrompt;
  std::optional<std::vector<std::string>> EnabledTools;
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;

  static void Describe(rec::Record<ScopeBody>& r) {
    r.Name("aichat.scopeBody");
    r.Field("Name", &ScopeBody::Name).Json("name");
    r.Field("SystemPrompt", &ScopeBody::SystemPrompt).Json("systemPrompt");
    r.Field("EnabledTools", &ScopeBody::EnabledTools).Json("enabledTools");
    r.Field("ConnectionID", &ScopeBody::ConnectionID).Json("connectionID");
    r.Field("Model", &ScopeBody::Model).Json("model");
  }
};

struct ToolsBody {
  std::optional<std::vector<std::string>> EnabledTools;

  static void Describe(rec::Record<ToolsBody>& r) {
    r.Name("aichat.toolsBody");
    r.Field("EnabledTools", &ToolsBody::EnabledTools).Json("enabledTools");
  }
};

struct ScopeItem {
  std::string Value;
  std::string Label;

  static void Describe(rec::Record<ScopeItem>& r) {
    r.Name("aichat.scopeItem");
    r.Field("Value", &ScopeItem::Value).Json("value");
    r.Field("Label", &ScopeItem::Label).Json("label");
  }
};

struct ScopeTools {
  std::vector<ToolInfo> Available;
  std::vector<std::string> Enabled;

  static void Describe(rec::Record<ScopeTools>& r) {
    r.Name("aichat.scopeTools");
    r.Field("Available", &ScopeTools::Available).Json("available");
    r.Field("Enabled", &ScopeTools::Enabled).Json("enabled");
  }
};

db::DB Handle(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

// The user's row of the scope with the lowest ID; any failure to read one
// counts as none.
std::optional<Scope> FirstRow(const db::DB& h, std::uint64_t user_id, const std::string& scope) {
  auto row = h.First<Scope>("user_id = ? AND scope = ?", {user_id, scope});
  if (!row.ok()) return std::nullopt;
  return std::move(*row);
}

void ListScopes(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  auto rows = Handle(c).Find<Scope>("user_id = ?", {user_id}, {.order = "id"});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load scopes", rows.error());
    return;
  }
  // Byte order of the key on both engines (a PostgreSQL collation would not
  // give it).
  std::stable_sort(rows->begin(), rows->end(),
                   [](const Scope& a, const Scope& b) { return a.ScopeKey < b.ScopeKey; });
  global::ReplyOK(c, *rows);
}

void ListAvailable(web::Ctx& c) {
  std::vector<ScopeItem> items;
  for (const ScopeDescriptor& d : ListAvailableScopes(session::GetUserID(c))) {
    items.push_back({.Value = d.Key, .Label = d.Label});
  }
  global::ReplyOK(c, items);
}

// Applies `change` to the user's row of the scope key, or to a new row named
// after the key when there is none, and stores it. A simultaneous write of
// the same new scope loses here: the unique index on (user_id, scope) lets
// one insert through.
void WriteScope(web::Ctx& c, const std::function<void(Scope&)>& change, std::string_view update_failed) {
  const std::uint64_t user_id = session::GetUserID(c);
  const std::string key(c.Param("scope"));
  const db::DB h = Handle(c);
  const global::Time now = global::Time::Now();

  std::optional<Scope> row = FirstRow(h, user_id, key);
  if (!row) {
    // Hooks are optional: the running server installs none.
    if (const auto* hooks = global::SlotOf<ScopeRouteHooks>().Installed(); hooks && hooks->before_insert) {
      hooks->before_insert();
    }
    Scope fresh{.UserID = user_id, .ScopeKey = key, .Name = key, .CreatedAt = now, .UpdatedAt = now};
    change(fresh);
    if (auto err = h.Insert(fresh)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create scope", err);
      return;
    }
    global::ReplyOK(c, fresh);
    return;
  }
  change(*row);
  row->UpdatedAt = now;
  if (auto updated = h.Update(*row); !updated.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, update_failed, updated.error());
    return;
  }
  global::ReplyOK(c, *row);
}

void Upsert(web::Ctx& c) {
  ScopeBody body;
  if (!global::ReadJSON(c, body)) return;
  WriteScope(
      c,
      [&](Scope& row) {
        row.Name = body.Name.empty() ? row.ScopeKey : body.Name;
        row.SystemPrompt = std::move(body.SystemPrompt);
        row.EnabledTools = std::move(body.EnabledTools);
        row.ConnectionID = body.ConnectionID;
        row.Model = std::move(body.Model);
      },
      "Failed to update scope");
}

void Delete(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  auto deleted = Handle(c).DeleteWhere<Scope>("user_id = ? AND scope = ?", {user_id, std::string(c.Param("scope"))});
  if (!deleted.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete scope", deleted.error());
    return;
  }
  c.SendJSON(std::string(global::kOkNullBody));
}

void GetTools(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  const std::string_view key = c.Param("scope");
  ScopeTools out;
  out.Available = ListAvailableTools(key, user_id);
  std::optional<Scope> row = GetScope(user_id, key);
  if (row && row->EnabledTools) {
    out.Enabled = *row->EnabledTools;
  } else {
    // No choice made yet: every offered tool that is not always on.
    for (const ToolInfo& t : out.Available) {
      if (!t.AlwaysOn) out.Enabled.push_back(t.Name);
    }
  }
  global::ReplyOK(c, out);
}

void SetTools(web::Ctx& c) {
  ToolsBody body;
  if (!global::ReadJSON(c, body)) return;
  WriteScope(c, [&](Scope& row) { row.EnabledTools = std::move(body.EnabledTools); }, "Failed to update tools");
}

}  // namespace

global::Installed<ScopeRouteHooks> InstallScopeRouteHooks() { return global::Install<ScopeRouteHooks>(); }

void RegisterScopeRoutes(web::RouteGroup& group) {
  static constexpr web::Route<> kRoutes[] = {
      {"GET", "/scopes", &ListScopes},
      {"GET", "/scopes/available", &ListAvailable},
      {"PUT", "/scopes/{scope}", &Upsert},
      {"POST", "/scopes/{scope}/upsert", &Upsert},
      {"POST", "/scopes/{scope}/delete", &Delete},
      {"GET", "/scopes/{scope}/tools", &GetTools},
      {"POST", "/scopes/{scope}/tools", &SetTools},
  };
  if (auto err = web::Mount(group, kRoutes)) Log().Fatalf("failed to mount the chat scope routes: %v", err);
}

}  // namespace aichat
