#pragma once
// YQVStrat: the running strategy of one enabled trigger. On Start it finds
// the user's market-proxy connection, waits until the proxy records the
// trigger's market, replays the candle history its range provider asks for
// (warm-up) and then follows the live candle stream on a task of its own.
// Each closed candle is folded into the forming range or, after the window,
// checked for a breakout of the active range; a breakout becomes a signal
// with stop, target and size. Breakouts found during warm-up are stored and
// reported, never traded.
//
// A live signal trades: it is checked against the last reported position
// (a second entry in the same direction is refused, an opposite position
// is closed first), sized from the trigger's risk and sent as one order
// group (market entry, reduce-only stop-market and take-profit-market).
// The trader learns every outcome as an event and a notification.
//
// Thread-safety: every public call may come from any thread. The lock is
// held for writing around the processing of one candle (with the order
// calls of its signal), a position report or a flip reset; never across a
// call of the market feed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "plugin_common/datasrc/exchange/account/positions.hpp"
#include "trading_lib/market/candle.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/strat/candle_window.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"
#include "zelk5/yqv/strat/rangeprovider/rangeprovider.hpp"
#include "zelk5/yqv/strat/sizing.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::strat {

inline constexpr const char* kStateWaitingForProxy = "waiting_for_proxy";
inline constexpr const char* kStateWarmingUp = "warming_up";
inline constexpr const char* kStateLive = "live";
/// Live candle processing failed; the manager restarts the strategy.
inline constexpr const char* kStateError = "error";

/// Candles asked per history request.
inline constexpr int kHistoryPageSize = 1000;

/// One item of the history queue.
struct HistoricalBatch {
  std::vector<OHLCVRecord> Data;
  ::global::Error Error;
};

/// What a running strategy needs from outside.
struct Deps {
  std::shared_ptr<Persister> persister;
  std::shared_ptr<OrderClient> client;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<MarketFeed> feed;
  /// The trader's trade and scale-out notifications; none sends none.
  std::shared_ptr<Notifier> notifier;
  /// The clock of "now" (history start, caught-up test, report times);
  /// clk::Default() when null.
  const clk::Clock* clock = nullptr;
};

/// Scale-out of the open trade: the price progress is measured from, the
/// entry's whole quantity (every level's amount is a share of it) and, per
/// configured level, whether it is done (closed, skipped as too small, or
/// found already closed on the exchange).
struct ScaleOutState {
  num::Num entryPrice;
  num::Num initialQty;
  std::vector<bool> levelsHit;
};

/// The strategy state: ranges, breakout counters and the candle window.
struct StratState {
  rangeprovider::RangePtr activeRange;
  rangeprovider::RangePtr nextRange;
  std::vector<rangeprovider::RangePtr> pastRanges;  // newest last, at most 10
  int curBreakDir = 0;                              // 1 up, -1 down, 0 none
  int breakerCount = 0;
  num::Num hardSlPrice = num::NaN();
  num::Num tpPrice = num::NaN();
  rangeprovider::ProviderPtr provider;
  std::shared_ptr<CandleWindow> candles;  // the latest closed candles, bounded
  num::Num lastClose;                     // the close of the newest kept candle
  std::int64_t lastLoggedRangeKey = 0;
  // The provider's last answer and the moment it was asked for; it holds
  // up to spans.until, so most candles reuse it.
  rangeprovider::WindowSpans spans;
  std::int64_t spansFrom = 0;
  /// Present while there is a trade to scale out of.
  std::optional<ScaleOutState> scaleOut;
};

/// The manager's view of the active range.
struct ActiveRangeInfo {
  num::Num top;
  num::Num bottom;
  std::optional<::global::Time> startTime;
  int breakDir = 0;
  int breakerCount = 0;
  num::Num hardSlPrice;
  num::Num tpPrice;
  bool hasState = false;
};

class YQVStrat {
 public:
  /// None when the trigger's timeframe text is not a valid timeframe (or is
  /// zero long). The
  /// strategy's context is a child of `ctx`; destroying the strategy ends it.
  static std::shared_ptr<YQVStrat> New(const context::Context& ctx, const yqv::global::Account& account,
                                       const trigger::Trigger& t, Deps deps);
  ~YQVStrat();
  YQVStrat(const YQVStrat&) = delete;
  YQVStrat& operator=(const YQVStrat&) = delete;

  /// Warm-up on the calling thread; returns once the live task runs.
  ::global::Error Start();
  /// Ends the strategy's context and waits for its tasks. From the live
  /// task itself (a callback it runs) it only ends the context; a later
  /// Stop on another thread, or the destructor, waits for the task. The
  /// strategy is never destroyed from its own live task.
  void Stop();

  std::string GetExecutionState() const;
  /// Sets the state and then sends yqv_strat_state_update.
  void SetExecutionState(const std::string& state);
  /// The account monitor's report; two reports in a row without a position
  /// close the trigger's open trade rows.
  void UpdatePosition(const std::optional<plugin_common::exchange::account::Position>& position);
  ActiveRangeInfo GetActiveRange() const;
  /// Forgets the breakout direction and count of the active range.
  void ResetFlips();

  /// Executes a signal made outside breakout detection (a manual one,
  /// which always counts as live) under the strategy's lock: stored with
  /// the range row `range_id`, then traded when `live`.
  void SubmitSignal(std::uint64_t range_id, const Signal& s, bool live);

  /// A trader's signal in `direction` ("buy"; anything else sells) at the
  /// latest close, stop and target measured from it by the active range's
  /// height times the trigger's multiples, sized from its risk, and traded
  /// as a live signal whatever the strategy's mode. The computation and the
  /// execution hold the lock for writing throughout, so no candle or
  /// position report comes between them. Refused before anything is stored:
  /// "strategy state is not initialized", "no valid active range — cannot
  /// calculate SL/TP", "no candle data available", "latest candle has no
  /// valid close price", "failed to compute SL/TP from active range",
  /// "calculated position size is zero (risk amount may be zero)". The
  /// outcome of the orders reaches the trader as the trade event.
  ::global::Error ManualSignal(const std::string& direction);

  /// Manual operations on the trigger's market, straight to the exchange
  /// and without the strategy's lock: cancels one order ("empty order ID",
  /// "failed to cancel order %s: %w", "cancel of order %s failed: %s"), or
  /// moves one to a new price ("empty order ID", "empty price", "failed to
  /// move order %s: %w"), giving the venue's outcome.
  ::global::Error CancelOrder(const std::string& order_id);
  /// Closes the reported position with one reduce-only market order of its
  /// whole quantity (floored to the quantity tick): "no position data
  /// available", "no open position to close", "position quantity is zero",
  /// "failed to place close order: %w", "close order failed: %s". The trade
  /// rows close when the position is reported gone.
  ::global::Error ClosePosition();
  ::global::Result<datasrc::helpers::exchange::MoveResult> MoveOrder(
      const std::string& new_price, const plugin_common::exchange::account::Order& order);

  /// Processes one candle record (history when `live` is false).
  void OnOHLCV(const OHLCVRecord& candle, bool live);

  /// Called with the failure when live processing fails (the state is then
  /// "error"); the manager restarts the strategy from it.
  void SetOnFailure(std::function<void(const ::global::Error&)> fn);
  /// Called after the strategy closed the trigger's position itself (an
  /// opposite position before a new entry), under the strategy's lock.
  void SetOnPositionClosed(std::function<void()> fn);

  const trigger::Trigger& Trigger() const { return trigger_; }
  /// A copy of the state for inspection; none before the first candle.
  std::optional<StratState> StateSnapshot() const;

 private:
  YQVStrat(const context::Context& ctx, const yqv::global::Account& account, const trigger::Trigger& t, Deps deps,
           timeframes::Timeframe tf);

  ::global::Time Now() const;
  ::global::Result<rangeprovider::ProviderPtr> BuildRangeProvider() const;
  std::optional<StratState> NewStratState() const;
  void ProcessCandle(const OHLCVRecord& rec, bool live);
  void HandleStaticRange(const market::Candle& c, bool live);
  void HandleDynamicRange(const market::Candle& c, bool live);
  void CalculateRangeFromHistory(const rangeprovider::RangePtr& window);
  void CheckBreakout(const market::Candle& c, bool live);
  void HandleSignal(std::uint64_t range_id, const Signal& s, bool live);
  // The manual signal and the range row it belongs to (0 when the row
  // could not be stored); the lock is held for writing.
  ::global::Result<std::pair<Signal, std::uint64_t>> ComputeManualSignal(const std::string& direction);
  // The live part of a signal: position gate, opposite close, sizing, the
  // order group, the trade row and the trader's notice.
  void ExecuteLive(std::uint64_t range_id, std::uint64_t signal_id, const Signal& s);
  // Closes the reported opposite position with a reduce-only market order;
  // false (the trader told) when it was not closed.
  bool CloseOpposite(const Signal& s, const std::string& side);
  // After an entry whose stop leg the venue refused: cancels the group's
  // legs that were accepted, so no lone target is left.
  void CancelAcceptedLegs(const std::vector<plugin_common::exchange::CreateOrderParams>& group,
                          const plugin_common::exchange::account::CreateOrdersResponse& placed);
  // Scale-out: the passive limit levels right after a clean entry, the
  // market levels on each closed live candle, the state rebuilt from the
  // open trade row and brought up to date from the reported position.
  void PlaceScaleOutLimitOrders(const Signal& s, const num::Num& placed);
  void CheckScaleOut(const market::Candle& c);
  void InitScaleOutFromTrade(const yqv::global::Trade& t);
  void RatchetScaleOutLevels(const plugin_common::exchange::account::Position& p);
  void SetPosition(const std::optional<plugin_common::exchange::account::Position>& position);
  void SendScaleOutNotification(std::size_t level, const num::Num& qty, const std::string& error, double progress,
                                double amount);
  void SendTradeNotification(std::uint64_t trade_id, const Signal& s, bool failed, const std::string& message);
  void EmitTradeEvent(std::uint64_t trade_id, const Signal& s, bool failed, const std::string& message);
  void SendRangeUpdated();
  void Emit(std::string_view event, const json::Value& payload);
  void FetchHistoricalData(const ::global::Time& start, const std::shared_ptr<concurrency::Channel<HistoricalBatch>>& out);
  void ProcessLiveStream(CandleQueuePtr stream);
  void Fail(const ::global::Error& err);

  const trigger::Trigger trigger_;
  const rec::Shared<plugin_common::trading::Market> market_;  // the trigger's, shared by every order it places
  const yqv::global::Account account_;
  const timeframes::Timeframe tf_;
  Deps deps_;
  context::Context ctx_;
  context::CancelFn cancel_;
  std::string proxy_key_;
  num::Num req_delta_;  // the trigger's breakout depth bounds as decimals
  num::Num max_delta_;
  Multiples multiples_;  // the trigger's multiples and risk
  MarketTicks ticks_;    // the market's ticks and minimum

  mutable std::shared_mutex l_;
  std::string executionState_;
  std::optional<StratState> state_;
  std::optional<plugin_common::exchange::account::Position> position_;
  ::global::Time positionUpdated_;
  int nilPosCount_ = 0;
  std::function<void(const ::global::Error&)> on_failure_;
  std::function<void()> on_position_closed_;

  std::mutex tasks_mu_;
  std::jthread live_task_;
};

/// A candle record as a market candle; none when a price does not read as
/// a finite decimal. Volume that does not read counts as 0.
std::optional<market::Candle> ConvertToMarketCandle(const OHLCVRecord& r, const timeframes::Timeframe& tf);

}  // namespace zelk5::yqv::strat
