#pragma once
// The journal's settings (namespace "brimel_journal"), every one per user.
// The server reads the sync, aggregation, exclusion, order-sync and
// seeded-script keys; the rest belong to the web client.

#include <array>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace journal {

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
inline constexpr conf::TextKey kBaseCurrency{"baseCurrency", "USD"};
inline constexpr conf::TextKey kPriceConversionConnectionID{"priceConversionConnectionId", ""};
inline constexpr conf::BoolKey kManagementTimelineEnabled{"managementTimelineEnabled", false};
inline constexpr conf::IntKey kOrderSyncIntervalSeconds{"orderSyncIntervalSeconds", 60};
inline constexpr conf::BoolKey kConsolidateSameDay{"consolidateSameDay", false};
inline constexpr conf::IntKey kConsolidationWindowMinutes{"consolidationWindowMinutes", 1440};
inline constexpr conf::IntKey kAutoExcludeHoldingsAfterDays{"autoExcludeHoldingsAfterDays", 0};
inline constexpr conf::TextListKey kSelectedConnectionIDs{"selectedConnectionIds", {}};
inline constexpr conf::IntKey kSyncIntervalMinutes{"syncIntervalMinutes", 60};
/// Any write of this setting for a user purges that user's journal.
inline constexpr conf::BoolKey kPurgeAllData{"purgeAllData", false};
inline constexpr std::array<std::string_view, 6> kDefaultMarkColors{"#e63946", "#f4a261", "#f9c74f",
                                                                     "#52b788", "#4cc9f0", "#b5179e"};
inline constexpr conf::TextListKey kMarkColors{"display.markColors", kDefaultMarkColors};
inline constexpr std::array<std::string_view, 4> kDefaultStrategyStyles{"scalp", "intraday", "swing", "position"};
inline constexpr conf::TextListKey kStrategyStyles{"strategy.styles", kDefaultStrategyStyles};
inline constexpr std::array<std::string_view, 3> kDefaultStrategyStatuses{"active", "paused", "retired"};
inline constexpr conf::TextListKey kStrategyStatuses{"strategy.statuses", kDefaultStrategyStatuses};
inline constexpr conf::IntKey kMaxRating{"maxRating", 5};
inline constexpr conf::IntKey kChartContextBeforeHours{"chart.contextBeforeHours", 6};
inline constexpr conf::IntKey kChartContextAfterHours{"chart.contextAfterHours", 2};
inline constexpr conf::TextKey kChartDefaultTimeframe{"chart.defaultTimeframe", "1h"};
inline constexpr conf::TextKey kSplitterLeftWidth{"tradeDetail.splitterLeftWidth", "420px"};
inline constexpr std::string_view kTradeListViewState = "tradeList.viewState";
inline constexpr std::string_view kSeededScripts = "stats.seededScripts";

/// The twenty-one definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace journal
