#pragma once
// The four seams of a running strategy, so that it runs with or without a
// server: where ranges, signals and trades are stored (Persister), where
// orders go (OrderClient), where its events go (EventSink) and where its
// candles come from (MarketFeed). The clock is clk's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/channel.hpp"
#include "context/context.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/time.hpp"
#include "num/helpers.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/strat/rangeprovider/rangeprovider.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::strat {

using OHLCVRecord = plugin_common::trading::OHLCVRecord;

/// A breakout handed to signal execution (not the stored signal row).
struct Signal {
  std::string Direction;  // "buy" (upward breakout) or "sell"
  std::string BaseCurrency;
  num::Num QuoteAmount;  // Quantity × Price
  num::Num Quantity;     // unrounded position size
  num::Num StopLoss;
  num::Num TakeProfit;
  ::global::Time Timestamp;  // open time of the breakout candle, UTC
  num::Num Price;            // close of the breakout candle
};

/// Storage bound to one trigger.
class Persister {
 public:
  virtual ~Persister() = default;
  /// Marks the trigger's open trade rows closed.
  virtual ::global::Error CloseOpenTrade() = 0;
  /// The stored signal's ID; a second call for the same range, time and
  /// direction finds the first row.
  virtual ::global::Result<std::uint64_t> InsertSignal(std::uint64_t range_id, const Signal& s,
                                                      const ::global::Time& generated) = 0;
  virtual ::global::Result<std::uint64_t> InsertTrade(std::uint64_t range_id, std::uint64_t signal_id,
                                                     const Signal& s, const std::string& size,
                                                     const ::global::Time& opened) = 0;
  /// The trigger's open trade, none when it has none.
  virtual ::global::Result<std::optional<yqv::global::Trade>> LoadOpenTrade() = 0;
  /// The stored row's ID of the window; an active window makes every other
  /// active row of the trigger past.
  virtual ::global::Result<std::uint64_t> UpsertRange(const rangeprovider::RangePtr& r) = 0;
};

/// The exchange connection that trades the trigger's account.
class OrderClient {
 public:
  virtual ~OrderClient() = default;
  virtual ::global::Result<plugin_common::exchange::account::CreateOrdersResponse> CreateOrders(
      const std::vector<plugin_common::exchange::CreateOrderParams>& orders, bool cancel_group_on_failure) = 0;
  virtual ::global::Result<plugin_common::exchange::account::CancelOrdersResponse> CancelOrders(
      const plugin_common::exchange::CancelOrdersParams& p) = 0;
  virtual ::global::Result<datasrc::helpers::exchange::MoveResult> MoveOrder(
      const datasrc::helpers::exchange::MoveOrderParams& p) = 0;
};

/// Where the strategy's events go: to the owner's browsers, then to the
/// external push when the app installed one.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Send(std::uint64_t user_id, std::string_view event, const json::Value& payload) = 0;
  /// The same with the payload as JSON text already written (the account
  /// monitor's many updates); a sink that can pass text on skips parsing it.
  virtual void SendJSON(std::uint64_t user_id, std::string_view event, std::string json_text) {
    auto v = json::Parse(json_text);
    if (v.ok()) Send(user_id, event, *v);
  }
};

/// The outcome of one live signal as the trader is told it: the trade row
/// (0 when none was written), the signal, whether it failed and why.
struct TradeNotice {
  std::uint64_t TradeID = 0;
  Signal Sig;
  bool Failed = false;
  std::string Message;
};

/// One market scale-out close: the level's index from 0, the closed
/// quantity, the venue's rejection (empty on success), the level's progress
/// and amount fractions.
struct ScaleOutNotice {
  std::size_t Level = 0;
  num::Num Quantity;
  std::string Error;
  double Progress = 0;
  double Amount = 0;
};

/// Where the trader's notifications go, after the event went out. Each
/// call sends synchronously and logs its own failures.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Trade(const trigger::Trigger& t, const TradeNotice& n) = 0;
  virtual void ScaleOut(const trigger::Trigger& t, const ScaleOutNotice& n) = 0;
};

using CandleQueue = concurrency::Channel<datasrc::core::StreamData>;
using CandleQueuePtr = std::shared_ptr<CandleQueue>;

/// The market proxy as the strategy sees it. Every call takes the
/// strategy's context and returns when it ends.
class MarketFeed {
 public:
  virtual ~MarketFeed() = default;
  /// Finds the user's market-proxy connection: false when there is none.
  virtual ::global::Result<bool> Connect() = 0;
  /// Waits until the proxy records `key`.
  virtual ::global::Error WaitReady(const context::Context& c, const std::string& key) = 0;
  /// Up to `limit` candles of `key` from `since` on, oldest first.
  virtual ::global::Result<std::vector<OHLCVRecord>> History(const context::Context& c, const std::string& key,
                                                            const std::string& timeframe,
                                                            const ::global::Time& since, int limit) = 0;
  /// The live candles of `key`; the queue closes when `c` ends or the
  /// upstream closes.
  virtual ::global::Result<CandleQueuePtr> Stream(const context::Context& c, const std::string& key,
                                                  const std::string& timeframe) = 0;
};

}  // namespace zelk5::yqv::strat
