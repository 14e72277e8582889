#pragma once
// The strategy app's per-user settings (stored under "zelk5_yqv."): the two
// notification switches and configurations the trade and scale-out notices
// read, the candle history length trigger saving reads, the saved trigger
// presets, and the chart and layout keys only the web client reads.

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"
#include "global/json.hpp"

namespace zelk5::yqv::app {

inline constexpr conf::BoolKey kEnableTradeNotification{"enableTradeNotification", false};
inline constexpr conf::TextKey kTradeNotification{"tradeNotification", "{}"};
inline constexpr conf::BoolKey kEnableScaleOutNotification{"enableScaleOutNotification", false};
inline constexpr conf::TextKey kScaleOutNotification{"scaleOutNotification", "{}"};
inline constexpr conf::BoolKey kShowTriggerTools{"showTriggerTools", false};
inline constexpr conf::IntKey kOhlcvHistoryLength{"ohlcvHistoryLength", 32};
inline constexpr conf::KeyValKey kTriggerPresets{"triggerPresets"};
inline constexpr conf::BoolKey kHighlightRangeCandles{"highlightRangeCandles", false};
inline constexpr conf::TextKey kRangeCandleColor{"rangeCandleColor", "#f5c518"};
inline constexpr conf::BoolKey kHighlightBreakoutCandles{"highlightBreakoutCandles", true};
inline constexpr conf::TextKey kBreakoutCandleColor{"breakoutCandleColor", "#ffffff"};
inline constexpr conf::BoolKey kChartView{"chartView", false};
inline constexpr conf::TextKey kChartSplitterHeight{"chartSplitterHeight", "1fr"};
inline constexpr conf::TextKey kActiveBottomPanelTab{"activeBottomPanelTab", "logs"};

/// The notification templates ({"text": {"title", "message"}}).
json::Value TradeNotificationTemplates();
json::Value ScaleOutNotificationTemplates();

/// The fourteen definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

/// The five presets a user gets each time the app is enabled for them,
/// keyed by preset name.
json::Value DefaultTriggerPresets();

}  // namespace zelk5::yqv::app
