#include "apps/market_proxy/engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "apps/market_proxy/bucket.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "apps/market_proxy/stitcher.hpp"
#include "concurrency/task.hpp"
#include "datasrc/helpers/debouncer/debouncer.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "ws/ws.hpp"

namespace market_proxy {
namespace {

using global::Error;
using global::Errorf;
using plugin_common::trading::OHLCVRecord;
namespace hx = datasrc::helpers::exchange;

constexpr std::string_view kMinuteLayout = "2006-01-02 15:04";
constexpr std::string_view kValueLayout = "2006-01-02 15:04:05 -0700 MST";

Candle CandleOf(const std::string& symbol, const OHLCVRecord& r, bool closed) {
  return Candle{.Symbol = symbol,
                .OpenTime = r.OpenTime,
                .Open = r.Open,
                .High = r.High,
                .Low = r.Low,
                .Close = r.Close,
                .Volume = r.Volume,
                .IsClosed = closed};
}

global::Time NowOf(const clk::Clock& c) { return global::Time::FromSys(c.Now()).UTC(); }

}  // namespace

global::Result<std::vector<Candle>> ReadCandles(Storage& store, const std::string& symbol, const Timeframe& tf,
                                                const global::Time& from, const global::Time& to,
                                                std::string_view sort, std::int64_t limit) {
  if (tf.Value == 1 && tf.Unit == "m") return store.GetCandles(symbol, from, to, sort, limit);
  return store.GetAggregatedCandles(symbol, from, to, tf, limit, sort);
}

struct Engine::Proxy {
  Config config;  // its State is kept with `state`
  std::string symbol;
  ProxyState state;
  std::optional<Candle> current;                                   // the task's own
  std::map<std::string, std::unique_ptr<CandleStitcher>> stitchers;  // the task's own
  context::Context stop_ctx;
  context::CancelFn stop;
  context::CancelFn stream_cancel;  // under state_mu
  mutable std::shared_mutex state_mu;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  ProxyState State() const {
    std::shared_lock lk(state_mu);
    return state;
  }
  /// Takes the stream's cancel handle, so it runs at most once.
  void CancelStream() {
    context::CancelFn fn;
    {
      std::unique_lock lk(state_mu);
      fn = std::move(stream_cancel);
      stream_cancel = nullptr;
    }
    if (fn) fn();
  }
};

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : clk::Default()),
      log_(market_proxy::Log()) {}

Engine::~Engine() {
  Stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(threads_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void Engine::InitLogger(const std::string& app_id) { logging::AttachAppID(log_, app_id); }

void Engine::Broadcast(std::string_view event, const json::Value& data) const {
  if (options_.broadcast) {
    options_.broadcast(event, data);
  } else {
    ws::Broadcast("admin", event, data);
  }
}

void Engine::Start(std::optional<std::uint64_t> owner) {
  global::Result<std::vector<Config>> configs =
      options_.load_configs ? options_.load_configs() : db::MainDB().Find<Config>();
  if (!configs.ok()) {
    log_.Errorf("Failed to load configs: %v", configs.error());
    return;
  }
  for (const Config& c : *configs) {
    if (!c.Enabled || (owner && c.UserID != *owner)) continue;
    if (!Recordable(c)) {
      log_.Warnf("Skipping market proxy config %d: connection ID %d, market symbol %q", c.ID, c.ConnectionID,
                 c.Market.Instrument.Symbol);
      continue;
    }
    if (auto err = AddProxy(c)) log_.Errorf("Failed to add proxy for config %d: %v", c.ID, err);
  }
}

void Engine::Stop() {
  std::map<std::string, std::shared_ptr<Proxy>> stopped;
  {
    std::unique_lock lk(mutex_);
    stopped.swap(proxies_);
  }
  // The broadcasts go out after the registry lock is released.
  for (auto& [symbol, p] : stopped) {
    SetState(*p, kStateStopped);
    p->stop();
  }
}

void Engine::StopAndWait() {
  Stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(threads_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

bool Engine::IsRunning() const {
  std::shared_lock lk(mutex_);
  return !proxies_.empty();
}

bool Recordable(const Config& config) {
  return config.ConnectionID != 0 && !config.Market.Instrument.Symbol.empty();
}

Error CheckSource(const Config& config) {
  if (config.ConnectionID == 0) {
    return global::NewExtError(global::kCodeNotFound, Errorf("market_proxy config %s names no connection", config.Symbol),
                               "Connection not found")
        .ToError();
  }
  auto owned = datasrc::OwnedConnection(config.UserID, config.ConnectionID);
  return owned.ok() ? Error() : owned.error();
}

Error Engine::AddProxy(const Config& config) {
  if (auto err = options_.check_source ? options_.check_source(config) : CheckSource(config)) return err;
  log_.Infof("Adding proxy for Symbol: %s (Source: ConnID %d, Market %s)", config.Symbol, config.ConnectionID,
             config.Market.Instrument.Symbol);
  auto p = std::make_shared<Proxy>();
  p->config = config;
  p->symbol = config.Symbol;
  p->state = std::string(kStateBackfilling);
  p->config.State = p->state;
  std::tie(p->stop_ctx, p->stop) = context::WithCancel(context::Background());
  {
    std::unique_lock lk(mutex_);
    if (proxies_.contains(config.Symbol)) return Errorf("proxy already exists for %s", config.Symbol);
    proxies_[config.Symbol] = p;
  }
  std::lock_guard lk(threads_mu_);
  // Tasks that ended are joined here, so the list stays as long as the
  // number of proxies still winding down.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back({p->done, std::jthread([this, p] {
                      RunProxy(p);
                      p->done->store(true);
                    })});
  return {};
}

void Engine::RemoveProxy(const std::string& symbol) {
  std::shared_ptr<Proxy> p;
  {
    std::unique_lock lk(mutex_);
    auto it = proxies_.find(symbol);
    if (it == proxies_.end()) return;
    p = it->second;
    proxies_.erase(it);
  }
  p->CancelStream();
  p->stop();
}

void Engine::RemoveProxiesOf(std::uint64_t user_id) {
  std::vector<std::string> symbols;
  {
    std::shared_lock lk(mutex_);
    for (const auto& [symbol, p] : proxies_) {
      if (p->config.UserID == user_id) symbols.push_back(symbol);
    }
  }
  for (const std::string& s : symbols) RemoveProxy(s);
}

std::pair<ProxyState, bool> Engine::GetProxyState(const std::string& symbol) const {
  std::shared_ptr<Proxy> p;
  {
    std::shared_lock lk(mutex_);
    auto it = proxies_.find(symbol);
    if (it == proxies_.end()) return {std::string(kStateStopped), false};
    p = it->second;
  }
  return {p->State(), true};
}

std::vector<ProxyInfo> Engine::Proxies() const {
  std::vector<ProxyInfo> out;
  std::shared_lock lk(mutex_);
  for (const auto& [symbol, p] : proxies_) {
    std::shared_lock slk(p->state_mu);
    out.push_back({p->config, p->state});
  }
  return out;
}

std::optional<Config> Engine::ProxyConfig(const std::string& symbol) const {
  std::shared_lock lk(mutex_);
  auto it = proxies_.find(symbol);
  if (it == proxies_.end()) return std::nullopt;
  std::shared_lock slk(it->second->state_mu);
  return it->second->config;
}

Error Engine::WaitForReady(const context::Context& ctx, const std::string& symbol) const {
  std::shared_ptr<Proxy> p;
  {
    std::shared_lock lk(mutex_);
    auto it = proxies_.find(symbol);
    if (it == proxies_.end()) return Errorf("proxy not found for market %s", symbol);
    p = it->second;
  }
  ProxyState s = p->State();
  if (s == kStateReady) return {};
  if (s == kStateError || s == kStateStopped) return Errorf("proxy is in %s state", s);
  for (;;) {
    if (!concurrency::WaitUntil(ctx, clock_.Now() + std::chrono::milliseconds(100), clock_)) {
      return Errorf("waiting for proxy ready: %w (current state: %s)", ctx.Err(), p->State());
    }
    s = p->State();
    if (s == kStateReady) return {};
    if (s == kStateError || s == kStateStopped) return Errorf("proxy transitioned to %s state", s);
  }
}

std::pair<datasrc::actor::QueuePtr, std::string> Engine::Subscribe(const std::string& symbol,
                                                                   const std::string& timeframe) {
  std::string key = symbol + "-" + timeframe;
  auto q = std::make_shared<datasrc::actor::Queue>(kSubscriberQueueSize);
  std::unique_lock lk(sub_mutex_);
  subscribers_[key].push_back(q);
  return {q, key};
}

void Engine::Unsubscribe(const std::string& key, const datasrc::actor::QueuePtr& queue) {
  std::unique_lock lk(sub_mutex_);
  auto it = subscribers_.find(key);
  if (it == subscribers_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), queue);
  if (pos == list.end()) return;
  list.erase(pos);
  if (list.empty()) subscribers_.erase(it);  // keys live only while subscribed
  queue->Close();
}

std::size_t Engine::SubscriberCount(const std::string& key) const {
  std::shared_lock lk(sub_mutex_);
  auto it = subscribers_.find(key);
  return it == subscribers_.end() ? 0 : it->second.size();
}

void Engine::SetState(Proxy& p, std::string_view state) {
  std::string old;
  {
    std::unique_lock lk(p.state_mu);
    old = p.state;
    p.state = std::string(state);
    p.config.State = p.state;
  }
  if (old == state) return;
  log_.Debugf("Proxy %d state changed: %s -> %s", p.config.ID, old, state);
  json::Value data = json::Value::object();
  data["id"] = p.config.ID;
  data["connectionId"] = p.config.ConnectionID;
  data["symbol"] = p.symbol;
  data["state"] = std::string(state);
  Broadcast(kStateChangedEvent, data);
}

bool Engine::Wait(const Proxy& p, clk::Duration d) const { return !p.stop_ctx.Wait(d, clock_); }

void Engine::RunProxy(std::shared_ptr<Proxy> pp) {
  Proxy& p = *pp;
  const std::string& s = p.symbol;
  log_.Infof("Starting proxy for %s", s);
  const EngineTimings& t = options_.timings;
  while (!p.stop_ctx.IsDone()) {
    SetState(p, kStateBackfilling);
    if (auto err = FillGap(p)) {
      log_.Errorf("Error filling gap for %s: %v", s, err);
      SetState(p, kStateError);
      Wait(p, t.error_wait);
      continue;
    }
    if (p.stop_ctx.IsDone()) {
      log_.Infof("Proxy stopped for %s after gap filling", s);
      SetState(p, kStateStopped);
      return;
    }
    auto [stream_ctx, cancel] = context::WithCancel(p.stop_ctx);
    const hx::ExchangeDataSrc ex({.UserID = p.config.UserID, .ConnectionID = p.config.ConnectionID});
    auto stream = ex.OHLCVStream(stream_ctx, {.Market = p.config.Market.Instrument, .Timeframe = "1m"});
    if (!stream.ok()) {
      cancel();
      log_.Errorf("Failed to subscribe to source for %s: %v", s, stream.error());
      SetState(p, kStateError);
      Wait(p, t.subscribe_wait);
      continue;
    }
    {
      std::unique_lock lk(p.state_mu);
      p.stream_cancel = cancel;
    }
    StreamEnd end = ProcessStream(p, *stream);
    p.CancelStream();
    if (end == StreamEnd::kStopped) return;
    log_.Warnf("Stream broken for %s, will reconnect and fill gap...", s);
    SetState(p, kStateBackfilling);
    Wait(p, t.reconnect_wait);
  }
  log_.Infof("Proxy stopped for %s", s);
}

Error Engine::FillGap(Proxy& p) {
  Storage& store = *options_.storage;
  const std::string& s = p.symbol;
  auto newest = store.GetMaxTime(s);
  if (!newest.ok()) return newest.error();
  const global::Time start_date = p.config.StartDate.UTC();
  global::Time from;
  if (!newest->IsZero()) {
    from = *newest;
    if (!p.config.StartDate.IsZero()) {
      auto oldest = store.GetMinTime(s);
      if (!oldest.ok()) return oldest.error();
      if (oldest->After(start_date.Add(std::chrono::minutes(1)))) {
        log_.Infof("Existing data for %s starts at %s but config wants %s — filling backward gap", s,
                   oldest->UTC().Format(kMinuteLayout), start_date.Format(kMinuteLayout));
        if (auto err = FillRange(p, start_date, *oldest)) return err;
      }
      if (newest->Before(start_date)) from = start_date;
    }
  } else {
    if (p.config.StartDate.IsZero()) return Errorf("market_proxy config missing startDate for %s", s);
    from = start_date;
  }
  return FillRange(p, from, NowOf(clock_));
}

Error Engine::FillRange(Proxy& p, const global::Time& from, const global::Time& to) {
  Storage& store = *options_.storage;
  const std::string& s = p.symbol;
  const int retries = options_.timings.fetch_retries;
  const double total = std::chrono::duration<double>(to.Sub(from)).count();
  global::Time cursor = from.UTC();
  const hx::ExchangeDataSrc ex({.UserID = p.config.UserID, .ConnectionID = p.config.ConnectionID});
  while (true) {
    if (p.stop_ctx.IsDone()) {
      log_.Infof("Backfilling stopped for %s (proxy disabled)", s);
      return {};
    }
    const auto remaining = to.Sub(cursor);
    if (remaining < std::chrono::seconds(60)) return {};
    const double rem = std::chrono::duration<double>(remaining).count();
    const double progress = total > 0 ? (total - rem) / total * 100 : 0;
    log_.Infof("Filling gap for %s — progress: %.1f%% — fetching from %v (~%d candles remaining)", s, progress,
               cursor.Format(kMinuteLayout), std::chrono::duration_cast<std::chrono::minutes>(remaining).count());
    hx::GetOHLCVParams params{.Market = p.config.Market.Instrument, .Timeframe = "1m", .StartTime = cursor,
                              .EndTime = to};
    global::Result<std::vector<OHLCVRecord>> batch = Error();
    for (int i = 0; i <= retries; ++i) {
      batch = ex.GetOHLCV(p.stop_ctx, params);
      if (batch.ok()) break;
      if (i == retries) {
        return Errorf("[market_proxy] failed to fetch history after %d retries: %w", retries + 1, batch.error());
      }
      const clk::Duration backoff = std::chrono::seconds(std::int64_t{1} << i);
      log_.Warnf("Failed to fetch history for %s (attempt %d/%d): %v. Retrying in %v...", s, i + 1, retries + 1,
                 batch.error(), backoff);
      if (!Wait(p, backoff)) {
        log_.Infof("Backfilling stopped for %s during retry backoff (proxy disabled)", s);
        return {};
      }
    }
    if (p.stop_ctx.IsDone()) {
      log_.Infof("Backfilling stopped for %s after data fetch (proxy disabled)", s);
      return {};
    }
    if (!batch->empty()) {
      log_.Infof("Fetched %d records for %s", batch->size(), s);
      for (const OHLCVRecord& r : *batch) store.QueueCandle(CandleOf(s, r, false));
      store.Flush();
      const std::int64_t last = batch->back().OpenTime;
      if (last > cursor.Unix()) {
        cursor = global::Time::FromUnix(last + 1).UTC();
        continue;
      }
      log_.Warnf("Gap filling stuck at %v for %s (provider returned old data?)", cursor.Format(kValueLayout), s);
      return {};
    }
    log_.Warnf("No records returned for gap filling %s from %v to %v, advancing time window...", s,
               cursor.Format(kValueLayout), to.UTC().Format(kValueLayout));
    cursor = cursor.Add(std::chrono::hours(24));
    if (cursor.After(to)) {
      log_.Infof("No historical data available for %s in this range, moving on", s);
      return {};
    }
  }
}

Engine::StreamEnd Engine::ProcessStream(Proxy& p, const datasrc::actor::QueuePtr& stream) {
  const std::string& s = p.symbol;
  const EngineTimings& t = options_.timings;
  Storage& store = *options_.storage;
  // The debouncer calls back under its own lock; the final candles are
  // delivered after it returned, so no lock is held across the store reads
  // of a stitcher's warm-up.
  std::vector<OHLCVRecord> finals;
  datasrc::helpers::OHLCVDebouncer debouncer(*plugin_common::trading::TimeframeFromString("1m"),
                                             [&finals](const OHLCVRecord& r) { finals.push_back(r); });
  auto deliver_finals = [&] {
    for (const OHLCVRecord& r : finals) BroadcastUpdate(p, CandleOf(s, r, true));
    finals.clear();
  };
  auto flush = [&] {
    debouncer.Flush();
    deliver_finals();
  };

  clk::TimePoint last_rx = clock_.Now();
  clk::TimePoint next_final = last_rx + t.final_tick;
  clk::TimePoint next_silence = last_rx + t.silence_tick;
  SetState(p, kStateReady);
  for (;;) {
    auto [wait_ctx, cancel] = context::WithDeadline(p.stop_ctx, std::min(next_final, next_silence), clock_);
    auto item = stream->Receive(wait_ctx);
    cancel();
    if (item.ok()) {
      if (!item->Data.is_object()) {
        log_.Warnf("Unexpected data type in stream for %s: %s", s, std::string(item->Data.type_name()));
        continue;
      }
      OHLCVRecord r;
      if (auto err = global::MapToStruct(item->Data, r)) {
        log_.Warnf("Unexpected data type in stream for %s: %s", s, std::string(item->Data.type_name()));
        continue;
      }
      last_rx = clock_.Now();
      const bool accepted = debouncer.Update(r);
      deliver_finals();
      if (accepted) {
        Candle c = CandleOf(s, r, r.IsClosed);
        p.current = c;
        store.QueueCandle(c);
        BroadcastUpdate(p, c);
      }
      continue;
    }
    if (p.stop_ctx.IsDone()) {
      flush();
      SetState(p, kStateStopped);
      return StreamEnd::kStopped;
    }
    if (item.error().Is(global::errs::kClosed)) {
      log_.Warnf("Stream closed for %s", s);
      flush();
      return StreamEnd::kBroken;
    }
    const clk::TimePoint now = clock_.Now();
    if (now >= next_final) {
      if (debouncer.CheckAndEmitFinal(global::Time::FromSys(now - t.final_grace).UTC())) deliver_finals();
      next_final = now + t.final_tick;
    }
    if (now >= next_silence) {
      if (now - last_rx > t.max_silence) {
        log_.Warnf("No data received for %s in %v, treating stream as broken", s, t.max_silence);
        flush();
        return StreamEnd::kBroken;
      }
      while (next_silence <= now) next_silence += t.silence_tick;
    }
  }
}

void Engine::BroadcastUpdate(Proxy& p, const Candle& c) {
  const std::string& s = p.symbol;
  {
    std::shared_lock lk(mutex_);
    auto it = proxies_.find(s);
    if (it == proxies_.end() || it->second.get() != &p) return;
  }
  BroadcastToTimeframe(s + "-1m", c);
  const std::string prefix = s + "-";
  std::vector<std::string> texts;
  {
    std::shared_lock lk(sub_mutex_);
    for (auto it = subscribers_.lower_bound(prefix); it != subscribers_.end(); ++it) {
      const std::string& key = it->first;
      if (key.compare(0, prefix.size(), prefix) != 0) break;
      if (key.size() == prefix.size()) continue;
      std::string text = key.substr(prefix.size());
      if (text != "1m") texts.push_back(std::move(text));
    }
  }
  // A stitcher lasts as long as its timeframe has subscribers; a later
  // subscriber gets a new one, warmed up from the store.
  std::erase_if(p.stitchers,
                [&texts](const auto& kv) { return std::find(texts.begin(), texts.end(), kv.first) == texts.end(); });
  for (const std::string& text : texts) {
    auto tf = plugin_common::trading::TimeframeFromString(text);
    Error err = tf.ok() ? CheckBucketTimeframe(*tf) : tf.error();
    if (err) {
      log_.Errorf("Invalid timeframe %s: %v", text, err);
      continue;
    }
    if (tf->ToMinutes() <= 1) continue;
    auto& st = p.stitchers[text];
    if (!st) {
      st = std::make_unique<CandleStitcher>(*tf);
      WarmUpStitcher(*st, *options_.storage, s, c.OpenTime, *tf);
    }
    BroadcastToTimeframe(prefix + text, st->Append(c).first);
  }
}

void Engine::DeliverForBench(const std::string& symbol, const Candle& c) {
  std::shared_ptr<Proxy> p;
  {
    std::shared_lock lk(mutex_);
    auto it = proxies_.find(symbol);
    if (it == proxies_.end()) return;
    p = it->second;
  }
  BroadcastUpdate(*p, c);
}

void Engine::BroadcastToTimeframe(const std::string& key, const Candle& c) {
  std::shared_lock lk(sub_mutex_);
  auto it = subscribers_.find(key);
  if (it == subscribers_.end() || it->second.empty()) return;
  // The record's JSON form (OHLCVRecord: "isClosed" only when set).
  datasrc::core::StreamData item{.StreamID = key,
                                 .Data = json::Value{{"openTime", c.OpenTime},
                                                     {"open", c.Open},
                                                     {"high", c.High},
                                                     {"low", c.Low},
                                                     {"close", c.Close},
                                                     {"volume", c.Volume}}};
  if (c.IsClosed) item.Data["isClosed"] = true;
  for (const auto& q : it->second) {
    datasrc::core::StreamData copy = item;
    q->TrySend(copy);
  }
}

}  // namespace market_proxy
