#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "global/json.hpp"
#include "global/readjson.hpp"
#include "monitor/internal/log.hpp"
#include "monitor/monitor.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace monitor {

std::pair<std::int64_t, std::int64_t> Window(std::string_view since, std::string_view until, std::int64_t now_ms) {
  auto parse = [](std::string_view text) -> std::int64_t {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return 0;
    return v;
  };
  std::int64_t from = parse(since);
  std::int64_t to = parse(until);
  if (from <= 0) from = now_ms - 60 * 60 * 1000;
  if (to <= 0) to = now_ms;
  return {from, to};
}

namespace {

constexpr int kCodeHandled = 0;

// The metrics show the whole process, so only roles that allow everything
// see them; the access guard of /api/system answers the same way.
// Rows go out a page at a time: a window may span the whole retention (up
// to 90 days of one-second samples), which is never held in memory at once.
constexpr int kPageRows = 1000;

constexpr std::string_view kEnvelopeHead = R"({"result":true,"data":)";
constexpr std::string_view kEnvelopeTail = R"(,"code":0})";

global::Result<std::vector<Sample>> SamplePage(const db::DB& h, std::int64_t after, bool first, std::int64_t until) {
  return h.Find<Sample>(first ? "timestamp >= ? AND timestamp <= ?" : "timestamp > ? AND timestamp <= ?",
                        {after, until}, {.order = "timestamp ASC", .limit = kPageRows});
}

void SamplesRoute(web::Ctx& c) {
  auto [since, until] = Window(c.Query("since"), c.Query("until"), NowMillis());
  db::DB h = DB();
  if (!h) {
    global::ReplyFail(c, Log(), kCodeHandled, "failed to load metrics",
                      global::Error::New("metrics database not open"));
    return;
  }
  // The first page is read here, so that a failing database still gets the
  // envelope; a later failure cuts the stream.
  auto page = SamplePage(h, since, true, until);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), kCodeHandled, "failed to load metrics", page.error());
    return;
  }
  struct Stream {
    db::DB h;
    std::int64_t until;
    std::vector<Sample> page;
    bool started = false;
    bool any = false;
  };
  auto st = std::make_shared<Stream>(Stream{.h = h, .until = until, .page = std::move(page).value()});
  c.SendChunked("application/json", [st](std::string& out) {
    if (!st->started) {
      st->started = true;
      out += kEnvelopeHead;
      out += '[';
    }
    for (const Sample& s : st->page) {
      if (st->any) out += ',';
      st->any = true;
      rec::AppendJSON(out, s);
    }
    if (st->page.size() == static_cast<std::size_t>(kPageRows)) {
      auto next = SamplePage(st->h, st->page.back().Timestamp, false, st->until);
      if (!next.ok()) throw std::runtime_error("monitor: failed to load metrics: " + next.error().Text());
      st->page = std::move(next).value();
      return true;
    }
    out += ']';
    out += kEnvelopeTail;
    return false;
  });
}

// One page of gauge rows after the key (name, timestamp, rowid), in that
// order; the row identifier keeps two series of one name apart.
struct GaugeRow {
  std::int64_t rowid = 0;
  GaugeSample g;
};

global::Result<std::vector<GaugeRow>> GaugePage(const db::DB& h, const GaugeRow* after, std::int64_t since,
                                                std::int64_t until) {
  std::string sql = "SELECT rowid, timestamp, name, value FROM gauge_samples WHERE timestamp >= ? AND timestamp <= ?";
  db::Args args{since, until};
  if (after) {
    sql += " AND (name > ? OR (name = ? AND (timestamp > ? OR (timestamp = ? AND rowid > ?))))";
    args.insert(args.end(), {after->g.Name, after->g.Name, after->g.Timestamp, after->g.Timestamp, after->rowid});
  }
  sql += " ORDER BY name ASC, timestamp ASC, rowid ASC LIMIT " + std::to_string(kPageRows);
  auto rows = h.Query(sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<GaugeRow> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    out.push_back({.rowid = r[0].Int(), .g = {.Timestamp = r[1].Int(), .Name = r[2].Text(), .Value = r[3].Int()}});
  }
  return out;
}

void GaugesRoute(web::Ctx& c) {
  auto [since, until] = Window(c.Query("since"), c.Query("until"), NowMillis());
  db::DB h = DB();
  if (!h) {
    global::ReplyFail(c, Log(), kCodeHandled, "failed to load gauge metrics",
                      global::Error::New("metrics database not open"));
    return;
  }
  auto page = GaugePage(h, nullptr, since, until);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), kCodeHandled, "failed to load gauge metrics", page.error());
    return;
  }
  struct Stream {
    db::DB h;
    std::int64_t since, until;
    std::vector<GaugeRow> page;
    bool started = false;
    std::optional<std::string> name;  // the series written last
  };
  auto st = std::make_shared<Stream>(
      Stream{.h = h, .since = since, .until = until, .page = std::move(page).value()});
  c.SendChunked("application/json", [st](std::string& out) {
    if (!st->started) {
      st->started = true;
      out += kEnvelopeHead;
      out += '{';
    }
    for (const GaugeRow& r : st->page) {
      if (st->name != r.g.Name) {
        if (st->name) out += "],";
        out += json::Dump(json::Value(r.g.Name));
        out += ":[";
        st->name = r.g.Name;
      } else {
        out += ',';
      }
      rec::AppendJSON(out, r.g);
    }
    if (st->page.size() == static_cast<std::size_t>(kPageRows)) {
      const GaugeRow last = st->page.back();
      auto next = GaugePage(st->h, &last, st->since, st->until);
      if (!next.ok()) throw std::runtime_error("monitor: failed to load gauge metrics: " + next.error().Text());
      st->page = std::move(next).value();
      return true;
    }
    if (st->name) out += ']';
    out += '}';
    out += kEnvelopeTail;
    return false;
  });
}

void GaugeMetaRoute(web::Ctx& c) {
  global::ReplyOK(c, GetGaugeMeta());
}

struct Status {
  std::int64_t StartedAt = 0;
  std::vector<Restart> Restarts;
  static void Describe(rec::Record<Status>& r) {
    r.Name("monitor.Status");
    r.Field("StartedAt", &Status::StartedAt).Json("startedAt");
    r.Field("Restarts", &Status::Restarts).Json("restarts");
  }
};

void StatusRoute(web::Ctx& c) {
  Status out{.StartedAt = StartedAt(), .Restarts = {}};
  if (db::DB h = DB(); h) {
    auto rows = h.Find<Restart>({}, {}, {.order = "timestamp ASC"});
    if (rows.ok()) out.Restarts = std::move(rows).value();
  }
  global::ReplyOK(c, out);
}

constexpr web::Guard kAdminOnly[] = {accessctl::AllowAllOnly};

constexpr web::Route<> kRoutes[] = {
    {"GET", "/system/metrics", &SamplesRoute, {}, kAdminOnly},
    {"GET", "/system/metrics/gauges", &GaugesRoute, {}, kAdminOnly},
    {"GET", "/system/metrics/gauge-meta", &GaugeMetaRoute, {}, kAdminOnly},
    {"GET", "/system/metrics/status", &StatusRoute, {}, kAdminOnly},
};

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

}  // namespace monitor
