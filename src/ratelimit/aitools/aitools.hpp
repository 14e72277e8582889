#pragma once
// Two read-only AI tools about the outbound limiter, offered in the scope
// "system": `read_rate_limit_history` (per-host report with bottlenecks and
// incidents) and `list_upstream_incidents`. Both answer plain text.

#include <cstdint>
#include <string>

#include "aichat/registry.hpp"

namespace ratelimit::aitools {

/// "0s", "999ms", "1.5s", "1m30s", "72h0m0s".
std::string FmtDur(std::int64_t ms);
/// A rule window: "1h", "1m", "90s", "1.5s", "250ms".
std::string FmtWindow(std::int64_t ms);
/// "MM-DD hh:mm" in the local time zone.
std::string FmtStamp(std::int64_t ms);

/// The history report over `minutes` before `now_ms`; `host` empty: all.
std::string BuildHistoryReport(int minutes, const std::string& host, std::int64_t now_ms);
/// The incident report over `hours` before `now_ms`; `host` empty: all.
std::string BuildIncidentReport(int hours, const std::string& host, std::int64_t now_ms);

/// The two tools as registered.
aichat::ScopeTool HistoryTool();
aichat::ScopeTool IncidentsTool();
/// Registers both tools with the AI tool registry.
void RegisterTools();

}  // namespace ratelimit::aitools
