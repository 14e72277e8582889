// What the upstream's answer tells the limiter: outcome counters, the
// server's own usage headers, and pauses after 429 and 418.

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "global/format.hpp"
#include "ratelimit/internal/upstream.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimit {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kMaxRetryAfter = 1h;
constexpr std::chrono::nanoseconds kBackoffStart = 5s;
constexpr std::chrono::nanoseconds kBackoffCap = 300s;
constexpr std::chrono::nanoseconds kTeapotFloor = 120s;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A base-10 integer with an optional sign, nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// `n` units clamped to 0..1 h; no overflow for any n.
std::chrono::nanoseconds ClampUnits(std::int64_t n, std::chrono::nanoseconds unit) {
  if (n <= 0) return 0ns;
  if (n >= kMaxRetryAfter / unit) return kMaxRetryAfter;
  return std::min(n * unit, kMaxRetryAfter);
}

// The three date forms of HTTP: IMF-fixdate, the obsolete RFC 850 form
// and asctime.
std::optional<clk::TimePoint> ParseHTTPDate(const std::string& s) {
  static const char* const kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
  for (const char* layout : kLayouts) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::time_t t = timegm(&tm);
    return clk::TimePoint(std::chrono::seconds(t));
  }
  return std::nullopt;
}

std::chrono::nanoseconds BackoffFor(std::int64_t streak, int status) {
  std::chrono::nanoseconds d = kBackoffStart;
  while (streak > 1 && d < kBackoffCap) {
    d *= 2;
    --streak;
  }
  d = std::min(d, kBackoffCap);
  if (status == 418) d = std::max(d, kTeapotFloor);
  return d;
}

void ApplyStandardUsageHeader(std::map<std::string, ServerUsage>& rows, const std::string& name, std::int64_t v) {
  struct Entry {
    std::string_view header, row, field;
  };
  static constexpr Entry kTable[] = {
      {"ratelimit-limit", "requests", "limit"},
      {"x-ratelimit-limit", "requests", "limit"},
      {"x-ratelimit-limit-requests", "requests", "limit"},
      {"anthropic-ratelimit-requests-limit", "requests", "limit"},
      {"ratelimit-remaining", "requests", "remaining"},
      {"x-ratelimit-remaining", "requests", "remaining"},
      {"x-ratelimit-remaining-requests", "requests", "remaining"},
      {"anthropic-ratelimit-requests-remaining", "requests", "remaining"},
      {"x-ratelimit-limit-tokens", "tokens", "limit"},
      {"anthropic-ratelimit-tokens-limit", "tokens", "limit"},
      {"x-ratelimit-remaining-tokens", "tokens", "remaining"},
      {"anthropic-ratelimit-tokens-remaining", "tokens", "remaining"},
  };
  for (const Entry& e : kTable) {
    if (e.header != name) continue;
    ServerUsage& row = rows[std::string(e.row)];
    row.Name = std::string(e.row);
    (e.field == "limit" ? row.Limit : row.Remaining) = v;
    return;
  }
}

}  // namespace

std::chrono::nanoseconds ParseRetryAfter(const httpclient::HTTPHeader& header, clk::TimePoint now) {
  if (header.Has("Retry-After-Ms")) {
    if (auto ms = ParseInt(header.Get("Retry-After-Ms"))) return ClampUnits(*ms, 1ms);
  }
  if (!header.Has("Retry-After")) return 0ns;
  const std::string value = header.Get("Retry-After");
  if (auto secs = ParseInt(value)) return ClampUnits(*secs, 1s);
  if (auto date = ParseHTTPDate(value)) {
    if (*date <= now) return 0ns;
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(*date - now);
    return std::min(d, kMaxRetryAfter);
  }
  return 0ns;
}

std::vector<ServerUsage> ParseServerUsage(const httpclient::HTTPHeader& header,
                                          const std::vector<UsageHeader>& declared) {
  const std::int64_t now_ms = internal::UnixMs(clk::Default().Now());
  std::map<std::string, ServerUsage> rows;
  std::set<std::string> seen;
  for (const auto& [raw_name, value] : header.Entries()) {
    std::string name = Lower(raw_name);
    if (!seen.insert(name).second) continue;  // the first value of a header counts
    auto v = ParseInt(value);
    if (!v) continue;
    bool matched = false;
    for (const UsageHeader& d : declared) {
      if (!name.starts_with(d.Prefix)) continue;
      std::string row_name = d.Name + name.substr(d.Prefix.size());
      ServerUsage& row = rows[row_name];
      row.Name = row_name;
      if (d.Field == "limit") {
        row.Limit = *v;
      } else if (d.Field == "remaining") {
        row.Remaining = *v;
      } else {
        row.Used = *v;
      }
      matched = true;
      break;
    }
    if (!matched) ApplyStandardUsageHeader(rows, name, *v);
  }
  std::vector<ServerUsage> out;
  for (auto& [name, row] : rows) {
    row.UpdatedAt = now_ms;
    out.push_back(std::move(row));
  }
  return out;
}

void Permit::Done(const Outcome& outcome) {
  bool expected = false;
  if (!done_.compare_exchange_strong(expected, true)) return;
  const clk::TimePoint now = reg_.Now();
  const std::int64_t now_ms = internal::UnixMs(now);
  up_.last_seen.store(now_ms);
  class_counters_.CountOutcome(outcome.Status, outcome.Err, outcome.Latency);
  caller_stat_.counters.CountOutcome(outcome.Status, outcome.Err, outcome.Latency);

  if (outcome.Header != nullptr) {
    std::vector<UsageHeader> declared;
    {
      std::shared_lock lk(up_.mu);
      declared = up_.usage_headers;
    }
    auto rows = ParseServerUsage(*outcome.Header, declared);
    for (ServerUsage& row : rows) row.UpdatedAt = now_ms;  // the registry's clock
    if (!rows.empty()) {
      std::unique_lock lk(up_.mu);
      up_.server_usage = std::move(rows);
    }
  }

  if (outcome.Status == 0) return;
  if (outcome.Status != 429 && outcome.Status != 418) {
    up_.streak.store(0);
    return;
  }
  const std::int64_t s = up_.streak.fetch_add(1) + 1;
  std::chrono::nanoseconds d =
      outcome.Header != nullptr ? ParseRetryAfter(*outcome.Header, now) : std::chrono::nanoseconds(0);
  if (d.count() == 0) d = BackoffFor(s, outcome.Status);
  up_.pause_until.store(internal::SatAdd(now_ms, internal::DurMs(d)));
  up_.last_throttle.store(now_ms);
  reg_.Emit(&up_, now_ms, up_.host, "paused", "",
            global::Sprintf("status %d, backoff %s", outcome.Status, global::FormatDuration(d)));
}

void Done(const PermitPtr& permit, const Outcome& outcome) {
  if (permit) permit->Done(outcome);
}

}  // namespace ratelimit
