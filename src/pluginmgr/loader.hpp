#pragma once
// The plugin loader: compiles an installed plugin's module, keeps compiled
// modules in a bounded least-recently-used cache, and makes instances of
// them wrapped in SafePlugin. Host functions are linked when a module is
// compiled, so each cached module is filed under the plugin's record ID and
// a cache key the caller derives from what makes its host functions differ:
// entry key "<id>:<cache key>". An empty cache key compiles afresh and
// caches nothing.
//
//   auto loader = NewPluginLoader({WithCache(dir)});
//   auto safe = (*loader)->InstanceFromPlugin(ctx, "user:7", {}, fns, record);
//
// Thread-safe. One loader compiles one module at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "pluginmgr/instance/safe_plugin.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "wasm/disk_cache.hpp"
#include "wasm/plugin/plugin.hpp"

namespace pluginmgr {

extern const global::Error kErrPluginNotFound;  // "plugin not found"
extern const global::Error kErrPluginDisabled;  // "plugin is disabled"
extern const global::Error kErrPluginBlocked;   // "plugin is blocked"

/// The bound of making an instance (the module's start function and
/// `_initialize`), within the caller's context.
inline constexpr std::chrono::seconds kInstantiateTimeout{30};

/// A hook called with the record and the manifest before each compile; it
/// may add to the manifest (the mounted directories) and may fail.
using ManifestCallback = std::function<global::Error(const types::PluginInfo&, wasm::plugin::Manifest&)>;

class PluginLoader;
using PluginLoaderOption = std::function<global::Error(PluginLoader&)>;

/// The disk cache of compiled code in `dir` ("failed to create compilation
/// cache: %w").
PluginLoaderOption WithCache(std::string dir);
PluginLoaderOption WithMaxCompiledPlugins(int n);
/// Host functions linked into every module, ahead of the caller's own.
PluginLoaderOption WithHostFunctions(std::vector<wasm::plugin::UserFunction> fns);
PluginLoaderOption WithManifestCallback(ManifestCallback hook);
/// The database that holds table "plugins"; the main database without it.
PluginLoaderOption WithDatabase(db::DB h);

class PluginLoader {
 public:
  /// An empty loader with a limit of 50, then the options in order; the
  /// first failing option ends the call.
  static global::Result<std::unique_ptr<PluginLoader>> New(std::vector<PluginLoaderOption> options = {});
  ~PluginLoader();

  /// A new instance of the record's module (compiled now or taken from the
  /// cache). `config` is added to the module's configuration values. The
  /// instantiation ends with `c` or after kInstantiateTimeout.
  /// Failures: kErrPluginDisabled, kErrPluginBlocked (with the reason),
  /// "failed to compile plugin: %w", "failed to create instance from
  /// plugin: %w".
  global::Result<std::shared_ptr<instance::SafePlugin>> InstanceFromPlugin(
      const context::Context& c, std::string_view cache_key, const std::map<std::string, std::string>& config,
      const std::vector<wasm::plugin::UserFunction>& extra, const types::PluginInfo& record);
  /// GetPluginByID, then InstanceFromPlugin.
  global::Result<std::pair<std::shared_ptr<instance::SafePlugin>, types::PluginInfo>> InstanceFromID(
      const context::Context& c, std::string_view plugin_id, std::string_view cache_key,
      const std::map<std::string, std::string>& config, const std::vector<wasm::plugin::UserFunction>& extra);
  /// The record with the lowest ID among those with `plugin_id`;
  /// kErrPluginNotFound with the database's failure.
  global::Result<types::PluginInfo> GetPluginByID(std::string_view plugin_id) const;
  /// Forgets the compiled modules of one plugin (all of every plugin when
  /// its record cannot be read). Forgotten modules are not closed.
  void Remove(std::string_view plugin_id);
  /// Closes every cached module and the disk cache.
  global::Error Close(const context::Context& c);

  /// Entries held and the limit (read lock).
  std::size_t Len() const;
  int MaxCompiled() const;
  /// The disk cache's counters, when there is one.
  std::optional<wasm::DiskCache::Counts> DiskCacheStats() const;

 private:
  friend PluginLoaderOption WithCache(std::string);
  friend PluginLoaderOption WithMaxCompiledPlugins(int);
  friend PluginLoaderOption WithHostFunctions(std::vector<wasm::plugin::UserFunction>);
  friend PluginLoaderOption WithManifestCallback(ManifestCallback);
  friend PluginLoaderOption WithDatabase(db::DB);

  struct LruEntry {
    std::string key;
    std::shared_ptr<wasm::plugin::CompiledPlugin> plugin;
  };

  PluginLoader() = default;
  global::Result<std::shared_ptr<wasm::plugin::CompiledPlugin>> CompileOrGetCompiled(
      const context::Context& c, std::string_view cache_key, const std::vector<wasm::plugin::UserFunction>& extra,
      const types::PluginInfo& record);
  global::Result<std::shared_ptr<wasm::plugin::CompiledPlugin>> CompilePlugin(
      const std::vector<wasm::plugin::UserFunction>& extra, const types::PluginInfo& record);
  db::DB Database() const;

  std::shared_ptr<wasm::DiskCache> cache_;
  std::unordered_map<std::string, std::list<LruEntry>::iterator> compiled_;
  std::list<LruEntry> lru_;
  int max_compiled_ = 50;
  std::vector<wasm::plugin::UserFunction> host_functions_;
  ManifestCallback manifest_callback_;
  std::optional<db::DB> db_;
  mutable std::shared_mutex mu_;
};

/// PluginLoader::New.
global::Result<std::unique_ptr<PluginLoader>> NewPluginLoader(std::vector<PluginLoaderOption> options = {});

}  // namespace pluginmgr
