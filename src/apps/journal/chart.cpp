// A position's chart: the window's missing minutes fetched from the
// connection the position's fills came from, kept in the candle cache, and
// served in the asked timeframe.

#include <charconv>
#include <limits>
#include <optional>

#include "apps/journal/journal.hpp"
#include "apps/journal/ohlcv/candles.hpp"
#include "apps/journal/types/records.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/manager.hpp"
#include "db/owned.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using global::Time;

constexpr std::string_view kWindowError = "from and to must be positive unix seconds with from < to";
// Most candles one getOHLCV answer carries; a longer gap takes more pages.
constexpr std::int64_t kPageLimit = 1000;
// Pages one request fetches at most, over all of its gaps (about 69 days
// of minutes): a window split into many gaps costs no more calls than one
// long gap, and the rest waits for the next request.
constexpr int kMaxPages = 100;

struct OHLCVResponse {
  std::vector<ohlcv::CandleRecord> Candles;
  std::string Hint;
  static void Describe(rec::Record<OHLCVResponse>& r) {
    r.Name("journal.ohlcvResponse");
    r.Field("Candles", &OHLCVResponse::Candles).Json("candles");
    r.Field("Hint", &OHLCVResponse::Hint).Json("hint").OmitEmpty();
  }
};

std::int64_t QueryInt(web::Ctx& c, std::string_view key) {
  std::string_view v = c.Query(key);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return out;
}

}  // namespace

std::string JournalApp::EnsureOHLCVCoverage(const context::Context& ctx, std::uint64_t user_id,
                                            std::uint64_t connection_id, Time from, Time to,
                                            const plugin_common::trading::Market& market) {
  const std::string key = ohlcv::CandleKey(market.AssetType, market.Symbol, market.Address);
  auto gaps = ohlcv::FindGaps(store_, connection_id, key, from, to);
  if (!gaps.ok()) {
    Log().Errorf("FindGaps connID=%d symbol=%s: %v", connection_id, key, gaps.error());
    return "error";
  }
  std::string hint;
  const datasrc::helpers::exchange::ExchangeDataSrc ex({.UserID = user_id, .ConnectionID = connection_id});
  int pages = 0;
  plugin_common::trading::Market wanted;
  wanted.Symbol = market.Symbol;
  wanted.AssetType = market.AssetType;
  for (const ohlcv::Gap& gap : *gaps) {
    if (pages >= kMaxPages) break;
    Time end = gap.To;
    if (const Time now = Time::Now().UTC(); end.After(now)) end = now;
    if (!gap.From.Before(end)) continue;
    // Fetched page by page, each from the last candle received plus a
    // minute, until the gap's end or an empty answer. Coverage goes only as
    // far as the candles did (the last one's minute), so what a short or
    // failed answer left out is asked for again next time.
    Time start = gap.From;
    std::optional<Time> covered_to;
    while (pages < kMaxPages && !start.After(end)) {
      ++pages;  // every call counts, the one that fails or comes back empty too
      auto candles = ex.GetOHLCV(ctx, {.Market = wanted,
                                       .Timeframe = "1m",
                                       .StartTime = start,
                                       .EndTime = end,
                                       .Limit = kPageLimit,
                                       .Sort = "asc"});
      if (!candles.ok()) {
        Log().Warnf("GetOHLCV connID=%d symbol=%s gap=[%s, %s]: %v", connection_id, key, start.String(),
                    end.String(), candles.error());
        hint = "connection-offline";
        break;
      }
      std::vector<ohlcv::CandleRecord> rows;
      rows.reserve(candles->size());
      std::int64_t last = std::numeric_limits<std::int64_t>::min();
      for (const auto& k : *candles) {
        // Only the asked minutes: an answer that strays outside them says
        // nothing about this gap.
        if (k.OpenTime < start.Unix() || k.OpenTime > end.Unix()) continue;
        rows.push_back({connection_id, key, k.OpenTime, k.Open, k.High, k.Low, k.Close, k.Volume});
        last = std::max(last, k.OpenTime);
      }
      if (rows.empty()) break;
      if (auto err = candles_->Insert(ctx, rows)) {
        Log().Errorf("Insert candles connID=%d symbol=%s: %v", connection_id, key, err);
        hint = "error";
        break;
      }
      // No minute opens between a candle's open and the next minute.
      Time reach = Time::FromUnix(last).UTC().Add(std::chrono::seconds(59));
      if (reach.After(end)) reach = end;
      covered_to = reach;
      start = Time::FromUnix(last).UTC().Add(std::chrono::minutes(1));
    }
    if (covered_to && covered_to->After(gap.From)) {
      if (auto err = ohlcv::RecordCoverage(store_, connection_id, key, gap.From, *covered_to)) {
        Log().Warnf("RecordCoverage: %v", err);
      }
    }
  }
  return hint;
}

void JournalApp::GetPositionOHLCV(web::Ctx& c) {
  std::uint64_t id = 0;
  {
    std::string_view v = c.Param("id");
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    if (ec != std::errc() || p != v.data() + v.size()) {
      c.Status(400);
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "invalid position id");
    }
  }
  const std::int64_t from = QueryInt(c, "from");
  const std::int64_t to = QueryInt(c, "to");
  if (from <= 0 || to <= 0 || from >= to) {
    c.Status(400);
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, kWindowError);
  }
  std::string tf_text(c.Query("tf", "1h"));
  if (!c.HasQuery("tf")) tf_text = "1h";
  auto tf = plugin_common::trading::TimeframeFromString(tf_text);
  // A count of 0 parses but has no buckets: the expressions would divide by it.
  if (!tf.ok() || tf->Value == 0) {
    c.Status(400);
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "invalid tf param");
  }
  const std::uint64_t uid = session::GetUserID(c);
  auto pos = db::Owned<types::Position>(store_, uid, {.missing = "position not found"}).Load(id);
  if (!pos.ok()) {
    c.Status(404);
    return global::ReplyFail(c, Log(), global::kCodeNotFound, "position not found");
  }
  OHLCVResponse out;
  if (pos->Manual) {
    out.Hint = "manual-position";
    return global::ReplyOK(c, out);
  }
  std::uint64_t conn_id = 0;
  if (auto rows = store_.Query(
          "SELECT source_connection_id FROM journal_execution WHERE position_id = ? AND source_connection_id != 0 "
          "LIMIT 1",
          {id});
      rows.ok() && !rows->rows.empty()) {
    conn_id = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  }
  if (conn_id == 0) {
    out.Hint = "manual-position";
    return global::ReplyOK(c, out);
  }
  // Only through the user's own connection, and only its candles: a fill
  // row naming another user's connection neither fetches with their keys
  // nor reads what their charts cached.
  if (auto owned = datasrc::OwnedConnection(uid, conn_id); !owned.ok()) {
    Log().Warnf("position %d of user %d names connection %d: %v", id, uid, conn_id, owned.error());
    out.Hint = "connection-offline";
    return global::ReplyOK(c, out);
  }
  plugin_common::trading::Market market;
  market.Symbol = pos->SymbolKey.empty() ? pos->Symbol : pos->SymbolKey;
  market.AssetType = plugin_common::trading::AssetType(pos->AssetType);
  const Time t_from = Time::FromUnix(from).UTC();
  const Time t_to = Time::FromUnix(to).UTC();
  const std::string hint = EnsureOHLCVCoverage(c.Context(), uid, conn_id, t_from, t_to, market);
  const std::string key = ohlcv::CandleKey(pos->AssetType, market.Symbol);
  auto candles = candles_->QueryAggregated(c.Context(), conn_id, key, t_from, t_to, *tf);
  if (!candles.ok()) {
    Log().Errorf("QueryAggregated connID=%d market=%s: %v", conn_id, key, candles.error());
    out.Hint = "error";
    return global::ReplyOK(c, out);
  }
  out.Candles = std::move(*candles);
  out.Hint = hint;
  global::ReplyOK(c, out);
}

}  // namespace journal
