#include "apps/dashboard/candle_close_alert/candle_close_alert.hpp"

#include <map>
#include <optional>

#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/internal/minute_task.hpp"
#include "db/store.hpp"
#include "global/mapstruct.hpp"
#include "global/timebucket.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace dashboard::candle_close_alert {

using internal::Log;
using plugin_common::trading::Timeframe;
using plugin_common::trading::Unit;

void CandleCloseAlertAlert::Describe(rec::Record<CandleCloseAlertAlert>& r) {
  r.Name("candle_close_alert.CandleCloseAlertAlert");
  r.Field("LeadTimeValue", &CandleCloseAlertAlert::LeadTimeValue).Json("leadTimeValue");
  r.Field("LastTriggerTime", &CandleCloseAlertAlert::LastTriggerTime).Json("lastTriggerTime");
  r.Field("TimeframeID", &CandleCloseAlertAlert::TimeframeID).Json("timeframeId");
  r.Field("Timeframe", &CandleCloseAlertAlert::Timeframe).Json("timeframe");
  r.Field("Message", &CandleCloseAlertAlert::Message).Json("message");
  r.Field("Mode", &CandleCloseAlertAlert::Mode).Json("mode");
}

void CandleCloseAlertWidgetConfig::Describe(rec::Record<CandleCloseAlertWidgetConfig>& r) {
  r.Name("candle_close_alert.CandleCloseAlertWidgetConfig");
  r.Field("Alerts", &CandleCloseAlertWidgetConfig::Alerts).Json("alerts");
  r.Field("NotificationService", &CandleCloseAlertWidgetConfig::NotificationService)
      .Json("notificationService")
      .Rules("required");
}

namespace {

// The close in view at `minute` (a minute's start in UTC): that instant
// when a candle opens at it, else the next open. Nothing for a timeframe
// whose candles have no boundaries to align to (a count of 0, minutes of
// a whole number of hours, an unknown unit).
std::optional<global::Time> CloseAt(const Timeframe& tf, const global::Time& minute) {
  const Unit& u = tf.Unit;
  const bool known = u == Unit(Unit::kMinute) || u == Unit(Unit::kHour) || u == Unit(Unit::kDay) ||
                     u == Unit(Unit::kWeek) || u == Unit(Unit::kMonth) || u == Unit(Unit::kYear);
  if (!known || tf.Value == 0) return std::nullopt;
  if (u == Unit(Unit::kMinute) && tf.Value % 60 == 0) return std::nullopt;
  const global::Time close = tf.NextOpen(minute).UTC();
  if (close.Before(minute) || !tf.IsValidCandleOpenTime(close)) return std::nullopt;
  return close;
}

void PushToOwner(const types::Widget& w) {
  (void)ws::UserMsg{.UserIDs = {w.UserID}, .Event = std::string(kUpdatedEvent), .RawData = json::Raw{rec::ToJSON(w)}}
      .Send();
}

}  // namespace

global::Error ProcessReminders(const db::DB& main, const global::Time& clock_now, const PushFn& push) {
  auto widgets = main.Find<types::Widget>("type = ?", {std::string(types::kWidgetTypeCandleCloseAlert)});
  if (!widgets.ok()) return global::Errorf("Failed to fetch Candle Close Alert widgets: %v", widgets.error());
  const global::Time now = clock_now.UTC();
  const global::Time minute = global::StartOfMinute(now);

  for (const types::Widget& w : *widgets) {
    CandleCloseAlertWidgetConfig cfg;
    if (auto err = global::MapToStruct(types::ConfigValue(w), cfg)) {
      Log().Errorf("Failed to parse widget (id=%d) config: %v", w.ID, err);
      continue;
    }
    bool fired = false;
    for (CandleCloseAlertAlert& a : cfg.Alerts) {
      if (a.Mode == "off") continue;
      auto lead = scheduler::ParseDuration(std::to_string(a.LeadTimeValue) + "m");
      if (!lead.ok()) {
        Log().Errorf("Failed to parse lead time for widget (id=%d): %v", w.ID, lead.error());
        continue;
      }
      Timeframe tf;
      tf.Value = a.Timeframe.Value;
      tf.Unit = a.Timeframe.Unit;
      const std::optional<global::Time> close = CloseAt(tf, minute);
      if (!close) {
        Log().Errorf("Timeframe %s of widget (id=%d) has no candle boundaries; alert skipped", tf.String(), w.ID);
        continue;
      }
      if (now.Before(close->Add(-*lead)) || a.LastTriggerTime.Equal(*close)) continue;
      auto svc = notifications::DefaultRegistry().GetForUser(w.UserID, cfg.NotificationService.ID);
      if (!svc.ok()) {
        Log().Errorf("Failed to get notification service for widget (id=%d): %v", w.ID, svc.error());
        continue;
      }
      const std::string mode = a.Mode;
      a.LastTriggerTime = *close;
      if (a.Mode == "once") a.Mode = "off";
      const notifications::Message& tpl = cfg.NotificationService.Config;
      const auto built = notifications::NewMessage()
                             .SetTitle(tpl.Title)
                             .SetMessage(tpl.Message)
                             .SetRcpt(tpl.Rcpt)
                             .SetContext({{"timeframe", tf.String()}, {"message", a.Message}, {"mode", mode}})
                             .Build();
      (void)(*svc)->Send(built.title, built.message, built.rcpt);
      Log().Infof("Triggered candle close reminder for widget (id=%d), event at %v", w.ID, *close);
      fired = true;
    }
    if (!fired) continue;
    json::Value m;
    if (auto err = global::StructToMap(cfg, m); err || !m.is_object()) {
      Log().Errorf("Failed to convert config for widget (id=%d): %v", w.ID,
                   err ? err : global::Error::New("config is not an object"));
      continue;
    }
    types::Widget updated = w;
    updated.Config.emplace();
    for (const auto& [k, v] : m.items()) (*updated.Config)[k] = v;
    auto saved = types::SaveConfigIfUnchanged(main, w, updated.Config);
    if (saved.ok() && !*saved) {
      // The user saved the widget meanwhile: their version stays, and
      // their browser already shows it.
      Log().Warnf("Widget (id=%d) changed during the alerts run; the saved version stays", w.ID);
      continue;
    }
    if (!saved.ok()) Log().Errorf("Failed to update widget (id=%d) in database: %v", w.ID, saved.error());
    if (push) {
      push(updated);
    } else {
      PushToOwner(updated);
    }
  }
  return {};
}

void StartMonitoring(scheduler::Scheduler* s) {
  auto run = [](const db::DB& main, const global::Time& now) { return ProcessReminders(main, now); };
  if (auto err = internal::StartMinuteTask(s, std::string(kTaskID), std::string(kTaskName), run)) {
    Log().Errorf("Failed to check for existing Candle Close Alert reminders task: %v", err);
  }
}

}  // namespace dashboard::candle_close_alert
