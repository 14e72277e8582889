// Bucket starts of every minute of 2024 against a Python oracle that knows
// only the calendar rules: the C++ rule, the store's aggregation, its
// export and the live stitcher must all agree with it.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "apps/market_proxy/bucket.hpp"
#include "apps/market_proxy/stitcher.hpp"
#include "store_fixture.hpp"

namespace {

using market_proxy::BucketStyle;
using market_proxy::Candle;
using mptest::k2024;

constexpr std::int64_t k2025 = 1'735'689'600;
const char* const kLabels[] = {"45m", "90m", "4h", "5h", "1D", "3D", "1W", "2W", "1M", "2M", "1Y", "2Y", "45m@export"};

struct Bucket {
  std::int64_t start, first, last;
};

// label -> buckets in order, from the oracle (run once per program).
const std::map<std::string, std::vector<Bucket>>& Oracle() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::vector<Bucket>>();
    std::string cmd = "/usr/bin/python3 " TERMINAL_SOURCE_DIR "/tests/apps/market_proxy/bucket_oracle.py";
    for (const char* l : kLabels) cmd += std::string(" ") + l;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return t;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      char label[32];
      long long s, f, l;
      if (std::sscanf(line, "%31s %lld %lld %lld", label, &s, &f, &l) == 4) (*t)[label].push_back({s, f, l});
    }
    ::pclose(p);
    return t;
  }();
  return *table;
}

market_proxy::Timeframe TF(const std::string& label) {
  auto tf = plugin_common::trading::TimeframeFromString(label.substr(0, label.find('@')));
  EXPECT_TRUE(tf.ok()) << label;
  return *tf;
}

BucketStyle Style(const std::string& label) {
  return label.find("@export") != std::string::npos ? BucketStyle::kExport : BucketStyle::kHistory;
}

// Texts that a numeric round trip would change.
std::string OpenText(std::int64_t i) { return std::to_string(i) + ".500"; }
std::string CloseText(std::int64_t i) { return std::to_string(i) + ".250"; }
std::int64_t Index(std::int64_t t) { return (t - k2024) / 60; }

Candle Minute(std::int64_t t) {
  const std::int64_t i = Index(t);
  return Candle{.Symbol = "YEAR",
                .OpenTime = t,
                .Open = OpenText(i),
                .High = std::to_string(i),
                .Low = std::to_string(i),
                .Close = CloseText(i),
                .Volume = "1"};
}

std::string WallClock(std::int64_t t) {
  time_t tt = t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(Buckets, OracleCoversEveryTimeframe) {
  const auto& o = Oracle();
  ASSERT_EQ(o.size(), std::size(kLabels)) << "python3 oracle did not run";
  EXPECT_EQ(o.at("45m").size(), 366u * 32);
  EXPECT_EQ(o.at("45m@export").size(), 366u * 48);
  EXPECT_EQ(o.at("5h").size(), 366u * 5);
  EXPECT_EQ(o.at("1M").size(), 12u);
}

TEST(Buckets, CppRuleMatchesTheOracleForEveryMinute) {
  for (const char* label : kLabels) {
    SCOPED_TRACE(label);
    const auto& buckets = Oracle().at(label);
    auto tf = TF(label);
    std::size_t b = 0;
    int mismatches = 0;
    for (std::int64_t t = k2024; t < k2025 && mismatches < 5; t += 60) {
      if (t > buckets[b].last) ++b;
      auto got = market_proxy::BucketStart(tf, t + 17, Style(label));  // seconds inside the minute
      if (!got || *got != buckets[b].start) {
        ++mismatches;
        ADD_FAILURE() << "minute " << t << " got " << got.value_or(-1) << " want " << buckets[b].start;
      }
    }
    EXPECT_EQ(b + 1, buckets.size());
  }
}

// Times before the rules' origins (2000-01-01, Monday 2000-01-03, the Unix
// epoch) fall into the bucket that starts before them, never the one after:
// the literal starts and the oracle agree.
TEST(Buckets, TimesBeforeTheOriginsFloorToTheEarlierBucket) {
  struct Case {
    const char* label;
    std::int64_t t;
    const char* want;  // UTC wall clock of the bucket start
  };
  const Case cases[] = {
      {"1W", 946'468'800, "1999-12-27 00:00:00"},   // Wednesday 1999-12-29 12:00
      {"2W", 946'468'800, "1999-12-20 00:00:00"},
      {"2D", 946'620'000, "1999-12-30 00:00:00"},   // 1999-12-31 06:00
      {"3D", 946'620'000, "1999-12-29 00:00:00"},
      {"3M", 942'624'000, "1999-10-01 00:00:00"},   // 1999-11-15
      {"2Y", 942'624'000, "1998-01-01 00:00:00"},
      {"1m", -30, "1969-12-31 23:59:00"},           // 1969-12-31 23:59:30
      {"45m", -30, "1969-12-31 23:15:00"},
      {"5h", -30, "1969-12-31 20:00:00"},
  };
  std::string cmd = "/usr/bin/python3 " TERMINAL_SOURCE_DIR "/tests/apps/market_proxy/bucket_oracle.py --at";
  for (const auto& c : cases) cmd += " " + std::string(c.label) + ":" + std::to_string(c.t);
  std::map<std::string, std::int64_t> oracle;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      char arg[64];
      long long start;
      if (std::sscanf(line, "%63s %lld", arg, &start) == 2) oracle[arg] = start;
    }
    ::pclose(p);
  }
  ASSERT_EQ(oracle.size(), std::size(cases)) << "python3 oracle did not run";
  for (const auto& c : cases) {
    const std::string key = std::string(c.label) + ":" + std::to_string(c.t);
    SCOPED_TRACE(key);
    auto got = market_proxy::BucketStart(TF(c.label), c.t, BucketStyle::kHistory);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(WallClock(*got), c.want);
    EXPECT_EQ(*got, oracle.at(key));
  }
}

class YearOfMinutes : public mptest::StoreTest {};

TEST_F(YearOfMinutes, AggregationAndExportMatchTheOracle) {
  auto& s = Store();
  for (std::int64_t t = k2024; t < k2025; t += 60) s.QueueCandle(Minute(t));
  s.Flush();
  ASSERT_EQ(s.GetCachedMetadata("YEAR")->Count, (k2025 - k2024) / 60);

  for (const char* label : kLabels) {
    SCOPED_TRACE(label);
    const auto& want = Oracle().at(label);
    auto tf = TF(label);
    if (Style(label) == BucketStyle::kHistory) {
      auto got = s.GetAggregatedCandles("YEAR", global::Time::FromUnix(k2024), global::Time::FromUnix(k2025 - 60), tf,
                                        0, "asc");
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        const Candle& c = (*got)[i];
        const Bucket& w = want[i];
        ASSERT_EQ(c.OpenTime, w.start) << i;
        ASSERT_EQ(c.Open, OpenText(Index(w.first))) << i;
        ASSERT_EQ(c.Close, CloseText(Index(w.last))) << i;
        ASSERT_EQ(c.High, std::to_string(Index(w.last)) + ".0") << i;
        ASSERT_EQ(c.Low, std::to_string(Index(w.first)) + ".0") << i;
        ASSERT_EQ(c.Volume, std::to_string(Index(w.last) - Index(w.first) + 1) + ".0") << i;
        ASSERT_EQ(c.Symbol, "YEAR");
      }
    }
    if (std::string(label) == "45m") continue;  // the export groups 45m by hour: "45m@export"
    const std::string path = dir_ / (std::string("export-") + label + ".csv");
    auto err = s.ExportMarketData("YEAR", path, {.Timeframe = tf, .Format = "csv"});
    ASSERT_FALSE(err) << err.Text();
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "openTime,open,high,low,close,volume");
    std::size_t i = 0;
    while (std::getline(in, line)) {
      ASSERT_LT(i, want.size());
      std::stringstream ss(line);
      std::string open_time, open, high, low, close;
      std::getline(ss, open_time, ',');
      std::getline(ss, open, ',');
      std::getline(ss, high, ',');
      std::getline(ss, low, ',');
      std::getline(ss, close, ',');
      ASSERT_EQ(open_time, WallClock(want[i].start)) << i;
      ASSERT_EQ(open, OpenText(Index(want[i].first))) << i;
      ASSERT_EQ(close, CloseText(Index(want[i].last))) << i;
      ++i;
    }
    EXPECT_EQ(i, want.size());
  }
}

TEST(YearOfMinutesLive, StitcherMatchesTheOracle) {
  for (const char* label : kLabels) {
    if (Style(label) == BucketStyle::kExport) continue;
    SCOPED_TRACE(label);
    const auto& want = Oracle().at(label);
    market_proxy::CandleStitcher st(TF(label));
    std::vector<Candle> closed;
    for (std::int64_t t = k2024; t < k2025; t += 60) {
      auto [c, done] = st.Append(Minute(t));
      if (done) {
        ASSERT_TRUE(c.IsClosed);
        closed.push_back(c);
      }
    }
    closed.push_back(st.CurCandle());
    ASSERT_EQ(closed.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(closed[i].OpenTime, want[i].start) << i;
      ASSERT_EQ(closed[i].Open, OpenText(Index(want[i].first))) << i;
      ASSERT_EQ(closed[i].Close, CloseText(Index(want[i].last))) << i;
      ASSERT_EQ(closed[i].High, std::to_string(Index(want[i].last))) << i;
      ASSERT_EQ(closed[i].Low, std::to_string(Index(want[i].first))) << i;
      ASSERT_EQ(closed[i].Volume, std::to_string(Index(want[i].last) - Index(want[i].first) + 1)) << i;
    }
  }
}

}  // namespace
