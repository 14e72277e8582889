#include "db/metrics.hpp"

#include <map>
#include <shared_mutex>

namespace db {
namespace {

std::shared_mutex& LabelsMu() {
  static std::shared_mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<OpCounters>, std::less<>>& Labels() {
  static auto* m = new std::map<std::string, std::shared_ptr<OpCounters>, std::less<>>();
  return *m;
}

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
  {
    std::shared_lock lock(LabelsMu());
    if (auto it = Labels().find(label); it != Labels().end()) return it->second;
  }
  std::unique_lock lock(LabelsMu());
  auto& slot = Labels()[std::string(label)];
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
