#include "zelk5/yqv/app/settings.hpp"

#include <string>
#include <utility>

namespace zelk5::yqv::app {
namespace {

conf::Setting Define(std::string_view key, const char* type, json::Value def, std::string label, std::string category,
                     int order, std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Order = order;
  s.Description = std::move(description);
  s.IsUserSpecific = true;
  return s;
}

// Shown only while the switch `key` (a full key) is on.
conf::DependencyRule ShownWhenOn(std::string_view key) {
  return {.Key = "zelk5_yqv." + std::string(key), .Value = true};
}

json::Value Placeholders(std::initializer_list<std::pair<const char*, const char*>> fields) {
  json::Value list = json::Value::array();
  for (const auto& [field, description] : fields) list.push_back({{"field", field}, {"description", description}});
  return list;
}

std::map<std::string, json::Value> NotificationOptions(json::Value placeholders, json::Value templates) {
  return {{"supportedTypes", json::Value::array({"desktopNotification", "ntfy", "telegram", "email"})},
          {"placeholders", std::move(placeholders)},
          {"notificationTemplates", std::move(templates)}};
}

json::Value Timeframe(int id, int value, const char* unit) {
  return {{"id", id}, {"userId", 1}, {"value", value}, {"unit", unit}, {"location", nullptr}};
}

json::Value Weekdays() { return json::Value::array({"monday", "tuesday", "wednesday", "thursday", "friday"}); }

json::Value DailyPreset(const char* start, const char* end) {
  return {{"rangeType", "multi_weekday"}, {"selectedDays", Weekdays()}, {"startDay", ""},
          {"startTime", start},           {"endDay", ""},               {"endTime", end},
          {"dayOfMonth", 0},              {"customRangeTop", 0},        {"customRangeBottom", 0},
          {"maxFlips", 2},                {"timeframe", Timeframe(3, 15, "m")}};
}

json::Value WeeklyPreset(const char* day, const char* start, const char* end) {
  return {{"startDay", day}, {"startTime", start},  {"endDay", day},
          {"endTime", end},  {"maxFlips", 2},       {"timeframe", Timeframe(5, 1, "h")}};
}

}  // namespace

json::Value TradeNotificationTemplates() {
  return {{"text",
           {{"title", "New trade executed"},
            {"message",
             "{{if .failed}}Failed to execute trade: {{.error}}{{else}}{{.symbol}}: {{.size}} @ {{.avgEntryPrice}} "
             "({{.direction}})\nSL: {{.sl}} | TP: {{.tp}}\nRange: {{.timeRange}}{{end}}"}}}};
}

json::Value ScaleOutNotificationTemplates() {
  return {{"text",
           {{"title", "Scale-out executed"},
            {"message",
             "{{if .failed}}Scale-out level {{.levelIdx}} failed: {{.error}}{{else}}{{.symbol}}: closed {{.amount}} "
             "at {{.progress}} progress (qty: {{.qty}}){{end}}"}}}};
}

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting trade = Define(kTradeNotification.name, conf::kTypeString, std::string(kTradeNotification.fallback),
                               "Trade Notification", "Notifications", 2,
                               "Send notification when a trade was executed.");
  trade.GuiType = "notificationConfig";
  trade.Version = 2;
  trade.Dependencies = {ShownWhenOn(kEnableTradeNotification.name)};
  trade.Options = NotificationOptions(Placeholders({{"{{.id}}", "Trade ID in the database."},
                                                    {"{{.symbol}}", "Symbol the trade was executed on."},
                                                    {"{{.size}}", "Size of the trade."},
                                                    {"{{.avgEntryPrice}}", "Average entry price of the trade."},
                                                    {"{{.direction}}", "Direction of the trade."},
                                                    {"{{.sl}}", "Stop loss price."},
                                                    {"{{.tp}}", "Take profit price."},
                                                    {"{{.opened}}", "Time opened."},
                                                    {"{{.timeRange}}", "Formatted time range of the trigger."},
                                                    {"{{.failed}}", "Whether the trade failed."},
                                                    {"{{.error}}", "Error message of the failed trade."}}),
                                      TradeNotificationTemplates());

  conf::Setting scale = Define(kScaleOutNotification.name, conf::kTypeString,
                               std::string(kScaleOutNotification.fallback), "Scale-Out Notification", "Notifications",
                               4, "Send notification when a scale-out order is executed.");
  scale.GuiType = "notificationConfig";
  scale.Dependencies = {ShownWhenOn(kEnableScaleOutNotification.name)};
  scale.Options = NotificationOptions(
      Placeholders({{"{{.symbol}}", "Symbol the scale-out was executed on."},
                    {"{{.levelIdx}}", "Index of the scale-out level."},
                    {"{{.progress}}", "Progress at which the scale-out triggered (e.g. 50%)."},
                    {"{{.amount}}", "Portion of the position closed (e.g. 25%)."},
                    {"{{.qty}}", "Quantity closed."},
                    {"{{.failed}}", "Whether the scale-out order failed."},
                    {"{{.error}}", "Error message if the scale-out order failed."}}),
      ScaleOutNotificationTemplates());

  conf::Setting history = Define(kOhlcvHistoryLength.name, conf::kTypeInt, kOhlcvHistoryLength.fallback,
                                 "OHLCV History Length", "General", 0,
                                 "Number of historical OHLCV bars to keep in memory for each market. Higher values "
                                 "may increase memory usage.");
  history.Options = {{"unit", "days"}, {"min", 1}, {"max", 365}, {"step", 1}};

  conf::Setting presets = Define(kTriggerPresets.name, conf::kTypeKeyVal, json::Value::object(), "Trigger Presets",
                                 "General", 0, "Saved trigger presets keyed by preset name.");
  presets.HideFromSettingsUI = true;

  conf::Setting range_color = Define(kRangeCandleColor.name, conf::kTypeString,
                                     std::string(kRangeCandleColor.fallback), "Range Candle Color", "Chart", 2,
                                     "Color used to highlight candles inside the active range.");
  range_color.GuiType = "colorpicker";
  range_color.Dependencies = {ShownWhenOn(kHighlightRangeCandles.name)};
  conf::Setting breakout_color = Define(kBreakoutCandleColor.name, conf::kTypeString,
                                        std::string(kBreakoutCandleColor.fallback), "Breakout Candle Color", "Chart",
                                        4, "Color used to highlight breakout signal candles.");
  breakout_color.GuiType = "colorpicker";
  breakout_color.Dependencies = {ShownWhenOn(kHighlightBreakoutCandles.name)};

  auto hidden = [](conf::Setting s) {
    s.HideFromSettingsUI = true;
    return s;
  };
  return {
      Define(kEnableTradeNotification.name, conf::kTypeBool, kEnableTradeNotification.fallback,
             "Enable Trade Notification", "Notifications", 1,
             "Enable or disable sending notifications for executed trades."),
      trade,
      Define(kEnableScaleOutNotification.name, conf::kTypeBool, kEnableScaleOutNotification.fallback,
             "Enable Scale-Out Notification", "Notifications", 3,
             "Enable or disable sending notifications when a scale-out order is executed."),
      scale,
      Define(kShowTriggerTools.name, conf::kTypeBool, kShowTriggerTools.fallback, "Enable Advanded Trigger Tools",
             "Advanced", 0,
             "Show advanced trigger tools in the trigger context menu, including manual signal generation and data "
             "reset."),
      history,
      presets,
      Define(kHighlightRangeCandles.name, conf::kTypeBool, kHighlightRangeCandles.fallback, "Highlight Range Candles",
             "Chart", 1, "Color the candles that fall within the active range."),
      range_color,
      Define(kHighlightBreakoutCandles.name, conf::kTypeBool, kHighlightBreakoutCandles.fallback,
             "Highlight Breakout Candles", "Chart", 3, "Color the candles that triggered a breakout signal."),
      breakout_color,
      hidden(Define(kChartView.name, conf::kTypeBool, kChartView.fallback, "Chart View", "General", 0, "")),
      hidden(Define(kChartSplitterHeight.name, conf::kTypeString, std::string(kChartSplitterHeight.fallback),
                    "Chart Splitter Height", "General", 0, "Height of the chart panel in the main view.")),
      hidden(Define(kActiveBottomPanelTab.name, conf::kTypeString, std::string(kActiveBottomPanelTab.fallback),
                    "Active Bottom Panel Tab", "General", 0, "")),
  };
}

json::Value DefaultTriggerPresets() {
  json::Value monthly = DailyPreset("01:00", "08:00");
  monthly["rangeType"] = "monthly";
  monthly["selectedDays"] = nullptr;
  monthly["dayOfMonth"] = 1;
  monthly["timeframe"] = Timeframe(5, 1, "h");
  return {{"Daily Mod X", DailyPreset("06:00", "07:00")},
          {"Daily Mod Y", DailyPreset("02:00", "03:00")},
          {"Monthly", std::move(monthly)},
          {"Weekly Mod X", WeeklyPreset("friday", "20:00", "23:00")},
          {"Weekly Mod Y", WeeklyPreset("monday", "07:00", "10:00")}};
}

}  // namespace zelk5::yqv::app
