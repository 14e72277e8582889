// The plugin statistics report and the plugin gauges of the process monitor.

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "db/db.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "monitor/monitor.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "web/routes.hpp"

namespace pluginmgr {

void PluginStatsSummary::Describe(rec::Record<PluginStatsSummary>& r) {
  r.Name("pstats.Summary");
  r.Field("Instantiations", &PluginStatsSummary::Instantiations).Json("instantiations");
  r.Field("CompileCacheHits", &PluginStatsSummary::CompileCacheHits).Json("compileCacheHits");
  r.Field("CallsTotal", &PluginStatsSummary::CallsTotal).Json("callsTotal");
  r.Field("CallsErrors", &PluginStatsSummary::CallsErrors).Json("callsErrors");
  r.Field("RateLimitDenied", &PluginStatsSummary::RateLimitDenied).Json("rateLimitDenied");
  r.Field("WSConnections", &PluginStatsSummary::WSConnections).Json("wsConnections");
}

void CacheSnapshot::Describe(rec::Record<CacheSnapshot>& r) {
  r.Name("pstats.CacheSnapshot");
  r.Field("CompiledEntries", &CacheSnapshot::CompiledEntries).Json("compiledEntries");
  r.Field("MaxCompiled", &CacheSnapshot::MaxCompiled).Json("maxCompiled");
  r.Field("Hits", &CacheSnapshot::Hits).Json("hits");
  r.Field("Misses", &CacheSnapshot::Misses).Json("misses");
  r.Field("Evictions", &CacheSnapshot::Evictions).Json("evictions");
}

void PluginStatRowExt::Describe(rec::Record<PluginStatRowExt>& r) {
  r.Name("pluginmgr.pluginStatRowExt");
  r.Field("PluginID", &PluginStatRowExt::PluginID).Json("pluginId");
  r.Field("Category", &PluginStatRowExt::Category).Json("category");
  r.Field("Name", &PluginStatRowExt::Name).Json("name");
  r.Field("Version", &PluginStatRowExt::Version).Json("version");
  r.Field("Enabled", &PluginStatRowExt::Enabled).Json("enabled");
  r.Field("Blocked", &PluginStatRowExt::Blocked).Json("blocked");
  r.Field("Calls", &PluginStatRowExt::Calls).Json("calls");
  r.Field("Errors", &PluginStatRowExt::Errors).Json("errors");
  r.Field("LastUsedMs", &PluginStatRowExt::LastUsedMs).Json("lastUsedMs");
}

void PluginStatsResponse::Describe(rec::Record<PluginStatsResponse>& r) {
  r.Name("pluginmgr.pluginStatsResponse");
  r.Field("Summary", &PluginStatsResponse::Summary).Json("summary");
  r.Field("Cache", &PluginStatsResponse::Cache).Json("cache");
  r.Field("Plugins", &PluginStatsResponse::Plugins).Json("plugins");
}

PluginStatsSummary GetSummary() {
  return {.Instantiations = pstats::LoadInstantiations(),
          .CompileCacheHits = pstats::LoadCacheHits(),
          .CallsTotal = pstats::LoadCallsTotal(),
          .CallsErrors = pstats::LoadCallsErrors(),
          .RateLimitDenied = pstats::LoadRateLimitDenied(),
          .WSConnections = pstats::LoadWSConnections()};
}

global::Result<PluginStatsResponse> BuildStats() {
  auto h = db::MainDB();
  if (!h) return global::Error::New("main database not open");
  auto records = h.Find<types::PluginInfo>();
  if (!records.ok()) return records.error();
  std::unordered_map<std::string, pstats::PluginRow> rows;
  for (auto& row : pstats::PluginRows()) rows.emplace(row.PluginID, row);
  PluginStatsResponse out;
  for (const auto& rec : *records) {
    PluginStatRowExt row{.PluginID = rec.PluginID,
                         .Category = rec.Category,
                         .Name = rec.Name,
                         .Version = rec.Version,
                         .Enabled = rec.Enabled,
                         .Blocked = rec.Blocked};
    if (auto it = rows.find(rec.PluginID); it != rows.end()) {
      row.Calls = it->second.Calls;
      row.Errors = it->second.Errors;
      row.LastUsedMs = it->second.LastUsedMs;
    }
    out.Plugins.push_back(std::move(row));
  }
  out.Cache.Hits = pstats::LoadCacheHits();
  out.Cache.Misses = pstats::LoadCacheMisses();
  out.Cache.Evictions = pstats::LoadCacheEvictions();
  RangeManagers([&](const std::string&, AppPluginManager& m) {
    if (m.Loader() == nullptr) return;
    out.Cache.CompiledEntries += static_cast<int>(m.Loader()->Len());
    out.Cache.MaxCompiled = std::max(out.Cache.MaxCompiled, m.Loader()->MaxCompiled());
  });
  out.Summary = GetSummary();
  return out;
}

namespace {

void StatsHandler(web::Ctx& c) {
  auto stats = BuildStats();
  if (!stats.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load plugins from DB.", stats.error());
    return;
  }
  global::ReplyOK(c, *stats);
}

}  // namespace

void RegisterStatsRoute(web::RouteGroup& group) {
  static constexpr web::Route<> kRoutes[] = {
      {"POST", "/plugins/stats", &StatsHandler},
  };
  // Fails only on a malformed path above.
  if (auto err = web::Mount(group, kRoutes)) Log().Errorf("failed to mount the statistics route: %v", err);
}

void RegisterPluginGauges() {
  // Once per monitor: every manager calls this, and a process that runs the
  // server again (tests) has a fresh monitor without them.
  if (monitor::GetGaugeMeta().count("plugins.instantiations")) return;
  {
    struct Gauge {
      const char* name;
      const char* label;
      std::int64_t (*value)();
      const char* what;
      const char* watch;
    };
    static const Gauge kGauges[] = {
        {"plugins.instantiations", "Instantiations", pstats::LoadInstantiations,
         "Total number of times a plugin instance was created from the compile cache.",
         "**Watch for:** A high and rising rate means plugins are being instantiated repeatedly instead of being "
         "reused — check if cache keys are too granular."},
        {"plugins.calls_total", "Calls Total", pstats::LoadCallsTotal,
         "Cumulative count of plugin command calls (HandleCommand).",
         "**Watch for:** Sustained high rates may indicate polling loops. A sudden drop to zero means plugins are "
         "no longer being invoked."},
        {"plugins.errors_total", "Errors Total", pstats::LoadCallsErrors,
         "Cumulative count of plugin call failures (panics, non-zero exit codes, decode errors).",
         "**Watch for:** Any sustained error rate. Individual plugin errors are surfaced in the per-plugin table."},
        {"plugins.cache_hits_total", "Cache Hits Total", pstats::LoadCacheHits,
         "Cumulative compile cache hits. Compare with Cache Misses to compute hit rate.",
         "**Watch for:** A low hit-to-miss ratio means compiled plugins are being evicted frequently — consider "
         "raising `plugins.cache.maxMemoryInstances`."},
        {"plugins.cache_misses_total", "Cache Misses Total", pstats::LoadCacheMisses,
         "Cumulative compile cache misses. Each miss triggers a full WASM compile.",
         "**Watch for:** High miss rate increases CPU and startup latency. Tune the cache size if misses dominate."},
        {"plugins.ws_connections", "WS Connections", pstats::LoadWSConnections,
         "Active plugin WebSocket connections.",
         "**Watch for:** Connections that never drop may indicate a stream that was never closed. A sudden spike "
         "followed by a drop may indicate reconnect loops."},
        {"plugins.rate_limit_denied_total", "Rate Limit Denied Total", pstats::LoadRateLimitDenied,
         "Cumulative count of commands rejected by the per-plugin rate limiter.",
         "**Watch for:** Sustained denials mean the rate limit is too aggressive or a caller is in a tight loop."},
    };
    for (const auto& g : kGauges) {
      monitor::Register(g.name, g.value,
                        {monitor::WithLabel(g.label),
                         monitor::WithDescription(std::string(g.what) + "\n\n" + g.watch),
                         monitor::WithCategory("Plugin Manager")});
    }
  }
}

}  // namespace pluginmgr
