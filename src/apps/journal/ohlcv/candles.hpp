#pragma once
// The journal's cache of one-minute candles for position charts: a DuckDB
// file of its own ("journal_ohlcv.duckdb"), the ranges already fetched per
// connection and candle key (rows of `journal_ohlcv_coverage` in the
// journal's store), and reads of any timeframe aggregated from the stored
// minutes in SQL.
//
//   auto store = ohlcv::Storage::Open(path);           // opens in the background
//   store->Insert(ctx, candles);                       // replaces repeated minutes
//   auto gaps = ohlcv::FindGaps(journal_db, conn, key, from, to);
//   auto bars = store->QueryAggregated(ctx, conn, key, from, to, tf);
//
// One Storage serves every user and request; its calls wait for the opening
// to finish and then return the kept opening error, if any.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "duck/duck.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace journal::ohlcv {

/// One candle as stored and as served.
struct CandleRecord {
  std::uint64_t ConnectionID = 0;
  std::string Symbol;  // the candle key
  std::int64_t OpenTime = 0;  // Unix seconds
  std::string Open;
  std::string High;
  std::string Low;
  std::string Close;
  std::string Volume;
  friend bool operator==(const CandleRecord&, const CandleRecord&) = default;
  static void Describe(rec::Record<CandleRecord>& r);
};

/// A missing range of a window.
struct Gap {
  global::Time From;
  global::Time To;
};

/// The key that names a market's candles and coverage rows: asset type,
/// ":" and symbol, then "@" and the address when there is one.
std::string CandleKey(std::string_view asset_type, std::string_view symbol, std::string_view address = {});

/// The SQL expression that puts a minute `openTime` into its bucket of
/// `tf` on the UTC clock. Minute and hour buckets restart at each UTC
/// midnight (90 minutes gives hour buckets); weeks start on Monday.
std::string BucketExpression(const plugin_common::trading::Timeframe& tf);

class Storage {
 public:
  /// Returns at once; the file is opened and its schema made on a thread of
  /// its own. An opening failure ("ohlcv storage open: %w" or the schema's
  /// error) is kept and returned by every later call.
  static std::shared_ptr<Storage> Open(std::string path);
  ~Storage();

  /// Writes `candles` in one transaction; a minute already stored under the
  /// same connection and key is replaced (of repeats within the list the
  /// last wins). A candle that cannot be written fails the whole batch with
  /// "insert candle %s@%d: %w" (key, open time).
  global::Error Insert(const context::Context& ctx, const std::vector<CandleRecord>& candles);
  /// The stored minutes from `from` to `to` (both inclusive) in `tf`,
  /// oldest first. "1m" answers the stored rows unchanged; other timeframes
  /// take the open of the bucket's first minute and the close of its last,
  /// with high, low and volume as DuckDB's text of a double.
  global::Result<std::vector<CandleRecord>> QueryAggregated(const context::Context& ctx, std::uint64_t connection_id,
                                                            const std::string& key, global::Time from,
                                                            global::Time to,
                                                            const plugin_common::trading::Timeframe& tf);

 private:
  Storage() = default;
  global::Error Init(const std::string& path);
  duck::Ready ready_;
  std::shared_ptr<duck::Database> db_;
};

/// The ranges of `from`..`to` that no coverage row of the connection and
/// key covers, in time order. Rows that meet or lie one second apart count
/// as one range.
global::Result<std::vector<Gap>> FindGaps(const db::DB& h, std::uint64_t connection_id, const std::string& key,
                                          global::Time from, global::Time to);
/// Records `from`..`to` of the connection and key as fetched now.
global::Error RecordCoverage(const db::DB& h, std::uint64_t connection_id, const std::string& key, global::Time from,
                             global::Time to);

}  // namespace journal::ohlcv
