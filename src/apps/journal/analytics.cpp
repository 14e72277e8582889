// Fixed dashboards of the journal: the equity and drawdown curves of closed
// positions, strategies side by side, and one strategy's R distribution,
// time-of-day heatmap and evaluated positions. Nothing here writes.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "apps/journal/views.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using global::Time;
using types::Decimal;
using types::Position;

// Buckets one R distribution may have: a width that would make more is
// refused rather than looped over.
constexpr double kMaxBuckets = 1000;

struct EquityCurveRequest {
  std::uint64_t SavedViewID = 0;
  std::uint64_t StrategyID = 0;
  std::string DateFrom;
  std::string DateTo;
  static void Describe(rec::Record<EquityCurveRequest>& r) {
    r.Name("journal.equityCurveRequest");
    r.Field("SavedViewID", &EquityCurveRequest::SavedViewID).Json("savedViewId");
    r.Field("StrategyID", &EquityCurveRequest::StrategyID).Json("strategyId");
    r.Field("DateFrom", &EquityCurveRequest::DateFrom).Json("dateFrom");
    r.Field("DateTo", &EquityCurveRequest::DateTo).Json("dateTo");
  }
};

struct EquityPoint {
  std::string Date;
  Decimal PnL;
  Decimal Cumulative;
  static void Describe(rec::Record<EquityPoint>& r) {
    r.Name("journal.EquityPoint");
    r.Field("Date", &EquityPoint::Date).Json("date");
    r.Field("PnL", &EquityPoint::PnL).Json("pnl");
    r.Field("Cumulative", &EquityPoint::Cumulative).Json("cumulative");
  }
};

struct DrawdownPoint {
  std::string Date;
  Decimal Drawdown;
  static void Describe(rec::Record<DrawdownPoint>& r) {
    r.Name("journal.DrawdownPoint");
    r.Field("Date", &DrawdownPoint::Date).Json("date");
    r.Field("Drawdown", &DrawdownPoint::Drawdown).Json("drawdown");
  }
};

struct ComparisonRow {
  std::uint64_t StrategyID = 0;
  std::string Name;
  std::string Color;
  std::int64_t TradeCount = 0;
  double WinRate = 0;
  double AvgR = 0;
  double Expectancy = 0;
  double TotalPnl = 0;
  std::int64_t WinCount = 0;
  std::int64_t LossCount = 0;
  double AvgWinR = 0;
  double AvgLossR = 0;
  static void Describe(rec::Record<ComparisonRow>& r) {
    r.Name("journal.strategyComparisonRow");
    r.Field("StrategyID", &ComparisonRow::StrategyID).Json("strategyId");
    r.Field("Name", &ComparisonRow::Name).Json("name");
    r.Field("Color", &ComparisonRow::Color).Json("color");
    r.Field("TradeCount", &ComparisonRow::TradeCount).Json("tradeCount");
    r.Field("WinRate", &ComparisonRow::WinRate).Json("winRate");
    r.Field("AvgR", &ComparisonRow::AvgR).Json("avgR");
    r.Field("Expectancy", &ComparisonRow::Expectancy).Json("expectancy");
    r.Field("TotalPnl", &ComparisonRow::TotalPnl).Json("totalPnl");
    r.Field("WinCount", &ComparisonRow::WinCount).Json("winCount");
    r.Field("LossCount", &ComparisonRow::LossCount).Json("lossCount");
    r.Field("AvgWinR", &ComparisonRow::AvgWinR).Json("avgWinR");
    r.Field("AvgLossR", &ComparisonRow::AvgLossR).Json("avgLossR");
  }
};

struct RBucket {
  std::string Label;
  std::int64_t Count = 0;
  double Pct = 0;
  static void Describe(rec::Record<RBucket>& r) {
    r.Name("journal.rDistributionBucket");
    r.Field("Label", &RBucket::Label).Json("label");
    r.Field("Count", &RBucket::Count).Json("count");
    r.Field("Pct", &RBucket::Pct).Json("pct");
  }
};

struct RSummary {
  std::int64_t Count = 0;
  double Mean = 0;
  double Median = 0;
  static void Describe(rec::Record<RSummary>& r) {
    r.Name("journal.rDistributionSummary");
    r.Field("Count", &RSummary::Count).Json("count");
    r.Field("Mean", &RSummary::Mean).Json("mean");
    r.Field("Median", &RSummary::Median).Json("median");
  }
};

struct RDistribution {
  std::vector<RBucket> Buckets;
  RSummary Summary;
  static void Describe(rec::Record<RDistribution>& r) {
    r.Name("journal.rDistributionResponse");
    r.Field("Buckets", &RDistribution::Buckets).Json("buckets");
    r.Field("Summary", &RDistribution::Summary).Json("summary");
  }
};

struct RDistributionBody {
  double BucketWidth = 0;
  static void Describe(rec::Record<RDistributionBody>& r) {
    r.Field("BucketWidth", &RDistributionBody::BucketWidth).Json("bucketWidth");
  }
};

struct HeatmapCell {
  int X = 0;
  int Y = 0;
  double Value = 0;
  std::int64_t Count = 0;
  static void Describe(rec::Record<HeatmapCell>& r) {
    r.Name("journal.heatmapCell");
    r.Field("X", &HeatmapCell::X).Json("x");
    r.Field("Y", &HeatmapCell::Y).Json("y");
    r.Field("Value", &HeatmapCell::Value).Json("value");
    r.Field("Count", &HeatmapCell::Count).Json("count");
  }
};

struct Heatmap {
  std::vector<std::string> XLabels;
  std::vector<std::string> YLabels;
  std::vector<HeatmapCell> Cells;
  static void Describe(rec::Record<Heatmap>& r) {
    r.Name("journal.heatmapResponse");
    r.Field("XLabels", &Heatmap::XLabels).Json("xLabels");
    r.Field("YLabels", &Heatmap::YLabels).Json("yLabels");
    r.Field("Cells", &Heatmap::Cells).Json("cells");
  }
};

struct AdherencePoint {
  std::uint64_t PositionID = 0;
  double AdherenceScore = 0;
  double RealizedPnl = 0;
  double RMultiple = 0;
  static void Describe(rec::Record<AdherencePoint>& r) {
    r.Name("journal.adherencePoint");
    r.Field("PositionID", &AdherencePoint::PositionID).Json("positionId");
    r.Field("AdherenceScore", &AdherencePoint::AdherenceScore).Json("adherenceScore");
    r.Field("RealizedPnl", &AdherencePoint::RealizedPnl).Json("realizedPnl");
    r.Field("RMultiple", &AdherencePoint::RMultiple).Json("rMultiple");
  }
};

double Float(const Decimal& d) {
  const std::string s = d.String();
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

std::optional<Time> ParseDay(const std::string& s) {
  if (s.size() != 10) return std::nullopt;
  auto t = global::Parse("2006-01-02", s);
  if (!t.ok()) return std::nullopt;
  return t->UTC();
}

bool ParseID(web::Ctx& c, std::uint64_t& id) {
  std::string_view v = c.Param("id");
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec == std::errc() && p == v.data() + v.size()) return true;
  global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, global::Errorf("invalid strategy id %q", v),
                                        "Invalid strategy ID"),
                    c);
  return false;
}

std::string DayOf(const Time& t) { return t.UTC().Format("2006-01-02"); }

// The closed positions of the first three routes, oldest close first; the
// reply is sent and nullopt returned when the saved view cannot be used, or
// when the read fails and `failure` names it (else that leaves no rows).
std::optional<std::vector<Position>> ClosedSet(web::Ctx& c, const db::DB& h, std::uint64_t uid,
                                               const EquityCurveRequest& body, bool dates,
                                               std::string_view failure) {
  querybuilder::WhereClause w{"user_id = ? AND status = ? AND excluded_from_stats = ? AND closed_at IS NOT NULL",
                              {uid, std::string(types::kStatusClosed), false}};
  if (body.SavedViewID != 0) {
    auto view = ResolveSavedView(h, body.SavedViewID, uid);
    if (!view.ok()) {
      global::ReplyWith(global::NewExtError(global::kCodeNotFound, view.error(), "Saved view not found"), c);
      return std::nullopt;
    }
    if (*view) ApplySavedViewFilters(w, **view, h.GetDialect());
  }
  if (dates) {
    if (body.StrategyID != 0) {
      w.sql += " AND strategy_id = ?";
      w.args.push_back(body.StrategyID);
    }
    if (auto from = ParseDay(body.DateFrom)) {
      w.sql += " AND closed_at >= ?";
      w.args.push_back(*from);
    }
    if (auto to = ParseDay(body.DateTo)) {
      w.sql += " AND closed_at < ?";
      w.args.push_back(to->AddDate(0, 0, 1));
    }
  }
  auto rows = h.Find<Position>(w.sql, w.args, {.order = "closed_at ASC, id ASC"});
  if (rows.ok()) return std::move(*rows);
  if (failure.empty()) return std::vector<Position>{};
  global::ReplyFail(c, Log(), global::kCodeInternal, failure, rows.error());
  return std::nullopt;
}

// Day sums of realized base PnL, in order of the days.
std::vector<std::pair<std::string, Decimal>> DaySums(const std::vector<Position>& rows) {
  std::vector<std::pair<std::string, Decimal>> days;
  for (const Position& p : rows) {
    const std::string day = DayOf(*p.ClosedAt);
    if (days.empty() || days.back().first != day) days.emplace_back(day, Decimal());
    days.back().second = days.back().second + p.RealizedPnLBase;
  }
  return days;
}

// 1.5 gives "1.50R", -0.25 gives "-0.25R".
std::string FormatR(double r) { return global::Sprintf("%.2fR", r); }
// 7 gives "07:00".
std::string FormatHour(int h) { return global::Sprintf("%02d:00", h); }

}  // namespace

void JournalApp::StatsEquityCurve(web::Ctx& c) {
  EquityCurveRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = ClosedSet(c, store_, uid, body, true, "Failed to query equity curve");
  if (!rows) return;
  std::vector<EquityPoint> out;
  Decimal cumulative;
  for (auto& [day, sum] : DaySums(*rows)) {
    cumulative = cumulative + sum;
    out.push_back({day, sum, cumulative});
  }
  global::ReplyOK(c, out);
}

void JournalApp::StatsDrawdown(web::Ctx& c) {
  EquityCurveRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = ClosedSet(c, store_, uid, body, true, "Failed to query drawdown");
  if (!rows) return;
  std::vector<DrawdownPoint> out;
  Decimal cumulative, peak;
  for (auto& [day, sum] : DaySums(*rows)) {
    cumulative = cumulative + sum;
    if (cumulative > peak) peak = cumulative;
    Decimal dd;
    if (peak.IsPositive()) {
      auto q = (cumulative - peak).Div(peak);
      if (q.ok()) dd = *q;
    }
    out.push_back({day, dd});
  }
  global::ReplyOK(c, out);
}

void JournalApp::StatsStrategyComparison(web::Ctx& c) {
  EquityCurveRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = ClosedSet(c, store_, uid, body, false, "");
  if (!rows) return;
  std::map<std::uint64_t, types::Strategy> strategies;
  if (auto list = store_.Find<types::Strategy>("user_id = ?", {uid}); list.ok()) {
    for (auto& s : *list) strategies[s.ID] = std::move(s);
  }
  struct Group {
    std::int64_t count = 0, wins = 0, losses = 0, r_count = 0;
    double pnl = 0, r_sum = 0, win_r = 0, loss_r = 0;
  };
  std::map<std::uint64_t, Group> groups;
  for (const Position& p : *rows) {
    Group& g = groups[p.StrategyID];
    const double pnl = Float(p.RealizedPnLBase), r = Float(p.RMultiple);
    ++g.count;
    g.pnl += pnl;
    if (pnl > 0) ++g.wins;
    if (pnl < 0) ++g.losses;
    if (r != 0) {
      g.r_sum += r;
      ++g.r_count;
      (r > 0 ? g.win_r : g.loss_r) += r;
    }
  }
  std::vector<ComparisonRow> out;
  for (const auto& [id, g] : groups) {
    ComparisonRow row{.StrategyID = id, .TradeCount = g.count, .TotalPnl = g.pnl, .WinCount = g.wins,
                      .LossCount = g.losses};
    if (id == 0) {
      row.Name = "Unclassified";
    } else if (auto it = strategies.find(id); it != strategies.end()) {
      row.Name = it->second.Name;
      row.Color = it->second.Color;
    } else {
      row.Name = "Strategy #" + std::to_string(id);
    }
    const double n = static_cast<double>(g.count);
    row.WinRate = static_cast<double>(g.wins) / n * 100;
    if (g.r_count > 0) row.AvgR = g.r_sum / static_cast<double>(g.r_count);
    if (g.wins > 0) row.AvgWinR = g.win_r / static_cast<double>(g.wins);
    if (g.losses > 0) row.AvgLossR = g.loss_r / static_cast<double>(g.losses);
    row.Expectancy = row.AvgWinR * static_cast<double>(g.wins) / n + row.AvgLossR * static_cast<double>(g.losses) / n;
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ComparisonRow& a, const ComparisonRow& b) { return a.TradeCount > b.TradeCount; });
  global::ReplyOK(c, out);
}

std::optional<std::vector<Position>> JournalApp::StrategyPositions(web::Ctx& c, std::uint64_t uid,
                                                                   std::uint64_t strategy_id) {
  auto rows = store_.Find<Position>("user_id = ? AND strategy_id = ? AND status = ? AND excluded_from_stats = ?",
                                    {uid, strategy_id, std::string(types::kStatusClosed), false},
                                    {.order = "id ASC"});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch positions", rows.error());
    return std::nullopt;
  }
  return std::move(*rows);
}

void JournalApp::StatsRDistribution(web::Ctx& c) {
  std::uint64_t id = 0;
  if (!ParseID(c, id)) return;
  RDistributionBody body;
  (void)rec::FromJSON(c.Body(), body);  // read leniently: anything unreadable is width 0
  double w = body.BucketWidth;
  if (!(w > 0) || !std::isfinite(w)) w = 0.5;
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = StrategyPositions(c, uid, id);
  if (!rows) return;
  std::vector<double> values;
  for (const Position& p : *rows) {
    if (const double r = Float(p.RMultiple); r != 0) values.push_back(r);
  }
  RDistribution out;
  if (values.empty()) return global::ReplyOK(c, out);
  std::sort(values.begin(), values.end());
  const double lo = std::floor(values.front() / w) * w, hi = std::ceil(values.back() / w) * w;
  if (!std::isfinite(lo) || !std::isfinite(hi) || (hi - lo) / w + 1 > kMaxBuckets) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput, global::Errorf("bucket width %v gives too many buckets", w),
                            "Invalid bucketWidth"),
        c);
    return;
  }
  const double n = static_cast<double>(values.size());
  for (double low = lo; low <= hi; low += w) {
    const double high = low + w;
    std::int64_t count = 0;
    for (double v : values) count += (v >= low && v < high) ? 1 : 0;
    out.Buckets.push_back({FormatR(low), count, static_cast<double>(count) / n * 100});
  }
  double sum = 0;
  for (double v : values) sum += v;
  const std::size_t m = values.size();
  out.Summary = {static_cast<std::int64_t>(m), sum / n,
                 m % 2 == 1 ? values[m / 2] : (values[m / 2 - 1] + values[m / 2]) / 2};
  global::ReplyOK(c, out);
}

void JournalApp::StatsTimeOfDay(web::Ctx& c) {
  std::uint64_t id = 0;
  if (!ParseID(c, id)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = StrategyPositions(c, uid, id);
  if (!rows) return;
  struct Cell {
    double sum = 0;
    std::int64_t count = 0;
  };
  Cell cells[7][24] = {};
  for (const Position& p : *rows) {
    if (p.OpenedAt.IsZero()) continue;
    const Time t = p.OpenedAt.UTC();
    const int day = static_cast<int>(t.Weekday()), hour = t.Hour();
    cells[day][hour].sum += Float(p.RealizedPnLBase);
    ++cells[day][hour].count;
  }
  Heatmap out;
  for (int h = 0; h < 24; ++h) out.XLabels.push_back(FormatHour(h));
  out.YLabels = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int d = 0; d < 7; ++d) {
    for (int h = 0; h < 24; ++h) {
      if (cells[d][h].count == 0) continue;
      out.Cells.push_back({h, d, cells[d][h].sum / static_cast<double>(cells[d][h].count), cells[d][h].count});
    }
  }
  global::ReplyOK(c, out);
}

void JournalApp::StatsAdherence(web::Ctx& c) {
  std::uint64_t id = 0;
  if (!ParseID(c, id)) return;
  const std::uint64_t uid = session::GetUserID(c);
  std::vector<AdherencePoint> out;
  auto evals = store_.Find<types::StrategyEvaluation>("user_id = ? AND strategy_id = ?", {uid, id},
                                                      {.order = "id ASC"});
  if (!evals.ok() || evals->empty()) return global::ReplyOK(c, out);
  std::map<std::uint64_t, Position> positions;
  // In slices, so a strategy with many evaluations stays within the
  // databases' bound-parameter limits.
  constexpr std::size_t kSlice = 500;
  for (std::size_t at = 0; at < evals->size(); at += kSlice) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = at; i < std::min(evals->size(), at + kSlice); ++i) ids.push_back((*evals)[i].PositionID);
    auto rows = store_.Find<Position>("user_id = ? AND id IN (?)", {uid, ids});
    if (!rows.ok()) break;
    for (auto& p : *rows) positions[p.ID] = std::move(p);
  }
  for (const auto& e : *evals) {
    auto it = positions.find(e.PositionID);
    if (it == positions.end()) continue;
    out.push_back({e.PositionID, 0, Float(it->second.RealizedPnLBase), Float(it->second.RMultiple)});
  }
  global::ReplyOK(c, out);
}

}  // namespace journal
