#pragma once
// Live candle subscriptions of the strategy app's charts. A client (a
// browser device, or a program over the external API) subscribes to one
// symbol and timeframe; the `StreamManager` opens a candle stream on the
// user's market-proxy connection and runs one pump task per subscription
// that pushes every candle as "ohlcv-update" to the user's browsers and
// external sockets, until the client unsubscribes, its device goes away,
// the upstream closes or the manager stops.
//
//   auto id = streams.Subscribe({.UserID = uid, .DeviceID = dev, .Symbol = "BTC-USD",
//                                .Timeframe = "15m", .ConnID = proxy_conn, .ProxySymbol = key});
//   streams.Unsubscribe(uid, *id);
//   streams.CleanupDeviceStreams(dev);             // the device disconnected
//
// Every operation is safe for concurrent use. No lock is held while a
// stream opens, a candle is pushed or a pump is waited for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"

namespace zelk5::yqv::app {

/// The user event of every pushed candle.
inline constexpr const char* kEventOHLCVUpdate = "ohlcv-update";

/// Live subscriptions one device may hold at once; a further one is refused.
inline constexpr std::size_t kMaxStreamsPerDevice = 8;
/// Live subscriptions one user may hold over all devices.
inline constexpr std::size_t kMaxStreamsPerUser = 32;

/// The body of POST /ohlcv/subscribe.
struct SubscribeRequest {
  std::string Symbol;
  std::uint64_t AccountID = 0;
  std::string AssetType;
  std::string Address;
  std::string Timeframe;
  static void Describe(rec::Record<SubscribeRequest>& r);
};

/// The body of POST /ohlcv/unsubscribe.
struct UnsubscribeRequest {
  std::string SubscriptionID;
  static void Describe(rec::Record<UnsubscribeRequest>& r);
};

/// One live subscription as the status route lists it.
struct StreamStatus {
  std::string SubscriptionID;
  std::string Symbol;
  std::string Exchange;  // "conn_<market-proxy connection ID>"
  std::string Timeframe;
  std::uint64_t ConnID = 0;
  std::int64_t Created = 0;  // Unix seconds
  static void Describe(rec::Record<StreamStatus>& r);
};

class StreamManager {
 public:
  /// Opens the candle stream of `proxy_symbol` on the market-proxy
  /// connection; the queue closes when `c` ends or the upstream closes.
  using Opener = std::function<::global::Result<strat::CandleQueuePtr>(
      const context::Context& c, std::uint64_t user_id, std::uint64_t conn_id, const std::string& proxy_symbol,
      const std::string& timeframe)>;
  /// The market's summary {"symbol", "base", "quote", "assetType", "label"}
  /// on the market-proxy connection; none when not listed.
  using MarketInfo = std::function<std::optional<json::Value>(
      const context::Context& c, std::uint64_t user_id, std::uint64_t conn_id, const std::string& symbol,
      const std::string& asset_type, const std::string& address)>;

  struct Options {
    /// The user's market-proxy connection's "ohlcvStream" when empty.
    Opener open;
    /// The connection's "getMarkets" when empty.
    MarketInfo market_info;
    /// Where each candle goes (the user's browsers, then the external
    /// push); none drops them.
    std::shared_ptr<strat::EventSink> events;
    std::size_t max_per_device = kMaxStreamsPerDevice;
    std::size_t max_per_user = kMaxStreamsPerUser;
  };
  explicit StreamManager(Options o);
  /// Stop().
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  /// What a subscription is made of. `Symbol`, `AssetType` and `Address`
  /// are the market as requested; `ProxySymbol` the proxy's key of it.
  struct Request {
    std::uint64_t UserID = 0;
    std::string DeviceID;
    std::string Symbol;
    std::string AssetType;
    std::string Address;
    std::string Timeframe;
    std::uint64_t ConnID = 0;
    std::string ProxySymbol;
  };
  /// Opens the stream, registers the subscription and starts its pump;
  /// gives the subscription ID. Refusals are ExtErrors: a device or user at
  /// its limit (1009), a stream that cannot be opened (1000 "Failed to
  /// create OHLCV subscription"), a stopped manager (1000).
  ::global::Result<std::string> Subscribe(const Request& r);
  /// Ends the user's subscription, whichever of the user's devices made it:
  /// 1009 "SubscriptionId is required", 1018 "Subscription not found",
  /// 1009 "Access denied" for another user's.
  ::global::Error Unsubscribe(std::uint64_t user_id, const std::string& id);
  /// The device's subscriptions, in no fixed order.
  std::vector<StreamStatus> Status(const std::string& device_id) const;
  /// Ends every subscription of the device.
  void CleanupDeviceStreams(const std::string& device_id);
  /// Ends every subscription and returns once every pump has left.
  /// Later subscriptions are refused.
  void Stop();

  /// Live subscriptions, and pumps still running (a pump outlives its
  /// subscription by the moment it takes to leave).
  std::size_t Count() const;
  std::size_t RunningPumps() const;
  /// Waits up to `most` until no pump runs; whether none does.
  bool WaitPumpsDone(std::chrono::milliseconds most) const;

 private:
  struct Sub;
  using SubPtr = std::shared_ptr<Sub>;

  void Pump(SubPtr s);
  // Removes `s` from both maps if it is still there; needs mu_.
  bool Forget(const SubPtr& s);

  Options o_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SubPtr> subs_;
  std::map<std::string, std::map<std::string, SubPtr>> devices_;
  std::map<std::uint64_t, std::size_t> per_user_;
  bool stopped_ = false;

  mutable std::mutex pumps_mu_;
  mutable std::condition_variable pumps_cv_;
  std::size_t pumps_ = 0;
  // Each pump's thread, and whether its pump has returned (the thread then
  // only ends, so joining it never waits on a pump).
  struct PumpThread {
    std::shared_ptr<std::atomic<bool>> returned;
    std::jthread thread;
  };
  std::vector<PumpThread> pump_threads_;  // pumps_mu_
};

/// The manager's default seams over the data-source layer.
StreamManager::Opener ProxyStreamOpener();
StreamManager::MarketInfo ProxyMarketInfo();

}  // namespace zelk5::yqv::app
