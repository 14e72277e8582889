#pragma once
// The server's counters of plugin activity, kept in memory: command calls,
// call failures and the last use of each plugin, and the totals of
// instance creations, compiled-module cache hits, misses and evictions, and
// rate-limit refusals. All counters start at zero with each
// services::Services. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace pluginmgr::pstats {

struct State;
/// Installs fresh counters, all at zero, for the owner's lifetime.
global::Installed<State> InstallState();

/// A command reached the plugin's export: calls total and the plugin's
/// calls +1, its last use is now on `clock`.
void RecordCall(std::string_view plugin_id, const clk::Clock& clock = clk::Default());
/// A command call failed or ended with a non-zero exit code.
void RecordError(std::string_view plugin_id);
void RecordRateLimitDenied();
void RecordInstantiation();
void RecordCacheHit();
void RecordCacheMiss();
void RecordCacheEviction();
/// A plugin stream connection was established / has ended; the gauge
/// "plugins.ws_connections" shows how many are open.
void RecordWSConnectionOpened();
void RecordWSConnectionClosed();

std::int64_t LoadInstantiations();
std::int64_t LoadCacheHits();
std::int64_t LoadCacheMisses();
std::int64_t LoadCacheEvictions();
std::int64_t LoadCallsTotal();
std::int64_t LoadCallsErrors();
std::int64_t LoadRateLimitDenied();
/// Plugin stream connections open now.
std::int64_t LoadWSConnections();

struct PluginRow {
  std::string PluginID;
  std::int64_t Calls = 0;
  std::int64_t Errors = 0;
  std::int64_t LastUsedMs = 0;
  static void Describe(rec::Record<PluginRow>& r);
};

/// One row per plugin ID with counters, in no particular order.
std::vector<PluginRow> PluginRows();

}  // namespace pluginmgr::pstats
