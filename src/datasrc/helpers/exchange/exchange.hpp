#pragma once
// The typed way for apps to talk to an exchange connection: each operation
// turns a parameter record into one command's parameter map, sends it
// through the process-wide data-source manager and decodes the answer into
// the result record.
//
//   exchange::ExchangeDataSrc ex({.UserID = uid, .ConnectionID = conn_id});
//   auto candles = ex.GetOHLCV(ctx, {.Market = m, .Timeframe = "1m", .Limit = 500});
//   auto stream = ex.OHLCVStream(ctx, {.Market = m, .Timeframe = "1m"});   // ends with ctx
//   auto moved = ex.MoveOrder({.Market = m, .Order = order, .NewPrice = "101.5"});
//
// Answers are decoded by the records' JSON keys (snake_case keys of orders,
// camelCase keys of positions, as the records spell them). The client holds
// only the user and connection IDs; copies are free and any number may be
// used at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "datasrc/actor/system.hpp"
#include "global/error.hpp"
#include "plugin_common/datasrc/exchange/account/balances.hpp"
#include "plugin_common/datasrc/exchange/account/orders.hpp"
#include "plugin_common/datasrc/exchange/account/positions.hpp"
#include "plugin_common/datasrc/exchange/params.hpp"
#include "plugin_common/trading/market.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "plugin_common/trading/ohlcv_batch.hpp"
#include "plugin_common/trading/utils/ohlcv_sanitizer.hpp"

namespace datasrc::helpers::exchange {

namespace account = plugin_common::exchange::account;
using plugin_common::exchange::CancelOrdersParams;
using plugin_common::exchange::CreateOrderParams;
using plugin_common::exchange::GetOHLCVParams;
using plugin_common::exchange::OHLCVStreamParams;
using plugin_common::trading::Market;
using plugin_common::trading::OHLCVRecord;

struct GetOHLCVOptions {
  std::shared_ptr<plugin_common::trading::utils::OHLCVSanitizer> Sanitizer;
};
using GetOHLCVOption = std::function<void(GetOHLCVOptions&)>;
/// Candles pass through `s` (sorted, repeats dropped, a gap after its last
/// batch filled).
GetOHLCVOption WithSanitizer(std::shared_ptr<plugin_common::trading::utils::OHLCVSanitizer> s);

struct MoveOrderParams {
  plugin_common::trading::Market Market;
  account::Order Order;
  std::string NewPrice;
};

struct MoveResult {
  std::string OrderID;
  bool Replaced = false;
  bool FilledDuringMove = false;
  friend bool operator==(const MoveResult&, const MoveResult&) = default;
};

/// Whose connection a client uses: every command goes out on that user's
/// behalf and is refused ("connection %d not found") when the connection is
/// not theirs.
struct Target {
  std::uint64_t UserID = 0;
  std::uint64_t ConnectionID = 0;
};

class ExchangeDataSrc {
 public:
  explicit ExchangeDataSrc(Target t) : target_(t) {}
  std::uint64_t ConnectionID() const { return target_.ConnectionID; }
  std::uint64_t UserID() const { return target_.UserID; }
  const Target& Of() const { return target_; }

  /// Failures are logged ("Failed to fetch markets: %s") and give an empty
  /// list; list elements that are not objects are skipped.
  std::vector<Market> GetMarkets() const;
  /// Failures are logged ("Failed to fetch market: %s") and give a zero market.
  Market GetMarket(const std::string& symbol, const std::string& asset_type, const std::string& address) const;
  /// "failed to fetch OHLCV data: %s", "failed to sanitize OHLCV data: %w".
  /// The command asks for typed candles; a source that answers JSON is
  /// decoded by DecodeOHLCV, so both give the same records.
  global::Result<std::vector<OHLCVRecord>> GetOHLCV(const context::Context& c, const GetOHLCVParams& p,
                                                    const std::vector<GetOHLCVOption>& options = {}) const;
  /// GetOHLCV's candles as the answer handed them over, with their
  /// decimals: a source that keeps its candles shares its batch (parsed at
  /// most once for all callers), any other answer gets a batch of its own.
  /// With a sanitizer, a batch of the sanitized records. Same failures.
  global::Result<plugin_common::trading::OHLCVCandles> GetCandles(
      const context::Context& c, const GetOHLCVParams& p, const std::vector<GetOHLCVOption>& options = {}) const;
  /// The candles of the connection's shared stream for these parameters,
  /// decoded, on a queue of one item. When `c` ends or the stream closes,
  /// the subscription is dropped first and then the queue is closed.
  /// Each stream's forwarder runs on a worker of the package's stream pool;
  /// "too many candle streams in progress" when it has no room.
  global::Result<actor::QueuePtr> OHLCVStream(const context::Context& c, const OHLCVStreamParams& p) const;

  global::Result<account::Account> GetAccount(const std::vector<account::ScopeType>& scopes) const;
  global::Result<account::BalancesResponse> GetBalances(const std::vector<account::ScopeType>& scopes) const;
  global::Result<account::PositionsResponse> GetPositions(const std::vector<account::ScopeType>& scopes) const;
  global::Result<account::OrdersResponse> GetOrders(bool open_only) const;
  global::Result<account::CreateOrdersResponse> CreateOrders(const std::vector<CreateOrderParams>& orders,
                                                             bool cancel_group_on_failure) const;
  global::Result<account::CancelOrdersResponse> CancelOrders(const CancelOrdersParams& p) const;

  /// Moves a resting order to `NewPrice`: in place when the connection has
  /// the feature "modifyOrders", else by cancelling it and placing a
  /// replacement for the open quantity. An order with nothing open is
  /// reported as filled and nothing is sent.
  global::Result<MoveResult> MoveOrder(const MoveOrderParams& p) const;

 private:
  Target target_;
};

/// The records of a JSON candle answer, in its order: each object read by
/// its members' option-map keys as far as it goes (weak typing, a field
/// that does not convert ending that record's read), other elements
/// skipped; anything but a list gives none. Sources that hand over typed
/// candles read their JSON candles with it, so that both forms agree.
std::vector<OHLCVRecord> DecodeOHLCV(const json::Value& data);

/// The replacement a cancel-and-replace move places (exposed for tests):
/// "unsupported order type for move: %s".
global::Result<CreateOrderParams> BuildReplacementOrder(const std::string& open_quantity, const MoveOrderParams& p);

/// Ends every candle stream's forwarder as the end of its context would
/// (it unsubscribes, then closes its queue) and returns once all have
/// returned; streams opened later start afresh. Runs at the server's
/// shutdown once a stream was opened.
void StopCandleStreams();

}  // namespace datasrc::helpers::exchange
