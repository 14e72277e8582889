// The scheduler's timing: the next occurrence of a cron pattern beside a
// brute-force scan minute by minute (the reference, in the same run), and
// the delay from due time to callback start when 1,000 stored tasks fall
// due within one second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "db/db.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"

namespace {

const char* const kPatterns[] = {
    "0 * * * *",                     // hourly
    "*/15 * * * *",                  // quarter hours
    "0 9-17 * * 1-5",                // office hours
    "30 4 1,15 * 5",                 // days of month or Fridays
    "0 0 29 2 *",                    // leap days
    "TZ=Europe/Berlin 0 12 * * *",   // a zone's noon
};

const global::Time kStart = global::Time::Date(2026, 1, 1, 0, 0, 0, 0, global::Location::UTC());

void BM_NextOccurrence(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  auto s = scheduler::ParseCron(pattern);
  if (!s.ok()) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  global::Time t = kStart;
  for (auto _ : state) {
    auto next = s->Next(t);
    benchmark::DoNotOptimize(next);
    t = next ? *next : kStart;
  }
  state.SetLabel(pattern);
}
BENCHMARK(BM_NextOccurrence)->DenseRange(0, 5);

// The reference: every minute from the start until one matches.
void BM_BruteForceMinuteScan(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  auto s = scheduler::ParseCron(pattern);
  if (!s.ok()) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  global::Time t = kStart;
  for (auto _ : state) {
    global::Time u = t.Truncate(std::chrono::minutes(1)).Add(std::chrono::minutes(1));
    while (!s->Matches(u)) u = u.Add(std::chrono::minutes(1));
    benchmark::DoNotOptimize(u);
    t = u;
  }
  state.SetLabel(pattern);
}
BENCHMARK(BM_BruteForceMinuteScan)->DenseRange(0, 5);

// 1,000 one-time tasks on a SQLite file, due at 1 ms steps within one
// second: each callback records how late it started.
void BM_DueToStartDelay(benchmark::State& state) {
  const int kTasks = 1000;
  const auto dir = std::filesystem::temp_directory_path() / ("sched-bench-" + std::to_string(::getpid()));
  std::vector<double> delays_ms;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (dir / "bench.db").string() + std::string(db::kSQLiteParams),
                       .max_open = 16,
                       .max_idle = 16});
    if (!h.ok()) {
      state.SkipWithError(h.error().Text().c_str());
      return;
    }
    logging::Capture quiet;  // the per-run lines stay out of the report
    auto s = scheduler::NewScheduler(*h, {scheduler::WithMaxLogTTL({}), scheduler::WithMaxLogEntriesPerTask(0)});
    std::mutex mu;
    std::vector<double> delays;
    std::atomic<int> done{0};
    const global::Time due0 = global::Time::Now().Add(std::chrono::seconds(3));
    for (int i = 0; i < kTasks; ++i) {
      const std::string id = "t" + std::to_string(i);
      const global::Time due = due0.Add(std::chrono::milliseconds(i));
      (void)s->RegisterCallback(id, [&, due](const context::Context&, const std::string&, const scheduler::TaskData&) {
        const double late = std::chrono::duration<double, std::milli>(global::Time::Now().Sub(due)).count();
        {
          std::lock_guard lk(mu);
          delays.push_back(late);
        }
        ++done;
        return global::Error{};
      });
      if (auto err = s->CreateOneTimeTask(id, id, due); err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
    while (done.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s->WaitIdle();
    s.reset();
    h->Close();
    delays_ms.insert(delays_ms.end(), delays.begin(), delays.end());
  }
  std::filesystem::remove_all(dir);
  std::sort(delays_ms.begin(), delays_ms.end());
  auto pct = [&](double p) { return delays_ms[static_cast<std::size_t>(p * (delays_ms.size() - 1))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = delays_ms.back();
}
BENCHMARK(BM_DueToStartDelay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
