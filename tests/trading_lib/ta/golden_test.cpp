// Replays the candle series of golden/golden.txt through every indicator and
// compares the text of each value with the expected text, digit for digit.
// The expected values come from golden/make_golden.py, which computes them on
// Python's decimal module under the same context (16 digits, half-even, no
// traps) and in the same order of operations. The common indicators are also
// checked against the npm package technicalindicators, run under node.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trading_lib/ta/adx/adx.hpp"
#include "trading_lib/ta/aroon/aroon.hpp"
#include "trading_lib/ta/atr/atr.hpp"
#include "trading_lib/ta/bollinger/bollinger.hpp"
#include "trading_lib/ta/ema/ema.hpp"
#include "trading_lib/ta/ma/ma.hpp"
#include "trading_lib/ta/macd/macd.hpp"
#include "trading_lib/ta/obv/obv.hpp"
#include "trading_lib/ta/rma/rma.hpp"
#include "trading_lib/ta/roc/roc.hpp"
#include "trading_lib/ta/rsi/rsi.hpp"
#include "trading_lib/ta/stddev/stddev.hpp"
#include "trading_lib/ta/stochastic/stochastic.hpp"
#include "trading_lib/ta/sum/sum.hpp"
#include "trading_lib/ta/vwap/vwap.hpp"

namespace ta {
namespace {

using num::Num;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

const std::filesystem::path kGoldenDir = TA_GOLDEN_DIR;
// Capacity of the input and output series, as in the generator.
constexpr std::int64_t kCapacity = 50;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct IndicatorTable {
  std::vector<std::string> params;  // name, then parameters
  Rows want;
};

struct SeriesTable {
  std::string name;
  std::vector<market::Candle> candles;
  std::vector<IndicatorTable> indicators;
};

std::vector<SeriesTable> ReadGolden(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<SeriesTable> out;
  std::string line;
  int candles_left = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto w = Words(line);
    if (w[0] == "series") {
      out.push_back({.name = w.at(1), .candles = {}, .indicators = {}});
      candles_left = std::stoi(w.at(2));
    } else if (candles_left > 0) {
      market::Candle c;
      c.Open = num::FromString(w.at(0));
      c.High = num::FromString(w.at(1));
      c.Low = num::FromString(w.at(2));
      c.Close = num::FromString(w.at(3));
      c.Vol = num::FromString(w.at(4));
      c.Index = static_cast<std::int64_t>(out.back().candles.size());
      out.back().candles.push_back(c);
      --candles_left;
    } else if (w[0] == "indicator") {
      out.back().indicators.push_back({.params = {w.begin() + 1, w.end()}, .want = {}});
    } else {
      out.back().indicators.back().want.push_back(w);
    }
  }
  return out;
}

Row Texts(std::initializer_list<Num> xs) {
  Row out;
  for (const auto& x : xs) out.push_back(num::Print(x));
  return out;
}

// Runs one indicator over the candles: one row of values per Calc call.
using Runner = std::function<Rows(const std::vector<market::Candle>&, const std::vector<std::string>&)>;

template <class F>
Rows OverCloses(const std::vector<market::Candle>& candles, F calc) {
  ValueSeries input(kCapacity);
  Rows rows;
  for (const auto& c : candles) {
    input.Add(c.Close);
    rows.push_back(calc(input));
  }
  return rows;
}

template <class F>
Rows OverCandles(const std::vector<market::Candle>& candles, F calc) {
  CandleSeries input(kCapacity);
  Rows rows;
  for (const auto& c : candles) {
    input.Add(c);
    rows.push_back(calc(input));
  }
  return rows;
}

std::int64_t Int(const std::vector<std::string>& p, std::size_t i) { return std::stoll(p.at(i)); }

const std::map<std::string, Runner>& Runners() {
  static const std::map<std::string, Runner> runners = {
      {"ma",
       [](const auto& cs, const auto& p) {
         auto m = ma::NewMA(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({m.Calc(in, 0)}); });
       }},
      {"sum",
       [](const auto& cs, const auto& p) {
         auto s = sum::NewSum(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({s.Calc(in, 0)}); });
       }},
      {"stddev",
       [](const auto& cs, const auto& p) {
         auto s = stddev::NewStdDev(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({s.Calc(in, 0)}); });
       }},
      {"rma",
       [](const auto& cs, const auto& p) {
         auto r = rma::NewRMA(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({r.Calc(in, 0)}); });
       }},
      {"rma_value",
       [](const auto& cs, const auto& p) {
         // Every seventh close (from the fourth) is replaced by a NaN.
         auto r = rma::NewRMA(Int(p, 1));
         Rows rows;
         for (std::size_t k = 0; k < cs.size(); ++k) {
           rows.push_back(Texts({r.CalcValue(k % 7 == 3 ? num::NaN() : cs[k].Close)}));
         }
         return rows;
       }},
      {"ema",
       [](const auto& cs, const auto& p) {
         auto e = ema::NewEMA(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({e.Calc(in, 0)}); });
       }},
      {"roc",
       [](const auto& cs, const auto& p) {
         auto r = roc::NewROC(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({r.Calc(in, 0)}); });
       }},
      {"bollinger",
       [](const auto& cs, const auto& p) {
         auto b = bollinger::NewBollinger(Int(p, 1), {bollinger::WithMult(num::FromString(p.at(2)))});
         return OverCloses(cs, [&](const ValueSeries& in) {
           auto v = b.Calc(in, 0);
           return Texts({v.Basis, v.Upper, v.Lower, v.PercentB, v.Bandwidth});
         });
       }},
      {"macd",
       [](const auto& cs, const auto& p) {
         auto m = macd::NewMACD(Int(p, 1), Int(p, 2), Int(p, 3));
         return OverCloses(cs, [&](const ValueSeries& in) {
           auto v = m.Calc(in, 0);
           return Texts({v.Line, v.Signal, v.Hist});
         });
       }},
      {"rsi",
       [](const auto& cs, const auto& p) {
         auto r = rsi::NewRSI(Int(p, 1));
         return OverCloses(cs, [&](const ValueSeries& in) { return Texts({r.Calc(in)}); });
       }},
      {"atr",
       [](const auto& cs, const auto& p) {
         auto a = atr::NewATR(Int(p, 1));
         return OverCandles(cs, [&](const CandleSeries& in) { return Texts({a.Calc(in, 0)}); });
       }},
      {"adx",
       [](const auto& cs, const auto& p) {
         auto dx = NewValueSeries(kCapacity);
         auto a = adx::NewADX(Int(p, 1), {adx::WithValueSeries(NewValueSeries(kCapacity), NewValueSeries(kCapacity),
                                                               dx, NewValueSeries(kCapacity))});
         return OverCandles(cs, [&](const CandleSeries& in) {
           auto v = a.Calc(in, 0);
           return Texts({v.PlusDI, v.MinusDI, dx->Latest(), v.ADX});
         });
       }},
      {"aroon",
       [](const auto& cs, const auto& p) {
         auto a = aroon::NewAroon(Int(p, 1));
         return OverCandles(cs, [&](const CandleSeries& in) {
           auto v = a.Calc(in);
           return Texts({v.Up, v.Down});
         });
       }},
      {"stochastic",
       [](const auto& cs, const auto& p) {
         auto s = stochastic::NewStochastic(
             Int(p, 1), Int(p, 2), {stochastic::WithValueSeries(NewValueSeries(kCapacity), NewValueSeries(kCapacity))});
         return OverCandles(cs, [&](const CandleSeries& in) {
           auto v = s.Calc(in, 0);
           return Texts({v.K, v.D});
         });
       }},
      {"obv",
       [](const auto& cs, const auto&) {
         auto o = obv::NewOBV();
         return OverCandles(cs, [&](const CandleSeries& in) { return Texts({o.Calc(in, 0)}); });
       }},
      {"vwap",
       [](const auto& cs, const auto& p) {
         auto v = vwap::NewVWAP(Int(p, 1));
         return OverCandles(cs, [&](const CandleSeries& in) { return Texts({v.Calc(in, 0)}); });
       }},
  };
  return runners;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TaGolden, EveryIndicatorMatchesTheDecimalReferenceDigitForDigit) {
  const auto tables = ReadGolden(kGoldenDir / "golden.txt");
  ASSERT_EQ(tables.size(), 3U);
  std::set<std::string> covered;
  std::size_t compared = 0;
  for (const auto& series : tables) {
    for (const auto& ind : series.indicators) {
      const std::string label = series.name + ": " + Join(ind.params);
      SCOPED_TRACE(label);
      const auto it = Runners().find(ind.params.at(0));
      ASSERT_NE(it, Runners().end()) << "no runner for " << ind.params.at(0);
      covered.insert(it->first);
      const Rows got = it->second(series.candles, ind.params);
      ASSERT_EQ(got.size(), series.candles.size());
      ASSERT_EQ(ind.want.size(), series.candles.size());
      int mismatches = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == ind.want[i]) continue;
        if (++mismatches <= 3) {
          ADD_FAILURE() << label << ", call " << (i + 1) << ": got [" << Join(got[i]) << "], want ["
                        << Join(ind.want[i]) << "]";
        }
      }
      EXPECT_EQ(mismatches, 0) << label;
      compared += got.size();
    }
  }
  // Every indicator kind is exercised on every series.
  EXPECT_EQ(covered.size(), Runners().size());
  EXPECT_GT(compared, 4000U);
}

TEST(TaGolden, CommittedTableIsWhatTheScriptWrites) {
  if (std::system("python3 -c 'import decimal' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available: cannot regenerate golden.txt to check it is current";
  }
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("ta_golden_" + std::to_string(static_cast<long>(::getpid())) + ".txt");
  const std::string cmd = "python3 '" + (kGoldenDir / "make_golden.py").string() + "' '" + tmp.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string fresh = Slurp(tmp);
  std::filesystem::remove(tmp);
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(fresh == Slurp(kGoldenDir / "golden.txt"))
      << "golden/golden.txt is stale: run python3 tests/trading_lib/ta/golden/make_golden.py";
}

// Indicators that technicalindicators defines the way ours are: the label
// (as in golden.txt, run over the "walk" series), the columns of our runner
// that its output lines up with, and whether its warm-up must match ours
// value for value (its ADX reports +DI and -DI only once ADX is defined).
struct CrossCase {
  const char* label;
  std::vector<std::size_t> columns;
  bool same_warmup;
};
const CrossCase kCrossCases[] = {
    {"ma 20", {0}, true},
    {"ema 9", {0}, true},
    {"rma 14", {0}, true},
    {"stddev 20", {0}, true},
    {"bollinger 20 2", {0, 1, 2, 3}, true},  // basis, upper, lower, %B
    {"macd 12 26 9", {0}, true},             // the line; our signal is Wilder-smoothed
    {"rsi 14", {0}, true},
    {"roc 10", {0}, true},
    {"atr 14", {0}, true},
    {"adx 14", {0, 1, 3}, false},  // +DI, -DI, ADX
    {"stochastic 14 3", {0, 1}, true},
    {"obv", {0}, true},
};

TEST(TaCrossCheck, CommonIndicatorsAgreeWithTechnicalIndicatorsWithinOnePartInABillion) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed: the cross-check against technicalindicators needs it";
  }
  const std::filesystem::path node_path = TA_NODE_PATH;
  ASSERT_TRUE(std::filesystem::exists(node_path / "technicalindicators"))
      << "technicalindicators is missing under " << node_path << ": run scripts/install-deps.sh";

  const auto tables = ReadGolden(kGoldenDir / "golden.txt");
  ASSERT_FALSE(tables.empty());
  const SeriesTable& walk = tables.front();
  ASSERT_EQ(walk.name, "walk");

  nlohmann::json candles = nlohmann::json::array();
  auto d = [](const Num& x) { return std::stod(num::Print(x)); };
  for (const auto& c : walk.candles) {
    candles.push_back({{"open", d(c.Open)}, {"high", d(c.High)}, {"low", d(c.Low)}, {"close", d(c.Close)},
                       {"vol", d(c.Vol)}});
  }
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "ta_cross_" + std::to_string(static_cast<long>(::getpid()));
  const auto in_path = dir / (stem + ".json");
  const auto out_path = dir / (stem + ".out");
  std::ofstream(in_path) << candles.dump();
  const std::string cmd = "NODE_PATH='" + node_path.string() + "' node '" +
                          (kGoldenDir.parent_path() / "crosscheck" / "ta_crosscheck.js").string() + "' '" +
                          in_path.string() + "' > '" + out_path.string() + "'";
  const int rc = std::system(cmd.c_str());
  const std::string output = Slurp(out_path);
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  ASSERT_EQ(rc, 0) << cmd;
  const auto theirs = nlohmann::json::parse(output);

  for (const auto& cc : kCrossCases) {
    SCOPED_TRACE(cc.label);
    ASSERT_TRUE(theirs.contains(cc.label));
    const auto params = Words(cc.label);
    const Rows ours = Runners().at(params.at(0))(walk.candles, params);
    const auto& rows = theirs.at(cc.label);
    ASSERT_EQ(rows.size(), ours.size());
    int compared = 0, failures = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      for (std::size_t k = 0; k < cc.columns.size(); ++k) {
        const auto& want = rows[i].at(k);
        const Num got = num::FromString(ours[i].at(cc.columns[k]));
        const bool ours_missing = num::IsNaN(got);
        const std::string where = "call " + std::to_string(i + 1) + ", column " + std::to_string(k);
        if (want.is_null()) {
          if (cc.same_warmup && !ours_missing && ++failures <= 3) {
            ADD_FAILURE() << where << ": ours " << num::Print(got) << ", theirs none yet";
          }
          continue;
        }
        const double w = want.get<double>();
        const double g = ours_missing ? std::nan("") : std::stod(num::Print(got));
        const double scale = std::max({std::fabs(w), std::fabs(g), 1e-12});
        if ((ours_missing || std::fabs(g - w) > 1e-9 * scale) && ++failures <= 3) {
          ADD_FAILURE() << where << ": ours " << num::Print(got) << ", theirs " << w;
        }
        ++compared;
      }
    }
    EXPECT_EQ(failures, 0);
    // Most of the 160 candles carry values in both.
    EXPECT_GT(compared, 100 * static_cast<int>(cc.columns.size()));
  }
}

}  // namespace
}  // namespace ta
