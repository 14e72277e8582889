#include "apps/journal/settings.hpp"

#include "apps/journal/stats.hpp"

#include <tuple>

#include "global/json.hpp"

namespace journal {
namespace {

conf::Setting Base(std::string_view key, std::string label, const char* type, json::Value def, std::string category,
                   std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  s.IsUserSpecific = true;
  return s;
}

conf::Setting Advanced(conf::Setting s) {
  s.Advanced = true;
  return s;
}

conf::Setting Hidden(conf::Setting s) {
  s.HideFromSettingsUI = true;
  return s;
}

template <std::size_t N>
json::Value List(const std::array<std::string_view, N>& items) {
  json::Value list = json::Value::array();
  for (auto v : items) list.push_back(std::string(v));
  return list;
}

// One column of the trade list: name, label, width, visible, sortable.
using Col = std::tuple<const char*, const char*, const char*, bool, bool>;

json::Value TradeListColumns() {
  constexpr bool V = true, S = true, _ = false;
  static const Col kCols[] = {
      {"openedAt", "Opened", "170px", V, S},       {"closedAt", "Closed", "170px", _, S},
      {"symbol", "Symbol", "130px", V, S},         {"accountLabel", "Account", "120px", V, S},
      {"direction", "Dir", "70px", V, S},          {"status", "Status", "90px", V, S},
      {"qtyTotal", "Qty", "110px", V, S},          {"avgEntry", "Avg Entry", "110px", V, S},
      {"avgExit", "Avg Exit", "110px", V, S},      {"realizedPnLQuote", "PnL", "110px", V, S},
      {"feesTotalQuote", "Fees", "90px", _, S},    {"rMultiple", "R", "70px", _, S},
      {"plannedSL", "SL", "90px", _, _},           {"plannedTP", "TP", "90px", _, _},
      {"base", "Base", "80px", _, S},              {"quote", "Quote", "80px", _, S},
      {"assetType", "Asset Type", "110px", _, S},  {"reviewed", "Reviewed", "80px", V, S},
      {"manual", "Manual", "80px", _, S},          {"excludedFromStats", "Excluded", "90px", _, S},
      {"notes", "Notes", "200px", _, _},
  };
  json::Value list = json::Value::array();
  for (const auto& [name, label, width, visible, sortable] : kCols) {
    list.push_back(json::Value{{"name", name}, {"label", label}, {"width", width}, {"visible", visible},
                               {"sortable", sortable}});
  }
  return json::Value{{"columns", std::move(list)}};
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  using conf::kTypeBool, conf::kTypeInt, conf::kTypeString, conf::kTypeStrings, conf::kTypeKeyVal;
  conf::Setting purge = Advanced(Base(kPurgeAllData.name, "Purge All Journal Data", kTypeBool, false, "Danger Zone",
                                      "Removes all positions, executions, tags and screenshots for your user. This "
                                      "cannot be undone."));
  purge.GuiType = "button";
  conf::Setting selected = Hidden(Base(
      kSelectedConnectionIDs.name, "Selected Datasrc Connections", kTypeStrings, json::Value::array(), "Sync",
      "Datasrc connections (by ID) the journal pulls trade history from. Connections must support the "
      "getTradeHistory feature. Once executions are imported they are kept independently of the connection — "
      "deleting the connection here does not remove past trades."));
  selected.Version = 1;
  conf::Setting seeded = Hidden(Base(kSeededScripts, "Seeded Stat Scripts", kTypeKeyVal, SeededScriptsJSON(), "", ""));
  return {
      Advanced(Base(kKeepAlive.name, "Keep In Memory", kTypeBool, false, "Performance",
                    "If enabled, the Journal app will be kept in memory for faster subsequent access. Uses more "
                    "system memory.")),
      Base(kBaseCurrency.name, "Base Currency", kTypeString, "USD", "General",
           "Currency used to express realized PnL across all trades. Used when converting non-quote currency PnL "
           "via OHLCV close-time spot."),
      Base(kPriceConversionConnectionID.name, "Price Conversion Datasrc Connection", kTypeString, "", "General",
           "Datasrc connection used to fetch close-time OHLCV prices for base-currency PnL conversion. Falls back "
           "to Coinbase public API if not set or the connection fails."),
      Base(kManagementTimelineEnabled.name, "Management Timeline", kTypeBool, false, "General",
           "When enabled, the journal polls getOrderHistory to build a Management Timeline on each trade's detail "
           "page, showing the full lifecycle of every order placed during the trade."),
      Advanced(Base(kOrderSyncIntervalSeconds.name, "Order Sync Interval (seconds)", kTypeInt, 60, "General",
                    "How often to poll getOrderHistory for the Management Timeline. Range 15–600 seconds. Only used "
                    "when Management Timeline is enabled.")),
      Base(kConsolidateSameDay.name, "Consolidate Same-Day Re-entries", kTypeBool, false, "Aggregation",
           "When enabled, a re-entry on the same key within the configured window after a close is merged into the "
           "previous Position instead of opening a new one."),
      Base(kConsolidationWindowMinutes.name, "Consolidation Window (minutes)", kTypeInt, 1440, "Aggregation",
           "Maximum gap (in minutes) between a close and the next open that still triggers consolidation. Default "
           "1440 minutes (1 day)."),
      Base(kAutoExcludeHoldingsAfterDays.name, "Auto-Exclude Holdings After (days)", kTypeInt, 0, "Stats",
           "Positions held longer than this many days are automatically flagged 'excluded from stats' (treated as "
           "long-term holdings). Set to 0 to disable."),
      selected,
      Base(kSyncIntervalMinutes.name, "Sync Interval (minutes)", kTypeInt, 60, "Sync",
           "How often the journal pulls fresh trade history from each enabled connection. Set to 0 to disable "
           "scheduled syncing (manual sync still works)."),
      purge,
      Base(kMarkColors.name, "Mark Colors", kTypeStrings, List(kDefaultMarkColors), "Display",
           "Colors used for marking positions in the trade list."),
      Hidden(Base(kTradeListViewState, "Trade List View State", kTypeKeyVal, TradeListColumns(), "",
                  "Combined view, UI, filter, sort, and pagination state for the trade list.")),
      Base(kStrategyStyles.name, "Strategy Styles", kTypeStrings, List(kDefaultStrategyStyles), "Strategies",
           "Available style labels for strategies (e.g. scalp, intraday, swing, position). Edit to add your own."),
      Base(kStrategyStatuses.name, "Strategy Statuses", kTypeStrings, List(kDefaultStrategyStatuses), "Strategies",
           "Available status labels for strategies. Edit to add your own."),
      Base(kMaxRating.name, "Max Trade Rating", kTypeInt, 5, "General", "Maximum star rating for trade reviews."),
      seeded,
      Base(kChartContextBeforeHours.name, "Chart Context Before Trade (hours)", kTypeInt, 6, "Chart",
           "How many hours before a trade's open time to show on the chart by default."),
      Base(kChartContextAfterHours.name, "Chart Context After Trade (hours)", kTypeInt, 2, "Chart",
           "How many hours after a trade's close time to show on the chart by default."),
      Base(kChartDefaultTimeframe.name, "Default Chart Timeframe", kTypeString, "1h", "Chart",
           "Default timeframe displayed on the trade chart (e.g. 1h, 4h, 1D). The backend always fetches 1m data "
           "and aggregates."),
      Hidden(Base(kSplitterLeftWidth.name, "Trade Detail Splitter Width", kTypeString, "420px", "", "")),
  };
}

}  // namespace journal
