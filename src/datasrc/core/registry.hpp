#pragma once
// The built-in services, the plugin factory and exactly one live instance
// per connection ID, built on first use from the stored connection.
//
// One read-write lock guards the maps; an instance is built (its row read
// included) while the write lock is held (after a second look-up), so two
// first uses of one connection build it once, and a slow build delays every
// other look-up.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "datasrc/core/datasource.hpp"
#include "db/db.hpp"

namespace datasrc::core {

class Registry {
 public:
  /// `db` loads connection rows; a null handle reads db::MainDB() at each use.
  explicit Registry(db::DB db = {}) : db_(std::move(db)) {}

  /// Stores (or replaces) the registration of `service`.
  void RegisterBuiltIn(const std::string& service, DataSourceFactory factory,
                       std::function<std::vector<ConfigField>()> fields, DataSourceMetadata metadata);
  /// The service's declared fields; empty for a service nobody registered.
  std::vector<ConfigField> GetConfigFields(const std::string& service) const;
  std::map<std::string, BuiltInRegistration> GetBuiltIns() const;
  void RegisterPluginFactory(DataSourceFactory factory);
  bool HasPluginFactory() const;

  /// The live instance, built when missing: "connection %d not found: %w",
  /// "plugin factory not registered", "unknown service: %s", "failed to
  /// decrypt configuration for connection %d: %w", "failed to create data
  /// source instance: %w". A failed build stores nothing.
  global::Result<DataSourcePtr> GetInstance(std::uint64_t id);
  /// The live instance, never built.
  std::pair<DataSourcePtr, bool> CachedInstance(std::uint64_t id) const;
  /// Shuts the live instance down and forgets it; a failed Shutdown keeps it
  /// ("failed to shutdown instance: %w"). No instance is no error.
  global::Error RemoveInstance(std::uint64_t id);
  /// Forgets the live instance without shutting it down and hands it to
  /// the caller (who shuts it down); null when there is none.
  DataSourcePtr TakeInstance(std::uint64_t id);
  /// Shuts every instance down and forgets them all, failures included
  /// ("errors during shutdown: %v" over "connection %d: %w" items).
  global::Error ShutdownAll();
  /// The row by primary key, neither field list set nor decrypted.
  global::Result<Connection> GetConnection(std::uint64_t id) const;
  /// The owning user of a row, read alone; "connection %d not found".
  global::Result<std::uint64_t> ConnectionOwner(std::uint64_t id) const;
  /// Live instances (tests, statistics).
  std::size_t InstanceCount() const;

 private:
  db::DB Handle() const;

  db::DB db_;
  std::map<std::uint64_t, DataSourcePtr> instances_;
  std::map<std::string, BuiltInRegistration> built_ins_;
  DataSourceFactory plugin_factory_;
  mutable std::shared_mutex mu_;
};

}  // namespace datasrc::core
