// The metrics report and the stack dump as the AI tools answer them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <latch>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "aichat/internal/registry.hpp"
#include "aichat/registry.hpp"
#include "monitor/aitools/aitools.hpp"
#include "monitor/fixture.hpp"
#include "monitor/monitor.hpp"

namespace {

using namespace std::chrono_literals;
using montest::kStartMs;

monitor::Sample S(std::int64_t at, std::uint64_t rss, std::uint64_t inuse, std::uint64_t sys, std::uint64_t objects,
                  std::uint32_t threads) {
  return {.Timestamp = at, .RSS = rss, .HeapInuse = inuse, .HeapSys = sys, .HeapObjects = objects,
          .StackInuse = 0, .NumGoroutine = threads};
}

// Every figure format, the change rules, labels from the gauge metadata and
// the byte order of gauge names.
TEST(MetricsReport, GoldenText) {
  monitor::aitools::ReportInput in{
      .window_minutes = 15,
      .samples = {S(kStartMs + 1000, 104857600, 1000, 2048, 0, 10), S(kStartMs + 2000, 110100480, 1004, 2048, 10, 9),
                  S(kStartMs + 3000, 115343360, 1004, 3072, 20, 8)},
      .gauges = {{kStartMs, "Zeta", 7}, {kStartMs, "alpha", 3}, {kStartMs + 1000, "alpha", 3},
                 {kStartMs, "beta", -4}, {kStartMs + 1000, "beta", -2},
                 {kStartMs, "db.main.reads_per_sec", 1000}, {kStartMs + 1000, "db.main.reads_per_sec", 1005}},
      .meta = {{"db.main.reads_per_sec", {.Label = "Main DB Reads/s"}}, {"beta", {.Label = "beta"}}},
      .started_at_ms = kStartMs,
      .now_ms = kStartMs + 3'723'000,
  };
  const std::string want = R"(System Metrics Report — last 15 minutes, 3 samples
Process started: 2026-03-01 14:05:09 UTC (uptime: 1h2m3s)

MEMORY
  RSS:                    last=110.00 MB     min=100.00 MB     max=110.00 MB     avg=105.00 MB     change=+10.0%
  Heap In Use:            last=1004 B        min=1000 B        max=1004 B        avg=1003 B        change=flat
  Heap Sys:               last=3.00 KB       min=2.00 KB       max=3.00 KB       avg=2.33 KB       change=+50.0%
  Stack In Use:           last=0 B           min=0 B           max=0 B           avg=0 B           change=flat
  Heap Objects:           last=20            min=0             max=20            avg=10            change=n/a (started at 0)

RUNTIME
  Threads:                last=8             min=8             max=10            avg=9             change=-20.0%

GC
  Last GC Pause:          last=0.000 ms      min=0.000 ms      max=0.000 ms      avg=0.000 ms      change=flat
  GC CPU:                 last=0.0000%       min=0.0000%       max=0.0000%       avg=0.0000%       change=flat

CUSTOM GAUGES
  Zeta:                   last=7.0           min=7.0           max=7.0           avg=7.0           change=flat
  alpha:                  last=3.0           min=3.0           max=3.0           avg=3.0           change=flat
  beta:                   last=-2.0          min=-4.0          max=-2.0          avg=-3.0          change=+50.0%
  Main DB Reads/s (db.main.reads_per_sec):  last=1005.0        min=1000.0        max=1005.0        avg=1002.5        change=+0.5%
)";
  EXPECT_EQ(monitor::aitools::BuildReport(in), want);
}

TEST(MetricsReport, AWindowWithoutSamplesEndsAfterTheSentenceEvenWithGaugeRows) {
  monitor::aitools::ReportInput in{.window_minutes = 60,
                                   .gauges = {{kStartMs, "g", 1}},
                                   .started_at_ms = kStartMs,
                                   .now_ms = kStartMs + 45'400};
  EXPECT_EQ(monitor::aitools::BuildReport(in),
            "System Metrics Report — last 60 minutes, 0 samples\n"
            "Process started: 2026-03-01 14:05:09 UTC (uptime: 45s)\n"
            "\n"
            "No samples recorded in this window. The monitor may not have started yet or the window is too short.\n");
  in.started_at_ms = 0;  // unknown start: no start line
  EXPECT_EQ(monitor::aitools::BuildReport(in).find("Process started"), std::string::npos);
}

TEST(MetricsReport, ChangeFromFirstToLast) {
  struct Case {
    std::int64_t first, last;
    std::string want;
  } cases[] = {{0, 0, "flat"},       {0, 5, "n/a (started at 0)"}, {1000, 1004, "flat"}, {1000, 1005, "+0.5%"},
               {1000, 995, "-0.5%"}, {1000, 996, "flat"},          {-200, -100, "+50.0%"}, {5, 0, "-100.0%"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.first) + " -> " + std::to_string(tc.last));
    monitor::aitools::ReportInput in{.samples = {S(kStartMs, 1, 1, 1, 1, 1)},
                                     .gauges = {{kStartMs, "g", tc.first}, {kStartMs + 1, "g", tc.last}}};
    const std::string report = monitor::aitools::BuildReport(in);
    const auto row = report.find("  g:");
    ASSERT_NE(row, std::string::npos) << report;
    const auto change = report.find("change=", row);
    EXPECT_EQ(report.substr(change + 7, report.find('\n', change) - change - 7), tc.want);
  }
}

TEST(MetricsReport, WindowArguments) {
  struct Case {
    std::string args;
    std::int64_t want;
  } cases[] = {{"", 15}, {"{}", 15}, {R"({"window_minutes":0})", 15}, {R"({"window_minutes":-5})", 15},
               {R"({"window_minutes":60})", 60}, {R"({"window_minutes":1440})", 1440},
               {R"({"window_minutes":100000})", 1440}, {R"({"window_minutes":null})", 15}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    auto got = monitor::aitools::WindowMinutes(tc.args);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
  for (std::string bad : {"[1]", "nope", "\"x\"", "7", R"({"window_minutes":"15"})", R"({"window_minutes":1.5})"}) {
    SCOPED_TRACE(bad);
    auto got = monitor::aitools::WindowMinutes(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Text().starts_with("invalid parameters: ")) << got.error().Text();
  }
}

TEST(StackDump, CutAfter49152BytesWithTheOmittedCount) {
  const std::string exact(49152, 'a');
  EXPECT_EQ(monitor::aitools::FormatStackDump(exact), "Stack dump of all threads (49152 bytes)\n\n" + exact);
  const std::string over = exact + "b";
  EXPECT_EQ(monitor::aitools::FormatStackDump(over),
            "Stack dump of all threads (49153 bytes)\n\n" + exact +
                "\n\n[1 more bytes omitted; use read_system_metrics for the trend of the thread count]");
  // A character across the limit is left out whole.
  const std::string wide = std::string(49151, 'a') + "\xc3\xa9" + std::string(10, 'z');
  const std::string cut = monitor::aitools::FormatStackDump(wide);
  EXPECT_NE(cut.find(std::string(49151, 'a') + "\n\n[12 more bytes omitted;"), std::string::npos);
}

// The two tools as the AI registry runs them, on a monitor with samples.
class SystemTools : public montest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    monitor::aitools::RegisterScope();
    monitor::aitools::RegisterTools();
  }
  void TearDown() override {
    ai_.Reset();
    MonitorTest::TearDown();
  }
  static std::shared_ptr<const aichat::ScopeTool> Tool(const std::string& name) {
    auto found = aichat::internal::SelectTools([&](const aichat::ScopeTool& t) { return t.Name == name; });
    return found.size() == 1 ? found[0] : nullptr;
  }
  global::Result<std::string> Run(const std::string& name, std::string_view args) {
    auto t = Tool(name);
    if (!t) return global::Error::New("no tool " + name);
    return t->Execute(context::Background(), 1, 0, args);
  }
  global::Installed<aichat::State> ai_ = aichat::InstallState();
};

TEST_F(SystemTools, TheScopeOffersBothToolsAndTheReportReadsTheStoredWindow) {
  auto tools = aichat::ListAvailableTools("system", 1);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "read_system_metrics");
  EXPECT_EQ(tools[1].Name, "dump_stacks");
  auto scopes = aichat::ListAvailableScopes(1);
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].Label, "System");
  EXPECT_FALSE(scopes[0].AllTools);

  auto before = Run("read_system_metrics", "");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, "Monitor database not yet initialised.");

  Start();
  monitor::Register("db.main.reads_per_sec", [] { return std::int64_t{4}; }, {monitor::WithLabel("Main DB Reads/s")});
  monitor::SampleOnce();
  clock_.Advance(20min);  // the first sample falls out of the default window
  monitor::SampleOnce();
  clock_.Advance(1s);
  monitor::SampleOnce();
  auto report = Run("read_system_metrics", "{}");
  ASSERT_TRUE(report.ok()) << report.error().Text();
  EXPECT_TRUE(report->starts_with("System Metrics Report — last 15 minutes, 2 samples\n"
                                  "Process started: 2026-03-01 14:05:09 UTC (uptime: 20m1s)\n\nMEMORY\n"))
      << *report;
  EXPECT_NE(report->find("  Main DB Reads/s (db.main.reads_per_sec):  last=4.0 "), std::string::npos) << *report;
  auto longer = Run("read_system_metrics", R"({"window_minutes":60})");
  ASSERT_TRUE(longer.ok());
  EXPECT_TRUE(longer->starts_with("System Metrics Report — last 60 minutes, 3 samples\n")) << *longer;
  auto bad = Run("read_system_metrics", "[]");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid parameters: "));
}

TEST_F(SystemTools, DumpStacksShowsTheThreadsOfTheProcessWithinTheLimit) {
  std::latch hold(1);
  std::jthread parked([&] { hold.wait(); });
  auto dump = Run("dump_stacks", "{}");
  hold.count_down();
  ASSERT_TRUE(dump.ok()) << dump.error().Text();
  EXPECT_TRUE(dump->starts_with("Stack dump of all threads (")) << dump->substr(0, 200);
  // The heading's size is the whole dump's; what follows is at most the limit
  // and the note.
  const std::size_t bytes = std::stoull(dump->substr(27));
  const std::size_t body = dump->size() - dump->find("\n\n") - 2;
  if (bytes <= monitor::aitools::kStackDumpLimit) {
    EXPECT_EQ(body, bytes);
  } else {
    EXPECT_NE(dump->find("more bytes omitted"), std::string::npos);
  }
  EXPECT_NE(dump->find("thread " + std::to_string(::gettid()) + " ["), std::string::npos) << dump->substr(0, 500);
}

}  // namespace
