#pragma once
// Read and write counters per store label and their per-second gauges for
// the process monitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "db/db.hpp"

namespace db {

/// The counters of a label, created on first use and kept with the
/// installed main-database state (one per services::Services). Thread-safe.
std::shared_ptr<OpCounters> CountersFor(std::string_view label);

/// Counts the operations of `h` under `label`: queries and row reads as
/// reads; inserts, updates, deletes and raw statements as writes (raw
/// statements even when they only read). Failed statements count too.
/// Several handles may share a label.
void RegisterCallbacks(const DB& h, std::string_view label);

/// A sampling function: the reads (writes) of `label` per second since its
/// previous call (the first call: since the gauge was made), rounded half
/// up; 0 when nothing happened or no time passed. Call it from one thread.
std::function<std::int64_t()> ReadsPerSecGauge(std::string_view label, const clk::Clock& clock = clk::Default());
std::function<std::int64_t()> WritesPerSecGauge(std::string_view label, const clk::Clock& clock = clk::Default());

}  // namespace db
