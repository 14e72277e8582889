#include "apps/taxes/settings.hpp"

#include <tuple>

#include "global/json.hpp"

namespace taxes {
namespace {

conf::Setting Base(std::string_view key, std::string label, const char* type, json::Value def,
                   std::string category, std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  s.IsUserSpecific = true;
  return s;
}

// One column of a table layout: name, label, width, visible, sortable.
using Col = std::tuple<const char*, const char*, const char*, bool, bool>;

json::Value Columns(std::initializer_list<Col> cols) {
  json::Value list = json::Value::array();
  for (const auto& [name, label, width, visible, sortable] : cols) {
    list.push_back(json::Value{{"name", name}, {"label", label}, {"width", width}, {"visible", visible},
                               {"sortable", sortable}});
  }
  return json::Value{{"columns", std::move(list)}};
}

conf::Setting Hidden(std::string_view key, std::string label, const char* type, json::Value def,
                     std::string description) {
  conf::Setting s = Base(key, std::move(label), type, std::move(def), "", std::move(description));
  s.HideFromSettingsUI = true;
  return s;
}

conf::Setting Button(const conf::BoolKey& key, int order, const std::string& label, const std::string& what) {
  conf::Setting s = Base(key.name, label, conf::kTypeBool, false, "Danger Zone",
                         "Removes all imported " + what + ". **This action cannot be undone!**");
  s.Order = order;
  s.GuiType = "button";
  s.Options = {{"label", label},
               {"confirmation", "Are you sure you want to delete all " + what + "? This cannot be undone."},
               {"confirmationInputLabel", "Type 'DELETE' to confirm"},
               {"confirmationInput", "DELETE"},
               {"confirmButtonLabel", "Yes, " + label},
               {"cancelButtonLabel", "Cancel"}};
  return s;
}

constexpr bool V = true, S = true, _ = false;

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting keep = Base(kKeepAlive.name, "Keep In Memory", conf::kTypeBool, false, "Performance",
                            "If enabled, the Taxes app will be kept in memory for faster subsequent access.");
  keep.Advanced = true;
  json::Value colors = json::Value::array();
  for (auto c : kDefaultMarkColors) colors.push_back(std::string(c));
  return {
      keep,
      Base(kDateTimeFormat.name, "Date Time Format", conf::kTypeString, std::string(kDateTimeFormat.fallback),
           "Display", "The format used for displaying dates and times. Uses Luxon format tokens."),
      Base(kTimezone.name, "Timezone", conf::kTypeString, "", "Display",
           "The timezone used for displaying dates. Leave empty to use the browser's timezone."),
      Base(kCostBasisCurrency.name, "Cost-Basis Currency", conf::kTypeString, std::string(kCostBasisCurrency.fallback),
           "General", "The fiat currency used for cost-basis calculations (e.g., EUR, USD, GBP)."),
      Base(kPriceSource.name, "Conversion Price Source", conf::kTypeString, std::string(kPriceSource.fallback),
           "General", "Which candle price to use for conversion (open or close)."),
      Base(kMarkColors.name, "Mark Colors", conf::kTypeStrings, colors, "Display",
           "Colors used for marking records in the history table."),
      Button(kPurgeTrades, 1, "Purge Trades", "trades"),
      Button(kPurgeTransfers, 2, "Purge Transfers", "transfers"),
      Hidden("trades.tableConfig", "Trades Table Columns", conf::kTypeKeyVal,
             Columns({{"ts", "Date", "170px", V, S},           {"account", "Account", "120px", V, S},
                      {"txId", "Tx-ID", "140px", V, _},        {"ticker", "Ticker", "120px", V, S},
                      {"asset", "Asset", "80px", V, S},        {"quote", "Quote", "80px", V, S},
                      {"action", "Action", "70px", V, _},      {"orderType", "Order", "70px", V, _},
                      {"amount", "Amount", "120px", V, S},     {"price", "Price", "120px", V, _},
                      {"priceC", "Price C", "120px", V, _},    {"value", "Value", "120px", V, _},
                      {"valueC", "Value C", "120px", V, _},    {"feeAmount", "Fee", "100px", V, _},
                      {"feeCurrency", "Fee Cur", "80px", V, _}, {"status", "Status", "100px", V, S},
                      {"route", "Route", "150px", _, S},       {"comment", "Comment", "150px", V, _},
                      {"importedAt", "Imported At", "170px", V, S}}),
             "Column configuration for the trades table."),
      Hidden("transfers.tableConfig", "Transfers Table Columns", conf::kTypeKeyVal,
             Columns({{"ts", "Date", "170px", V, S},           {"account", "Account", "120px", V, S},
                      {"txId", "Tx-ID", "140px", V, _},        {"asset", "Asset", "100px", V, S},
                      {"action", "Action", "100px", V, _},     {"amount", "Amount", "130px", V, S},
                      {"source", "Source", "120px", V, S},     {"destination", "Destination", "120px", V, S},
                      {"fee", "Fee", "100px", V, _},           {"feeCurrency", "Fee Cur", "80px", V, _},
                      {"feeC", "Fee C", "100px", V, _},        {"feePriceC", "Fee Price C", "100px", V, _},
                      {"status", "Status", "100px", V, S},     {"route", "Route", "150px", _, S},
                      {"comment", "Comment", "150px", V, _},   {"importedAt", "Imported At", "170px", V, S}}),
             "Column configuration for the transfers table."),
      Hidden("history.viewState", "History View State", conf::kTypeKeyVal,
             Columns({{"ts", "Date", "170px", V, S},
                      {"recordType", "Type", "90px", V, S},
                      {"account", "Account", "120px", V, S},
                      {"txId", "Tx-ID", "140px", V, _},
                      {"asset", "Asset", "100px", V, S},
                      {"ticker", "Ticker", "120px", V, S},
                      {"action", "Action", "100px", V, _},
                      {"amount", "Amount", "130px", V, S},
                      {"price", "Price", "110px", V, _},
                      {"priceC", "Price C", "100px", V, _},
                      {"value", "Value", "110px", V, _},
                      {"valueC", "Value C", "100px", V, _},
                      {"fee", "Fee", "100px", V, _},
                      {"feeCurrency", "Fee Cur", "80px", V, _},
                      {"quote", "Quote", "80px", V, S},
                      {"orderType", "Order Type", "100px", V, _},
                      {"source", "Source", "120px", V, S},
                      {"destination", "Destination", "120px", V, S},
                      {"isMarginTrade", "Margin", "70px", V, _},
                      {"isDerivative", "Derivative", "80px", V, _},
                      {"isPhysical", "Physical", "70px", V, _},
                      {"status", "Status", "100px", V, S},
                      {"route", "Route", "150px", V, S},
                      {"comment", "Comment", "150px", V, _},
                      {"conversionError", "Conv. Error", "200px", V, _},
                      {"importedAt", "Imported At", "170px", V, S}}),
             "Combined view, UI, filter, sort, limit, and pagination states."),
      Hidden("reports.tableConfig", "Report Entries Table Columns", conf::kTypeKeyVal,
             Columns({{"ts", "Date", "170px", V, S},
                      {"recordType", "Type", "80px", V, S},
                      {"asset", "Asset", "80px", V, S},
                      {"taxCategory", "Category", "120px", V, S},
                      {"amount", "Amount", "120px", V, S},
                      {"costBasisUnit", "Cost Basis", "120px", V, S},
                      {"costBasis", "Cost Basis Total", "130px", V, S},
                      {"proceeds", "Proceeds", "120px", V, S},
                      {"pnl", "PnL", "120px", V, S},
                      {"taxableAmount", "Taxable", "120px", V, S},
                      {"holdingPeriod", "Days Held", "80px", V, S}}),
             "Column configuration for the report entries table."),
      Hidden("tradeEditor.showAdvanced", "Trade Editor Show Advanced", conf::kTypeBool, false,
             "Whether to show advanced fields in the trade editor."),
      Hidden("transferEditor.showAdvanced", "Transfer Editor Show Advanced", conf::kTypeBool, false,
             "Whether to show advanced fields in the transfer editor."),
      Hidden("accountMap.layout", "Account Map Layout", conf::kTypeKeyVal, json::Value::object(),
             "Node positions, labels, pan and zoom state per year filter."),
  };
}

}  // namespace taxes
