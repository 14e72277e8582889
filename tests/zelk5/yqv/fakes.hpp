#pragma once
// In-memory stand-ins for a strategy's seams: a persister that keeps ranges
// and signals as a table would (one row per window, one per breakout), an
// order client and an event sink that record what they get, and a market
// feed over a fixed list of candles. Each reports to a trace callback as
// JSON lines without row IDs, so that a replay prints the same text on
// every run.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "global/format.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"

namespace zelk5::yqv::testing {

using Trace = std::function<void(const json::Value&)>;

inline std::string PlainText(const num::Num& x) { return num::IsNaN(x) ? "NaN" : x->PlainString(false); }
inline std::string TimeText(const ::global::Time& t) { return t.UTC().Format(::global::kRFC3339); }

class MemoryPersister final : public strat::Persister {
 public:
  explicit MemoryPersister(Trace trace = nullptr) : trace_(std::move(trace)) {}

  struct RangeRow {
    std::uint64_t id = 0;
    std::string start, end, top, bottom, status;
  };
  struct SignalRow {
    std::uint64_t id = 0;
    std::uint64_t range_id = 0;
    std::string dir, generated, price, stop, target, quote;
  };

  ::global::Error CloseOpenTrade() override {
    std::lock_guard lock(mu_);
    ++closed_trades_;
    int closed = 0;
    for (auto& t : trades_) {
      if (t.Status == "open") {
        t.Status = "closed";
        ++closed;
      }
    }
    if (trace_ && closed > 0) trace_({{"type", "tradesClosed"}, {"count", closed}});
    return {};
  }
  ::global::Result<std::uint64_t> InsertSignal(std::uint64_t range_id, const strat::Signal& s,
                                              const ::global::Time& generated) override {
    std::lock_guard lock(mu_);
    if (range_id == 0) return ::global::Errorf("rangeID is required");
    std::string dir = s.Direction == "buy" ? "BUY" : "SELL";
    for (const auto& row : signals_) {
      if (row.range_id == range_id && row.generated == TimeText(generated) && row.dir == dir) return row.id;
    }
    SignalRow row{.id = signals_.size() + 1,
                  .range_id = range_id,
                  .dir = dir,
                  .generated = TimeText(generated),
                  .price = PlainText(s.Price),
                  .stop = PlainText(s.StopLoss),
                  .target = PlainText(s.TakeProfit),
                  .quote = PlainText(s.QuoteAmount)};
    signals_.push_back(row);
    if (trace_) {
      trace_({{"type", "signal"},
              {"range", RangeKey(range_id)},
              {"dir", row.dir},
              {"generatedAt", row.generated},
              {"price", row.price},
              {"stopLoss", row.stop},
              {"takeProfit", row.target},
              {"quantity", PlainText(s.Quantity)},
              {"quoteAmount", row.quote}});
    }
    return row.id;
  }
  ::global::Result<std::uint64_t> InsertTrade(std::uint64_t range_id, std::uint64_t signal_id,
                                             const strat::Signal& s, const std::string& size,
                                             const ::global::Time& opened) override {
    std::lock_guard lock(mu_);
    if (range_id == 0 || signal_id == 0) return ::global::Errorf("rangeID and signalID are required");
    if (!fail_trades_.empty()) return ::global::Errorf("%s", fail_trades_);
    yqv::global::Trade t;
    t.ID = trades_.size() + 1;
    t.RangeID = range_id;
    t.SignalID = signal_id;
    t.Size = size;
    t.AvgEntryPrice = PlainText(s.Price);
    t.Direction = s.Direction == "buy" ? "BUY" : "SELL";
    t.Opened = opened.UTC();
    t.Status = "open";
    trades_.push_back(t);
    if (trace_) {
      trace_({{"type", "trade"}, {"direction", t.Direction}, {"size", size}, {"avgEntryPrice", t.AvgEntryPrice},
              {"opened", TimeText(opened)}});
    }
    return t.ID;
  }
  ::global::Result<std::optional<yqv::global::Trade>> LoadOpenTrade() override {
    std::lock_guard lock(mu_);
    const yqv::global::Trade* newest = nullptr;
    for (const auto& t : trades_) {
      if (t.Status == "open" && (newest == nullptr || !t.Opened.Before(newest->Opened))) newest = &t;
    }
    if (newest == nullptr) return std::optional<yqv::global::Trade>();
    return std::optional<yqv::global::Trade>(*newest);
  }
  /// Adds a stored trade row (as a restart finds it).
  void AddTrade(yqv::global::Trade t) {
    std::lock_guard lock(mu_);
    t.ID = trades_.size() + 1;
    trades_.push_back(std::move(t));
  }
  /// Makes every later trade insertion fail with `text` (empty: succeed).
  void FailTrades(std::string text) {
    std::lock_guard lock(mu_);
    fail_trades_ = std::move(text);
  }
  std::vector<yqv::global::Trade> Trades() const {
    std::lock_guard lock(mu_);
    return trades_;
  }
  ::global::Result<std::uint64_t> UpsertRange(const strat::rangeprovider::RangePtr& r) override {
    if (on_upsert_) on_upsert_();
    std::lock_guard lock(mu_);
    if (fail_ranges_) throw std::runtime_error("injected range store failure");
    if (!strat::rangeprovider::IsValid(r)) return ::global::Errorf("range is nil or invalid");
    RangeRow next{.start = TimeText(r->StartTime),
                  .end = TimeText(r->EndTime),
                  .top = PlainText(r->Top),
                  .bottom = PlainText(r->Bottom),
                  .status = r->Status};
    if (r->Status == strat::rangeprovider::kActive) {
      for (auto& row : ranges_) {
        if (row.status == "active" && !(row.start == next.start && row.end == next.end)) {
          row.status = "past";
          Report("past", row);
        }
      }
    }
    for (auto& row : ranges_) {
      if (row.start == next.start && row.end == next.end) {
        next.id = row.id;
        if (row.top != next.top || row.bottom != next.bottom || row.status != next.status) {
          row = next;
          Report("update", row);
        }
        return row.id;
      }
    }
    next.id = ranges_.size() + 1;
    ranges_.push_back(next);
    Report("insert", next);
    return next.id;
  }

  /// Runs `fn` on the storing thread at the start of every later range
  /// store, before the row is looked at (set it while no strategy runs).
  void OnUpsertRange(std::function<void()> fn) { on_upsert_ = std::move(fn); }
  /// Makes every later range store throw (a failure inside processing).
  void FailRanges(bool on) {
    std::lock_guard lock(mu_);
    fail_ranges_ = on;
  }
  std::vector<RangeRow> Ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::vector<SignalRow> Signals() const {
    std::lock_guard lock(mu_);
    return signals_;
  }
  int ClosedTrades() const {
    std::lock_guard lock(mu_);
    return closed_trades_;
  }

 private:
  std::string RangeKey(std::uint64_t id) const {
    for (const auto& row : ranges_) {
      if (row.id == id) return row.start + "/" + row.end;
    }
    return "";
  }
  void Report(const char* op, const RangeRow& row) {
    if (!trace_) return;
    trace_({{"type", "range"},
            {"op", op},
            {"startTime", row.start},
            {"endTime", row.end},
            {"top", row.top},
            {"bottom", row.bottom},
            {"status", row.status}});
  }

  mutable std::mutex mu_;
  Trace trace_;
  std::vector<RangeRow> ranges_;
  std::vector<SignalRow> signals_;
  std::vector<yqv::global::Trade> trades_;
  std::string fail_trades_;
  int closed_trades_ = 0;
  bool fail_ranges_ = false;
  std::function<void()> on_upsert_;
};

/// Records every order call. Results are scripted per call and order
/// index: a rejection text for that order, or the whole call failing.
class RecordingOrderClient final : public strat::OrderClient {
 public:
  explicit RecordingOrderClient(Trace trace = nullptr) : trace_(std::move(trace)) {}

  ::global::Result<plugin_common::exchange::account::CreateOrdersResponse> CreateOrders(
      const std::vector<plugin_common::exchange::CreateOrderParams>& orders, bool) override {
    std::lock_guard lock(mu_);
    const int call = ++create_calls_;
    json::Value list = json::Value::array();
    plugin_common::exchange::account::CreateOrdersResponse out;
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const auto& o = orders[i];
      json::Value line = {{"side", o.Side},
                          {"type", o.Type},
                          {"quantity", o.Quantity},
                          {"stopPrice", o.StopPrice},
                          {"takeProfitPrice", o.TakeProfitPrice},
                          {"reduceOnly", o.ReduceOnly}};
      if (!std::string(o.Price).empty()) line["price"] = o.Price;
      if (!o.GroupID.empty()) line["groupId"] = o.GroupID;
      list.push_back(std::move(line));
      plugin_common::exchange::account::CreateOrderResult r;
      r.Index = static_cast<std::int64_t>(i);
      r.GroupID = o.GroupID;
      if (auto it = rejections_.find({call, static_cast<int>(i)}); it != rejections_.end()) {
        r.Error = it->second;
      } else {
        r.Success = true;
        r.Order.emplace();
        r.Order->OrderID = ::global::Sprintf("o%d-%d", call, i);
      }
      out.Results.push_back(r);
    }
    groups_.push_back(orders);
    json::Value line = {{"type", "orders"}, {"orders", list}};
    auto failing = call_failures_.find(call);
    if (failing != call_failures_.end()) line["callError"] = failing->second;
    if (trace_) trace_(line);
    if (failing != call_failures_.end()) return ::global::Errorf("%s", failing->second);
    return out;
  }
  ::global::Result<plugin_common::exchange::account::CancelOrdersResponse> CancelOrders(
      const plugin_common::exchange::CancelOrdersParams& p) override {
    std::lock_guard lock(mu_);
    cancelled_.push_back(p.IDs);
    if (trace_) trace_({{"type", "cancel"}, {"ids", p.IDs}});
    plugin_common::exchange::account::CancelOrdersResponse out;
    for (std::size_t i = 0; i < p.IDs.size(); ++i) {
      plugin_common::exchange::account::CancelOrderResult r;
      r.Index = static_cast<std::int64_t>(i);
      r.OrderID = p.IDs[i];
      r.Success = true;
      out.Results.push_back(r);
    }
    return out;
  }
  ::global::Result<datasrc::helpers::exchange::MoveResult> MoveOrder(
      const datasrc::helpers::exchange::MoveOrderParams&) override {
    return datasrc::helpers::exchange::MoveResult{};
  }

  /// The order of index `index` in CreateOrders call `call` (from 1) is
  /// rejected with `text`.
  void Reject(int call, int index, std::string text) {
    std::lock_guard lock(mu_);
    rejections_[{call, index}] = std::move(text);
  }
  /// CreateOrders call `call` (from 1) fails as a call with `text`.
  void FailCall(int call, std::string text) {
    std::lock_guard lock(mu_);
    call_failures_[call] = std::move(text);
  }
  std::vector<std::vector<plugin_common::exchange::CreateOrderParams>> Groups() const {
    std::lock_guard lock(mu_);
    return groups_;
  }
  std::vector<std::vector<std::string>> Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  Trace trace_;
  int create_calls_ = 0;
  std::map<std::pair<int, int>, std::string> rejections_;
  std::map<int, std::string> call_failures_;
  std::vector<std::vector<plugin_common::exchange::CreateOrderParams>> groups_;
  std::vector<std::vector<std::string>> cancelled_;
};

/// Records the trader's notifications.
class RecordingNotifier final : public strat::Notifier {
 public:
  explicit RecordingNotifier(Trace trace = nullptr) : trace_(std::move(trace)) {}
  void Trade(const trigger::Trigger&, const strat::TradeNotice& n) override {
    std::lock_guard lock(mu_);
    trades_.push_back(n);
    if (trace_) {
      trace_({{"type", "notify"}, {"kind", "trade"}, {"tradeId", n.TradeID}, {"failed", n.Failed},
              {"message", n.Message}});
    }
  }
  void ScaleOut(const trigger::Trigger&, const strat::ScaleOutNotice& n) override {
    std::lock_guard lock(mu_);
    scale_outs_.push_back(n);
    if (trace_) {
      trace_({{"type", "notify"}, {"kind", "scaleOut"}, {"level", n.Level}, {"quantity", PlainText(n.Quantity)},
              {"error", n.Error}});
    }
  }
  std::vector<strat::TradeNotice> Trades() const {
    std::lock_guard lock(mu_);
    return trades_;
  }
  std::vector<strat::ScaleOutNotice> ScaleOuts() const {
    std::lock_guard lock(mu_);
    return scale_outs_;
  }

 private:
  mutable std::mutex mu_;
  Trace trace_;
  std::vector<strat::TradeNotice> trades_;
  std::vector<strat::ScaleOutNotice> scale_outs_;
};

class RecordingSink final : public strat::EventSink {
 public:
  explicit RecordingSink(Trace trace = nullptr) : trace_(std::move(trace)) {}
  void Send(std::uint64_t, std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    if (trace_) trace_({{"type", "event"}, {"event", event}, {"payload", payload}});
  }
  std::vector<std::pair<std::string, json::Value>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == "yqv_strat_state_update") out.push_back(payload["executionState"]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  Trace trace_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

/// A market feed over a list of candles, oldest first: History answers
/// pages from `since` on; Stream hands out a queue the test fills.
class ListFeed final : public strat::MarketFeed {
 public:
  explicit ListFeed(std::vector<strat::OHLCVRecord> history) : history_(std::move(history)) {}

  ::global::Result<bool> Connect() override { return connected_; }
  ::global::Error WaitReady(const context::Context& c, const std::string& key) override {
    std::lock_guard lock(mu_);
    key_ = key;
    return c.IsDone() ? c.Err() : ::global::Error();
  }
  ::global::Result<std::vector<strat::OHLCVRecord>> History(const context::Context&, const std::string&,
                                                           const std::string&, const ::global::Time& since,
                                                           int limit) override {
    std::lock_guard lock(mu_);
    ++pages_;
    std::vector<strat::OHLCVRecord> out;
    for (const auto& c : history_) {
      if (c.OpenTime < since.Unix()) continue;
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back(c);
    }
    return out;
  }
  ::global::Result<strat::CandleQueuePtr> Stream(const context::Context&, const std::string&,
                                                 const std::string&) override {
    std::lock_guard lock(mu_);
    ++streams_;
    if (!stream_error_.empty()) return ::global::Errorf("%s", stream_error_);
    auto q = std::make_shared<strat::CandleQueue>(1024);
    queues_.push_back(q);
    return q;
  }

  void SetConnected(bool on) { connected_ = on; }
  void SetStreamError(std::string text) {
    std::lock_guard lock(mu_);
    stream_error_ = std::move(text);
  }
  /// The newest stream queue, none before the first Stream call.
  strat::CandleQueuePtr LastQueue() const {
    std::lock_guard lock(mu_);
    return queues_.empty() ? nullptr : queues_.back();
  }
  int Streams() const {
    std::lock_guard lock(mu_);
    return streams_;
  }
  int Pages() const {
    std::lock_guard lock(mu_);
    return pages_;
  }
  std::string Key() const {
    std::lock_guard lock(mu_);
    return key_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<strat::OHLCVRecord> history_;
  std::vector<strat::CandleQueuePtr> queues_;
  std::string stream_error_;
  std::string key_;
  bool connected_ = true;
  int streams_ = 0;
  int pages_ = 0;
};

/// A candle item as the stream delivers it.
inline datasrc::core::StreamData StreamItem(const strat::OHLCVRecord& c) {
  json::Value data = {{"openTime", c.OpenTime}, {"open", c.Open},   {"high", c.High},
                      {"low", c.Low},           {"close", c.Close}, {"volume", c.Volume}};
  if (c.IsClosed) data["isClosed"] = true;
  return {.StreamID = "s", .Data = data};
}

}  // namespace zelk5::yqv::testing
