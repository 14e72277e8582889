#pragma once
// The recording engine: one proxy per enabled configuration, each a
// long-lived task of its own that fills the candle store from the
// configured start date to now, then follows the connection's live
// one-minute stream, queues every accepted update for the store and hands it
// to the subscribers of its symbol, stitched into the timeframes they asked
// for. A broken or silent stream leads to a new gap fill and a new stream.
//
//   Engine engine({.storage = store.get()});
//   engine.Start();                                  // every enabled configuration
//   auto [queue, key] = engine.Subscribe("BTC", "5m");   // live candles only
//   ...
//   engine.Unsubscribe(key, queue);                  // closes the queue
//
// The exchange is reached only through the typed exchange client of the
// configuration's connection, on behalf of the configuration's owner. Every wait of a proxy's task is a timer on the
// engine's clock that the proxy's stop signal ends at once. No lock is held
// while the data source or the store is called, and deliveries never wait:
// a subscriber queue holds 100 items and what does not fit is dropped.
//
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "appcore/market_proxy/config.hpp"
#include "apps/market_proxy/storage.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "datasrc/actor/system.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"

namespace market_proxy {

inline constexpr std::string_view kStateChangedEvent = "market-proxy-state-changed";
/// Room of a subscriber queue.
inline constexpr std::size_t kSubscriberQueueSize = 100;

/// The waits and checks of a proxy's task.
/// Candles of `symbol` over [from, to] in `tf`: the stored minutes for
/// "1m", else the buckets the store aggregates. `limit` 0 is no limit.
global::Result<std::vector<Candle>> ReadCandles(Storage& store, const std::string& symbol, const Timeframe& tf,
                                                const global::Time& from, const global::Time& to,
                                                std::string_view sort, std::int64_t limit);

struct EngineTimings {
  clk::Duration error_wait = std::chrono::seconds(30);        ///< after a failed gap fill
  clk::Duration subscribe_wait = std::chrono::seconds(10);    ///< after a stream that did not open
  clk::Duration reconnect_wait = std::chrono::seconds(5);     ///< after a broken stream
  clk::Duration final_tick = std::chrono::milliseconds(100);  ///< closed-minute check
  clk::Duration final_grace = std::chrono::milliseconds(500);  ///< a minute counts as closed this long after its end
  clk::Duration silence_tick = std::chrono::seconds(30);
  clk::Duration max_silence = std::chrono::seconds(180);
  int fetch_retries = 3;  ///< attempts per history batch: retries + 1
};

struct EngineOptions {
  /// The candle store; required, outlives the engine.
  Storage* storage = nullptr;
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
  /// Receives the state broadcasts; null: ws::Broadcast to "admin".
  std::function<void(std::string_view event, const json::Value& data)> broadcast;
  /// Every configuration of every user; null: the main database's table.
  std::function<global::Result<std::vector<Config>>()> load_configs;
  /// Whether a configuration may record from its connection; null:
  /// CheckSource (the configuration's owner must own the connection).
  std::function<global::Error(const Config&)> check_source;
  EngineTimings timings;
};

/// One proxy as the others see it.
struct ProxyInfo {
  Config config;  ///< with the current state
  ProxyState state;
};

/// Whether a configuration has something to record from: a connection and a
/// market symbol. One without (candles imported from a file) is stored and
/// may be enabled, but no proxy runs for it.
bool Recordable(const Config& config);

/// A proxy records only through its owner's own connection: code 1018
/// "Connection not found" for connection 0, an unknown connection or one of
/// another user.
global::Error CheckSource(const Config& config);

class Engine {
 public:
  explicit Engine(EngineOptions options);
  /// Stops every proxy and waits for their tasks to end.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Adds a proxy for every enabled configuration (of `owner` only, when
  /// given) that has a connection and a market symbol; running proxies stay
  /// as they are.
  void Start(std::optional<std::uint64_t> owner = std::nullopt);
  /// Stops every proxy ("STOPPED", with its broadcast) and empties the registry.
  void Stop();
  /// Stop, then waits until every proxy's task has ended: at the program's
  /// shutdown, so that no task still asks a data source once the program's
  /// services go. Not from a proxy's own task.
  void StopAndWait();
  /// True while at least one proxy is registered.
  bool IsRunning() const;

  /// "proxy already exists for %s", the source check's refusal (code 1018
  /// "Connection not found" when the owner does not own the connection);
  /// otherwise a new proxy in "BACKFILLING".
  global::Error AddProxy(const Config& config);
  /// Cancels the proxy's stream and stops its task; an unknown symbol is ignored.
  void RemoveProxy(const std::string& symbol);
  /// RemoveProxy for every proxy whose configuration belongs to `user_id`.
  void RemoveProxiesOf(std::uint64_t user_id);
  /// (state, true) for a registered symbol, ("STOPPED", false) otherwise.
  std::pair<ProxyState, bool> GetProxyState(const std::string& symbol) const;
  /// The registered proxies (any state), in symbol order.
  std::vector<ProxyInfo> Proxies() const;
  /// The configuration of a registered proxy.
  std::optional<Config> ProxyConfig(const std::string& symbol) const;
  /// Success once the proxy of `symbol` is "READY": "proxy not found for
  /// market %s", "proxy is in %s state", "proxy transitioned to %s state",
  /// "waiting for proxy ready: %w (current state: %s)". Polls every 100 ms
  /// on the engine's clock; inside a task the task parks instead of its thread.
  global::Error WaitForReady(const context::Context& ctx, const std::string& symbol) const;

  /// A queue of live candles for key "<symbol>-<timeframe>" and that key.
  std::pair<datasrc::actor::QueuePtr, std::string> Subscribe(const std::string& symbol, const std::string& timeframe);
  /// Removes `queue` from the key's list and closes it; unknown queues are ignored.
  void Unsubscribe(const std::string& key, const datasrc::actor::QueuePtr& queue);
  /// Subscriber queues of a key (tests, health).
  std::size_t SubscriberCount(const std::string& key) const;

  /// Hands a one-minute candle of the registered proxy `symbol` to its
  /// subscribers as the proxy's task does. For benchmarks only: call it
  /// while that task waits (the proxy's stitchers are the task's own).
  void DeliverForBench(const std::string& symbol, const Candle& c);

  /// Tags the engine's lines with `app_id` for the backend log store.
  void InitLogger(const std::string& app_id);

  Storage& Store() const { return *options_.storage; }
  const clk::Clock& Clock() const { return clock_; }

 private:
  struct Proxy;
  void RunProxy(std::shared_ptr<Proxy> p);
  global::Error FillGap(Proxy& p);
  global::Error FillRange(Proxy& p, const global::Time& from, const global::Time& to);
  enum class StreamEnd { kBroken, kStopped };
  StreamEnd ProcessStream(Proxy& p, const datasrc::actor::QueuePtr& stream);
  void SetState(Proxy& p, std::string_view state);
  /// Waits `d` on the clock; false when the proxy's stop signal ended it.
  bool Wait(const Proxy& p, clk::Duration d) const;
  void BroadcastUpdate(Proxy& p, const Candle& c);
  void BroadcastToTimeframe(const std::string& key, const Candle& c);
  void Broadcast(std::string_view event, const json::Value& data) const;

  EngineOptions options_;
  const clk::Clock& clock_;
  logging::Logger log_;

  std::map<std::string, std::shared_ptr<Proxy>> proxies_;
  mutable std::shared_mutex mutex_;

  std::map<std::string, std::vector<datasrc::actor::QueuePtr>> subscribers_;
  mutable std::shared_mutex sub_mutex_;

  // Tasks of stopped proxies still ending; joined by the destructor.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::vector<Task> tasks_;
};

}  // namespace market_proxy
