#pragma once
// Candle-close alerts: a widget's alerts notify a chosen number of minutes
// before a candle of a timeframe closes, once or for every candle. A task
// checks all such widgets once a minute; candle boundaries are taken in
// UTC.
//
//   dashboard::candle_close_alert::StartMonitoring(scheduler::Main());

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/dashboard/types/types.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "notifications/types.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace scheduler {
class Scheduler;
}

namespace dashboard::candle_close_alert {

inline constexpr std::string_view kTaskID = "candle-close-alerts";
inline constexpr std::string_view kTaskName = "Candle Close Alerts";
/// Pushed to the owner's browsers with the widget after a run changed it.
inline constexpr std::string_view kUpdatedEvent = "candle-alerts-updated";

struct CandleCloseAlertAlert {
  std::int64_t LeadTimeValue = 0;
  global::Time LastTriggerTime;
  std::uint64_t TimeframeID = 0;
  plugin_common::trading::Timeframe Timeframe;
  std::string Message;
  std::string Mode;
  static void Describe(rec::Record<CandleCloseAlertAlert>& r);
};

/// The config of a "candleCloseAlert" widget; one channel for all alerts.
struct CandleCloseAlertWidgetConfig {
  std::vector<CandleCloseAlertAlert> Alerts;
  notifications::NotificationConfig NotificationService;
  static void Describe(rec::Record<CandleCloseAlertWidgetConfig>& r);
};

/// Where a run announces a changed widget (the owner's browsers unless a
/// test says otherwise).
using PushFn = std::function<void(const types::Widget&)>;

/// Registers the alerts callback and creates the task once.
void StartMonitoring(scheduler::Scheduler* s);

/// One run at `now` over the "candleCloseAlert" widgets of `main`: sends
/// what is due, writes each changed widget back once and pushes it once.
/// Fails only when the widgets cannot be read.
global::Error ProcessReminders(const db::DB& main, const global::Time& now, const PushFn& push = {});

}  // namespace dashboard::candle_close_alert
