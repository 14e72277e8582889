// Fills into positions: the worked cases as a table, the identity of a
// position, and generated fills (zero crossings, the consolidation window's
// edge and a nanosecond past it, zero amounts, equal times, "SELL") checked
// digit for digit against an independent model in Python's decimal module.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "apps/journal/aggregate.hpp"
#include "crypto/digest.hpp"
#include "support/temp_dir.hpp"

namespace {

using journal::AggregateExecutions;
using journal::types::Decimal;
using journal::types::Execution;
using namespace std::chrono_literals;

Decimal D(std::string_view s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.ok()) << s;
  return d.ok() ? *d : Decimal();
}

const global::Time kT0 = global::Time::FromUnix(1'700'000'000);

// A fill on account "a", symbol BTC-USD, at kT0 + `at`.
Execution Fill(std::uint64_t id, std::string side, std::string_view price, std::string_view amount,
               std::chrono::nanoseconds at, std::string_view fee = "0") {
  Execution e;
  e.ID = id;
  e.UserID = 7;
  e.AccountLabel = "a";
  e.Symbol = "BTC-USD";
  e.AssetType = "spot";
  e.Side = std::move(side);
  e.Price = D(price);
  e.Amount = D(amount);
  e.Fee = D(fee);
  e.ExecutedAt = kT0.Add(at);
  return e;
}

struct Want {
  std::string status, direction, qty, avg_entry, avg_exit, pnl, fees;
};

struct Case {
  std::string name;
  std::vector<Execution> fills;
  std::chrono::nanoseconds window;
  std::vector<Want> positions;
  std::vector<int> assignments;
  std::vector<journal::SplitExecution> splits;
};

TEST(AggregateExecutions, WorkedCases) {
  const auto day = std::chrono::nanoseconds(24h);
  const std::vector<Case> cases = {
      {"long round trip with fees",
       {Fill(1, "buy", "100", "1", 0s, "0.1"), Fill(2, "sell", "110", "1", 1h, "0.11")},
       0ns,
       {{"closed", "long", "1", "100", "110", "9.79", "0.21"}},
       {0, 0},
       {}},
      {"short round trip",
       {Fill(1, "sell", "50", "2", 0s), Fill(2, "buy", "40", "2", 1h)},
       0ns,
       {{"closed", "short", "2", "50", "40", "20", "0"}},
       {0, 0},
       {}},
      {"partly closed long stays open",
       {Fill(1, "buy", "10", "3", 0s), Fill(2, "sell", "12", "1", 1h)},
       0ns,
       {{"open", "long", "2", "10", "12", "2", "0"}},
       {0, 0},
       {}},
      {"through zero without window",
       {Fill(1, "buy", "100", "1", 0s), Fill(2, "sell", "110", "3", 1h)},
       0ns,
       {{"closed", "long", "1", "100", "110", "10", "0"}, {"open", "short", "2", "110", "0", "0", "0"}},
       {0, 0},
       {{1, D("1"), D("2"), 1}}},
      {"through zero with a window goes back into the closed position",
       {Fill(1, "buy", "100", "1", 0s), Fill(2, "sell", "110", "3", 1h)},
       day,
       {{"open", "long", "2", "106.6666666666666667", "110", "3.3333333333333333", "0"}},
       {0, 0},
       {{1, D("1"), D("2"), 0}}},
      {"re-entry exactly at the window's end reopens",
       {Fill(1, "buy", "100", "1", 0s), Fill(2, "sell", "110", "1", 1h), Fill(3, "buy", "105", "1", 1h + day)},
       day,
       {{"open", "long", "1", "102.5", "110", "7.5", "0"}},
       {0, 0, 0},
       {}},
      {"a nanosecond later opens a second position",
       {Fill(1, "buy", "100", "1", 0s), Fill(2, "sell", "110", "1", 1h),
        Fill(3, "buy", "105", "1", 1h + day + 1ns)},
       day,
       {{"closed", "long", "1", "100", "110", "10", "0"}, {"open", "long", "1", "105", "0", "0", "0"}},
       {0, 0, 1},
       {}},
      {"equal times follow the IDs, not the input order",
       {Fill(2, "sell", "110", "1", 0s), Fill(1, "buy", "100", "1", 0s)},
       0ns,
       {{"closed", "long", "1", "100", "110", "10", "0"}},
       {0, 0},
       {}},
      {"capital SELL counts as a buy",
       {Fill(1, "buy", "100", "1", 0s), Fill(2, "SELL", "110", "1", 1h)},
       0ns,
       {{"open", "long", "2", "105", "0", "0", "0"}},
       {0, 0},
       {}},
      {"zero amount while flat stays unassigned, while open adds nothing",
       {Fill(1, "buy", "100", "0", 0s, "5"), Fill(2, "buy", "100", "1", 1h), Fill(3, "sell", "120", "0", 2h, "7"),
        Fill(4, "sell", "110", "1", 3h)},
       0ns,
       {{"closed", "long", "1", "100", "110", "10", "0"}},
       {-1, 0, 0, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AggregateExecutions(c.fills, c.window);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->positions.size(), c.positions.size());
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      const auto& p = got->positions[i];
      const Want& w = c.positions[i];
      EXPECT_EQ(p.Status, w.status) << i;
      EXPECT_EQ(p.Direction, w.direction) << i;
      EXPECT_EQ(p.QtyTotal.String(), w.qty) << i;
      EXPECT_EQ(p.AvgEntry.String(), w.avg_entry) << i;
      EXPECT_EQ(p.AvgExit.String(), w.avg_exit) << i;
      EXPECT_EQ(p.RealizedPnLQuote.String(), w.pnl) << i;
      EXPECT_EQ(p.FeesTotalQuote.String(), w.fees) << i;
      EXPECT_EQ(p.ClosedAt.has_value(), w.status == "closed") << i;
      EXPECT_TRUE(p.RealizedPnLBase.IsZero());
      EXPECT_TRUE(p.RMultiple.IsZero());
    }
    EXPECT_EQ(got->assignments, c.assignments);
    EXPECT_EQ(got->splits, c.splits);
  }
}

TEST(AggregateExecutions, KeysOrderGroupsAndIdentifyPositions) {
  // Account b's fills come first in time and input; account a's positions
  // still lead the result.
  Execution late = Fill(1, "buy", "10", "1", 5h);
  Execution early = Fill(2, "buy", "20", "1", 0s);
  early.AccountLabel = "b";
  early.Symbol = "ETH-USD";
  auto got = AggregateExecutions({early, late}, 0ns);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->positions.size(), 2u);
  EXPECT_EQ(got->positions[0].AccountLabel, "a");
  EXPECT_EQ(got->positions[1].AccountLabel, "b");
  EXPECT_EQ(got->assignments, (std::vector<int>{1, 0}));

  const journal::AggregationKeyParts key{"a", "BTC-USD", "spot", ""};
  EXPECT_EQ(key.String(), "a|BTC-USD|spot|");
  const std::string want =
      crypto::Sha256Hex("a|BTC-USD|spot||" + std::to_string(late.ExecutedAt.UnixNano())).substr(0, 32);
  EXPECT_EQ(got->positions[0].AggregationKey, want);
  EXPECT_EQ(want.size(), 32u);
  EXPECT_EQ(journal::makeAggregationKey(key, late.ExecutedAt.Add(1ns)).size(), 32u);
  EXPECT_NE(journal::makeAggregationKey(key, late.ExecutedAt.Add(1ns)), want);
  // Fields from the opening fill.
  EXPECT_EQ(got->positions[0].UserID, 7u);
  EXPECT_EQ(got->positions[0].OpenedAt, late.ExecutedAt);

  // A market is its joined key text: fields that join to the same text are
  // one market, the same letters split elsewhere are another.
  struct Split {
    std::string label, symbol;
  };
  const struct {
    Split first, second;
    std::size_t positions;
  } kTexts[] = {
      {{"a|b", "c"}, {"a", "b|c"}, 1},
      {{"ab", "c"}, {"a", "bc"}, 2},
      {{"a", "b"}, {"a", "b|"}, 2},
      {{"a", ""}, {"a", ""}, 1},
  };
  for (const auto& t : kTexts) {
    SCOPED_TRACE(t.first.label + " / " + t.first.symbol + " against " + t.second.label + " / " + t.second.symbol);
    Execution one = Fill(1, "buy", "10", "1", 0s);
    one.AccountLabel = t.first.label;
    one.Symbol = t.first.symbol;
    Execution two = Fill(2, "buy", "10", "1", 1h);
    two.AccountLabel = t.second.label;
    two.Symbol = t.second.symbol;
    auto grouped = AggregateExecutions({one, two}, 0ns);
    ASSERT_TRUE(grouped.ok());
    EXPECT_EQ(grouped->positions.size(), t.positions);
  }
}

std::string Field(const std::string& s) { return s.empty() ? "-" : s; }

// The result in the Python model's line format.
std::string Render(const journal::Aggregation& a) {
  std::ostringstream out;
  for (const auto& p : a.positions) {
    out << "P " << p.Status << " " << p.Direction << " " << p.OpenedAt.UnixNano() << " "
        << (p.ClosedAt ? std::to_string(p.ClosedAt->UnixNano()) : "-") << " " << p.QtyTotal.String() << " "
        << p.AvgEntry.String() << " " << p.AvgExit.String() << " " << p.RealizedPnLQuote.String() << " "
        << p.FeesTotalQuote.String() << "\n";
  }
  for (int i : a.assignments) out << "A " << i << "\n";
  for (const auto& s : a.splits) {
    out << "S " << s.ExecutionIdx << " " << s.PrimaryAmount.String() << " " << s.SecondaryAmount.String() << " "
        << s.SecondaryPositionIndex << "\n";
  }
  return out.str();
}

std::string RunOracle(const std::string& input) {
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " '" + JOURNAL_ORACLE + "' '" + input + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

TEST(AggregateExecutions, AgreesWithTheDecimalModelOnGeneratedFills) {
  const std::chrono::nanoseconds window = 90min;
  struct Values {
    std::vector<std::string> amounts, prices, fees;
  };
  const std::vector<Values> tables = {
      {{"0", "0.5", "1", "1.25", "2", "3.3", "0.0000001", "7"},
       {"100", "99.95", "101.123456789", "0.00033", "25000.5"},
       {"0", "0.1", "0.013", "1.00000000000000005"}},
      // Coefficients past 38 digits (held apart from the inline ones), sums
      // and products that grow past them, trailing zeros, negative fees.
      {{"0", "1.50", "3.000", "0.0001", "12345678901234567890123456789012345678901.5", "2", "7"},
       {"99999999999999999999999999999999999999.99", "100", "0.00033"},
       {"0", "-0.25", "123456789012345678901234567890123456789.5"}},
  };
  const std::vector<std::string> sides = {"buy", "sell", "sell", "buy", "sell", "SELL"};
  const std::vector<std::chrono::nanoseconds> gaps = {0ns, 1ns, window, window + 1ns, 7min, 3h};
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const auto& [amounts, prices, fees] = tables[t];
    std::mt19937_64 rng(45);
    for (const auto win : {window, std::chrono::nanoseconds(0)}) {
      SCOPED_TRACE(testing::Message() << "table " << t << ", window " << win.count());
      std::vector<Execution> fills;
      std::vector<std::chrono::nanoseconds> clock(6, 0ns);
      for (int i = 0; i < 3000; ++i) {
        const int market = static_cast<int>(rng() % 6);
        clock[market] += gaps[rng() % gaps.size()];
        Execution e = Fill(static_cast<std::uint64_t>(rng() % 100000), sides[rng() % sides.size()],
                           prices[rng() % prices.size()], amounts[rng() % amounts.size()], clock[market],
                           fees[rng() % fees.size()]);
        e.AccountLabel = market % 2 ? "main" : "main:sub1";
        e.Symbol = market < 3 ? "BTC-USD" : "ETH-USD";
        fills.push_back(std::move(e));
      }
      testsupport::TempDir dir;
      const std::string input = dir.Path() + "/fills.tsv";
      {
        std::ofstream f(input);
        f << win.count() << "\n";
        for (const auto& e : fills) {
          f << e.ID << "\t" << Field(e.AccountLabel) << "\t" << Field(e.Symbol) << "\t" << Field(e.AssetType) << "\t"
            << e.Side << "\t" << e.Price.String() << "\t" << e.Amount.String() << "\t" << e.Fee.String() << "\t"
            << e.ExecutedAt.UnixNano() << "\n";
        }
      }
      auto got = AggregateExecutions(fills, win);
      ASSERT_TRUE(got.ok());
      ASSERT_FALSE(got->splits.empty());
      const std::string mine = Render(*got);
      const std::string want = RunOracle(input);
      ASSERT_FALSE(want.empty());
      // Line by line, so a mismatch names its line.
      std::istringstream a(mine), b(want);
      std::string la, lb;
      int line = 0;
      while (std::getline(b, lb)) {
        ++line;
        ASSERT_TRUE(std::getline(a, la)) << "missing line " << line << ": " << lb;
        ASSERT_EQ(la, lb) << "line " << line;
      }
      EXPECT_FALSE(std::getline(a, la)) << "extra line: " << la;
    }
  }
}

}  // namespace
