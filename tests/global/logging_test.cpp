// The process logger: the terminal line's layout, the level-less print, the
// terminal switch, app IDs and hooks as sinks see them.

#include "global/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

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

TEST_F(LoggingTest, TerminalLineShowsTitleMinutesAndMessage) {
  struct Case {
    Level level;
    bool debug;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Level::kInfo, false, "[INFO] 2025/03/04 09:05 started\n"},
      {Level::kWarn, false, "[WARN] 2025/03/04 09:05 started\n"},
      {Level::kError, false, "[ERRO] 2025/03/04 09:05 started\n"},
      {Level::kFatal, false, "[FTAL] 2025/03/04 09:05 started\n"},
      {Level::kDebug, false, "[DBUG] 2025/03/04 09:05 started\n"},
      {Level::kPrint, false, "2025/03/04 09:05 started\n"},
      {Level::kInfo, true, "[INFO] 2025/03/04 09:05:07 [server.cpp:42] started\n"},
      {Level::kPrint, true, "2025/03/04 09:05:07 [server.cpp:42] started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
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
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[INFO\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} loud line\n$)"))) << out;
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
