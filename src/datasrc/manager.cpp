#include "datasrc/manager.hpp"

#include <charconv>
#include <mutex>

#include "aichat/scopes.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/internal/log.hpp"
#include "datasrc/internal/state.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/slot.hpp"

namespace datasrc {
namespace {

// Cleared entries expire from the file at most this long after their time.
constexpr auto kCacheCleanupInterval = std::chrono::seconds(300);

global::Error MigrateTable(const db::DB& h, const rec::RecordInfo& info) {
  if (auto err = db::Migrate(h, info)) return global::Errorf("AutoMigrate failed for %s: %v", info.name, err);
  return {};
}

// ---- the steps of Init, in order ----

global::Error EnsureTables(const db::DB& h) {
  if (auto err = MigrateTable(h, rec::Info<Connection>())) return err;
  if (auto& f = StartupHooks().ensure_ai_tables) {
    if (auto err = f()) return err;
  }
  // The chat tables were always best effort: a failure shows in their routes.
  if (auto err = MigrateTable(h, rec::Info<aichat::Conversation>())) Log().Errorf("%v", err);
  if (auto err = MigrateTable(h, rec::Info<aichat::Scope>())) Log().Errorf("%v", err);
  return {};
}

void MigrateAIScopes(const db::DB& h) {
  // Rows from before the index existed: the newest of each pair stays. Both
  // statements may fail harmlessly (the table missing after a failed
  // migration); the routes then report their own failures.
  (void)h.Exec("DELETE FROM ai_scopes WHERE id NOT IN (SELECT MAX(id) FROM ai_scopes GROUP BY user_id, scope)");
  (void)h.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_ai_scopes_user_scope ON ai_scopes (user_id, scope)");
}

global::Result<std::string> EnsureDataDir() {
  if (auto err = files::EnsureAppDir("datasrc")) return global::Errorf("failed to create data dir for data sources: %v", err);
  return files::AppDataDir("datasrc");
}

global::Result<std::shared_ptr<DataSourceManager>> BuildManager(const std::string& dir, concurrency::Executor* timers) {
  auto m = DataSourceManager::New({.data_dir = dir, .executor = timers});
  if (!m.ok()) return m.error();
  Log().Infof("Using data source cache DB: %s", dir);
  SetManager(*m);
  return m;
}

global::Error RunHook(const std::function<global::Error()>& f) { return f ? f() : global::Error{}; }

void SubscribeUserRegistered() {
  events::Default().Subscribe<events::UserRegistered>([](const events::UserRegistered&) {
    if (auto err = RunHook(StartupHooks().declare_settings)) Log().Errorf("failed to declare settings: %v", err);
  });
}

void SubscribeShutdown() {
  // The instances' plugin exports run their shutdown and no child process
  // of an instance outlives the server.
  events::Default().Subscribe<events::Shutdown>([](const events::Shutdown&) {
    ReleaseDatasrcGroup();
    auto m = Manager();
    if (!m) return;
    if (auto err = m->Shutdown()) Log().Errorf("failed to shut down: %v", err);
    m->Actors().Shutdown();
    // Nothing serves any more; a later server in this process starts afresh.
    SetManager(nullptr);
  });
}

void SubscribePluginUpdated() {
  events::Default().Subscribe<events::PluginUpdated>([](const events::PluginUpdated& ev) {
    if (ev.AppID != "datasrc") return;
    HandlePluginUpdated(ev.PluginID, ev.Category);
  });
}

}  // namespace

Hooks& StartupHooks() { return CurrentState().hooks; }

bool FirstFill(std::string_view package) { return CurrentState().filled.emplace(package).second; }

void RegisterBuiltIns(core::Registry& registry, const std::shared_ptr<ratelimit::RateLimiter>& limiter) {
  for (const BuiltinRegistrar& f : StartupHooks().register_builtins) {
    if (f) f(registry, limiter);
  }
}

State& CurrentState() { return global::SlotOf<State>().Get(); }

global::Installed<State> InstallState() { return global::Install<State>(); }

std::shared_ptr<DataSourceManager> Manager() {
  State& s = CurrentState();
  std::lock_guard lk(s.mu);
  return s.manager;
}

void SetManager(std::shared_ptr<DataSourceManager> m) {
  State& s = CurrentState();
  std::lock_guard lk(s.mu);
  s.manager = std::move(m);
}

DataSourceManager::DataSourceManager(const ManagerOptions& o, std::unique_ptr<kvcache::Cache> cache)
    : db_(o.db),
      registry_(o.db),
      actors_(registry_),
      rate_limiter_(std::make_shared<ratelimit::RateLimiter>(ratelimit::Config{.DefaultRPS = 10.0, .DefaultBurst = 20},
                                                             o.clock ? *o.clock : clk::Default())),
      cache_(std::move(cache)) {}

DataSourceManager::~DataSourceManager() {
  actors_.Shutdown();
  if (cache_) (void)cache_->Close();
}

global::Result<std::shared_ptr<DataSourceManager>> DataSourceManager::New(const ManagerOptions& o) {
  const clk::Clock& clock = o.clock ? *o.clock : clk::Default();
  auto cache = kvcache::Cache::New(o.data_dir + "/cache.db", kCacheCleanupInterval, clock, {.executor = o.executor});
  if (!cache.ok()) return global::Errorf("failed to create data source cache: %v", cache.error());
  return std::shared_ptr<DataSourceManager>(new DataSourceManager(o, std::move(*cache)));
}

db::DB DataSourceManager::DB() const { return db_ ? db_ : db::MainDB(); }

std::shared_ptr<PluginSystem> DataSourceManager::Plugins() const {
  std::lock_guard lk(plugins_mu_);
  return plugins_;
}

void DataSourceManager::SetPlugins(std::shared_ptr<PluginSystem> p) {
  std::lock_guard lk(plugins_mu_);
  plugins_ = std::move(p);
}

std::string DataSourceManager::CacheKey(std::uint64_t connection_id, const Command& cmd) {
  // Built on every request, hit or miss: one allocation, with text and
  // integer values written in place (the same text as FormatV's).
  char id[24];
  const char* id_end = std::to_chars(id, id + sizeof id, connection_id).ptr;
  std::string key;
  key.reserve(64 + cmd.Name.size());
  key.append("datasrc:conn_").append(id, static_cast<std::size_t>(id_end - id)).append(":cmd_").append(cmd.Name);
  if (cmd.Params.is_object()) {
    for (auto it = cmd.Params.begin(); it != cmd.Params.end(); ++it) {  // keys in byte order
      key += ':';
      key += it.key();
      key += '=';
      if (it->is_string()) {
        key += it->get_ref<const std::string&>();
      } else if (it->is_number_integer()) {  // both the signed and the unsigned kind
        char digits[24];
        const char* end = it->is_number_unsigned()
                              ? std::to_chars(digits, digits + sizeof digits, it->get<std::uint64_t>()).ptr
                              : std::to_chars(digits, digits + sizeof digits, it->get<std::int64_t>()).ptr;
        key.append(digits, static_cast<std::size_t>(end - digits));
      } else {
        key += json::FormatV(*it);
      }
    }
  }
  return key;
}

std::uint64_t DataSourceManager::Generation(std::uint64_t connection_id) const {
  std::lock_guard lk(generations_mu_);
  auto it = generations_.find(connection_id);
  return it == generations_.end() ? 0 : it->second;
}

Response DataSourceManager::Request(const context::Context& c, std::uint64_t connection_id, const Command& cmd) {
  const std::string key = CacheKey(connection_id, cmd);
  if (!cmd.ForceRefresh) {
    Response cached;
    if (cache_->Find(key, cached)) return cached;
  }
  const std::uint64_t generation = Generation(connection_id);
  Response r = actors_.Request(c, connection_id, cmd);
  if (!r.CacheFor && r.CacheForSeconds && *r.CacheForSeconds > 0) r.CacheFor = std::chrono::seconds(*r.CacheForSeconds);
  // A lifetime of zero or less means "do not keep", never "keep for ever";
  // failures, answers with an error text and live streams are never stored.
  // Nor are typed candles: the cache holds JSON, and a source answers typed
  // only from candles it keeps itself. A typed ask that meets a stored JSON
  // answer reads that one.
  if (r.CacheFor && *r.CacheFor > clk::Duration::zero() && r.Result && r.Error.empty() && !r.Stream &&
      !r.Candles && Generation(connection_id) == generation) {
    if (auto err = cache_->Set(key, *r.CacheFor, r)) Log().Warnf("Failed to cache response for %s: %v", key, err);
    // A drop that came between the look above and the store did not see
    // this entry when it cleared the connection's answers: it goes now.
    // (A drop after this look clears it itself.)
    if (Generation(connection_id) != generation) (void)cache_->Delete(key);
  }
  return r;
}

global::Result<Connection> DataSourceManager::OwnedConnection(std::uint64_t user_id, std::uint64_t connection_id) {
  auto row = registry_.GetConnection(connection_id);
  if (!row.ok()) return global::NewExtError(global::kCodeNotFound, row.error(), "Connection not found").ToError();
  if (row->UserID != user_id) {
    return global::NewExtError(global::kCodeNotFound,
                               global::Errorf("user %d named connection %d owned by user %d", user_id, connection_id,
                                              row->UserID),
                               "Connection not found")
        .ToError();
  }
  return row;
}

Response DataSourceManager::RequestFor(const context::Context& c, std::uint64_t user_id, std::uint64_t connection_id,
                                       const Command& cmd) {
  // Only the owner column: this check runs before every command a client
  // sends, and the rest of the row (its settings' JSON) is not needed here.
  auto owner = registry_.ConnectionOwner(connection_id);
  const bool owned = owner.ok() && *owner == user_id;
  if (!owned) return pluginmgr::types::FailureResponse(global::Sprintf("connection %d not found", connection_id));
  return Request(c, connection_id, cmd);
}

global::Error DataSourceManager::DropConnection(std::uint64_t connection_id) {
  {
    std::lock_guard lk(generations_mu_);
    ++generations_[connection_id];
  }
  global::Error err = actors_.DropConnection(connection_id);
  if (auto cleared = ClearConnectionCache(connection_id)) {
    Log().Warnf("failed to clear cache for connection %d: %v", connection_id, cleared);
  }
  return err;
}

global::Error DataSourceManager::ClearConnectionCache(std::uint64_t connection_id) {
  return cache_->DeleteByPrefix(global::Sprintf("datasrc:conn_%d:", connection_id));
}

global::Error DataSourceManager::ClearCommandCache(std::uint64_t connection_id, const std::string& command) {
  return cache_->DeleteByPrefix(global::Sprintf("datasrc:conn_%d:cmd_%s", connection_id, command));
}

global::Result<Connection> DataSourceManager::GetDecryptedConnection(std::uint64_t connection_id) {
  auto conn = registry_.GetConnection(connection_id);
  if (!conn.ok()) return conn.error();
  conn->SetConfigFields(registry_.GetConfigFields(conn->IsPlugin() ? std::string() : conn->Service));
  if (auto err = conn->DecryptConfiguration()) {
    return global::Errorf("failed to decrypt configuration for connection %d: %w", connection_id, err);
  }
  return conn;
}

global::Result<std::pair<actor::QueuePtr, std::string>> DataSourceManager::Subscribe(std::uint64_t connection_id,
                                                                                     const Command& cmd) {
  return actors_.Subscribe(connection_id, cmd);
}

global::Result<std::pair<actor::QueuePtr, std::string>> DataSourceManager::SubscribeFor(std::uint64_t user_id,
                                                                                        std::uint64_t connection_id,
                                                                                        const Command& cmd) {
  if (auto owned = OwnedConnection(user_id, connection_id); !owned.ok()) return owned.error();
  return actors_.Subscribe(connection_id, cmd);
}

void DataSourceManager::Unsubscribe(std::uint64_t connection_id, const std::string& stream_id,
                                    const actor::QueuePtr& queue) {
  actors_.Unsubscribe(connection_id, stream_id, queue);
}

void DataSourceManager::RemoveConnection(std::uint64_t connection_id) { actors_.RemoveConnection(connection_id); }

global::Result<std::optional<core::RuntimeHandles>> DataSourceManager::LiveRuntimeHandles(std::uint64_t connection_id) {
  auto inst = registry_.GetInstance(connection_id);
  if (!inst.ok()) return inst.error();
  if (auto* p = dynamic_cast<core::RuntimeHandleProvider*>(inst->get())) return std::optional(p->GetRuntimeHandles());
  return std::optional<core::RuntimeHandles>();
}

std::optional<core::RuntimeHandles> DataSourceManager::CachedRuntimeHandles(std::uint64_t connection_id) {
  auto [inst, ok] = registry_.CachedInstance(connection_id);
  if (!ok) return std::nullopt;
  if (auto* p = dynamic_cast<core::RuntimeHandleProvider*>(inst.get())) return p->GetRuntimeHandles();
  return std::nullopt;
}

void DataSourceManager::RecycleRuntimeInstance(std::uint64_t connection_id) {
  auto [inst, ok] = registry_.CachedInstance(connection_id);
  if (!ok || !dynamic_cast<core::RuntimeHandleProvider*>(inst.get())) return;
  if (auto err = registry_.RemoveInstance(connection_id)) {
    Log().Warnf("failed to recycle the live instance of connection %d: %v", connection_id, err);
  }
}

global::Error DataSourceManager::Shutdown() {
  if (auto err = registry_.ShutdownAll()) return err;
  if (auto p = Plugins(); p && p->CloseAll) p->CloseAll();
  return {};
}

global::Error Init(concurrency::Executor* timers) {
  const db::DB h = db::MainDB();
  if (auto err = EnsureTables(h)) return err;
  MigrateAIScopes(h);
  auto dir = EnsureDataDir();
  if (!dir.ok()) return dir.error();
  auto m = BuildManager(*dir, timers);
  if (!m.ok()) return m.error();
  RegisterBuiltIns((*m)->Registry(), (*m)->RateLimiter());
  if (auto& f = StartupHooks().restore_descriptors) {
    if (auto err = f((*m)->Registry())) return err;
  }
  if (auto err = RunHook(StartupHooks().declare_settings)) return err;
  SubscribeUserRegistered();
  SubscribeShutdown();
  if (auto err = RunHook(StartupHooks().start_dump_auto_off)) return err;
  return RunHook(StartupHooks().setup_catalog_sync);
}

global::Error InitPluginSystem() {
  auto m = Manager();
  if (!m) return global::Error::New("must call Init() before InitPluginSystem()");
  if (auto err = RunHook(StartupHooks().register_recipes)) return global::Errorf("failed to register global exchange recipe: %w", err);
  if (auto err = RunHook(StartupHooks().register_artifact_category)) {
    return global::Errorf("failed to register ai_provider artifact category: %w", err);
  }
  if (auto& make = StartupHooks().make_plugin_system) {
    if (auto p = make()) {
      if (auto& dump = StartupHooks().setup_ws_dump) {
        if (auto err = dump(*p)) Log().Errorf("Failed to setup WebSocket dump: %v", err);
      }
      if (p->Factory) m->Registry().RegisterPluginFactory(p->Factory);
      if (p->RegisterRoutes) {
        if (web::RouteGroup* g = DatasrcGroup()) p->RegisterRoutes(*g);
      }
      m->SetPlugins(std::move(p));
    }
  }
  ReleaseDatasrcGroup();
  SubscribePluginUpdated();
  return {};
}

global::Result<std::pair<actor::QueuePtr, std::string>> Subscribe(std::uint64_t connection_id, const Command& cmd) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc not initialized");
  return m->Subscribe(connection_id, cmd);
}

global::Result<std::pair<actor::QueuePtr, std::string>> SubscribeFor(std::uint64_t user_id, std::uint64_t connection_id,
                                                                    const Command& cmd) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc not initialized");
  return m->SubscribeFor(user_id, connection_id, cmd);
}

void Unsubscribe(std::uint64_t connection_id, const std::string& stream_id, const actor::QueuePtr& queue) {
  if (auto m = Manager()) m->Unsubscribe(connection_id, stream_id, queue);
}

global::Result<Connection> OwnedConnection(std::uint64_t user_id, std::uint64_t connection_id) {
  auto m = Manager();
  if (!m) return global::Error::New("datasrc manager not initialized");
  return m->OwnedConnection(user_id, connection_id);
}

}  // namespace datasrc
