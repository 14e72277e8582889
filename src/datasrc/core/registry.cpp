#include "datasrc/core/registry.hpp"

#include <mutex>

#include "db/store.hpp"
#include "global/format.hpp"

namespace datasrc::core {

void DataSourceMetadata::Describe(rec::Record<DataSourceMetadata>& r) {
  r.Name("core.DataSourceMetadata");
  r.Field("Service", &DataSourceMetadata::Service).Json("service");
  r.Field("Name", &DataSourceMetadata::Name).Json("name");
  r.Field("Description", &DataSourceMetadata::Description).Json("description");
  r.Field("Category", &DataSourceMetadata::Category).Json("category");
}

db::DB Registry::Handle() const { return db_ ? db_ : db::MainDB(); }

void Registry::RegisterBuiltIn(const std::string& service, DataSourceFactory factory,
                               std::function<std::vector<ConfigField>()> fields, DataSourceMetadata metadata) {
  std::unique_lock lk(mu_);
  built_ins_[service] = BuiltInRegistration{
      .Factory = std::move(factory), .ConfigFieldsFunc = std::move(fields), .Metadata = std::move(metadata)};
}

std::vector<ConfigField> Registry::GetConfigFields(const std::string& service) const {
  std::shared_lock lk(mu_);
  auto it = built_ins_.find(service);
  if (it == built_ins_.end() || !it->second.ConfigFieldsFunc) return {};
  return it->second.ConfigFieldsFunc();
}

std::map<std::string, BuiltInRegistration> Registry::GetBuiltIns() const {
  std::shared_lock lk(mu_);
  return built_ins_;
}

void Registry::RegisterPluginFactory(DataSourceFactory factory) {
  std::unique_lock lk(mu_);
  plugin_factory_ = std::move(factory);
}

bool Registry::HasPluginFactory() const {
  std::shared_lock lk(mu_);
  return static_cast<bool>(plugin_factory_);
}

global::Result<Connection> Registry::GetConnection(std::uint64_t id) const {
  auto row = Handle().First<Connection>("id = ?", {id});
  if (!row.ok()) return global::Errorf("connection %d not found: %w", id, row.error());
  if (!row->Configuration.is_object()) row->Configuration = json::Value::object();
  return std::move(*row);
}

global::Result<std::uint64_t> Registry::ConnectionOwner(std::uint64_t id) const {
  auto rows = Handle().Query("SELECT user_id FROM datasrc_connections WHERE id = ?", {id});
  if (!rows.ok()) return global::Errorf("connection %d not found: %w", id, rows.error());
  if (rows->empty() || rows->rows[0].empty() || rows->rows[0][0].type() != db::Value::Type::kInt) {
    return global::Errorf("connection %d not found", id);
  }
  return static_cast<std::uint64_t>(rows->rows[0][0].Int());
}

global::Result<DataSourcePtr> Registry::GetInstance(std::uint64_t id) {
  {
    std::shared_lock lk(mu_);
    if (auto it = instances_.find(id); it != instances_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  if (auto it = instances_.find(id); it != instances_.end()) return it->second;
  // The row is read under the lock: a save that commits and then drops the
  // instance either finds this build registered (and drops it) or comes
  // before it (and the build reads the saved row). Read before the lock, a
  // build could register the old settings after the drop.
  auto conn = GetConnection(id);
  if (!conn.ok()) return conn.error();
  global::Result<DataSourcePtr> built = global::Error{};
  if (conn->IsPlugin()) {
    if (!plugin_factory_) return global::Error::New("plugin factory not registered");
    built = plugin_factory_(*conn);
  } else {
    auto reg = built_ins_.find(conn->Service);
    if (reg == built_ins_.end()) return global::Errorf("unknown service: %s", conn->Service);
    if (reg->second.ConfigFieldsFunc) conn->SetConfigFields(reg->second.ConfigFieldsFunc());
    if (auto err = conn->DecryptConfiguration()) {
      return global::Errorf("failed to decrypt configuration for connection %d: %w", id, err);
    }
    built = reg->second.Factory(*conn);
  }
  if (!built.ok()) return global::Errorf("failed to create data source instance: %w", built.error());
  if (!*built) return global::Error::New("failed to create data source instance: no instance");
  instances_[id] = *built;
  return *built;
}

DataSourcePtr Registry::TakeInstance(std::uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return nullptr;
  DataSourcePtr inst = std::move(it->second);
  instances_.erase(it);
  return inst;
}

std::pair<DataSourcePtr, bool> Registry::CachedInstance(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return {nullptr, false};
  return {it->second, true};
}

global::Error Registry::RemoveInstance(std::uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return {};
  if (auto err = it->second->Shutdown()) return global::Errorf("failed to shutdown instance: %w", err);
  instances_.erase(it);
  return {};
}

global::Error Registry::ShutdownAll() {
  std::unique_lock lk(mu_);
  std::vector<global::Error> failures;
  for (auto& [id, inst] : instances_) {
    if (auto err = inst->Shutdown()) failures.push_back(global::Errorf("connection %d: %w", id, err));
  }
  instances_.clear();
  if (failures.empty()) return {};
  return global::Errorf("errors during shutdown: %v", failures);
}

std::size_t Registry::InstanceCount() const {
  std::shared_lock lk(mu_);
  return instances_.size();
}

}  // namespace datasrc::core
