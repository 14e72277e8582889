#include "apps/market_proxy/datasource.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "apps/market_proxy/bucket.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/mapstruct.hpp"
#include "plugin_common/trading/market.hpp"
#include "plugin_common/trading/ohlcv_batch.hpp"

namespace market_proxy {
namespace {

using datasrc::core::Response;
using pluginmgr::types::FailureResponse;

constexpr std::string_view kDisabled = "market_proxy app is currently disabled";

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool IsBlankText(const json::Value& v) { return !v.is_string() || Trim(v.get<std::string>()).empty(); }

std::optional<global::Time> TimeParam(const json::Value& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  auto t = global::ParseRFC3339(it->get<std::string>());
  if (!t.ok()) return std::nullopt;
  return t->UTC();
}

std::int64_t LimitParam(const json::Value& params) {
  auto it = params.find("limit");
  if (it == params.end()) return 0;
  std::int64_t n = 0;
  if (it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    n = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    n = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  } else if (it->is_string()) {
    const std::string text = Trim(it->get<std::string>());
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) n = 0;
  }
  return n < 0 ? 0 : n;
}

json::Value MarketJson(const Config& c) {
  plugin_common::trading::Market m = c.Market.Instrument;
  m.Label = c.Symbol;
  json::Value out;
  (void)global::StructToMap(m, out);
  return out;
}

}  // namespace

global::Result<std::vector<std::string>> ProxyDataSource::GetFeatures() {
  return std::vector<std::string>{"getMarkets", "getTimeframes", "getOHLCV", "ohlcvStream"};
}

Response ProxyDataSource::HandleCommand(const context::Context&, const datasrc::core::Command& cmd) {
  if (!engine_.IsRunning()) return FailureResponse(std::string(kDisabled));
  const json::Value params = cmd.Params.is_object() ? cmd.Params : json::Value::object();
  if (cmd.Name == "getMarkets") {
    json::Value list = json::Value::array();
    for (const ProxyInfo& p : engine_.Proxies()) list.push_back(MarketJson(p.config));
    return Response{.Result = true, .Data = std::move(list)};
  }
  if (cmd.Name == "getMarket") {
    auto it = params.find("symbol");
    if (it == params.end() || IsBlankText(*it)) return FailureResponse("symbol parameter is required");
    auto c = engine_.ProxyConfig(it->get<std::string>());
    if (!c) return FailureResponse("market not found");
    return Response{.Result = true, .Data = MarketJson(*c)};
  }
  if (cmd.Name == "getTimeframes") {
    plugin_common::trading::Timeframe tf{.Value = 1, .Unit = "m"};
    json::Value one;
    (void)global::StructToMap(tf, one);
    return Response{.Result = true, .Data = json::Value::array({one})};
  }
  if (cmd.Name == "getOHLCV") return GetOHLCV(params, cmd.TypedCandles);
  if (cmd.Name == "ohlcvStream") return OHLCVStream(params);
  return FailureResponse("unknown command: " + cmd.Name);
}

Response ProxyDataSource::GetOHLCV(const json::Value& params, bool typed) {
  auto market = params.find("market");
  if (market == params.end() || !market->is_object()) return FailureResponse("market parameter is required");
  auto sym = market->find("symbol");
  if (sym == market->end() || IsBlankText(*sym)) return FailureResponse("market.symbol parameter is required");
  const std::string symbol = sym->get<std::string>();
  auto tf_param = params.find("timeframe");
  if (tf_param == params.end() || IsBlankText(*tf_param)) return FailureResponse("timeframe parameter is required");
  std::optional<global::Time> start = TimeParam(params, "startTime");
  std::optional<global::Time> end = TimeParam(params, "endTime");
  std::string sort;
  bool has_sort = false;
  if (auto s = params.find("sort"); s != params.end() && s->is_string()) {
    sort = s->get<std::string>();
    has_sort = true;
  }
  const std::int64_t limit = LimitParam(params);

  if (!engine_.ProxyConfig(symbol)) return FailureResponse("market not found");
  auto [state, found] = engine_.GetProxyState(symbol);
  if (!found) return FailureResponse("proxy not found");
  if (state == kStateError || state == kStateStopped) {
    return FailureResponse(global::Sprintf("proxy is in %s state", state));
  }
  auto tf = plugin_common::trading::TimeframeFromString(tf_param->get<std::string>());
  if (!tf.ok()) return FailureResponse(global::Sprintf("invalid timeframe: %v", tf.error()));
  const global::Time now = global::Time::FromSys(engine_.Clock().Now()).UTC();
  if (!end) end = now;
  if (has_sort) {
    std::string s = Trim(sort);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (s != "asc" && s != "desc") return FailureResponse("sort must be 'asc' or 'desc'");
    sort = s;
  } else {
    sort = !start && limit >= 1 ? "desc" : "asc";
  }
  const std::int64_t minutes = tf->ToMinutes();
  if (minutes <= 0) return FailureResponse(global::Sprintf("invalid timeframe: %v", tf_param->get<std::string>()));
  const bool given_start = start.has_value();
  if (!start) {
    if (limit < 1) return FailureResponse("startTime parameter is required (or provide limit)");
    // Bounded so a huge limit cannot wrap the window.
    const std::int64_t span = std::min<std::int64_t>(std::max<std::int64_t>(limit * minutes, 1) + 2 * minutes,
                                                     std::int64_t{60} * 24 * 366 * 200);
    start = end->Add(-std::chrono::minutes(span));
  }
  const global::Time cut = global::Time::FromUnix(start->Unix()).UTC();
  const global::Time aligned = tf->LastOpen(cut).UTC();
  if (given_start && !aligned.Equal(*start)) {
    Log().Debugf("Aligned start time from %v to %v for timeframe %s", start->String(), aligned.String(),
                 tf_param->get<std::string>());
  }
  const std::int64_t query_limit = limit >= 1 ? limit + 10 : 0;
  auto rows = ReadCandles(engine_.Store(), symbol, *tf, aligned, *end, sort, query_limit);
  if (!rows.ok()) return FailureResponse(rows.error().Text());
  if (limit >= 1 && static_cast<std::int64_t>(rows->size()) > limit) rows->resize(limit);
  if (typed) {
    std::vector<plugin_common::trading::OHLCVRecord> records;
    records.reserve(rows->size());
    for (Candle& c : *rows) {
      records.push_back({.OpenTime = c.OpenTime,
                         .Open = std::move(c.Open),
                         .High = std::move(c.High),
                         .Low = std::move(c.Low),
                         .Close = std::move(c.Close),
                         .Volume = std::move(c.Volume),
                         .IsClosed = now.Unix() >= c.OpenTime + minutes * 60});
    }
    return Response{.Result = true,
                    .Candles = std::make_shared<const plugin_common::trading::OHLCVCandles>(
                        plugin_common::trading::OHLCVCandles::Own(std::move(records)))};
  }
  json::Value list = json::Value::array();
  for (const Candle& c : *rows) {
    list.push_back(json::Value{{"openTime", c.OpenTime}, {"open", c.Open}, {"high", c.High}, {"low", c.Low},
                               {"close", c.Close}, {"volume", c.Volume}});
    if (now.Unix() >= c.OpenTime + minutes * 60) list.back()["isClosed"] = true;
  }
  return Response{.Result = true, .Data = std::move(list)};
}

Response ProxyDataSource::OHLCVStream(const json::Value& params) {
  auto market = params.find("market");
  auto tf = params.find("timeframe");
  const json::Value* sym = nullptr;
  if (market != params.end() && market->is_object()) {
    if (auto s = market->find("symbol"); s != market->end()) sym = &*s;
  }
  if (sym == nullptr || !sym->is_string() || sym->get<std::string>().empty() || tf == params.end() ||
      !tf->is_string() || tf->get<std::string>().empty()) {
    return FailureResponse("market.symbol and timeframe required");
  }
  const std::string symbol = sym->get<std::string>();
  if (!engine_.ProxyConfig(symbol)) return FailureResponse("market not found");
  auto [state, found] = engine_.GetProxyState(symbol);
  if (!found) return FailureResponse("proxy not found");
  if (state == kStateError || state == kStateStopped) {
    return FailureResponse(global::Sprintf("proxy is in %s state", state));
  }
  auto [queue, key] = engine_.Subscribe(symbol, tf->get<std::string>());
  Engine* engine = &engine_;
  Response r{.Result = true, .Data = json::Value{{"channel", nullptr}, {"cancel", nullptr}}};
  r.Stream = std::make_shared<datasrc::core::StreamHandle>(datasrc::core::StreamHandle{
      .Channel = queue, .Cancel = [engine, key, queue] { engine->Unsubscribe(key, queue); }});
  return r;
}

}  // namespace market_proxy
