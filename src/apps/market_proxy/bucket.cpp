#include "apps/market_proxy/bucket.hpp"

#include "global/format.hpp"

namespace market_proxy {

namespace {

constexpr std::int64_t kDay = 86'400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const std::int64_t kDays2000 = DaysFromCivil(2000, 1, 1);
const std::int64_t kDays20000103 = DaysFromCivil(2000, 1, 3);

constexpr const char* kUTC = "timezone('UTC', openTime)";

std::string MinutesFromMidnight(std::uint64_t v) {
  return global::Sprintf(
      "date_trunc('day', timezone('UTC', openTime)) + INTERVAL (FLOOR(date_diff('minute', date_trunc('day', "
      "timezone('UTC', openTime)), timezone('UTC', openTime))::DOUBLE / %d) * %d) MINUTE",
      v, v);
}

std::string HoursFromMidnight(std::uint64_t v) {
  return global::Sprintf(
      "date_trunc('day', timezone('UTC', openTime)) + INTERVAL (FLOOR(EXTRACT(HOUR FROM timezone('UTC', "
      "openTime)) / %d) * %d) HOUR",
      v, v);
}

std::string MinutesFromHour(std::uint64_t v) {
  return global::Sprintf(
      "date_trunc('hour', timezone('UTC', openTime)) + INTERVAL (FLOOR(EXTRACT(MINUTE FROM timezone('UTC', "
      "openTime)) / %d) * %d) MINUTE",
      v, v);
}

}  // namespace

global::Error CheckBucketTimeframe(const Timeframe& tf) {
  if (tf.Value < 1 || tf.Value > kMaxBucketValue || tf.Unit.Letter() == 0) {
    return global::Error::New(global::Sprintf("unsupported timeframe %q", tf.String()));
  }
  return {};
}

bool IsOneMinute(const Timeframe& tf) { return tf.Value == 1 && tf.Unit.String() == "m"; }

global::Result<std::string> BucketExpression(const Timeframe& tf, BucketStyle style) {
  if (auto err = CheckBucketTimeframe(tf)) return err;
  const std::uint64_t v = tf.Value;
  switch (tf.Unit.Letter()) {
    case 'm':
      if (v == 1) return std::string(kUTC);
      if (v < 60) return style == BucketStyle::kExport ? MinutesFromHour(v) : MinutesFromMidnight(v);
      if (v % 60 == 0) return HoursFromMidnight(v / 60);
      return MinutesFromMidnight(v);
    case 'h':
      if (v == 1) return std::string("date_trunc('hour', timezone('UTC', openTime))");
      return HoursFromMidnight(v);
    case 'D':
      if (v == 1) return std::string("date_trunc('day', timezone('UTC', openTime))");
      return global::Sprintf(
          "time_bucket(INTERVAL %d DAY, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-01 00:00:00')", v);
    case 'W':
      if (v == 1) return std::string("date_trunc('week', timezone('UTC', openTime))");
      return global::Sprintf(
          "time_bucket(INTERVAL %d DAY, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-03 00:00:00')",
          7 * v);
    case 'M':
      if (v == 1) return std::string("date_trunc('month', timezone('UTC', openTime))");
      return global::Sprintf(
          "time_bucket(INTERVAL %d MONTH, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-01 00:00:00')",
          v);
    case 'Y':
      if (v == 1) return std::string("date_trunc('year', timezone('UTC', openTime))");
      return global::Sprintf(
          "time_bucket(INTERVAL %d YEAR, timezone('UTC', openTime), origin => TIMESTAMP '2000-01-01 00:00:00')",
          v);
  }
  return global::Error::New(global::Sprintf("unsupported timeframe %q", tf.String()));
}

std::optional<std::int64_t> BucketStart(const Timeframe& tf, std::int64_t t, BucketStyle style) {
  if (CheckBucketTimeframe(tf)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(tf.Value);
  const std::int64_t minute = FloorDiv(t, 60) * 60;
  const std::int64_t days = FloorDiv(minute, kDay);
  const std::int64_t midnight = days * kDay;
  switch (tf.Unit.Letter()) {
    case 'm': {
      if (style == BucketStyle::kExport && v < 60) {
        const std::int64_t hour = FloorDiv(minute, 3600) * 3600;
        return hour + FloorDiv(minute - hour, v * 60) * v * 60;
      }
      return midnight + FloorDiv(minute - midnight, v * 60) * v * 60;
    }
    case 'h':
      return midnight + FloorDiv(minute - midnight, v * 3600) * v * 3600;
    case 'D':
      if (v == 1) return midnight;
      return (kDays2000 + FloorDiv(days - kDays2000, v) * v) * kDay;
    case 'W': {
      // Day 0 (1970-01-01) was a Thursday; 2000-01-03 a Monday.
      const std::int64_t span = 7 * v;
      return (kDays20000103 + FloorDiv(days - kDays20000103, span) * span) * kDay;
    }
    case 'M': {
      std::int64_t y;
      unsigned m, d;
      CivilFromDays(days, y, m, d);
      const std::int64_t months = FloorDiv((y - 2000) * 12 + (m - 1), v) * v;
      const std::int64_t by = 2000 + FloorDiv(months, 12);
      const auto bm = static_cast<unsigned>(months - FloorDiv(months, 12) * 12 + 1);
      return DaysFromCivil(by, bm, 1) * kDay;
    }
    case 'Y': {
      std::int64_t y;
      unsigned m, d;
      CivilFromDays(days, y, m, d);
      return DaysFromCivil(2000 + FloorDiv(y - 2000, v) * v, 1, 1) * kDay;
    }
  }
  return std::nullopt;
}

}  // namespace market_proxy
