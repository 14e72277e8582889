#include "db/metrics.hpp"

#include <map>
#include <shared_mutex>

#include "db/internal/main_state.hpp"

namespace db {
namespace {


std::function<std::int64_t()> Gauge(std::string_view label, const clk::Clock& clock, bool reads) {
  auto counters = CountersFor(label);
  struct State {
    std::int64_t last = 0;
    clk::TimePoint last_time;
  };
  auto st = std::make_shared<State>();
  st->last_time = clock.Now();
  return [counters, st, &clock, reads]() -> std::int64_t {
    clk::TimePoint now = clock.Now();
    std::int64_t count = (reads ? counters->reads : counters->writes).load();
    std::int64_t delta = count - st->last;
    double elapsed = std::chrono::duration<double>(now - st->last_time).count();
    st->last = count;
    st->last_time = now;
    if (elapsed <= 0 || delta < 1) return 0;
    return static_cast<std::int64_t>(static_cast<double>(delta) / elapsed + 0.5);
  };
}

}  // namespace

std::shared_ptr<OpCounters> CountersFor(std::string_view label) {
  MainState& m = CurrentMain();
  {
    std::shared_lock lock(m.counters_mu);
    if (auto it = m.counters.find(label); it != m.counters.end()) return it->second;
  }
  std::unique_lock lock(m.counters_mu);
  auto& slot = m.counters[std::string(label)];
  if (!slot) slot = std::make_shared<OpCounters>();
  return slot;
}

void RegisterCallbacks(const DB& h, std::string_view label) { h.AddCounters(CountersFor(label)); }

std::function<std::int64_t()> ReadsPerSecGauge(std::string_view label, const clk::Clock& clock) {
  return Gauge(label, clock, true);
}

std::function<std::int64_t()> WritesPerSecGauge(std::string_view label, const clk::Clock& clock) {
  return Gauge(label, clock, false);
}

}  // namespace db
