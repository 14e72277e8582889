#include "pluginmgr/pstats/pstats.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace pluginmgr::pstats {

struct PluginCounters {
  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> errors{0};
  std::atomic<std::int64_t> last_used_ms{0};
};

struct State {
  std::atomic<std::int64_t> instantiations{0};
  std::atomic<std::int64_t> cache_hits{0};
  std::atomic<std::int64_t> cache_misses{0};
  std::atomic<std::int64_t> cache_evictions{0};
  std::atomic<std::int64_t> calls_total{0};
  std::atomic<std::int64_t> calls_errors{0};
  std::atomic<std::int64_t> rate_limit_denied{0};
  std::atomic<std::int64_t> ws_connections{0};
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<PluginCounters>, std::less<>> plugins;
};

global::Installed<State> InstallState() { return global::Install<State>(); }

namespace {

State& S() { return global::SlotOf<State>().Get(); }

// Where an event is counted: the installed counters, or none. A plugin's
// stream or call may finish on its own thread after the server's services
// have ended; there is nobody left to count it for.
State* Counting() { return global::SlotOf<State>().Installed(); }

PluginCounters& GetOrCreate(State& s, std::string_view id) {
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.plugins.find(id); it != s.plugins.end()) return *it->second;
  }
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.plugins.try_emplace(std::string(id));
  if (inserted) it->second = std::make_unique<PluginCounters>();
  return *it->second;
}

}  // namespace

void RecordCall(std::string_view plugin_id, const clk::Clock& clock) {
  State* s = Counting();
  if (s == nullptr) return;
  s->calls_total.fetch_add(1);
  auto& c = GetOrCreate(*s, plugin_id);
  c.calls.fetch_add(1);
  c.last_used_ms.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
}

void RecordError(std::string_view plugin_id) {
  State* s = Counting();
  if (s == nullptr) return;
  s->calls_errors.fetch_add(1);
  GetOrCreate(*s, plugin_id).errors.fetch_add(1);
}

namespace {
void Add(std::atomic<std::int64_t> State::*counter, std::int64_t n) {
  if (State* s = Counting()) (s->*counter).fetch_add(n);
}
}  // namespace

void RecordRateLimitDenied() { Add(&State::rate_limit_denied, 1); }
void RecordInstantiation() { Add(&State::instantiations, 1); }
void RecordCacheHit() { Add(&State::cache_hits, 1); }
void RecordCacheMiss() { Add(&State::cache_misses, 1); }
void RecordCacheEviction() { Add(&State::cache_evictions, 1); }
void RecordWSConnectionOpened() { Add(&State::ws_connections, 1); }
void RecordWSConnectionClosed() { Add(&State::ws_connections, -1); }

std::int64_t LoadInstantiations() { return S().instantiations.load(); }
std::int64_t LoadCacheHits() { return S().cache_hits.load(); }
std::int64_t LoadCacheMisses() { return S().cache_misses.load(); }
std::int64_t LoadCacheEvictions() { return S().cache_evictions.load(); }
std::int64_t LoadCallsTotal() { return S().calls_total.load(); }
std::int64_t LoadCallsErrors() { return S().calls_errors.load(); }
std::int64_t LoadRateLimitDenied() { return S().rate_limit_denied.load(); }
std::int64_t LoadWSConnections() { return S().ws_connections.load(); }

void PluginRow::Describe(rec::Record<PluginRow>& r) {
  r.Name("pstats.PluginRow");
  r.Field("PluginID", &PluginRow::PluginID).Json("pluginId");
  r.Field("Calls", &PluginRow::Calls).Json("calls");
  r.Field("Errors", &PluginRow::Errors).Json("errors");
  r.Field("LastUsedMs", &PluginRow::LastUsedMs).Json("lastUsedMs");
}

std::vector<PluginRow> PluginRows() {
  auto& s = S();
  std::shared_lock lock(s.mu);
  std::vector<PluginRow> out;
  out.reserve(s.plugins.size());
  for (const auto& [id, c] : s.plugins) {
    out.push_back({.PluginID = id, .Calls = c->calls.load(), .Errors = c->errors.load(),
                   .LastUsedMs = c->last_used_ms.load()});
  }
  return out;
}

}  // namespace pluginmgr::pstats
