#include "pluginmgr/loader.hpp"

#include "db/store.hpp"
#include "global/format.hpp"
#include "pluginmgr/pstats/pstats.hpp"

namespace pluginmgr {

const global::Error kErrPluginNotFound = global::Error::New("plugin not found");
const global::Error kErrPluginDisabled = global::Error::New("plugin is disabled");
const global::Error kErrPluginBlocked = global::Error::New("plugin is blocked");

namespace {

// The database's failure behind a failed lookup.
struct LookupFailure {
  global::Error err;
};

global::Error CheckRecord(const types::PluginInfo& r) {
  if (!r.Enabled) return kErrPluginDisabled;
  if (r.Blocked) return global::Errorf("%w: %s", kErrPluginBlocked, r.BlockedReason);
  return {};
}

}  // namespace

PluginLoaderOption WithCache(std::string dir) {
  return [dir](PluginLoader& l) -> global::Error {
    auto cache = wasm::DiskCache::Open(dir);
    if (!cache.ok()) {
      // The disk cache's own text already says what failed.
      if (cache.error().Is(wasm::kErrCompilationCache)) return cache.error();
      return global::Errorf("%w: %w", wasm::kErrCompilationCache, cache.error());
    }
    l.cache_ = *cache;
    return {};
  };
}

PluginLoaderOption WithMaxCompiledPlugins(int n) {
  return [n](PluginLoader& l) -> global::Error {
    l.max_compiled_ = n;
    return {};
  };
}

PluginLoaderOption WithHostFunctions(std::vector<wasm::plugin::UserFunction> fns) {
  return [fns](PluginLoader& l) -> global::Error {
    l.host_functions_ = fns;
    return {};
  };
}

PluginLoaderOption WithManifestCallback(ManifestCallback hook) {
  return [hook](PluginLoader& l) -> global::Error {
    l.manifest_callback_ = hook;
    return {};
  };
}

PluginLoaderOption WithDatabase(db::DB h) {
  return [h](PluginLoader& l) -> global::Error {
    l.db_ = h;
    return {};
  };
}

global::Result<std::unique_ptr<PluginLoader>> PluginLoader::New(std::vector<PluginLoaderOption> options) {
  std::unique_ptr<PluginLoader> l(new PluginLoader());
  for (auto& opt : options) {
    if (auto err = opt(*l)) return err;
  }
  return l;
}

global::Result<std::unique_ptr<PluginLoader>> NewPluginLoader(std::vector<PluginLoaderOption> options) {
  return PluginLoader::New(std::move(options));
}

PluginLoader::~PluginLoader() = default;

db::DB PluginLoader::Database() const { return db_ ? *db_ : db::MainDB(); }

global::Result<types::PluginInfo> PluginLoader::GetPluginByID(std::string_view plugin_id) const {
  auto h = Database();
  if (!h) {
    return global::Error::WithPayload("plugin not found: no database", LookupFailure{}, kErrPluginNotFound);
  }
  auto r = h.First<types::PluginInfo>("plugin_id = ?", {std::string(plugin_id)});
  if (!r.ok()) {
    return global::Error::WithPayload(global::Sprintf("plugin not found: %s", r.error().Text()),
                                      LookupFailure{r.error()}, kErrPluginNotFound);
  }
  return std::move(*r);
}

global::Result<std::shared_ptr<wasm::plugin::CompiledPlugin>> PluginLoader::CompilePlugin(
    const std::vector<wasm::plugin::UserFunction>& extra, const types::PluginInfo& record) {
  // One module file, no expected hash; no host is allowed to the runtime's
  // own HTTP function; mounts only from the hook.
  wasm::plugin::Manifest m{.wasm_path = record.Path};
  if (manifest_callback_) {
    if (auto err = manifest_callback_(record, m)) return err;
  }
  wasm::plugin::CompileOptions o{.cache = cache_, .wasi = true};
  o.functions = host_functions_;
  o.functions.insert(o.functions.end(), extra.begin(), extra.end());
  auto compiled = wasm::plugin::CompiledPlugin::Compile(m, std::move(o));
  if (!compiled.ok()) return global::Errorf("failed to compile plugin: %w", compiled.error());
  return *compiled;
}

global::Result<std::shared_ptr<wasm::plugin::CompiledPlugin>> PluginLoader::CompileOrGetCompiled(
    const context::Context&, std::string_view cache_key, const std::vector<wasm::plugin::UserFunction>& extra,
    const types::PluginInfo& record) {
  if (auto err = CheckRecord(record)) return err;
  if (cache_key.empty()) return CompilePlugin(extra, record);

  const std::string key = global::Sprintf("%d:%s", record.ID, cache_key);
  std::unique_lock lock(mu_);
  if (auto it = compiled_.find(key); it != compiled_.end()) {
    if (it->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second);
    pstats::RecordCacheHit();
    return it->second->plugin;
  }
  auto compiled = CompilePlugin(extra, record);
  if (!compiled.ok()) return compiled.error();
  pstats::RecordCacheMiss();
  lru_.push_front(LruEntry{key, *compiled});
  compiled_[key] = lru_.begin();
  const std::size_t limit = max_compiled_ > 0 ? static_cast<std::size_t>(max_compiled_) : 50;
  if (lru_.size() > limit) {
    auto& victim = lru_.back();
    pstats::RecordCacheEviction();
    compiled_.erase(victim.key);
    auto plugin = std::move(victim.plugin);
    lru_.pop_back();
    plugin->Close();
  }
  return *compiled;
}

global::Result<std::shared_ptr<instance::SafePlugin>> PluginLoader::InstanceFromPlugin(
    const context::Context& c, std::string_view cache_key, const std::map<std::string, std::string>& config,
    const std::vector<wasm::plugin::UserFunction>& extra, const types::PluginInfo& record) {
  if (auto err = CheckRecord(record)) return err;
  auto compiled = CompileOrGetCompiled(c, cache_key, extra, record);
  if (!compiled.ok()) return compiled.error();
  // A start function or `_initialize` that never returns must not hold the
  // caller: instantiation has a bound of its own within the caller's.
  auto [ic, release] = context::WithTimeout(c, kInstantiateTimeout);
  auto inst = (*compiled)->Instantiate(ic, config);
  release();
  if (!inst.ok()) return global::Errorf("failed to create instance from plugin: %w", inst.error());
  // An uncached module lives as long as its instance: the instance holds it.
  return instance::NewSafePlugin(std::move(*inst));
}

global::Result<std::pair<std::shared_ptr<instance::SafePlugin>, types::PluginInfo>> PluginLoader::InstanceFromID(
    const context::Context& c, std::string_view plugin_id, std::string_view cache_key,
    const std::map<std::string, std::string>& config, const std::vector<wasm::plugin::UserFunction>& extra) {
  auto record = GetPluginByID(plugin_id);
  if (!record.ok()) return record.error();
  auto safe = InstanceFromPlugin(c, cache_key, config, extra, *record);
  if (!safe.ok()) return safe.error();
  return std::make_pair(*safe, std::move(*record));
}

void PluginLoader::Remove(std::string_view plugin_id) {
  auto record = GetPluginByID(plugin_id);
  std::unique_lock lock(mu_);
  if (!record.ok()) {
    compiled_.clear();
    lru_.clear();
    return;
  }
  const std::string prefix = global::Sprintf("%d:", record->ID);
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->key.starts_with(prefix)) {
      compiled_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

global::Error PluginLoader::Close(const context::Context&) {
  std::unique_lock lock(mu_);
  for (auto& e : lru_) e.plugin->Close();
  compiled_.clear();
  lru_.clear();
  if (cache_) return cache_->Close();
  return {};
}

std::size_t PluginLoader::Len() const {
  std::shared_lock lock(mu_);
  return lru_.size();
}

int PluginLoader::MaxCompiled() const {
  std::shared_lock lock(mu_);
  return max_compiled_;
}

std::optional<wasm::DiskCache::Counts> PluginLoader::DiskCacheStats() const {
  if (!cache_) return std::nullopt;
  return cache_->Stats();
}

}  // namespace pluginmgr
