// Candle alignment next to the calendar cut it is built on: LastOpen and
// NextOpen of 15m in UTC against global::StartOfMinute, and of 1D in
// Europe/Berlin against global::StartOfDay, over the same 4096 times spread
// across 2024 (those of the Berlin pair are in Berlin time, so the
// reference pays for the zone as well).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "global/time.hpp"
#include "global/timebucket.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace {

using global::Time;
using plugin_common::trading::Timeframe;
using plugin_common::trading::TimeframeFromString;

constexpr std::size_t kTimes = 4096;  // a power of two: the index wraps with a mask

// Times from 2024-01-01 on, 7717.3 s apart (not a multiple of a minute), so
// that they fall on every minute and hour of the year and on both zones of
// Berlin.
std::vector<Time> Times(const global::Location& loc) {
  std::vector<Time> out;
  out.reserve(kTimes);
  for (std::size_t i = 0; i < kTimes; ++i) {
    out.push_back(Time::FromUnix(1'704'067'200 + static_cast<std::int64_t>(i) * 7717, 300'000'000).In(loc));
  }
  return out;
}

const global::Location& Berlin() {
  static const global::Location loc = *global::LoadLocation("Europe/Berlin");
  return loc;
}

template <class F>
void Run(benchmark::State& state, const std::vector<Time>& times, F&& f) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(times[i & (kTimes - 1)]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_StartOfMinute_UTC(benchmark::State& state) {
  const auto times = Times(global::Location::UTC());
  Run(state, times, [](const Time& t) { return global::StartOfMinute(t); });
}
BENCHMARK(BM_StartOfMinute_UTC);

void BM_LastOpen_15m_UTC(benchmark::State& state) {
  const auto times = Times(global::Location::UTC());
  const Timeframe tf = *TimeframeFromString("15m");
  Run(state, times, [&](const Time& t) { return tf.LastOpen(t); });
}
BENCHMARK(BM_LastOpen_15m_UTC);

void BM_NextOpen_15m_UTC(benchmark::State& state) {
  const auto times = Times(global::Location::UTC());
  const Timeframe tf = *TimeframeFromString("15m");
  Run(state, times, [&](const Time& t) { return tf.NextOpen(t); });
}
BENCHMARK(BM_NextOpen_15m_UTC);

void BM_StartOfDay_Berlin(benchmark::State& state) {
  const auto times = Times(Berlin());
  Run(state, times, [](const Time& t) { return global::StartOfDay(t); });
}
BENCHMARK(BM_StartOfDay_Berlin);

void BM_LastOpen_1D_Berlin(benchmark::State& state) {
  const auto times = Times(Berlin());
  const Timeframe tf = *TimeframeFromString("1D:Europe/Berlin");
  Run(state, times, [&](const Time& t) { return tf.LastOpen(t); });
}
BENCHMARK(BM_LastOpen_1D_Berlin);

void BM_NextOpen_1D_Berlin(benchmark::State& state) {
  const auto times = Times(Berlin());
  const Timeframe tf = *TimeframeFromString("1D:Europe/Berlin");
  Run(state, times, [&](const Time& t) { return tf.NextOpen(t); });
}
BENCHMARK(BM_NextOpen_1D_Berlin);

}  // namespace
