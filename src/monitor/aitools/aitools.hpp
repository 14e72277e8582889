#pragma once
// The AI scope "system" and its two read-only tools: read_system_metrics
// (a plain-text report over the monitor's stored samples) and dump_stacks
// (the stacks of all threads, cut to a size a model can read).
//
// Start-up calls RegisterScope and RegisterTools once, before the server
// serves.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "monitor/monitor.hpp"

namespace monitor::aitools {

inline constexpr std::string_view kScopeKey = "system";
/// The most of a stack dump a tool answer carries.
inline constexpr std::size_t kStackDumpLimit = 49152;

/// What the report is built from.
struct ReportInput {
  std::int64_t window_minutes = 15;
  std::vector<Sample> samples;       // oldest first
  std::vector<GaugeSample> gauges;   // by name, then oldest first
  std::map<std::string, GaugeOptions> meta;
  std::int64_t started_at_ms = 0;    // 0: unknown
  std::int64_t now_ms = 0;
};

/// The metrics report text.
std::string BuildReport(const ReportInput& in);

/// The window in minutes of the tool's raw arguments: empty, "{}" or a
/// value <= 0 gives 15, above 1440 gives 1440; arguments that do not decode
/// give "invalid parameters: ...".
global::Result<std::int64_t> WindowMinutes(std::string_view args);

/// read_system_metrics on the monitor's database at `now_ms`.
global::Result<std::string> ReadSystemMetrics(std::string_view args, std::int64_t now_ms);

/// The dump_stacks answer for a dump text: a heading with its size, then
/// the dump, cut after kStackDumpLimit bytes with a note of what was left
/// out.
std::string FormatStackDump(std::string_view dump);

/// The scope's fixed context for the model.
std::string_view StaticContext();

/// Adds the scope "system" to the AI registry.
void RegisterScope();
/// Adds read_system_metrics and dump_stacks to the AI registry.
void RegisterTools();

}  // namespace monitor::aitools
