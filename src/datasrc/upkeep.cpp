// Keeping the live state in step with changes made elsewhere, and the narrow
// entry points of other packages.
#include <set>

#include "datasrc/datasrc.hpp"
#include "datasrc/internal/log.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/types/plugin_info.hpp"

namespace datasrc {

global::Result<std::vector<ConfigField>> ConfigFieldsForConnection(const Connection& c) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc manager not initialized");
  if (c.IsPlugin()) {
    auto p = m->Plugins();
    if (!p || !p->ConfigFields) return global::Error::New("datasrc or plugin manager not initialized");
    return p->ConfigFields(*c.PluginID);
  }
  if (!c.Service.empty()) return m->Registry().GetConfigFields(c.Service);
  return std::vector<ConfigField>{};
}

void HandlePluginUpdated(const std::string& plugin_id, const std::string& category) {
  auto m = Manager();
  if (!m) return;
  const db::DB h = m->DB();
  auto rows = h.Find<Connection>("plugin_id = ?", {plugin_id});
  if (!rows.ok()) {
    Log().Errorf("failed to query connections for updated plugin %s: %v", plugin_id, rows.error());
    return;
  }
  if (rows->empty()) return;
  if (auto updated = h.Exec("UPDATE datasrc_connections SET category = ? WHERE plugin_id = ?", {category, plugin_id});
      !updated.ok()) {
    Log().Errorf("failed to update connection categories for plugin %s: %v", plugin_id, updated.error());
  }
  std::set<std::uint64_t> told;
  for (const Connection& c : *rows) {
    if (auto err = m->DropConnection(c.ID)) {
      Log().Warnf("failed to remove instance for connection %d: %v", c.ID, err);
    }
    if (told.insert(c.UserID).second) NotifyDataSourcesChanged(c.UserID);
  }
  Log().Infof("refreshed %d connection(s) for updated plugin %s", rows->size(), plugin_id);
}

global::Error CreateConnection(Connection c) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc manager not initialized");
  if (c.UserID == 0) return global::Error::New("connection userID is required");
  if (c.Service.empty() && !c.PluginID) return global::Error::New("either service or pluginID is required");
  if (c.Label.empty()) c.Label = c.Service;
  if (c.Type.empty()) c.Type = c.PluginID ? "plugin" : "builtin";
  auto fields = ConfigFieldsForConnection(c);
  if (!fields.ok()) return global::Errorf("failed to resolve config fields: %w", fields.error());
  c.SetConfigFields(std::move(*fields));
  if (auto err = InsertConnectionWithRoom(m->DB(), c)) {
    if (global::AsExtError(err) != nullptr) return err;
    return global::Errorf("failed to create connection: %w", err);
  }
  NotifyDataSourcesChanged(c.UserID);
  return {};
}

global::Error InsertConnectionWithRoom(const db::DB& h, Connection& c) {
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto locked = tx.LockInTransaction("datasrc_connections", c.UserID)) return locked;
    auto n = tx.Count<Connection>("user_id = ?", {c.UserID});
    if (!n.ok()) return global::Errorf("failed to count connections: %w", n.error());
    if (*n >= static_cast<std::int64_t>(kMaxConnectionsPerUser)) {
      const std::string sentence = global::Sprintf("Maximum connections (%d) reached", kMaxConnectionsPerUser);
      return global::NewExtError(global::kCodeInvalidInput,
                                 global::Errorf("user %d has %d connections", c.UserID, *n), sentence)
          .ToError();
    }
    return core::InsertConnection(tx, c);
  });
  if (err) c.ID = 0;  // rolled back: the assigned ID names no row
  return err;
}

global::Error DeleteConnectionByService(std::uint64_t user_id, const std::string& service) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc manager not initialized");
  const db::DB h = m->DB();
  auto rows = h.Find<Connection>("user_id = ? AND service = ?", {user_id, service});
  if (!rows.ok()) return global::Errorf("failed to query connections: %w", rows.error());
  for (const Connection& c : *rows) {
    if (auto deleted = h.Delete(c); !deleted.ok()) {
      return global::Errorf("failed to delete connection %d: %w", c.ID, deleted.error());
    }
    (void)m->DropConnection(c.ID);
  }
  if (!rows->empty()) NotifyDataSourcesChanged(user_id);
  return {};
}

global::Error RegisterProvider(const std::string& service, core::DataSourceFactory factory,
                               std::function<std::vector<ConfigField>()> fields, core::DataSourceMetadata metadata) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc manager not initialized");
  m->Registry().RegisterBuiltIn(service, std::move(factory), std::move(fields), std::move(metadata));
  return {};
}

std::vector<std::string> ConnectionFeatures(std::uint64_t connection_id) {
  auto m = Manager();
  if (!m) return {};
  auto c = m->Registry().GetConnection(connection_id);
  if (!c.ok()) return {};
  if (c->IsPlugin()) {
    auto p = m->DB().First<pluginmgr::types::PluginInfo>("plugin_id = ?", {*c->PluginID});
    return p.ok() ? p->Features : std::vector<std::string>{};
  }
  auto inst = m->Registry().GetInstance(connection_id);
  if (!inst.ok()) return {};
  auto features = (*inst)->GetFeatures();
  return features.ok() ? std::move(*features) : std::vector<std::string>{};
}

}  // namespace datasrc
