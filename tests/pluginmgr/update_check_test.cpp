// The plugin update check's task on a scheduler whose database another
// connection keeps locked while the check is set up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "global/logging.hpp"
#include "pluginmgr/update/update.hpp"
#include "scheduler/scheduler.hpp"
#include "support/held_write_lock.hpp"
#include "support/temp_dir.hpp"

namespace {

class UpdateCheckTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(busy_.Open(dir_ / "busy.db"));
    sched_ = scheduler::NewScheduler(busy_.Impatient(), {}, {.clock = &sched_clock_, .workers = 1});
  }
  void TearDown() override {
    busy_.Release();
    sched_.reset();
  }

  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  testsupport::TempDir dir_;
  clk::Fake sched_clock_{clk::FromUnix(1'700'000'000)};
  // Only the retries of the set-up wait on this one.
  clk::Fake retry_clock_{clk::FromUnix(1'700'000'000)};
  testsupport::HeldWriteLock busy_;
  std::unique_ptr<scheduler::Scheduler> sched_;
};

// The lock held at start-up costs one try, not the task.
TEST_F(UpdateCheckTask, AHeldWriteLockDelaysTheTaskWithoutLosingIt) {
  logging::Capture logs;
  ASSERT_FALSE(busy_.Hold());
  std::thread setup([&] { pluginmgr::SetupPluginUpdateChecker(*sched_, {.clock = &retry_clock_}); });
  ASSERT_TRUE(retry_clock_.WaitForSleepers(1, std::chrono::minutes(2))) << logs.Text();
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "Creating a scheduled task failed (try 1 of 8)")) << logs.Text();
  busy_.Release();
  retry_clock_.Advance(std::chrono::milliseconds(250));
  setup.join();
  auto has = sched_->HasTask(pluginmgr::kUpdateCheckTaskID);
  ASSERT_TRUE(has.ok()) << has.error().Text();
  EXPECT_TRUE(*has);
  EXPECT_FALSE(logs.Contains(logging::Level::kWarn, "failed to register update check task")) << logs.Text();

  // A second start keeps the stored task and does not try to make it again.
  // The task's first run writes through the same handle, which does not wait
  // for a lock: it ends first.
  sched_->WaitIdle();
  pluginmgr::SetupPluginUpdateChecker(*sched_, {.clock = &retry_clock_});
  EXPECT_FALSE(logs.Contains(logging::Level::kWarn, "try 2 of 8")) << logs.Text();
  EXPECT_FALSE(logs.Contains(logging::Level::kWarn, "failed to register update check task")) << logs.Text();
  EXPECT_FALSE(logs.Contains(logging::Level::kWarn, "failed to set immediate flag")) << logs.Text();
  has = sched_->HasTask(pluginmgr::kUpdateCheckTaskID);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

}  // namespace
