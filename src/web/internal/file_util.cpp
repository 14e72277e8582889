#include "web/internal/file_util.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace web::internal {

std::string HttpDate(std::time_t t) {
  // By hand rather than gmtime_r and strftime: every new session's cookie
  // carries one, and those take the time zone lock and read the locale.
  using namespace std::chrono;
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds at{seconds{t}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  const int year = static_cast<int>(ymd.year());
  const char* const wday = kDays[weekday{day}.c_encoding()];
  const char* const month = kMonths[static_cast<unsigned>(ymd.month()) - 1];
  if (year < 0 || year > 9999) {
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", wday,
                                static_cast<unsigned>(ymd.day()), month, year, static_cast<int>(time.hours().count()),
                                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, the digits written
  // here (snprintf alone cost more than the rest of the cookie's header).
  std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
  auto two = [&](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, wday, 3);
  two(5, static_cast<unsigned>(ymd.day()));
  out.replace(8, 3, month, 3);
  two(12, static_cast<unsigned>(year / 100));
  two(14, static_cast<unsigned>(year % 100));
  two(17, static_cast<unsigned>(time.hours().count()));
  two(20, static_cast<unsigned>(time.minutes().count()));
  two(23, static_cast<unsigned>(time.seconds().count()));
  return out;
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  if (s.size() > 64) return std::nullopt;
  std::string text(s);
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string MakeETag(std::uint64_t size, const timespec& mtime) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%llx-%llx%lx\"", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec));
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Weak comparison: W/ prefixes are ignored.
std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

bool ParseU64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool NotModified(std::string_view if_none_match, std::string_view if_modified_since,
                 std::string_view etag, std::time_t mtime) {
  if (!if_none_match.empty()) {
    std::string_view rest = if_none_match;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view tag = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (tag == "*" || Opaque(tag) == Opaque(etag)) return true;
    }
    return false;
  }
  if (!if_modified_since.empty()) {
    auto since = ParseHttpDate(if_modified_since);
    return since && mtime <= *since;
  }
  return false;
}

ByteRange ParseRange(std::string_view header, std::uint64_t size) {
  ByteRange r;
  header = Trim(header);
  if (!header.starts_with("bytes=")) return r;
  std::string_view spec = Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return r;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix range: the last N bytes.
    std::uint64_t n = 0;
    if (!ParseU64(b, n)) return r;
    if (n == 0 || size == 0) {
      r.kind = RangeKind::kUnsatisfiable;
      return r;
    }
    n = std::min(n, size);
    r = {RangeKind::kSingle, size - n, size - 1};
    return r;
  }
  if (!ParseU64(a, first)) return r;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!ParseU64(b, last) || last < first) return r;
    if (size > 0) last = std::min(last, size - 1);
  }
  if (first >= size) {
    r.kind = RangeKind::kUnsatisfiable;
    return r;
  }
  r = {RangeKind::kSingle, first, last};
  return r;
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

}  // namespace web::internal
