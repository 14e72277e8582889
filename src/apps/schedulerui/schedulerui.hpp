#pragma once
// The scheduler app: administrators list the scheduler's tasks, page
// through and mark their run logs, and pause, resume, run or delete tasks;
// every task event is pushed to the socket room "admin" as
// "scheduler-task-status-changed" {"taskID", "event", "data"}.
//
// Routes (POST, under /api/scheduler): /tasks, /task/logs,
// /task/logs/mark, /tasks/delete, /tasks/pause, /tasks/resume, /tasks/run.
// Besides the registry's guard (role has the app, app switched on) they
// answer a bare 403 unless the caller's role allows everything: tasks are
// the server's, not the user's.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/app.hpp"
#include "conf/config.hpp"
#include "conf/setting.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"

namespace schedulerui {

inline constexpr std::string_view kAppID = "brimel_schedulerui";
inline constexpr std::string_view kEvent = "scheduler-task-status-changed";
inline constexpr std::string_view kRoom = "admin";

/// The app's two per-user settings: "dateTimeFormat" and the hidden
/// "tasks.tableConfig".
std::vector<conf::Setting> Settings();

/// The socket push of one task event: {"taskID", "event", "data"}.
json::Value EventMessage(const std::string& task_id, const std::string& event, const json::Value& payload);

class SchedulerUIApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "scheduler"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Defines the settings again.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{{.ID = "show", .Label = "Show"}};
  }
  std::string Description() const override { return "User interface for the internal scheduler."; }
  std::string Icon() const override { return "scheduler"; }
  std::string Name() const override { return "Scheduler UI"; }
  /// Settings, the seven routes and the "*" listener on the main scheduler.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

 private:
  std::atomic<conf::Config*> cfg_{nullptr};
  // Its lines carry the app's ID into the backend log store; set up by
  // Setup before anything else uses it.
  logging::Logger log_{"[" + std::string(kAppID) + "] "};
};

}  // namespace schedulerui
