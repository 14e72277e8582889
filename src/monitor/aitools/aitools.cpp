#include "monitor/aitools/aitools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "aichat/registry.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/time.hpp"
#include "stacks/stacks.hpp"

namespace monitor::aitools {

namespace {

constexpr std::int64_t kDefaultWindow = 15;
constexpr std::int64_t kMaxWindow = 1440;

constexpr std::string_view kStaticContext =
    R"text(You help with live health analysis of this trading terminal's server process, using the samples its process monitor stores.

What the figures mean:
- RSS: the resident set size, the true footprint of the process: heap, thread stacks, mapped files and memory of linked libraries together.
- Heap In Use: bytes the allocator has handed out and not got back; it should level off under a steady load.
- Heap Sys: heap memory held from the system, at least the heap in use; the gap is free memory not yet returned.
- Heap Objects: the chunks the allocator keeps track of (free-list chunks and separately mapped blocks); steady growth together with Heap In Use is the strongest single leak sign.
- Stack In Use: stack memory of the threads together.
- Threads: live threads of the process; a count that climbs without matching work is a thread leak.
- Last GC Pause and GC CPU: this process has no garbage collector; both stay 0.
- Custom gauges: counters of single databases or plugins, such as reads or writes per second.

Leak patterns:
- Heap Objects and Heap In Use both growing steadily: a heap leak.
- Threads growing without bound: a thread leak (blocked queues, work that is never cancelled).
- RSS growing while Heap In Use stays flat: memory outside the heap leaks (linked libraries, SQLite memory maps, system buffers).
- Stack In Use growing faster than Threads: threads building ever deeper stacks.

Rules:
- Describe only what the data shows; do not speculate beyond the numbers.
- When you name a problem, cite the metric values and the change in percent.
- When the window is too short to conclude anything, say so and suggest a longer window.
)text";

using Formatter = std::function<std::string(double)>;

std::string Bytes(double x) {
  if (x >= 1073741824.0) return global::Sprintf("%.2f GB", x / 1073741824.0);
  if (x >= 1048576.0) return global::Sprintf("%.2f MB", x / 1048576.0);
  if (x >= 1024.0) return global::Sprintf("%.2f KB", x / 1024.0);
  return global::Sprintf("%.0f B", x);
}
std::string Count(double x) { return global::Sprintf("%.0f", x); }
std::string Millis(double x) { return global::Sprintf("%.3f ms", x); }
std::string Percent(double x) { return global::Sprintf("%.4f%%", x); }
std::string Gauge(double x) { return global::Sprintf("%.1f", x); }

std::string Change(double first, double last) {
  if (first != 0) {
    const double p = (last - first) / std::fabs(first) * 100;
    if (std::fabs(p) < 0.5) return "flat";
    return p > 0 ? global::Sprintf("+%.1f%%", p) : global::Sprintf("%.1f%%", p);
  }
  return last != 0 ? "n/a (started at 0)" : "flat";
}

void Row(std::string& out, const std::string& label, const std::vector<double>& values, const Formatter& f) {
  if (values.empty()) return;
  double lo = values.front(), hi = values.front(), sum = 0;
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
  }
  const double avg = sum / static_cast<double>(values.size());
  out += global::Sprintf("  %-22s  last=%-12s  min=%-12s  max=%-12s  avg=%-12s  change=%s\n", label + ":",
                         f(values.back()), f(lo), f(hi), f(avg), Change(values.front(), values.back()));
}

template <class F>
std::vector<double> Series(const std::vector<Sample>& samples, F field) {
  std::vector<double> out;
  out.reserve(samples.size());
  for (const auto& s : samples) out.push_back(field(s));
  return out;
}

std::string UTCText(std::int64_t ms) {
  return global::Time::FromUnixMilli(ms).UTC().Format("2006-01-02 15:04:05") + " UTC";
}

}  // namespace

std::string BuildReport(const ReportInput& in) {
  std::string out = global::Sprintf("System Metrics Report — last %d minutes, %d samples\n", in.window_minutes,
                                    static_cast<std::int64_t>(in.samples.size()));
  if (in.started_at_ms > 0) {
    const std::int64_t up_s = (in.now_ms - in.started_at_ms + 500) / 1000;
    out += global::Sprintf("Process started: %s (uptime: %s)\n", UTCText(in.started_at_ms),
                           global::FormatDuration(std::chrono::seconds(std::max<std::int64_t>(up_s, 0))));
  }
  out += "\n";
  if (in.samples.empty()) {
    out += "No samples recorded in this window. The monitor may not have started yet or the window is too short.\n";
    return out;
  }
  const auto& s = in.samples;
  out += "MEMORY\n";
  Row(out, "RSS", Series(s, [](const Sample& x) { return double(x.RSS); }), Bytes);
  Row(out, "Heap In Use", Series(s, [](const Sample& x) { return double(x.HeapInuse); }), Bytes);
  Row(out, "Heap Sys", Series(s, [](const Sample& x) { return double(x.HeapSys); }), Bytes);
  Row(out, "Stack In Use", Series(s, [](const Sample& x) { return double(x.StackInuse); }), Bytes);
  Row(out, "Heap Objects", Series(s, [](const Sample& x) { return double(x.HeapObjects); }), Count);
  out += "\nRUNTIME\n";
  Row(out, "Threads", Series(s, [](const Sample& x) { return double(x.NumGoroutine); }), Count);
  out += "\nGC\n";
  Row(out, "Last GC Pause", Series(s, [](const Sample& x) { return double(x.GCPauseNs) / 1e6; }), Millis);
  Row(out, "GC CPU", Series(s, [](const Sample& x) { return x.GCCPUFraction * 100; }), Percent);
  if (!in.gauges.empty()) {
    std::map<std::string, std::vector<double>> by_name;  // byte order of the names
    for (const auto& g : in.gauges) by_name[g.Name].push_back(double(g.Value));
    out += "\nCUSTOM GAUGES\n";
    for (const auto& [name, values] : by_name) {
      std::string label = name;
      if (auto it = in.meta.find(name); it != in.meta.end() && !it->second.Label.empty()) label = it->second.Label;
      if (label != name) label = global::Sprintf("%s (%s)", label, name);
      Row(out, label, values, Gauge);
    }
  }
  return out;
}

global::Result<std::int64_t> WindowMinutes(std::string_view args) {
  std::int64_t window = 0;
  if (!args.empty()) {
    auto doc = json::Parse(args);
    if (!doc.ok()) return global::Errorf("invalid parameters: %w", doc.error());
    if (!doc->is_object()) return global::Errorf("invalid parameters: %w", global::Error::New("not a JSON object"));
    if (doc->contains("window_minutes")) {
      const json::Value& v = (*doc)["window_minutes"];
      if (v.is_number_integer()) {
        window = v.get<std::int64_t>();
      } else if (!v.is_null()) {
        return global::Errorf("invalid parameters: %w",
                              global::Error::New("window_minutes must be an integer"));
      }
    }
  }
  if (window <= 0) window = kDefaultWindow;
  return std::min(window, kMaxWindow);
}

global::Result<std::string> ReadSystemMetrics(std::string_view args, std::int64_t now_ms) {
  auto window = WindowMinutes(args);
  if (!window.ok()) return window.error();
  db::DB h = DB();
  if (!h) return std::string("Monitor database not yet initialised.");
  const std::int64_t since = now_ms - *window * 60 * 1000;
  auto samples = h.Find<Sample>("timestamp >= ? AND timestamp <= ?", {since, now_ms}, {.order = "timestamp ASC"});
  if (!samples.ok()) return global::Errorf("failed to query metric samples: %w", samples.error());
  auto gauges = h.Find<GaugeSample>("timestamp >= ? AND timestamp <= ?", {since, now_ms},
                                    {.order = "name ASC, timestamp ASC"});
  if (!gauges.ok()) return global::Errorf("failed to query gauge samples: %w", gauges.error());
  return BuildReport({.window_minutes = *window,
                      .samples = std::move(samples).value(),
                      .gauges = std::move(gauges).value(),
                      .meta = GetGaugeMeta(),
                      .started_at_ms = StartedAt(),
                      .now_ms = now_ms});
}

std::string FormatStackDump(std::string_view dump) {
  std::string out = global::Sprintf("Stack dump of all threads (%d bytes)\n\n", static_cast<std::int64_t>(dump.size()));
  if (dump.size() <= kStackDumpLimit) {
    out += dump;
    return out;
  }
  // Cut on a character boundary; thread names may hold any UTF-8.
  const std::string_view kept = json::CutUTF8(dump, kStackDumpLimit);
  out += kept;
  out += global::Sprintf(
      "\n\n[%d more bytes omitted; use read_system_metrics for the trend of the thread count]",
      static_cast<std::int64_t>(dump.size() - kept.size()));
  return out;
}

std::string_view StaticContext() { return kStaticContext; }

void RegisterScope() {
  aichat::RegisterScope({.Key = std::string(kScopeKey), .Label = "System", .StaticContext = std::string(kStaticContext)});
}

void RegisterTools() {
  aichat::RegisterTool({
      .Name = "read_system_metrics",
      .Label = "Read System Metrics",
      .UIDescription = "Reads recent memory, thread and custom gauge samples from the process monitor, to spot "
                       "memory leaks, thread leaks or unusual resource use.",
      .Description =
          "Returns a plain-text report of the server process's health over a recent window. For each metric it "
          "gives the latest value, minimum, maximum, average and the change in percent from the first to the last "
          "sample: the memory figures (RSS, heap in use, heap reserved, heap objects, stack in use), the thread "
          "count, the last collection pause (ms) and collection CPU fraction, and any registered custom gauges. "
          "window_minutes sets how much history is analysed (15 minutes by default); a longer window (60 or 360) "
          "is better for slow leaks.",
      .InputSchema =
          R"({"type":"object","properties":{"window_minutes":{"type":"integer","description":"Minutes of history to include. Default 15, max 1440 (24 h)."}}})",
      .Execute = [](const context::Context&, std::uint64_t, std::uint64_t,
                    std::string_view input) { return ReadSystemMetrics(input, NowMillis()); },
      .Scopes = {std::string(kScopeKey)},
  });
  aichat::RegisterTool({
      .Name = "dump_stacks",
      .Label = "Dump Thread Stacks",
      .UIDescription = "Captures the stack traces of all threads of the running server, to find thread leaks, "
                       "blocked threads and what the process is doing.",
      .Description =
          "Captures the stack traces of all threads of the running process at the moment of the call. Use it to "
          "find thread leaks (many threads waiting at the same place), blocked threads (queue receives, lock "
          "waits) and what the process is doing. The output is capped at about 48 KB; beyond that the thread "
          "count from read_system_metrics is the better leak signal.",
      .InputSchema = R"({"type":"object","properties":{}})",
      .Execute = [](const context::Context&, std::uint64_t, std::uint64_t,
                    std::string_view) -> global::Result<std::string> {
        return FormatStackDump(stacks::DumpAllStacks());
      },
      .Scopes = {std::string(kScopeKey)},
  });
}

}  // namespace monitor::aitools
