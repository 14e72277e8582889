// The read routes behind a trigger's chart and panels: the running
// strategy's active range, the stored ranges and signals of a time window,
// the trigger's open orders as the account monitor last saw them, candles
// of any market from the caller's market-proxy connection, and the
// recording state of a market in the caller's market proxy. None of them
// writes a row; each acts for the acting user and reads only that user's
// rows, caches and recordings.

#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "appcore/market_proxy.hpp"
#include "appcore/market_proxy/config.hpp"
#include "appcore/registry.hpp"
#include "datasrc/manager.hpp"
#include "global/ext_error.hpp"
#include "global/mapstruct.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "num/helpers.hpp"
#include "plugin_common/datasrc/exchange/params.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/triggers.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/strat/sizing.hpp"

namespace zelk5::yqv::app {

using ::global::Error;
using ::global::Errorf;
using ::global::Time;
using yqv::global::Log;

namespace {

// The longest window a range or signal query covers unless it asks for
// everything; a longer one is cut to the six calendar months before its end.
constexpr std::int64_t kMaxWindowSeconds = 186LL * 24 * 3600;

void Fail(web::Ctx& c, int code, std::string_view sentence, Error cause = {}) {
  ::global::ReplyFail(c, Log(), code, sentence, std::move(cause));
}

struct TriggerIDBody {
  std::uint64_t TriggerID = 0;
  static void Describe(rec::Record<TriggerIDBody>& r) {
    r.Name("zelk5_yqv.triggerIDBody");
    r.Field("TriggerID", &TriggerIDBody::TriggerID).Json("triggerID");
  }
};

struct RequiredTriggerIDBody {
  std::uint64_t TriggerID = 0;
  static void Describe(rec::Record<RequiredTriggerIDBody>& r) {
    r.Name("zelk5_yqv.requiredTriggerIDBody");
    r.Field("TriggerID", &RequiredTriggerIDBody::TriggerID).Json("triggerID").Rules("required");
  }
};

struct HistoryRequest {
  std::uint64_t TriggerID = 0;
  std::int64_t StartTime = 0;  // Unix seconds
  std::int64_t EndTime = 0;
  bool IncludeAll = false;
  static void Describe(rec::Record<HistoryRequest>& r) {
    r.Name("zelk5_yqv.historyRequest");
    r.Field("TriggerID", &HistoryRequest::TriggerID).Json("triggerID");
    r.Field("StartTime", &HistoryRequest::StartTime).Json("startTime");
    r.Field("EndTime", &HistoryRequest::EndTime).Json("endTime");
    r.Field("IncludeAll", &HistoryRequest::IncludeAll).Json("includeAll");
  }
};

struct OHLCVRequest {
  std::string Symbol;
  std::uint64_t AccountID = 0;
  std::string AssetType;
  std::string Address;
  std::string Timeframe;
  std::int64_t Limit = 0;
  std::string Sort;
  std::int64_t StartTime = 0;  // Unix milliseconds
  std::int64_t EndTime = 0;
  static void Describe(rec::Record<OHLCVRequest>& r) {
    r.Name("zelk5_yqv.ohlcvRequest");
    r.Field("Symbol", &OHLCVRequest::Symbol).Json("symbol");
    r.Field("AccountID", &OHLCVRequest::AccountID).Json("accountId");
    r.Field("AssetType", &OHLCVRequest::AssetType).Json("assetType");
    r.Field("Address", &OHLCVRequest::Address).Json("address");
    r.Field("Timeframe", &OHLCVRequest::Timeframe).Json("timeframe");
    r.Field("Limit", &OHLCVRequest::Limit).Json("limit");
    r.Field("Sort", &OHLCVRequest::Sort).Json("sort");
    r.Field("StartTime", &OHLCVRequest::StartTime).Json("startTime");
    r.Field("EndTime", &OHLCVRequest::EndTime).Json("endTime");
  }
};

struct SymbolBody {
  std::string Symbol;
  static void Describe(rec::Record<SymbolBody>& r) {
    r.Name("zelk5_yqv.symbolBody");
    r.Field("Symbol", &SymbolBody::Symbol).Json("symbol");
  }
};

// A decimal in its general text form; null when absent or not finite.
json::Value DecimalOrNull(const num::Num& x) {
  if (!strat::IsFinite(x)) return nullptr;
  return num::Print(x);
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// One candle of the data source's answer: a record as it is, a map decoded
// field by field (what decodes is kept); none for anything else.
std::optional<plugin_common::trading::OHLCVRecord> CandleOf(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  plugin_common::trading::OHLCVRecord out;
  const auto text = [&](const char* key, std::string& to) {
    if (auto it = item.find(key); it != item.end()) {
      if (it->is_string()) to = it->get<std::string>();
      else if (it->is_number()) to = it->dump();
    }
  };
  if (auto it = item.find("openTime"); it != item.end() && it->is_number_integer()) {
    out.OpenTime = it->get<std::int64_t>();
  }
  text("open", out.Open);
  text("high", out.High);
  text("low", out.Low);
  text("close", out.Close);
  text("volume", out.Volume);
  if (auto it = item.find("isClosed"); it != item.end() && it->is_boolean()) out.IsClosed = it->get<bool>();
  return out;
}

}  // namespace

std::optional<json::Value> YqvApp::MarketInfo(const datasrc::helpers::exchange::ExchangeDataSrc& ds,
                                              const std::string& symbol, const std::string& asset_type,
                                              const std::string& address) const {
  for (const auto& m : ds.GetMarkets()) {
    if (m.Symbol != symbol) continue;
    if (!asset_type.empty() && m.AssetType != asset_type) continue;
    if (!address.empty() && m.Address != address) continue;
    return json::Value{{"symbol", m.Symbol}, {"base", m.Base}, {"quote", m.Quote},
                       {"assetType", m.AssetType}, {"label", m.Label}};
  }
  return std::nullopt;
}

std::shared_ptr<datasrc::helpers::exchange::ExchangeDataSrc> YqvApp::DataSourceOf(std::uint64_t user_id,
                                                                                  std::uint64_t connection_id) {
  {
    std::shared_lock read(sources_mu_);
    if (auto it = sources_.find(connection_id); it != sources_.end()) return it->second;
  }
  std::unique_lock write(sources_mu_);
  auto& slot = sources_[connection_id];
  if (!slot) {
    slot = std::make_shared<datasrc::helpers::exchange::ExchangeDataSrc>(
        datasrc::helpers::exchange::Target{.UserID = user_id, .ConnectionID = connection_id});
  }
  return slot;
}

void YqvApp::GetActiveRangeHandler(web::Ctx& c) {
  TriggerIDBody body;
  if (auto err = rec::FromJSON(c.Body(), body)) return Fail(c, ::global::kCodeInvalidInput, "Invalid request body", err);
  if (body.TriggerID == 0) return Fail(c, ::global::kCodeInvalidInput, "Trigger ID is required");
  if (auto t = OwnedTrigger(DB(), ::externalapi::CallerUserID(c), body.TriggerID); !t.ok()) return Refused(c, t.error());
  auto info = Manager().GetStrategyActiveRange(body.TriggerID);
  if (!info.ok()) return ::global::ReplyOK(c);
  const bool valid_range = strat::IsFinite(info->top) && strat::IsFinite(info->bottom) && info->startTime;
  json::Value out = {
      {"rangeTop", valid_range ? DecimalOrNull(info->top) : nullptr},
      {"rangeBottom", valid_range ? DecimalOrNull(info->bottom) : nullptr},
      {"rangeStartTime", valid_range ? json::Value(info->startTime->Unix()) : json::Value(nullptr)},
      {"rangeLen", 0},
      {"lastRangeIdx", 0},
      {"lastBreakerIdx", 0},
      {"barIndex", 0},
      {"curBreakDir", info->breakDir},
      {"breakerCount", info->breakerCount},
      {"hardSlPrice", DecimalOrNull(info->hardSlPrice)},
      {"tpPrice", DecimalOrNull(info->tpPrice)},
      {"isValid", info->hasState},
  };
  ::global::ReplyOK(c, out);
}

// The window of a range or signal query; false when the request has been
// answered (end before start).
static bool HistoryWindow(web::Ctx& c, const HistoryRequest& req, Time& start, Time& end) {
  const Time now = Time::Now().UTC();
  end = req.EndTime > 0 ? Time::FromUnix(req.EndTime) : now;
  start = req.StartTime > 0 ? Time::FromUnix(req.StartTime) : now.AddDate(0, -6, 0);
  if (end.Unix() < start.Unix()) {
    Fail(c, ::global::kCodeInvalidInput, "endTime must be >= startTime");
    return false;
  }
  if (end.Unix() - start.Unix() > kMaxWindowSeconds) start = end.UTC().AddDate(0, -6, 0);
  return true;
}

// How one kind of history row is asked for: the rows of the window
// (`window` takes the window's end, then its start), their order, the
// answer's key and the failure's sentence.
struct HistoryQuery {
  const char* window;
  const char* order;
  const char* key;
  const char* failed;
};

template <class Row>
static void ReplyHistory(web::Ctx& c, const db::DB& db, const HistoryQuery& q) {
  HistoryRequest req;
  if (!::global::ReadJSON(c, req)) return;
  if (req.TriggerID == 0) return Fail(c, ::global::kCodeInvalidInput, "Trigger ID is required");
  std::string where = "user_id = ? AND trigger_id = ?";
  db::Args args = {::externalapi::CallerUserID(c), req.TriggerID};
  if (!req.IncludeAll) {
    Time start, end;
    if (!HistoryWindow(c, req, start, end)) return;
    where += q.window;
    args.push_back(end);
    args.push_back(start);
  }
  auto rows = db.Find<Row>(where, args, {.order = q.order});
  if (!rows.ok()) return Fail(c, ::global::kCodeInternal, q.failed, rows.error());
  ::global::ReplyOK(c, json::Value{{q.key, rec::ToValue(*rows)}});
}

// Ranges overlap the window; signals fall inside it.
void YqvApp::GetRangesHandler(web::Ctx& c) {
  ReplyHistory<yqv::global::Range>(c, DB(),
                                   {" AND start_time <= ? AND end_time >= ?", "start_time ASC, id ASC", "ranges",
                                    "Failed to fetch ranges"});
}

void YqvApp::GetSignalsHandler(web::Ctx& c) {
  ReplyHistory<yqv::global::Signal>(c, DB(),
                                    {" AND generated_at <= ? AND generated_at >= ?", "generated_at ASC, id ASC",
                                     "signals", "Failed to fetch signals"});
}

void YqvApp::GetTradeOrdersHandler(web::Ctx& c) {
  RequiredTriggerIDBody body;
  if (!::global::ReadJSON(c, body)) return;
  if (auto t = OwnedTrigger(DB(), ::externalapi::CallerUserID(c), body.TriggerID); !t.ok()) {
    return Fail(c, ::global::kCodeNotFound, "Trigger not found", t.error());
  }
  if (auto cache = Manager().GetCache(); !cache.ok()) {
    return Fail(c, ::global::kCodeInternal, "Failed to initialize orders cache", cache.error());
  }
  json::Value out = {{"orders", json::Value::array()}};
  if (auto e = Manager().CachedOrders(body.TriggerID); e.ok()) {
    if (!e->FetchedAt.IsZero()) out["fetchedAt"] = rec::ToValue(e->FetchedAt);
    if (e->Orders) out["orders"] = rec::ToValue(*e->Orders);
  }
  ::global::ReplyOK(c, out);
}

void YqvApp::GetOHLCVHandler(web::Ctx& c) {
  OHLCVRequest req;
  if (!::global::ReadJSON(c, req)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  auto conn = GetMarketProxyConnID(uid);
  if (!conn.ok() || *conn == 0) {
    return Fail(c, ::global::kCodeInvalidInput, "market_proxy datasource connection not found",
                conn.ok() ? Errorf("user %d has no market_proxy connection", uid) : conn.error());
  }
  if (req.Symbol.empty()) return Fail(c, ::global::kCodeInvalidInput, "Symbol is required");
  plugin_common::trading::Market m;
  m.Symbol = req.Symbol;
  m.AssetType = req.AssetType;
  m.Address = req.Address;
  const std::string proxy_symbol = helpers::YqvProxySymbol(req.AccountID, m);
  auto ds = DataSourceOf(uid, *conn);

  plugin_common::exchange::GetOHLCVParams p;
  p.Market.Symbol = proxy_symbol;
  p.Timeframe = req.Timeframe;
  p.Limit = req.Limit;
  // Whole seconds: the milliseconds are dropped.
  if (req.StartTime > 0) p.StartTime = Time::FromUnix(req.StartTime / 1000);
  if (req.EndTime > 0) p.EndTime = Time::FromUnix(req.EndTime / 1000);
  p.Sort = req.Sort;
  json::Value params;
  if (auto err = ::global::StructToMap(p, params)) {
    return Fail(c, ::global::kCodeInternal, "Failed to build OHLCV request", err);
  }
  auto manager = datasrc::Manager();
  if (!manager) {
    return Fail(c, ::global::kCodeInternal, "Failed to retrieve OHLCV data", Errorf("datasrc not initialized"));
  }
  auto r = manager->RequestFor(c.Context(), uid, *conn, {.Name = "getOHLCV", .Params = std::move(params)});
  if (!r.Result) return Fail(c, ::global::kCodeInternal, "Failed to retrieve OHLCV data", Error::New(r.Error));
  json::Value candles = json::Value::array();
  if (r.Data.is_array()) {
    for (const auto& item : r.Data) {
      if (auto candle = CandleOf(item)) candles.push_back(rec::ToValue(*candle));
    }
  }
  json::Value data = {{"ohlcv", candles}, {"meta", {{"count", candles.size()}}}};
  if (auto info = MarketInfo(*ds, req.Symbol, req.AssetType, req.Address)) data["marketInfo"] = std::move(*info);
  c.SendJSON(json::Dump(json::Value{{"result", true}, {"data", std::move(data)}, {"code", 200}}));
}

void YqvApp::ProxyStateHandler(web::Ctx& c) {
  SymbolBody body;
  if (!::global::ReadJSON(c, body)) return;
  const std::string symbol = Trim(body.Symbol);
  if (symbol.empty()) return Fail(c, ::global::kCodeInvalidInput, "symbol is required");
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  apps::Registry* registry = apps::Get();
  if (registry == nullptr || !registry->IsEnabled(market_proxy::kAppID, uid)) {
    return ::global::ReplyOK(c, json::Value{{"exists", false}, {"state", "DISABLED"}, {"ready", false}});
  }
  auto* proxy = dynamic_cast<apps::MarketProxyApp*>(registry->Find(market_proxy::kAppID).get());
  if (proxy == nullptr) {
    return ::global::ReplyOK(c, json::Value{{"exists", false}, {"state", "UNKNOWN"}, {"ready", false}});
  }
  // Symbols are unique across users: a recording of another user is
  // answered as none, so its existence does not show.
  auto own = DB().First<market_proxy::Config>("user_id = ? AND symbol = ?", {uid, symbol});
  if (!own.ok()) {
    if (!own.error().Is(::global::errs::kNotFound)) Log().Errorf("proxy state of %s: %v", symbol, own.error());
    return ::global::ReplyOK(c, json::Value{{"exists", false}, {"state", "STOPPED"}, {"ready", false}});
  }
  auto [state, exists] = proxy->ProxyConfigState(uid, symbol);
  json::Value out = {{"exists", exists}, {"state", state}, {"ready", state == "READY"}};
  if (exists) {
    if (auto [progress, found] = proxy->ProxyConfigProgress(uid, symbol); found) {
      out["progress"] = rec::ToValue(progress);
    }
  }
  ::global::ReplyOK(c, out);
}

}  // namespace zelk5::yqv::app
