#include <gtest/gtest.h>

#include "db/store.hpp"
#include "pluginmgr/logging/logging.hpp"
#include "scheduler/scheduler.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

// The served program creates the plugin log table and the hourly clean-up
// task at start-up.
TEST(PluginLogsServedTest, StartUpCreatesTheTableAndTheHourlyCleanupTask) {
  testsupport::RunningServer server{{.program = testedition::MakeProgram()}};
  ASSERT_TRUE(server.WaitReady()) << "server did not start";
  pluginmgr::logging::PluginLogRecord r{.PluginID = "p1", .EventType = "e", .Message = "stored"};
  ASSERT_FALSE(pluginmgr::logging::LogStorage().StoreLog(r));
  EXPECT_NE(r.ID, 0u);
  ASSERT_NE(scheduler::Main(), nullptr);
  auto tasks = scheduler::Main()->ListTasks();
  ASSERT_TRUE(tasks.ok());
  bool found = false;
  for (const auto& t : *tasks) {
    if (t.ID != "clear-old-plugin-logs") continue;
    found = true;
    EXPECT_EQ(t.CronPattern, "0 * * * *");
    EXPECT_EQ(t.Name, "Clear old plugin logs");
  }
  EXPECT_TRUE(found);
}

}  // namespace
