#include <charconv>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "global/json.hpp"
#include "global/readjson.hpp"
#include "monitor/monitor.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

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
bool RequireAllowAll(web::Ctx& c) {
  if (accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) return true;
  c.Status(403);
  c.StopExecution();
  return false;
}

void SamplesRoute(web::Ctx& c) {
  if (!RequireAllowAll(c)) return;
  auto [since, until] = Window(c.Query("since"), c.Query("until"), NowMillis());
  db::DB h = DB();
  if (!h) {
    global::ReplyFail(c, kCodeHandled, "failed to load metrics", global::Error::New("metrics database not open"),
                      "monitor");
    return;
  }
  auto rows = h.Find<Sample>("timestamp >= ? AND timestamp <= ?", {since, until}, {.order = "timestamp ASC"});
  if (!rows.ok()) {
    global::ReplyFail(c, kCodeHandled, "failed to load metrics", rows.error(), "monitor");
    return;
  }
  global::ReplyOK(c, *rows);
}

void GaugesRoute(web::Ctx& c) {
  if (!RequireAllowAll(c)) return;
  auto [since, until] = Window(c.Query("since"), c.Query("until"), NowMillis());
  db::DB h = DB();
  if (!h) {
    global::ReplyFail(c, kCodeHandled, "failed to load gauge metrics",
                      global::Error::New("metrics database not open"), "monitor");
    return;
  }
  auto rows = h.Find<GaugeSample>("timestamp >= ? AND timestamp <= ?", {since, until},
                                  {.order = "name ASC, timestamp ASC"});
  if (!rows.ok()) {
    global::ReplyFail(c, kCodeHandled, "failed to load gauge metrics", rows.error(), "monitor");
    return;
  }
  std::map<std::string, std::vector<GaugeSample>> by_name;
  for (auto& r : *rows) by_name[r.Name].push_back(std::move(r));
  global::ReplyOK(c, by_name);
}

void GaugeMetaRoute(web::Ctx& c) {
  if (!RequireAllowAll(c)) return;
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
  if (!RequireAllowAll(c)) return;
  Status out{.StartedAt = StartedAt(), .Restarts = {}};
  if (db::DB h = DB(); h) {
    auto rows = h.Find<Restart>({}, {}, {.order = "timestamp ASC"});
    if (rows.ok()) out.Restarts = std::move(rows).value();
  }
  global::ReplyOK(c, out);
}

}  // namespace

void RegisterRoutes(web::RouteGroup& api) {
  api.Get("/system/metrics", SamplesRoute);
  api.Get("/system/metrics/gauges", GaugesRoute);
  api.Get("/system/metrics/gauge-meta", GaugeMetaRoute);
  api.Get("/system/metrics/status", StatusRoute);
}

}  // namespace monitor
