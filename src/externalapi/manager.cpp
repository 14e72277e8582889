// The process-wide manager (Init, GetManager, the hooks) and the Manager
// itself: construction of its pieces, the shared background work and its
// orderly stop.

#include "externalapi/manager.hpp"

#include <condition_variable>

#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/internal/log.hpp"
#include "externalapi/internal/state.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace externalapi {

// The gateway of one server and the hooks the other packages gave it.
struct Registry {
  std::mutex mu;
  internal::HookSet hooks;
  std::shared_ptr<Manager> manager;  // ends first: its background work may use the hooks
};

namespace internal {

HookSet& Hooks() { return global::SlotOf<Registry>().Get().hooks; }

enc::EncryptorPtr KeyEncryptor(std::uint64_t user_id) { return enc::ForUser(user_id); }

}  // namespace internal

// ---- process-wide state ----

global::Error Init(const InitOptions& options) {
  Registry& r = global::SlotOf<Registry>().Get();
  {
    // A manager made before ends first: its cache file closes before the
    // new one opens it.
    std::shared_ptr<Manager> old;
    std::lock_guard lock(r.mu);
    old = std::exchange(r.manager, nullptr);
  }
  if (auto err = files::EnsureAppDir("extapi"); err) {
    return global::Errorf("failed to create data dir for external api: %v", err);
  }
  const clk::Clock& clock = options.clock ? *options.clock : clk::Default();
  std::string path = files::AppDataDir("extapi", {"cache.db"});
  auto cache = kvcache::Cache::New(path, std::chrono::seconds(300), clock, {.executor = options.executor});
  if (!cache.ok()) return global::Errorf("failed to initialize rate limit cache: %v", cache.error());
  Log().Infof("Using rate limit cache DB: %s", path);
  auto m = std::make_shared<Manager>(clock, std::move(cache).value(), options.executor);
  std::lock_guard lock(r.mu);
  r.manager = std::move(m);
  return {};
}

Manager* GetManager() {
  Registry& r = global::SlotOf<Registry>().Get();
  std::lock_guard lock(r.mu);
  return r.manager.get();
}

Manager* FindManager() {
  Registry* r = global::SlotOf<Registry>().Installed();
  if (r == nullptr) return nullptr;
  std::lock_guard lock(r->mu);
  return r->manager.get();
}

global::Installed<Registry> InstallRegistry() { return global::Install<Registry>(); }

void RegisterAppGate(AppGate gate) { internal::Hooks().SetApp(std::move(gate)); }
void RegisterUserIsAdminGate(AdminGate gate) { internal::Hooks().SetAdmin(std::move(gate)); }
void RegisterEnabledAppsLister(EnabledAppsLister lister) { internal::Hooks().SetLister(std::move(lister)); }

// ---- Manager ----

Manager::Manager(const clk::Clock& clock, std::unique_ptr<kvcache::Cache> cache, concurrency::Executor* executor)
    : clock_(clock), rl_cache_(std::move(cache)) {
  background_ = std::make_unique<concurrency::WorkerPool>(1, 4096);
  if (executor == nullptr || &executor->Clock() != &clock_) {
    own_executor_ = std::make_unique<concurrency::Executor>(clock_);
    executor = own_executor_.get();
  }
  executor_ = std::make_unique<concurrency::TaskGroup>(*executor);
}

Manager::~Manager() {
  // Nothing queued may run once the pieces start to go.
  executor_->Close();
  background_->Stop();
  if (rl_cache_) (void)rl_cache_->Close();
}

db::DB Manager::DB() const { return db::MainDB(); }

void Manager::FlushBackground() {
  executor_->executor().WaitIdle();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  if (!background_->Submit([&] {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      })) {
    return;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace externalapi
