#include "apps/datapipes/framework/types/datatypes.hpp"

#include <set>

namespace datapipes::types {

void DataTypeField::Describe(rec::Record<DataTypeField>& r) {
  r.Name("types.DataTypeField");
  r.Field("Name", &DataTypeField::Name).Json("name");
  r.Field("DisplayName", &DataTypeField::DisplayName).Json("displayName");
  r.Field("Type", &DataTypeField::Type).Json("type");
  r.Field("Description", &DataTypeField::Description).Json("description");
  r.Field("Placeholder", &DataTypeField::Placeholder).Json("placeholder");
  r.Field("Format", &DataTypeField::Format).Json("format").OmitEmpty();
  r.Field("Required", &DataTypeField::Required).Json("required");
}

void DataTypeDefinition::Describe(rec::Record<DataTypeDefinition>& r) {
  r.Name("types.DataTypeDefinition");
  r.Field("Name", &DataTypeDefinition::Name).Json("name");
  r.Field("DisplayName", &DataTypeDefinition::DisplayName).Json("displayName");
  r.Field("Description", &DataTypeDefinition::Description).Json("description");
  r.Field("Category", &DataTypeDefinition::Category).Json("category");
  r.Field("Extends", &DataTypeDefinition::Extends).Json("extends").OmitEmpty();
  r.Field("Fields", &DataTypeDefinition::Fields).Json("fields");
  r.Field("Icon", &DataTypeDefinition::Icon).Json("icon").OmitEmpty();
  r.Field("Color", &DataTypeDefinition::Color).Json("color").OmitEmpty();
}

namespace {

DataTypeField F(std::string name, std::string display, std::string type, std::string description,
                std::string placeholder, std::string format, bool required) {
  return DataTypeField{std::move(name),        std::move(display), std::move(type), std::move(description),
                       std::move(placeholder), std::move(format),  required};
}

Definitions Build() {
  std::vector<DataTypeDefinition> rows = {
      {"*", "Any", "Accepts any data type", "control", "", {}, "", ""},
      {"StartSignal", "Start Signal", "Triggers pipeline start", "control", "", {}, "play", "#4CAF50"},
      {"OHLCVRecord", "OHLCV Record", "Candlestick data", "market-data", "",
       {F("timestamp", "Timestamp", "timestamp", "Candle timestamp", "{{timestamp}}", "unix-sec", true),
        F("open", "Open", "string", "", "{{open}}", "decimal", true),
        F("high", "High", "string", "", "{{high}}", "decimal", true),
        F("low", "Low", "string", "", "{{low}}", "decimal", true),
        F("close", "Close", "string", "", "{{close}}", "decimal", true),
        F("volume", "Volume", "string", "", "{{volume}}", "decimal", true)},
       "candlestick", "#2196F3"},
      {"Signal", "Trading Signal", "Buy/sell signal", "signal", "",
       {F("type", "Type", "string", "buy, sell, neutral", "{{type}}", "", true),
        F("price", "Price", "string", "", "{{price}}", "decimal", true),
        F("timestamp", "Timestamp", "timestamp", "", "{{timestamp}}", "unix-sec", true),
        F("confidence", "Confidence", "number", "", "{{confidence}}", "percentage", false)},
       "signal", "#FF9800"},
      {"string", "Text / Value", "A computed string value (indicator output, AI response, etc.)", "value", "", {},
       "", "#9C27B0"},
      {"OrderCommand", "Order Command", "Order request with side, type, quantity, price, TP/SL", "trade", "",
       {F("side", "Side", "string", "buy or sell", "", "", true),
        F("type", "Type", "string", "market, limit", "", "", true),
        F("quantity", "Quantity", "string", "", "", "decimal", true),
        F("price", "Price", "string", "", "", "decimal", false),
        F("stopPrice", "Stop Price", "string", "", "", "decimal", false),
        F("takeProfitPrice", "Take Profit", "string", "", "", "decimal", false)},
       "", "#E91E63"},
      {"CancelCommand", "Cancel Command", "Cancel existing orders by symbol or order IDs", "trade", "",
       {F("symbol", "Symbol", "string", "", "", "", false), F("ids", "Order IDs", "string", "", "", "", false)},
       "", "#E91E63"},
      {"OrderResult", "Order Result", "Result of an order submission", "trade", "",
       {F("success", "Success", "boolean", "", "", "", true), F("orderId", "Order ID", "string", "", "", "", false),
        F("error", "Error", "string", "", "", "", false)},
       "", "#E91E63"},
      {"PositionsResponse", "Positions", "Live position data from exchange", "trade", "",
       {F("symbol", "Symbol", "string", "", "", "", true), F("side", "Side", "string", "long, short", "", "", false),
        F("quantity", "Quantity", "string", "", "", "decimal", false),
        F("entryPrice", "Entry Price", "string", "", "", "decimal", false),
        F("unrealizedPnl", "Unrealized PnL", "string", "", "", "decimal", false)},
       "", "#E91E63"},
  };
  Definitions out;
  for (auto& row : rows) {
    std::string name = row.Name;
    out.emplace(std::move(name), std::move(row));
  }
  return out;
}

}  // namespace

const Definitions& Registry() {
  // Constant data of the program, like a table in a header: built on first
  // use and never changed.
  static const Definitions registry = Build();
  return registry;
}

bool IsCompatible(std::string_view source, std::string_view target, const Definitions* extra) {
  if (source == "*" || target == "*" || source == target) return true;
  std::set<std::string, std::less<>> seen;
  std::string current(source);
  while (true) {
    if (!seen.insert(current).second) return false;
    const DataTypeDefinition* def = nullptr;
    if (extra != nullptr) {
      if (auto it = extra->find(current); it != extra->end()) def = &it->second;
    }
    if (def == nullptr) {
      const auto& reg = Registry();
      if (auto it = reg.find(current); it != reg.end()) def = &it->second;
    }
    if (def == nullptr || def->Extends.empty()) return false;
    if (def->Extends == target) return true;
    current = def->Extends;
  }
}

}  // namespace datapipes::types
