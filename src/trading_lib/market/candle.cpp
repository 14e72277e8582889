#include "trading_lib/market/candle.hpp"

#include <nlohmann/json.hpp>

#include "global/format.hpp"
#include "global/json.hpp"

namespace market {

namespace {

void AppendDecimal(std::string& out, const num::Num& v) {
  if (!v) {
    out += "null";
    return;
  }
  json::AppendString(out, num::Print(v));
}

global::Error ReadDecimal(const nlohmann::json& j, const char* key, num::Num& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number()) {
    text = it->dump();
  } else {
    return global::Errorf("candle: %s: expected a decimal", key);
  }
  // Venue texts are not trusted to parse: report instead of storing a NaN.
  auto parsed = decimal::Parse(text, decimal::ParseOptions{.allow_special = true});
  if (!parsed.ok()) return global::Errorf("candle: %s: %w", key, parsed.error());
  out = num::Make(std::move(parsed).value());
  return {};
}

global::Error ReadTime(const nlohmann::json& j, const char* key, global::Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return global::Errorf("candle: %s: expected a time", key);
  auto parsed = global::ParseRFC3339(it->get<std::string>());
  if (!parsed.ok()) return global::Errorf("candle: %s: %w", key, parsed.error());
  out = *parsed;
  return {};
}

}  // namespace

std::string Candle::String() const {
  return "{" + num::Print(Open) + " " + num::Print(High) + " " + num::Print(Low) + " " + num::Print(Close) + " " +
         num::Print(Vol) + "}";
}

std::string Candle::ToJSON() const {
  std::string out = "{\"open\":";
  AppendDecimal(out, Open);
  out += ",\"high\":";
  AppendDecimal(out, High);
  out += ",\"low\":";
  AppendDecimal(out, Low);
  out += ",\"close\":";
  AppendDecimal(out, Close);
  out += ",\"vol\":";
  AppendDecimal(out, Vol);
  out += ",\"openTime\":";
  json::AppendString(out, OpenTime.Format(global::kRFC3339Nano));
  out += ",\"closeTime\":";
  json::AppendString(out, CloseTime.Format(global::kRFC3339Nano));
  out += ",\"isClosed\":";
  out += IsClosed ? "true" : "false";
  out += ",\"index\":";
  out += std::to_string(Index);
  out += '}';
  return out;
}

global::Result<Candle> Candle::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return global::Errorf("candle: expected an object");
  Candle c;
  for (auto [key, field] : {std::pair<const char*, num::Num*>{"open", &c.Open}, {"high", &c.High},
                            {"low", &c.Low}, {"close", &c.Close}, {"vol", &c.Vol}}) {
    if (auto err = ReadDecimal(j, key, *field)) return err;
  }
  if (auto err = ReadTime(j, "openTime", c.OpenTime)) return err;
  if (auto err = ReadTime(j, "closeTime", c.CloseTime)) return err;
  if (auto it = j.find("isClosed"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return global::Errorf("candle: isClosed: expected a boolean");
    c.IsClosed = it->get<bool>();
  }
  if (auto it = j.find("index"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return global::Errorf("candle: index: expected an integer");
    c.Index = it->get<std::int64_t>();
  }
  return c;
}

}  // namespace market
