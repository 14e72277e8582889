#include "apps/journal/ohlcv/candles.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "apps/journal/types/records.hpp"
#include "global/format.hpp"

namespace journal::ohlcv {
namespace {

using global::Error;
using global::Time;
using plugin_common::trading::Timeframe;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS candles (connection_id BIGINT NOT NULL, symbol VARCHAR NOT NULL, "
    "openTime TIMESTAMPTZ NOT NULL, open VARCHAR NOT NULL, high VARCHAR NOT NULL, low VARCHAR NOT NULL, "
    "close VARCHAR NOT NULL, volume VARCHAR NOT NULL, PRIMARY KEY (connection_id, symbol, openTime));"
    "CREATE INDEX IF NOT EXISTS idx_candles_lookup ON candles (connection_id, symbol, openTime);";

const std::vector<duck::ColumnType> kColumns = {
    duck::ColumnType::kBigint,  duck::ColumnType::kVarchar, duck::ColumnType::kTimestampTz,
    duck::ColumnType::kVarchar, duck::ColumnType::kVarchar, duck::ColumnType::kVarchar,
    duck::ColumnType::kVarchar, duck::ColumnType::kVarchar};

constexpr std::string_view kHourBuckets =
    "date_trunc('day', timezone('UTC', openTime)) + INTERVAL (FLOOR(EXTRACT(HOUR FROM timezone('UTC', openTime)) / "
    "%d) * %d) HOUR";

duck::Micros Instant(Time t) { return {t.UnixMicro()}; }

global::Result<std::vector<CandleRecord>> Scan(duck::Rows& rows) {
  std::vector<CandleRecord> out;
  while (rows.Next()) {
    out.push_back({.ConnectionID = static_cast<std::uint64_t>(rows.Int64(0)),
                   .Symbol = rows.Text(1),
                   .OpenTime = rows.Int64(2),
                   .Open = rows.Text(3),
                   .High = rows.Text(4),
                   .Low = rows.Text(5),
                   .Close = rows.Text(6),
                   .Volume = rows.Text(7)});
  }
  return out;
}

}  // namespace

void CandleRecord::Describe(rec::Record<CandleRecord>& r) {
  r.Name("ohlcv.CandleRecord");
  r.Field("ConnectionID", &CandleRecord::ConnectionID).Json("connectionID");
  r.Field("Symbol", &CandleRecord::Symbol).Json("symbol");
  r.Field("OpenTime", &CandleRecord::OpenTime).Json("openTime");
  r.Field("Open", &CandleRecord::Open).Json("open");
  r.Field("High", &CandleRecord::High).Json("high");
  r.Field("Low", &CandleRecord::Low).Json("low");
  r.Field("Close", &CandleRecord::Close).Json("close");
  r.Field("Volume", &CandleRecord::Volume).Json("volume");
}

std::string CandleKey(std::string_view asset_type, std::string_view symbol, std::string_view address) {
  std::string key = std::string(asset_type) + ":" + std::string(symbol);
  if (!address.empty()) key += "@" + std::string(address);
  return key;
}

std::string BucketExpression(const Timeframe& tf) {
  const std::uint64_t v = tf.Value;
  const std::string& unit = tf.Unit.String();
  auto hours = [](std::uint64_t n) { return global::Sprintf(kHourBuckets, n, n); };
  if (unit == "h") return v == 1 ? "date_trunc('hour', timezone('UTC', openTime))" : hours(v);
  if (unit == "D") {
    if (v == 1) return "date_trunc('day', timezone('UTC', openTime))";
    return global::Sprintf("time_bucket(INTERVAL %d DAY, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-01 00:00:00')", v);
  }
  if (unit == "W") {
    if (v == 1) return "date_trunc('week', timezone('UTC', openTime))";
    return global::Sprintf("time_bucket(INTERVAL %d DAY, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-03 00:00:00')",
                       7 * v);
  }
  if (unit == "M") {
    if (v == 1) return "date_trunc('month', timezone('UTC', openTime))";
    return global::Sprintf("time_bucket(INTERVAL %d MONTH, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-01 00:00:00')", v);
  }
  if (unit == "Y") {
    if (v == 1) return "date_trunc('year', timezone('UTC', openTime))";
    return global::Sprintf("time_bucket(INTERVAL %d YEAR, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-01 00:00:00')", v);
  }
  // Minutes (and any other unit): counted from each UTC midnight; an hour
  // or more becomes whole hours.
  if (v >= 60) return hours(v / 60);
  return global::Sprintf(
      "date_trunc('day', timezone('UTC', openTime)) + INTERVAL (FLOOR(date_diff('minute', date_trunc('day', "
      "timezone('UTC', openTime)), timezone('UTC', openTime))::DOUBLE / %d) * %d) MINUTE",
      v, v);
}

std::shared_ptr<Storage> Storage::Open(std::string path) {
  std::shared_ptr<Storage> s(new Storage());
  Storage* raw = s.get();
  raw->ready_.Start([raw, path = std::move(path)] { return raw->Init(path); });
  return s;
}

Storage::~Storage() = default;

Error Storage::Init(const std::string& path) {
  auto db = duck::Database::Open(path);
  if (!db.ok()) return global::Errorf("ohlcv storage open: %w", db.error());
  if (auto err = (*db)->Exec(kSchema)) return err;
  db_ = *db;
  return {};
}

Error Storage::Insert(const context::Context& ctx, const std::vector<CandleRecord>& candles) {
  if (auto err = ready_.Wait(ctx)) return err;
  if (candles.empty()) return {};
  // One row per key and minute, the last given winning, as a replace of
  // each in turn would leave it.
  std::map<std::tuple<std::uint64_t, std::string_view, std::int64_t>, const CandleRecord*> last;
  for (const CandleRecord& c : candles) last[{c.ConnectionID, c.Symbol, c.OpenTime}] = &c;
  auto conn = db_->Acquire();
  if (!conn.ok()) return global::Errorf("begin tx: %w", conn.error());
  if (auto err = conn->Begin()) return global::Errorf("begin tx: %w", err);
  Error err = duck::UpsertThroughStaging(*conn, "candles", "candles_staging", kColumns, [&](duck::Appender& app) -> Error {
    for (const auto& [_, c] : last) {
      if (c->Symbol.find('\0') != std::string::npos) {
        return global::Errorf("insert candle %s@%d: %w", c->Symbol, c->OpenTime,
                              Error::New("candle key holds a NUL byte"));
      }
      if (auto e = app.Row({static_cast<std::int64_t>(c->ConnectionID), duck::Text(c->Symbol),
                            duck::Micros::FromUnix(c->OpenTime), duck::Text(c->Open), duck::Text(c->High),
                            duck::Text(c->Low), duck::Text(c->Close), duck::Text(c->Volume)})) {
        return global::Errorf("insert candle %s@%d: %w", c->Symbol, c->OpenTime, e);
      }
    }
    return {};
  });
  if (err) {
    conn->Rollback();
    return err;
  }
  return conn->Commit();
}

global::Result<std::vector<CandleRecord>> Storage::QueryAggregated(const context::Context& ctx,
                                                                   std::uint64_t connection_id,
                                                                   const std::string& key, Time from, Time to,
                                                                   const Timeframe& tf) {
  if (auto err = ready_.Wait(ctx)) return err;
  auto conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  const std::initializer_list<duck::Param> params = {static_cast<std::int64_t>(connection_id), duck::Text(key),
                                                     Instant(from), Instant(to)};
  if (tf.Value == 1 && tf.Unit.String() == "m") {
    auto rows = conn->Query(
        "SELECT connection_id, symbol, CAST(epoch(openTime) AS BIGINT) AS openTime, open, high, low, close, volume "
        "FROM candles WHERE connection_id = ? AND symbol = ? AND openTime >= ? AND openTime <= ? "
        "ORDER BY openTime ASC",
        params, &ctx);
    if (!rows.ok()) return rows.error();
    return Scan(*rows);
  }
  const std::string sql =
      "SELECT connection_id, symbol, CAST(epoch(bucket) AS BIGINT) AS openTime, arg_min(open, openTime) AS open, "
      "CAST(max(CAST(high AS DOUBLE)) AS VARCHAR) AS high, CAST(min(CAST(low AS DOUBLE)) AS VARCHAR) AS low, "
      "arg_max(close, openTime) AS close, CAST(sum(CAST(volume AS DOUBLE)) AS VARCHAR) AS volume FROM ("
      "SELECT connection_id, symbol, openTime, open, high, low, close, volume, " +
      BucketExpression(tf) +
      " AS bucket FROM candles WHERE connection_id = ? AND symbol = ? AND openTime >= ? AND openTime <= ?) "
      "GROUP BY connection_id, symbol, bucket ORDER BY bucket ASC";
  auto rows = conn->Query(sql, params, &ctx);
  if (!rows.ok()) return global::Errorf("aggregated query: %w", rows.error());
  return Scan(*rows);
}

global::Result<std::vector<Gap>> FindGaps(const db::DB& h, std::uint64_t connection_id, const std::string& key,
                                          Time from, Time to) {
  // Only rows that touch the window: a long-lived key gathers many.
  auto rows = h.Find<types::OHLCVCoverage>("connection_id = ? AND symbol = ? AND to_time >= ? AND from_time <= ?",
                                           {connection_id, key, from, to}, {.order = "from_time ASC, id ASC"});
  if (!rows.ok()) return rows.error();
  struct Interval {
    Time from, to;
  };
  std::vector<Interval> merged;
  for (const auto& r : *rows) {
    if (merged.empty() || r.FromTime.After(merged.back().to.Add(std::chrono::seconds(1)))) {
      merged.push_back({r.FromTime, r.ToTime});
    } else if (r.ToTime.After(merged.back().to)) {
      merged.back().to = r.ToTime;
    }
  }
  std::vector<Gap> gaps;
  Time cursor = from;
  for (const Interval& iv : merged) {
    if (iv.from.After(cursor)) gaps.push_back({cursor, iv.from});
    if (iv.to.After(cursor)) cursor = iv.to;
  }
  if (cursor.Before(to)) gaps.push_back({cursor, to});
  return gaps;
}

Error RecordCoverage(const db::DB& h, std::uint64_t connection_id, const std::string& key, Time from, Time to) {
  types::OHLCVCoverage row{.ConnectionID = connection_id,
                           .Symbol = key,
                           .FromTime = from.UTC(),
                           .ToTime = to.UTC(),
                           .FetchedAt = Time::Now().UTC()};
  return h.Insert(row);
}

}  // namespace journal::ohlcv
