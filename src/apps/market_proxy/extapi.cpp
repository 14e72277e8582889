// The two external endpoints of the market proxy: POST
// /extapi/market_proxy/v1/ohlcv/history and the WebSocket
// /extapi/market_proxy/v1/ohlcv/stream.
//
// A stream subscription holds no thread: a short timer on the program
// clock drains its engine queue into the connection's send queue, and a
// replay reads the store one page of 10,000 candles per timer run, checking
// the subscription's cancel flag and the connection between pages.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "apps/market_proxy/app.hpp"
#include "apps/market_proxy/bucket.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "db/store.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/types.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/mapstruct.hpp"
#include "global/readjson.hpp"

namespace market_proxy {
namespace {

using global::Error;
using global::Errorf;
/// Rows one history answer holds at most (a larger or missing limit is cut
/// to it, with hasMore telling the caller to page on).
constexpr std::int64_t kMaxHistoryRows = 50'000;
constexpr std::int64_t kReplayPage = 10'000;
constexpr auto kPumpInterval = std::chrono::milliseconds(20);

struct HistoryRequest {
  std::string Market;
  std::string Timeframe;
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t Limit = 0;
  std::string Sort;
  static void Describe(rec::Record<HistoryRequest>& r) {
    r.Name("market_proxy.OHLCVHistoryRequest");
    r.Field("Market", &HistoryRequest::Market).Json("market").Rules("required");
    r.Field("Timeframe", &HistoryRequest::Timeframe).Json("timeframe").Rules("required");
    r.Field("From", &HistoryRequest::From).Json("from").Rules("required");
    r.Field("To", &HistoryRequest::To).Json("to").Rules("required");
    r.Field("Limit", &HistoryRequest::Limit).Json("limit");
    r.Field("Sort", &HistoryRequest::Sort).Json("sort");
  }
};

struct HistoryResponse {
  std::vector<Candle> OHLCV;
  bool HasMore = false;
  std::int64_t Count = 0;
  std::string Timeframe;
  std::int64_t LatestOpen = 0;
  std::int64_t OldestOpen = 0;
  std::int64_t RequestedAt = 0;
  std::int64_t QueryTimeMs = 0;
  static void Describe(rec::Record<HistoryResponse>& r) {
    r.Name("market_proxy.OHLCVHistoryResponse");
    r.Field("OHLCV", &HistoryResponse::OHLCV).Json("ohlcv").NullIfEmpty();
    r.Field("HasMore", &HistoryResponse::HasMore).Json("hasMore");
    r.Field("Count", &HistoryResponse::Count).Json("count");
    r.Field("Timeframe", &HistoryResponse::Timeframe).Json("timeframe");
    r.Field("LatestOpen", &HistoryResponse::LatestOpen).Json("latestOpen");
    r.Field("OldestOpen", &HistoryResponse::OldestOpen).Json("oldestOpen");
    r.Field("RequestedAt", &HistoryResponse::RequestedAt).Json("requestedAt");
    r.Field("QueryTimeMs", &HistoryResponse::QueryTimeMs).Json("queryTimeMs");
  }
};

struct SubscribeRequest {
  std::string Action;
  std::string Market;
  std::string Timeframe;
  std::optional<std::int64_t> From;
  static void Describe(rec::Record<SubscribeRequest>& r) {
    r.Name("market_proxy.WSSubscribeRequest");
    r.Field("Action", &SubscribeRequest::Action).Json("action");
    r.Field("Market", &SubscribeRequest::Market).Json("market");
    r.Field("Timeframe", &SubscribeRequest::Timeframe).Json("timeframe");
    r.Field("From", &SubscribeRequest::From).Json("from");
  }
};

}  // namespace

/// The stream endpoint's subscriptions.
class ExtAPI : public std::enable_shared_from_this<ExtAPI> {
 public:
  explicit ExtAPI(MarketProxy& app) : app_(app) {}

  struct Sub {
    std::string market, timeframe, key;
    Timeframe tf;
    datasrc::actor::QueuePtr queue;
    std::shared_ptr<web::WsConn> conn;
    context::Context conn_done;
    std::atomic<bool> cancelled{false};
    std::optional<std::int64_t> replay_from;  // the next replay page starts here
    std::int64_t replay_last = INT64_MIN;      // open time of the last replayed candle
    std::int64_t replayed = 0;
    std::string remote;
  };
  using SubMap = std::map<std::string, std::shared_ptr<Sub>>;

  static void Send(const std::shared_ptr<web::WsConn>& conn, const json::Value& v) {
    if (conn) conn->Send(json::Dump(v), web::WsType::kText);
  }
  static Error SendTo(externalapi::WSConnection& c, const json::Value& v) {
    const std::string text = json::Dump(v);
    std::lock_guard lk(c.WriteMu);
    if (!c.RawConn || !c.RawConn->Send(text, web::WsType::kText)) return Error::New("connection closed");
    return {};
  }
  Error SendError(externalapi::WSConnection& c, const std::string& message) {
    app_.Log().Warnf("Error for %s: %s", c.RemoteAddr, message);
    return SendTo(c, json::Value{{"type", "error"}, {"message", message}});
  }
  static std::shared_ptr<SubMap> MapOf(externalapi::WSConnection& c) {
    auto it = c.Metadata.find("subscriptions");
    if (it == c.Metadata.end()) return nullptr;
    auto* m = std::any_cast<std::shared_ptr<SubMap>>(&it->second);
    return m != nullptr ? *m : nullptr;
  }

  Error OnConnect(externalapi::WSConnection& c) {
    std::unique_lock lk(c.Mu);
    c.Metadata["subscriptions"] = std::make_shared<SubMap>();
    lk.unlock();
    app_.Log().Infof("Client connected: %s (API key: %s)", c.RemoteAddr, c.APIKey.Name);
    return {};
  }

  Error OnMessage(externalapi::WSConnection& c, std::string_view msg) {
    app_.Log().Debugf("Received message from %s: %s", c.RemoteAddr, std::string(msg));
    SubscribeRequest req;
    if (auto err = rec::FromJSON(msg, req)) {
      app_.Log().Warnf("JSON parse error: %v", err);
      return SendError(c, "Invalid JSON");
    }
    app_.Log().Debugf("Parsed action: %s, market: %s, timeframe: %s", req.Action, req.Market, req.Timeframe);
    if (req.Action == "subscribe") {
      Subscribe(c, req);
      return {};
    }
    if (req.Action == "unsubscribe") return Unsubscribe(c, req);
    return SendError(c, global::Sprintf("Unknown action: %s", req.Action));
  }

  void Subscribe(externalapi::WSConnection& c, const SubscribeRequest& req) {
    auto row = db::MainDB().First<Config>("symbol = ?", {req.Market});
    if (!row.ok()) {
      (void)SendError(c, global::Sprintf("Unknown market: %s", req.Market));
      return;
    }
    if (!row->Enabled) {
      (void)SendError(c, global::Sprintf("Market %s is disabled", req.Market));
      return;
    }
    auto tf = plugin_common::trading::TimeframeFromString(req.Timeframe);
    if (!tf.ok() || CheckBucketTimeframe(*tf)) {
      (void)SendError(c, global::Sprintf("Invalid timeframe: %s", req.Timeframe));
      return;
    }
    if (tf->ToMinutes() < 1) {
      (void)SendError(c, "Timeframe must be at least 1m");
      return;
    }
    const std::string key = req.Market + ":" + req.Timeframe;
    std::shared_ptr<SubMap> subs;
    {
      std::shared_lock lk(c.Mu);
      subs = MapOf(c);
      if (subs && subs->contains(key)) {
        lk.unlock();
        (void)SendError(c, "Already subscribed to this market/timeframe");
        return;
      }
    }
    if (!subs) return;
    if (!c.IncrementSubCount()) {
      (void)SendError(c, global::Sprintf("Maximum subscriptions (%d) reached", c.MaxSubs));
      return;
    }
    auto sub = std::make_shared<Sub>();
    sub->market = req.Market;
    sub->timeframe = req.Timeframe;
    sub->tf = *tf;
    std::tie(sub->queue, sub->key) = app_.GetEngine()->Subscribe(req.Market, req.Timeframe);
    sub->conn = c.RawConn;
    sub->conn_done = c.Done;
    sub->remote = c.RemoteAddr;
    if (req.From) sub->replay_from = *req.From;
    {
      std::unique_lock lk(c.Mu);
      (*subs)[key] = sub;
    }
    (void)SendTo(c, json::Value{{"type", "subscribed"}, {"market", req.Market}, {"timeframe", req.Timeframe}});
    app_.Log().Infof("Client subscribed: %s to %s:%s (API key: %s)", c.RemoteAddr, req.Market, req.Timeframe,
                     c.APIKey.Name);
    Pump(sub);
  }

  Error Unsubscribe(externalapi::WSConnection& c, const SubscribeRequest& req) {
    std::unique_lock lk(c.Mu);
    auto subs = MapOf(c);
    if (!subs) {
      lk.unlock();
      return SendError(c, "No active subscriptions");
    }
    auto it = subs->find(req.Market + ":" + req.Timeframe);
    if (it == subs->end()) {
      lk.unlock();
      return SendError(c, "Not subscribed to this market/timeframe");
    }
    auto sub = it->second;
    sub->cancelled = true;
    app_.GetEngine()->Unsubscribe(sub->key, sub->queue);
    subs->erase(it);
    lk.unlock();
    c.DecrementSubCount();
    app_.Log().Infof("Client unsubscribed: %s from %s:%s (API key: %s)", c.RemoteAddr, req.Market, req.Timeframe,
                     c.APIKey.Name);
    return SendTo(c, json::Value{{"type", "unsubscribed"}, {"market", req.Market}, {"timeframe", req.Timeframe}});
  }

  void OnDisconnect(externalapi::WSConnection& c) {
    std::unique_lock lk(c.Mu);
    if (auto subs = MapOf(c)) {
      for (auto& [key, sub] : *subs) {
        sub->cancelled = true;
        app_.GetEngine()->Unsubscribe(sub->key, sub->queue);
      }
      subs->clear();
    }
    lk.unlock();
    const auto lived = global::Time::Now().Sub(c.ConnectedAt);
    app_.Log().Infof("Client disconnected: %s (API key: %s, duration: %v)", c.RemoteAddr, c.APIKey.Name,
                     global::FormatDuration(lived));
  }

  /// One run of a subscription's delivery: a replay page, or whatever the
  /// engine queued; then the next run is scheduled unless the subscription
  /// or its connection ended.
  void Pump(const std::shared_ptr<Sub>& sub) {
    if (sub->cancelled || sub->conn_done.IsDone() || !sub->conn || !sub->conn->IsOpen()) return;
    if (sub->replay_from) {
      ReplayPage(*sub);
    } else {
      while (auto item = sub->queue->TryReceive()) {
        if (!item->Data.is_object()) continue;
        Candle cd{.Symbol = sub->market,
                  .OpenTime = json::ValueOr(item->Data, "openTime", std::int64_t{0}),
                  .Open = json::StringOr(item->Data, "open"),
                  .High = json::StringOr(item->Data, "high"),
                  .Low = json::StringOr(item->Data, "low"),
                  .Close = json::StringOr(item->Data, "close"),
                  .Volume = json::StringOr(item->Data, "volume")};
        if (!Frame(*sub, "ohlcv", &cd)) {
          app_.Log().Warnf("Failed to send OHLCV update: %v", "connection closed");
          return;
        }
      }
      if (sub->queue->Closed() && sub->queue->Size() == 0) {
        app_.Log().Warnf("Stream channel closed for %s:%s", sub->market, sub->timeframe);
        return;
      }
    }
    std::weak_ptr<ExtAPI> self = weak_from_this();
    clk::Default().ScheduleAfter(kPumpInterval, [self, sub] {
      if (auto api = self.lock()) api->Pump(sub);
    });
  }

  bool Frame(Sub& sub, std::string_view type, const Candle* c) {
    json::Value v = {{"type", std::string(type)}, {"market", sub.market}, {"timeframe", sub.timeframe}};
    if (c != nullptr) {
      json::Value cj;
      (void)global::StructToMap(*c, cj);
      v["candle"] = std::move(cj);
    }
    v["timestamp"] = global::Time::Now().Unix();
    return sub.conn->Send(json::Dump(v), web::WsType::kText);
  }

  void ReplayPage(Sub& sub) {
    const global::Time now = global::Time::FromSys(app_.GetEngine()->Clock().Now()).UTC();
    auto rows = ReadCandles(*app_.Store(), sub.market, sub.tf, global::Time::FromUnix(*sub.replay_from).UTC(), now,
                            "asc", kReplayPage);
    if (!rows.ok()) {
      app_.Log().Warnf("Failed to fetch historical data for %s: %v", sub.market, rows.error());
      sub.replay_from.reset();
      return;
    }
    for (const Candle& cd : *rows) {
      if (cd.OpenTime <= sub.replay_last) continue;  // the rest of a bucket already sent
      if (sub.cancelled || sub.conn_done.IsDone()) return;
      // A refused frame means the connection closed (or was cut as too
      // slow): the rest of the page would only be read to be dropped.
      if (!Frame(sub, "ohlcv", &cd)) return;
      sub.replay_last = cd.OpenTime;
      ++sub.replayed;
    }
    if (static_cast<std::int64_t>(rows->size()) < kReplayPage) {
      (void)Frame(sub, "historical_complete", nullptr);
      app_.Log().Debugf("Sent %d historical candles for %s:%s to %s", sub.replayed, sub.market, sub.timeframe,
                        sub.remote);
      sub.replay_from.reset();
      return;
    }
    sub.replay_from = sub.replay_last + 1;
  }

  void History(web::Ctx& c) {
    const auto arrived = std::chrono::steady_clock::now();
    HistoryRequest req;
    if (!global::ReadJSON(c, req)) return;
    if (req.Sort.empty()) req.Sort = "asc";
    if (req.Sort != "asc" && req.Sort != "desc") {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Sort must be 'asc' or 'desc'");
      return;
    }
    auto row = db::MainDB().WithContext(c.Context()).First<Config>("symbol = ?", {req.Market});
    if (!row.ok()) {
      if (row.error().Is(global::errs::kNotFound)) {
        global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Unknown market symbol",
                          Errorf("unknown market symbol: %s", req.Market));
      } else {
        global::ReplyFail(c, Log(), global::kCodeInternal, "Database error", Errorf("database error: %w", row.error()));
      }
      return;
    }
    auto tf = plugin_common::trading::TimeframeFromString(req.Timeframe);
    if (!tf.ok() || CheckBucketTimeframe(*tf)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid timeframe format",
                        tf.ok() ? CheckBucketTimeframe(*tf) : tf.error());
      return;
    }
    if (tf->ToMinutes() <= 0) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Timeframe must be at least 1m");
      return;
    }
    if (req.From > req.To) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "From time must be before To time");
      return;
    }
    const std::int64_t limit = req.Limit > 0 && req.Limit <= kMaxHistoryRows ? req.Limit : kMaxHistoryRows;
    auto rows = ReadCandles(*app_.Store(), req.Market, *tf, global::Time::FromUnix(req.From).UTC(),
                            global::Time::FromUnix(req.To).UTC(), req.Sort, limit + 1);
    if (!rows.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to query OHLCV data", rows.error());
      return;
    }
    HistoryResponse res;
    res.Timeframe = req.Timeframe;
    if (static_cast<std::int64_t>(rows->size()) > limit) {
      rows->resize(limit);
      res.HasMore = true;
    }
    res.OHLCV = std::move(*rows);
    res.Count = static_cast<std::int64_t>(res.OHLCV.size());
    if (!res.OHLCV.empty()) {
      const bool asc = req.Sort == "asc";
      res.LatestOpen = (asc ? res.OHLCV.back() : res.OHLCV.front()).OpenTime;
      res.OldestOpen = (asc ? res.OHLCV.front() : res.OHLCV.back()).OpenTime;
    }
    res.RequestedAt = global::Time::Now().Unix();
    res.QueryTimeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived).count();
    global::ReplyOK(c, res);
  }

 private:
  MarketProxy& app_;
};

constexpr externalapi::Socket<ExtAPI> kStreamSocket{
    .max_connections_per_key = 5,
    .max_subscriptions_per_conn = 10,
    .messages = {.rps = 10, .burst = 20},
    .ping_interval = std::chrono::seconds(30),
    .pong_timeout = std::chrono::seconds(10),
    .on_connect = &ExtAPI::OnConnect,
    .on_message = &ExtAPI::OnMessage,
    .on_disconnect = &ExtAPI::OnDisconnect,
};

constexpr externalapi::Endpoint<ExtAPI> kEndpoints[] = {
    {.method = "POST",
     .path = "/ohlcv/history",
     .scope = "market_proxy.ohlcv.history",
     .description = "Get historical OHLCV data",
     .handler = &ExtAPI::History,
     .limit = {.rps = 10, .burst = 1, .scope = externalapi::kScopeIP}},
    {.method = "WS",
     .path = "/ohlcv/stream",
     .scope = "market_proxy.ohlcv.stream",
     .description = "Real-time OHLCV data streaming with historical backfill support",
     .limit = {.rps = 1, .burst = 5},
     .socket = &kStreamSocket},
};

global::Error MarketProxy::RegisterExtAPI() {
  auto api = std::make_shared<ExtAPI>(*this);
  ext_ = api;
  return externalapi::Mount({.app_id = kAppID, .app_scope = kAppID}, api, kEndpoints);
}

}  // namespace market_proxy
