#pragma once
// A data source that stands in for an exchange plugin in tests: markets,
// candles, a live candle stream ("watchOHLCV" or "ohlcvStream": "channel"
// and "cancel"), and failures
// scripted per instance ("wasm error: ..." the way a broken module answers).
//
//   auto script = std::make_shared<testedition::FakeExchangeScript>();
//   registry.RegisterBuiltIn("fake_exchange", testedition::FakeExchangeFactory(script), ...);
//   script->fail_next = {"wasm error: unreachable"};   // the next call fails so
//
// Every counter is shared by the instances built from one script, so a test
// sees rebuilds (`built`, `shutdowns`) and upstream calls (`calls`).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datasrc/core/datasource.hpp"
#include "datasrc/manager.hpp"

namespace plugin_common::trading {
class OHLCVBatch;
}

namespace testedition {

/// Candle files by symbol (JSON records oldest first) and the typed batch
/// the fake keeps of each, decoded and parsed once for every call after.
/// Writing a file goes through operator[], which drops what was kept of
/// every file, so a test may replace a file between calls (not during one).
class CandleFiles {
 public:
  json::Value& operator[](const std::string& symbol);
  bool empty() const { return files_.empty(); }
  /// The file of `symbol`, or null.
  const json::Value* Find(const std::string& symbol) const;
  /// The kept batch of the file of `symbol`: its records as DecodeOHLCV
  /// reads them, made on the first ask after a write. Null when there is
  /// no such file or an element of it is not an object (the JSON answer
  /// then differs in more than form). Thread-safe against other Kept calls.
  std::shared_ptr<const plugin_common::trading::OHLCVBatch> Kept(const std::string& symbol);

 private:
  std::map<std::string, json::Value> files_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const plugin_common::trading::OHLCVBatch>> kept_;
};

struct FakeExchangeScript {
  /// Failure texts handed out in order, one per HandleCommand, to any
  /// instance; empty: commands succeed.
  std::deque<std::string> fail_next;
  /// Failure texts for the instance with this build number only (1 = the
  /// first built); each instance answers its own with every call.
  std::map<int, std::string> broken_instance;
  /// When not null, the market records "getMarkets" answers (set before
  /// the first call); null: the two symbols "BTC-USD" and "ETH-USD".
  json::Value markets;
  /// When set, "getMarkets" first waits while a file at this path exists
  /// (or until the caller's context ends): a walk holds a market scan open
  /// while it acts on it, then removes the file.
  std::string hold_markets_while;
  /// Lifetime answered with getMarkets (cacheForSeconds; 0: none).
  std::int64_t markets_cache_seconds = 60;
  /// When set, HandleCommand waits for `release` before answering (to line
  /// up concurrent callers); `waiting` counts those parked.
  std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> hold_until{0};

  std::atomic<int> built{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> calls{0};
  std::atomic<int> stream_opens{0};
  std::atomic<int> stream_cancels{0};
  std::mutex mu;
  /// The queues of the open upstreams, newest last (tests push values).
  std::vector<std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>>> upstreams;
  /// The commands seen, in order.
  std::vector<datasrc::core::Command> seen;
  /// Off (benchmarks): commands are neither kept nor checked against the
  /// scripted failures, so calls share no lock.
  bool record = true;
  /// When set, every command first waits for its tokens on the caller's
  /// context, the way a limited source does (identity: the connection ID);
  /// a failed wait answers "rate limit exceeded: <cause>".
  std::shared_ptr<datasrc::ratelimit::CommandRateLimitEnforcer> limits;
  /// Pages of "getTradeHistory" and "getOrderHistory" by the command's
  /// "cursor" (the first page under ""); a cursor without a page answers an
  /// empty last page. Guarded by `mu`. The counters count those commands.
  struct HistoryPage {
    json::Value records = json::Value::array();
    std::string next_cursor;
    bool has_more = false;
  };
  std::map<std::string, HistoryPage> trade_pages;
  /// Trade histories by the connection's "region" setting (set before the
  /// first call), each {"records": [...], "pageSize": n} or {"error":
  /// text}. When not empty, "getTradeHistory" answers the records of the
  /// instance's region in pages of "pageSize" (all at once without one),
  /// a page's cursor being the index of its first record, or fails with
  /// the region's "error"; a region without an entry has no trades.
  std::map<std::string, json::Value> regional_trades;
  std::map<std::string, HistoryPage> order_pages;
  std::atomic<int> trade_history_calls{0};
  std::atomic<int> order_history_calls{0};
  /// Pages of "getTransferHistory", as `trade_pages` are.
  std::map<std::string, HistoryPage> transfer_pages;
  std::atomic<int> transfer_history_calls{0};
  /// When set, called with each history command before its page is
  /// answered, outside `mu` (a test that acts between pages).
  std::function<void(const datasrc::core::Command&)> on_history;
  /// Features offered besides the fixed three (set before the first build).
  std::vector<std::string> extra_features;
  /// Of the fixed three, those not offered (set before the first build).
  std::vector<std::string> dropped_features;
  /// When set, answers "getMarket" (a source that looks markets up one by
  /// one); unset, the command is unknown.
  std::function<datasrc::core::Response(const datasrc::core::Command&)> market;
  /// Further features of the instance of one connection ID (set before
  /// that connection's instance is built).
  std::map<std::uint64_t, std::vector<std::string>> connection_features;
  /// The scripted exchange account, guarded by `mu`. "getPositions"
  /// answers the position records of each scope it asks for (every scope
  /// when it names none); "getOrders" answers `open_orders` in scope
  /// `orders_scope`.
  std::map<std::string, json::Value> positions;
  json::Value open_orders = json::Value::array();
  std::string orders_scope = "default";
  /// "createOrders": the orders of each call, in order (also when commands
  /// are not kept). Each order succeeds with order ID "fake-<call>-<index>"
  /// (calls counted from 1) unless `order_rejections` holds a text for its
  /// call and index.
  std::vector<json::Value> created;
  std::map<std::pair<int, int>, std::string> order_rejections;
  /// The parameters of each "cancelOrders" and "modifyOrders" call; every
  /// order named succeeds.
  std::vector<json::Value> cancelled;
  /// Order IDs whose cancel fails ("unknown order"); guarded by `mu`.
  std::set<std::string> cancel_refusals;
  std::vector<json::Value> modified;
  /// When set, answers "getOHLCV" in place of the one fixed candle (nothing
  /// cached), and `ohlcv_calls` counts those commands.
  std::function<datasrc::core::Response(const datasrc::core::Command&)> ohlcv;
  std::atomic<int> ohlcv_calls{0};
  /// Candle files by symbol (records oldest first, set before the first
  /// call): when `ohlcv` is unset, "getOHLCV" answers the newest "limit"
  /// records of the command's symbol (all without a limit; an empty list for
  /// an unknown symbol), newest first when `candles_newest_first` is on, and
  /// `ohlcv_calls` counts them. The limit asked for each is kept in
  /// `ohlcv_limits` (guarded by `mu`). A command that asks for typed
  /// candles gets them typed out of the file's kept batch, unless
  /// `json_candles` is on: then it is answered JSON, as a plugin answers.
  CandleFiles candle_files;
  bool json_candles = false;
  /// Candles by symbol (records oldest first, set before the first open)
  /// that a live candle stream of that symbol delivers as soon as it opens;
  /// the stream then stays open until it is cancelled, as a quiet market's
  /// does. One candle every `stream_candle_gap`; a cancel of such a stream
  /// is logged at info level. A symbol's value may also be a held replay
  /// (see kStreamCandlesVariable).
  std::map<std::string, json::Value> stream_candles;
  std::chrono::milliseconds stream_candle_gap{2};
  bool candles_newest_first = false;
  std::vector<std::int64_t> ohlcv_limits;

  /// When on, the venue keeps its account as a simple exchange does
  /// (guarded by `mu`): each accepted order of "createOrders" stays open in
  /// `open_orders` (scope `orders_scope`) until "cancelOrders" names it; a
  /// market order fills at once at `fill_price` into the position of its
  /// symbol in `positions[orders_scope]` (an opposite fill closes it, a
  /// reduce-only order never opens one);
  /// "modifyOrders" moves an open order's price and trigger price. Off:
  /// orders are only recorded.
  bool keeps_book = false;
  std::string fill_price = "105";
  /// When on (and neither `ohlcv` nor `candle_files` is set), "getOHLCV"
  /// answers FlatHistory.
  bool flat_history = false;
  /// The "createOrders" calls answered so far (guarded by `mu`).
  int create_calls = 0;

  /// The scripted account of the exchange tools, guarded by `mu`. When
  /// `account_script` is on, "getOrders" answers `scoped_orders` (scope
  /// key -> order records), with `past_orders` added to each listed scope
  /// when the command asks for more than open orders ("openOnly" false);
  /// "getBalances" answers `balances` (scope key -> asset -> balance
  /// record). Off: "getOrders" keeps its `open_orders` answer.
  bool account_script = false;
  std::map<std::string, json::Value> scoped_orders;
  std::map<std::string, json::Value> past_orders;
  std::map<std::string, std::map<std::string, json::Value>> balances;
  /// The three below and the command log act while `record` or
  /// `account_script` is on.
  /// Connections whose account commands (positions, orders, balances,
  /// createOrders, cancelOrders) fail with this text: a venue that is down.
  std::map<std::uint64_t, std::string> down_connections;
  /// When set, the answers of "createOrders" and "cancelOrders" in place
  /// of the built-in ones (the command's parameters in, the data out).
  std::function<json::Value(const json::Value&)> create_answer;
  std::function<json::Value(const json::Value&)> cancel_answer;
  /// Every command of every instance as "<connection ID> <name>", in order
  /// (guarded by `mu`).
  std::vector<std::string> command_log;
  /// The entries of `command_log` with this command name.
  std::vector<std::string> Logged(const std::string& name);
};

/// Candles of the market the command asks for, flat at 105 (high 106, low
/// 104, volume 1), one for each period of its timeframe (one minute when it
/// names none) from its "startTime" to its "endTime" or now, aligned to the
/// period; without a start, the "limit" newest periods. At most 1000.
datasrc::core::Response FlatHistory(const datasrc::core::Command& cmd);

/// The fields the fake declares: "apiKey" (encrypt, mask) and "region".
std::vector<datasrc::core::ConfigField> FakeExchangeFields();
/// Builds instances that follow `script`.
datasrc::core::DataSourceFactory FakeExchangeFactory(std::shared_ptr<FakeExchangeScript> script);

/// Appends a registrar that offers the fake as built-in service
/// "fake_exchange" (category "cex") to `registrars` (the start-up list of the
/// data-source manager in a served program). Its instances share one script
/// that keeps no commands, so a long-running server does not grow with its
/// requests: two full spot market records ("BTC-USD" and "ETH-USD"), the
/// flat candle history of FlatHistory and a kept book of orders and
/// positions. Returns that script.
std::shared_ptr<FakeExchangeScript> OfferFakeExchange(std::vector<datasrc::BuiltinRegistrar>& registrars);

/// The variable naming a JSON file {symbol: [candle records]} that the
/// served fake's live candle streams replay (`stream_candles`). A symbol's
/// value may instead be a held replay {"hold": [...], "move": [...],
/// "moveWhile": <file path>}: the stream sends the move candles while that
/// file exists and the hold candles otherwise, each list over and over, so
/// a walk moves the market once it has seen what it waits for.
inline constexpr const char* kStreamCandlesVariable = "TERMINAL_TEST_STREAM_CANDLES";
/// The stream candles of the file at `path`; an unreadable file or one that
/// is not such an object is an error.
global::Result<std::map<std::string, json::Value>> ReadStreamCandles(const std::string& path);

/// The variable naming a file while which the served fake's "getMarkets"
/// waits before it answers (`hold_markets_while`).
inline constexpr const char* kHoldMarketsVariable = "TERMINAL_TEST_HOLD_MARKETS";

/// The variable naming a JSON file {region: trade history} that the served
/// fake answers "getTradeHistory" from (`regional_trades`); with it the
/// fake also offers the "getTradeHistory" feature.
inline constexpr const char* kTradeHistoryVariable = "TERMINAL_TEST_TRADE_HISTORY";
/// The regional trade histories of the file at `path`; an unreadable file,
/// one that is not such an object or an entry that is not an object is an
/// error.
global::Result<std::map<std::string, json::Value>> ReadRegionalTrades(const std::string& path);

/// Appends a registrar that offers the fake as built-in service "venue"
/// (category "cex") with the caller's own script, for a served test that
/// scripts its venue.
void OfferVenue(std::vector<datasrc::BuiltinRegistrar>& registrars, std::shared_ptr<FakeExchangeScript> script);

}  // namespace testedition
