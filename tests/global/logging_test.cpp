// The process logger: the terminal line's layout, the level-less print, the
// terminal switch, app IDs and hooks as sinks see them.

#include "global/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "global/package_log.hpp"

namespace {

using logging::Level;
using logging::Line;

// Restores the process logger's switches after a test.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logging::SetLogDebugFormat(false);
    logging::SetTerminalOutput(true);
    logging::SetLevel(Level::kInfo);
  }
};

Line At(Level level, std::string message, std::string file = "", int line_no = 0) {
  Line l{level, std::move(message), std::move(file), line_no, {}, {}};
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  l.time = std::chrono::system_clock::from_time_t(std::mktime(&tm));  // local time
  return l;
}

// Runs with the process time zone set to `tz` (a POSIX rule, so no zone
// database is needed) and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(LoggingTest, TerminalLineShowsTitleRfc3339SecondsAndMessage) {
  struct Case {
    const char* tz;
    Level level;
    bool debug;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC0", Level::kInfo, false, "[INFO] 2025-03-04T09:05:07Z started\n"},
      {"UTC0", Level::kWarn, false, "[WARN] 2025-03-04T09:05:07Z started\n"},
      {"UTC0", Level::kError, false, "[ERRO] 2025-03-04T09:05:07Z started\n"},
      {"UTC0", Level::kFatal, false, "[FTAL] 2025-03-04T09:05:07Z started\n"},
      {"UTC0", Level::kDebug, false, "[DBUG] 2025-03-04T09:05:07Z started\n"},
      {"UTC0", Level::kPrint, false, "2025-03-04T09:05:07Z started\n"},
      {"UTC0", Level::kInfo, true, "[INFO] 2025-03-04T09:05:07Z [server.cpp:42] started\n"},
      {"UTC0", Level::kPrint, true, "2025-03-04T09:05:07Z [server.cpp:42] started\n"},
      {"CET-1", Level::kInfo, false, "[INFO] 2025-03-04T09:05:07+01:00 started\n"},
      {"XYZ+5:30", Level::kInfo, false, "[INFO] 2025-03-04T09:05:07-05:30 started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ZoneGuard zone(c.tz);
    logging::SetLogDebugFormat(c.debug);
    EXPECT_EQ(logging::FormatLine(At(c.level, "started", "server.cpp", 42)), c.want);
  }
}

TEST_F(LoggingTest, PlainPrintIsWrittenAtEveryLevelAndNamedDisable) {
  logging::SetLevel(Level::kFatal);
  logging::Capture cap;
  logging::Printf("plain %d", 7);
  logging::Errorf("hidden");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kPrint);
  EXPECT_EQ(lines[0].message, "plain 7");
  EXPECT_EQ(logging::LevelName(Level::kPrint), "disable");
}

TEST_F(LoggingTest, TerminalSwitchKeepsLinesForSinks) {
  logging::SetTerminalOutput(false);
  EXPECT_FALSE(logging::TerminalOutput());
  testing::internal::CaptureStderr();
  {
    logging::Capture cap;
    logging::Infof("quiet line");
    EXPECT_TRUE(cap.Contains(Level::kInfo, "quiet line"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  logging::SetTerminalOutput(true);
  testing::internal::CaptureStderr();
  logging::Infof("loud line");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[INFO\] \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) loud line\n$)"))) << out;
}

// A package's logger is one object, made on first use, whose lines start
// with the package's tag; copies (children, app loggers) keep the tag.
TEST_F(LoggingTest, PackageLoggerCarriesItsTag) {
  const logging::Logger& web = logging::PackageLogger<"web">();
  EXPECT_EQ(&web, &logging::PackageLogger<"web">());
  EXPECT_NE(&web, &logging::PackageLogger<"ws">());
  EXPECT_EQ(web.prefix(), "[web] ");
  logging::Capture cap;
  web.Warnf("refused %d", 3);
  logging::PackageLogger<"ws">().Infof("joined");
  web.WithAppID("brimel_journal").Errorf("failed");
  logging::Infof("untagged");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "[web] refused 3");
  EXPECT_EQ(lines[0].level, logging::Level::kWarn);
  EXPECT_EQ(lines[1].message, "[ws] joined");
  EXPECT_EQ(lines[2].message, "[web] failed");
  EXPECT_EQ(lines[2].app_id, "brimel_journal");
  EXPECT_EQ(lines[3].message, "untagged");
}

TEST_F(LoggingTest, AppIDHookFillsOnlyLinesWithoutOne) {
  logging::Logger journal("[journal] ");
  logging::AttachAppID(journal, "journal");
  logging::Logger child = journal;  // keeps the parent's hooks
  logging::Capture cap;
  journal.Infof("own");
  child.Warnf("child");
  journal.WithAppID("planner").Infof("carried");
  logging::Infof("process");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].app_id, "journal");
  EXPECT_EQ(lines[0].message, "[journal] own");
  EXPECT_EQ(lines[1].app_id, "journal");
  EXPECT_EQ(lines[2].app_id, "planner");
  EXPECT_EQ(lines[3].app_id, "");
}

TEST_F(LoggingTest, HookRewritesOrStopsLinesInOrder) {
  logging::Logger l;
  std::vector<std::string> seen;
  l.AddHook([&](Line& line) {
    seen.push_back("first");
    line.message = "rewritten " + line.message;
    return false;
  });
  l.AddHook([&](Line& line) {
    seen.push_back("second");
    return line.message.find("secret") != std::string::npos;
  });
  logging::Capture cap;
  l.Infof("plain");
  l.Infof("secret");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "first", "second"}));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "rewritten plain");
}

}  // namespace
