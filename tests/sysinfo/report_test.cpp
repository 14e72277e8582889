// The report's machine-wide figures read from a fixture in place of /proc:
// processor usage is measured against the previous report, memory and core
// counts come out of the files as written, and the first probe that fails
// names itself in the reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conf/config.hpp"
#include "global/ext_error.hpp"
#include "support/temp_dir.hpp"
#include "sysinfo/sysinfo.hpp"

namespace sysinfo {
namespace {

constexpr const char* kCPUInfo =
    "processor\t: 0\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 1234.500\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 999.000\nphysical id\t: 0\ncore id\t\t: 0\n\n";

class ReportFromFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    Write("cpuinfo", kCPUInfo);
    Write("meminfo", "MemTotal:           1000 kB\nMemFree:             100 kB\nMemAvailable:        250 kB\n");
    Write("uptime", "12345.67 999.00\n");
    internal::SetProcDir(dir_.Path());
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(std::filesystem::path(dir_.Path()) / name) << text;
  }
  void Remove(const std::string& name) { std::filesystem::remove(std::filesystem::path(dir_.Path()) / name); }

  testsupport::TempDir dir_;
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<internal::State> state_ = InstallState();
};

TEST_F(ReportFromFixture, FiguresComeFromTheFilesAndUsageFromThePreviousReading) {
  auto first = Report(0);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const auto& mem = (*first)["memory"];
  EXPECT_EQ(mem["total"], 1024000u);
  EXPECT_EQ(mem["available"], 256000u);
  EXPECT_EQ(mem["used"], 768000u);
  EXPECT_DOUBLE_EQ(mem["usedPercent"].get<double>(), 75.0);
  const auto& cpu = (*first)["cpu"];
  EXPECT_EQ(cpu["modelName"], "Test CPU 9000");
  EXPECT_DOUBLE_EQ(cpu["mhz"].get<double>(), 1234.5);  // the first entry's
  EXPECT_EQ(cpu["physicalCores"], 1);                  // two threads of one core
  EXPECT_EQ(cpu["threadsPerCore"], cpu["logicalCores"].get<std::int64_t>());
  EXPECT_EQ((*first)["os"]["uptime"], 12345u);

  // busy +400 of +600 since the first report's reading
  Write("stat", "cpu  400 0 200 900 100 0 0 0 0 0\n");
  auto second = Report(0);
  ASSERT_TRUE(second.ok());
  EXPECT_NEAR((*second)["cpu"]["usage"].get<double>(), 400.0 * 100 / 600, 1e-9);

  // no time passed: nothing to measure, no division by zero
  auto third = Report(0);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)["cpu"]["usage"].get<double>(), 0.0);
}

TEST_F(ReportFromFixture, TheFirstFailingProbeEndsTheReportWithItsSentence) {
  struct Case {
    std::vector<std::string> remove;
    std::string cpuinfo;  // written when not empty
    std::string sentence;
    std::string cause;
  };
  const Case cases[] = {
      {{"cpuinfo"}, "", "Failed to get CPU info", "failed to get CPU info: "},
      {{"cpuinfo", "meminfo", "uptime"}, "", "Failed to get CPU info", "failed to get CPU info: "},
      {{"stat"}, "", "Failed to get CPU usage", "failed to get CPU usage: "},
      {{"meminfo", "uptime"}, "", "Failed to get memory info", "failed to get memory info: "},
      {{"uptime"}, "", "Failed to get host info", "failed to get host info: "},
      {{}, "flags\t: fpu\n", "Failed to get physical core count", "failed to get physical core count: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    SetUp();
    for (const auto& name : c.remove) Remove(name);
    if (!c.cpuinfo.empty()) Write("cpuinfo", c.cpuinfo);
    auto report = Report(0);
    ASSERT_FALSE(report.ok());
    const global::ExtError* e = global::AsExtError(report.error());
    ASSERT_NE(e, nullptr) << report.error().Text();
    EXPECT_EQ(e->Code, global::kCodeInternal);
    EXPECT_EQ(e->UserMessage, c.sentence);
    EXPECT_EQ(e->Error().rfind(c.cause, 0), 0u) << e->Error();
  }
}

}  // namespace
}  // namespace sysinfo
