// The web client's routes for a user's data-source connections, under
// /api/datasrc, and the AI chat's group /api/aichat.
#include <optional>
#include <string>
#include <vector>

#include "aichat/compat.hpp"
#include "aichat/scope_routes.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/internal/log.hpp"
#include "datasrc/internal/state.hpp"
#include "datasrc/query.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace datasrc {
namespace {

constexpr std::string_view kTag = "datasrc";

struct GetConnectionsRequest {
  std::vector<std::string> Categories;
  FeaturesFilter Features;
  std::string Chain;
  static void Describe(rec::Record<GetConnectionsRequest>& r) {
    r.Name("datasrc.GetConnectionsRequest");
    r.Field("Categories", &GetConnectionsRequest::Categories).Json("categories");
    r.Field("Features", &GetConnectionsRequest::Features).Json("features");
    r.Field("Chain", &GetConnectionsRequest::Chain).Json("chain");
  }
};

struct SupportedDataSource {
  std::string Service;
  std::optional<std::uint64_t> PluginID;
  std::string Name;
  std::string Type;
  std::string Description;
  std::vector<ConfigField> ConfigFields;
  static void Describe(rec::Record<SupportedDataSource>& r) {
    r.Name("datasrc.SupportedDataSource");
    r.Field("Service", &SupportedDataSource::Service).Json("service");
    r.Field("PluginID", &SupportedDataSource::PluginID).Json("pluginId").OmitEmpty();
    r.Field("Name", &SupportedDataSource::Name).Json("name");
    r.Field("Type", &SupportedDataSource::Type).Json("type");
    r.Field("Description", &SupportedDataSource::Description).Json("description").OmitEmpty();
    r.Field("ConfigFields", &SupportedDataSource::ConfigFields).Json("configFields");
  }
};

struct SaveConnectionRequest {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Category;
  std::string Service;
  std::optional<std::string> PluginID;
  json::Value Configuration = json::Value::object();
  static void Describe(rec::Record<SaveConnectionRequest>& r) {
    r.Name("datasrc.SaveConnectionRequest");
    r.Field("ID", &SaveConnectionRequest::ID).Json("id");
    r.Field("Label", &SaveConnectionRequest::Label).Json("label").Rules("required,max=200");
    r.Field("Category", &SaveConnectionRequest::Category).Json("category").Rules("required");
    r.Field("Service", &SaveConnectionRequest::Service).Json("service");
    r.Field("PluginID", &SaveConnectionRequest::PluginID).Json("pluginId");
    r.Field("Configuration", &SaveConnectionRequest::Configuration).Json("configuration");
  }
};

struct DeleteConnectionRequest {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<DeleteConnectionRequest>& r) {
    r.Name("datasrc.DeleteConnectionRequest");
    r.Field("ID", &DeleteConnectionRequest::ID).Json("id").Rules("required,gt=0");
  }
};

db::DB Handle(web::Ctx& c, const std::shared_ptr<DataSourceManager>& m) {
  return (m ? m->DB() : db::MainDB()).WithContext(c.Context());
}

void GetConnections(web::Ctx& c) {
  GetConnectionsRequest body;
  if (!global::ReadJSON(c, body)) return;
  ConnectionsQuery q{.UserID = session::GetUserID(c), .Categories = body.Categories, .Chain = body.Chain};
  if (!body.Features.IsZero()) q.Features = body.Features;
  auto rows = q.Execute();
  if (!rows.ok()) {
    // Logged where it was made.
    global::ReplyWith(global::ToExtError(rows.error(), "Failed to fetch connections"), c);
    return;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    Connection& row = (*rows)[i];
    // The edit form shows the settings: declared ones only, and every
    // sealed value as the mask (the stored text is ciphertext).
    if (auto fields = ConfigFieldsForConnection(row); fields.ok()) {
      for (ConfigField& f : *fields) f.Mask = f.Mask || f.Encrypt;
      row.SetConfigFields(std::move(*fields));
    }
    if (i) list += ',';
    list += row.MarshalJSON();
  }
  list += ']';
  global::ReplyOK(c, json::Raw{std::move(list)});
}

global::Result<std::vector<ConfigField>> PluginFieldsByRow(const db::DB& h, std::uint64_t row_id) {
  auto row = h.First<pluginmgr::types::PluginInfo>("id = ?", {row_id});
  if (!row.ok()) return global::Errorf("plugin not found: %w", row.error());
  auto m = Manager();
  auto p = m ? m->Plugins() : nullptr;
  if (!p || !p->ConfigFieldsByRow) return global::Error::New("datasrc or plugin manager not initialized");
  return p->ConfigFieldsByRow(row_id);
}

void GetSupported(web::Ctx& c) {
  const std::string category(c.Param("category"));
  if (category.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Category parameter is required",
                      global::Error::New("category parameter is missing"));
    return;
  }
  if (!edition::Current().IsDatasrcCategoryAllowed(category)) {
    global::ReplyOK(c, std::vector<SupportedDataSource>{});
    return;
  }
  auto m = Manager();
  if (!m) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "System not properly initialized",
                      global::Error::New("datasrc manager not initialized"));
    return;
  }
  std::vector<SupportedDataSource> out;
  for (const auto& [service, reg] : m->Registry().GetBuiltIns()) {
    if (reg.Metadata.Category != category) continue;
    out.push_back({.Service = reg.Metadata.Service,
                   .Name = reg.Metadata.Name,
                   .Type = "builtin",
                   .Description = reg.Metadata.Description,
                   .ConfigFields = reg.ConfigFieldsFunc ? reg.ConfigFieldsFunc() : std::vector<ConfigField>{}});
  }
  // Without the plugin manager no plugin can serve a connection (and its
  // table may not exist yet): the built-ins are the whole list.
  if (!m->Plugins()) {
    global::ReplyOK(c, out);
    return;
  }
  const db::DB h = Handle(c, m);
  auto plugins = h.Find<pluginmgr::types::PluginInfo>("enabled = ? AND category = ?", {true, category});
  if (!plugins.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch plugin data sources",
                      global::Errorf("failed to query plugins: %w", plugins.error()));
    return;
  }
  for (const auto& p : *plugins) {
    auto fields = PluginFieldsByRow(h, p.ID);
    if (!fields.ok()) {
      Log().Errorf("Failed to get config fields for plugin %s: %v\n", p.PluginID, fields.error());
      continue;
    }
    out.push_back({.Service = p.PluginID,
                   .PluginID = p.ID,
                   .Name = p.Name,
                   .Type = "plugin",
                   .Description = p.Description,
                   .ConfigFields = std::move(*fields)});
  }
  global::ReplyOK(c, out);
}

// Whether the connection's data source exists: a registered built-in
// service, or an installed plugin. Saving to anything else would store its
// secrets in the clear, since no declaration says which values are secret.
bool SourceExists(const db::DB& h, const DataSourceManager& m, const Connection& conn) {
  if (conn.IsPlugin()) return h.First<pluginmgr::types::PluginInfo>("plugin_id = ?", {*conn.PluginID}).ok();
  return const_cast<DataSourceManager&>(m).Registry().GetBuiltIns().contains(conn.Service);
}

void SaveConnection(web::Ctx& c) {
  SaveConnectionRequest body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Service.empty() && !body.PluginID) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                      "Either service (for built-ins) or pluginID (for plugins) must be specified",
                      global::Error::New("either service (for built-ins) or pluginID (for plugins) must be specified"));
    return;
  }
  const std::uint64_t user_id = session::GetUserID(c);
  if (auto& check = CheckServiceAccess()) {
    if (auto err = check(body.Service, user_id)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, err.Text(), err);
      return;
    }
  }
  auto m = Manager();
  if (!m) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "System not properly initialized",
                      global::Error::New("datasrc manager not initialized"));
    return;
  }
  if (!body.Configuration.is_object()) body.Configuration = json::Value::object();
  // Every list of the user's connections carries the settings: one large
  // save would weigh on each later list reply.
  if (body.Configuration.dump().size() > kMaxConfigurationBytes) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput,
                                std::vector<global::ValidationError>{{.Field = "Configuration", .Tag = "max"}}));
    return;
  }
  const db::DB h = Handle(c, m);
  const std::string type = body.PluginID ? "plugin" : "builtin";
  Connection conn;
  const bool create = body.ID == 0;
  if (create) {
    conn = Connection{.Label = body.Label,
                      .UserID = user_id,
                      .Type = type,
                      .Service = body.Service,
                      .Category = body.Category,
                      .PluginID = body.PluginID,
                      .Configuration = body.Configuration};
  } else {
    auto row = m->Registry().GetConnection(body.ID);
    if (!row.ok()) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Connection not found", row.error());
      return;
    }
    if (row->UserID != user_id) {
      global::ReplyFail(
          c, Log(), global::kCodeInvalidInput, "You don't have permission to update this connection",
          global::Errorf("user %d attempted to update connection %d owned by user %d", user_id, body.ID, row->UserID));
      return;
    }
    conn = std::move(*row);
    conn.Label = body.Label;
    conn.Category = body.Category;
    conn.Service = body.Service;
    conn.PluginID = body.PluginID;
    conn.Type = type;
  }
  if (!SourceExists(h, *m, conn)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Unknown data source",
                      global::Errorf("no data source %q is registered or installed", conn.GetPluginID()));
    return;
  }
  auto fields = ConfigFieldsForConnection(conn);
  if (!fields.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get configuration fields", fields.error());
    return;
  }
  conn.SetConfigFields(*fields);
  if (!create) {
    if (auto err = conn.DecryptConfiguration()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to decrypt existing configuration", err);
      return;
    }
    json::Value previous = std::move(conn.Configuration);
    conn.Configuration = body.Configuration;
    for (const ConfigField& f : *fields) {
      if (!f.Mask) continue;
      auto sent = conn.Configuration.find(f.Name);
      if (sent == conn.Configuration.end() || !sent->is_string() || *sent != core::kMaskedValue) continue;
      if (auto old = previous.find(f.Name); old != previous.end()) *sent = *old;
    }
  }
  global::Error err;
  if (create) {
    err = InsertConnectionWithRoom(h, conn);
    if (err && global::AsExtError(err) != nullptr) {  // the bound, answered as it is
      global::ReplyWith(global::ToExtError(err, "Failed to save connection"), c);
      return;
    }
  } else {
    auto updated = core::UpdateConnection(h, conn);
    if (!updated.ok()) err = updated.error();
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save connection", err);
    return;
  }
  // The live instance, its streams and its cached answers were made from
  // the old settings: the next use starts from the saved row.
  if (auto dropped = m->DropConnection(conn.ID)) {
    Log().Warnf("failed to shut down the old instance of connection %d: %v", conn.ID, dropped);
  }
  NotifyDataSourcesChanged(user_id, &c);
  global::ReplyOK(c);
}

void DeleteConnection(web::Ctx& c) {
  DeleteConnectionRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  auto m = Manager();
  const db::DB h = Handle(c, m);
  auto row = h.First<Connection>("id = ?", {body.ID});
  if (!row.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Connection not found", row.error());
    return;
  }
  if (row->UserID != user_id) {
    global::ReplyFail(
        c, Log(), global::kCodeInvalidInput, "You don't have permission to delete this connection",
        global::Errorf("user %d attempted to delete connection %d owned by user %d", user_id, body.ID, row->UserID));
    return;
  }
  if (!m) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "System not properly initialized",
                      global::Error::New("datasrc manager not initialized"));
    return;
  }
  if (auto deleted = h.Delete(*row); !deleted.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete connection from database", deleted.error());
    return;
  }
  // After the row is gone, so that no request in between builds the
  // instance again from it. Its cached answers go too: a database restored
  // from an older copy may hand this ID out again.
  if (auto err = m->DropConnection(body.ID)) {
    Log().Warnf("failed to shut down the instance of deleted connection %d: %v", body.ID, err);
  }
  NotifyDataSourcesChanged(user_id, &c);
  global::ReplyOK(c);
}

// Below "/datasrc".
constexpr web::Route<> kRoutes[] = {
    {"POST", "/connections", &GetConnections},
    {"GET", "/supported/{category}", &GetSupported},
    {"POST", "/connection/save", &SaveConnection},
    {"POST", "/connection/delete", &DeleteConnection},
};

}  // namespace

web::RouteGroup* DatasrcGroup() { return CurrentState().group.get(); }

void ReleaseDatasrcGroup() { CurrentState().group.reset(); }

std::vector<std::function<void(web::RouteGroup&)>>& DatasrcMounts() { return CurrentState().mounts; }

ServiceAccessCheck& CheckServiceAccess() { return CurrentState().service_access; }

void NotifyDataSourcesChanged(std::uint64_t user_id, web::Ctx* sender) {
  if (auto err = ws::UserMsg{.UserIDs = {user_id}, .SenderCtx = sender, .Event = "data-sources-changed"}.Send()) {
    Log().Warnf("failed to send data-sources-changed: %v", err);
  }
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  ReleaseDatasrcGroup();
  // Kept until the plugin system has mounted its routes on it.
  web::RouteGroup& g = *(CurrentState().group = std::make_unique<web::RouteGroup>(api.Group("/datasrc")));
  if (auto err = web::Mount(g, kRoutes)) return err;
  for (const auto& mount : DatasrcMounts()) mount(g);

  web::RouteGroup chat = api.Group("/aichat");
  aichat::RegisterScopeRoutes(chat);
  aichat::MountCompatSurface(chat);
  return {};
}

}  // namespace datasrc
