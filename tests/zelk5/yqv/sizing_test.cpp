// Stop, target, size and tick rounding against Python's decimal module
// (oracle/sizing.py, precision 16, half to even), NaN legs included.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global/format.hpp"
#include "zelk5/yqv/strat/sizing.hpp"

namespace zelk5::yqv::strat {
namespace {

struct Case {
  bool is_long;
  const char* top;
  const char* bottom;
  const char* close;
  double k, m;
  bool from_close;
  double risk;
  const char* price_tick;
  const char* qty_tick;
};

// Runs the oracle over `input` and gives its lines.
std::vector<std::string> Oracle(const std::string& input) {
  std::string in_path = ::testing::TempDir() + "yqv_sizing_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(in_path) << input;
  std::string cmd = std::string("python3 ") + YQV_ORACLE_DIR + "/sizing.py < " + in_path;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string oracle;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) oracle.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0);
  std::remove(in_path.c_str());
  std::vector<std::string> out;
  std::istringstream lines(oracle);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST(Sizing, MatchesPythonDecimal) {
  const std::vector<Case> cases = {
      {true, "110", "100", "112", 1, 2, false, 100, "0", "0.01"},
      {true, "110", "100", "112", 1, 2, true, 100, "0", "0.01"},
      {false, "110", "100", "99", 1, 1, false, 100, "0.5", "0.001"},
      {false, "110", "100", "98.3", 1.5, 0.7, true, 250, "0.5", "0.001"},
      {true, "64250.5", "63980.25", "64301.75", 0.3, 1.2, false, 37.5, "0.1", "0.0001"},
      {true, "0.00012345", "0.00011111", "0.00012400", 1, 1, false, 10, "0.00000001", "1"},
      {false, "3.333333333333333", "1.111111111111111", "1.1", 0.1, 0.1, false, 1, "0.0001", "0.0001"},
      {true, "100", "100", "101", 1, 1, false, 100, "0.01", "0.01"},
      {true, "110", "100", "112", 1, 2, false, 0, "0", "0.01"},
      {true, "NaN", "100", "112", 1, 2, false, 100, "0.01", "0.01"},
      {false, "110", "Infinity", "90", 1, 2, false, 100, "0.01", "0.01"},
      {true, "123456789012.5", "123456789000.25", "123456789020", 2, 3, false, 1000000, "0.25", "0.000001"},
      {false, "1E+3", "9.5E+2", "949", 1, 1, false, 0.1, "5", "0.000000001"},
  };
  std::ostringstream input;
  std::vector<std::string> mine;
  for (const auto& c : cases) {
    input << (c.is_long ? "long" : "short") << " " << c.top << " " << c.bottom << " " << c.close << " "
          << ::global::Sprintf("%v %v %d %v", c.k, c.m, c.from_close ? 1 : 0, c.risk) << " " << c.price_tick << " "
          << c.qty_tick << "\n";
    trigger::Trigger t;
    t.HardStopMultiple = c.k;
    t.TpMultiple = c.m;
    t.TpFromClose = c.from_close;
    t.RiskAmount = c.risk;
    auto r = std::make_shared<rangeprovider::Range>();
    r->Top = num::FromString(c.top);
    r->Bottom = num::FromString(c.bottom);
    num::Num close = num::FromString(c.close);
    num::Num height = num::Abs(num::Sub(r->Top, r->Bottom));
    num::Num stop = CalcHardSlPrice(t, r, c.is_long, !c.is_long, height);
    num::Num target = CalcTPPrice(t, r, c.is_long, !c.is_long, height, close);
    num::Num size = CalcPosSize(t, close, stop);
    num::Num ptick = num::FromString(c.price_tick);
    num::Num qtick = num::FromString(c.qty_tick);
    mine.push_back(num::Print(stop) + " " + num::Print(target) + " " + num::Print(size) + " " +
                   num::Print(RoundToTick(stop, ptick)) + " " + num::Print(RoundToTick(target, ptick)) + " " +
                   num::Print(RoundToTick(size, qtick)));
  }
  std::vector<std::string> oracle = Oracle(input.str());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_LT(i, oracle.size()) << "oracle stopped at case " << i;
    EXPECT_EQ(mine[i], oracle[i]) << "case " << i;
  }
}

// The entry's quantity, stop and target on the market's ticks, the trade
// row's notional and the minimum check, against the oracle's "entry" lines.
TEST(Sizing, EntryPlanMatchesPythonDecimal) {
  struct Case {
    const char *quantity, *stop, *target, *price, *price_tick, *qty_tick, *min_qty;
  };
  const std::vector<Case> cases = {
      {"4.545454545454545", "90", "130", "112", "0", "0.01", "0"},        // 4.54 x 112 = 508.48
      {"4.545454545454545", "89.7", "80.3", "112", "0.5", "0.01", "5"},   // below the minimum
      {"0", "NaN", "NaN", "112", "0.5", "0.01", "0.001"},                  // risk 0: 0 below 0.001
      {"0.0009999", "64001.23", "65000.99", "64250.5", "0.1", "0.0001", "0.001"},
      {"0.001", "64001.23", "65000.99", "64250.5", "0.1", "0.001", "0.001"},  // exactly the minimum
      {"12345.678912345", "0.000123456", "0.000234567", "0.00018", "0.00000001", "1", ""},
      {"3.333333333333333", "NaN", "131.11", "120.5", "0.25", "", "junk"},
      {"7.5", "99.999", "120", "100", "Infinity", "0.5", "-1"},
      {"1E+3", "9.5E+2", "1.1E+3", "1000", "5", "0.000000001", "0"},
  };
  std::ostringstream input;
  std::vector<std::string> mine;
  for (const auto& c : cases) {
    auto cell = [](const char* text) { return std::string(*text == 0 || std::string(text) == "junk" ||
                                                                  std::string(text) == "Infinity"
                                                              ? "0"
                                                              : text); };
    input << "entry " << c.quantity << " " << c.stop << " " << c.target << " " << c.price << " "
          << cell(c.price_tick) << " " << cell(c.qty_tick) << " " << cell(c.min_qty) << "\n";
    plugin_common::trading::Market m;
    m.PriceTick = c.price_tick;
    m.QuantityTick = c.qty_tick;
    m.MinQuantity = c.min_qty;
    EntryPlan p = PlanEntry(m, num::FromString(c.quantity), num::FromString(c.stop), num::FromString(c.target),
                            num::FromString(c.price));
    mine.push_back(num::Print(p.quantity) + " " + num::Print(p.stop) + " " + num::Print(p.target) + " " +
                   num::Print(p.notional) + " " + (p.belowMinimum ? "1" : "0"));
  }
  std::vector<std::string> oracle = Oracle(input.str());
  ASSERT_EQ(oracle.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(mine[i], oracle[i]) << "case " << i;

  // Orders carry plain notation, never an exponent.
  plugin_common::trading::Market m;
  m.QuantityTick = "0.000000001";
  EntryPlan p = PlanEntry(m, num::FromString("1E+3"), num::NaN(), num::FromString("1.1E+3"), num::FromInt(1000));
  const std::string q = PlainText(p.quantity);
  EXPECT_EQ(q.find_first_of("eE"), std::string::npos) << q;
  EXPECT_TRUE(num::Eq(num::FromString(q), num::FromInt(1000))) << q;
  EXPECT_EQ(PlainText(p.stop), "NaN");
  EXPECT_EQ(PlainText(num::FromString("1.1E+3")), "1100");
}

// Prices and quantities for the trader's eyes.
TEST(Sizing, TraderTextsUseTheMarketsPrecision) {
  plugin_common::trading::Market m;
  struct Case {
    std::int64_t price_dp, qty_dp;
    const char *price, *qty, *want_price, *want_qty;
  };
  const std::vector<Case> cases = {
      {2, 3, "64250.5", "0.01237", "64250.50", "0.012"},
      {0, 0, "64250.5", "0.01237", "64250.5", "0.01237"},
      {1, 2, "0.25", "0.125", "0.2", "0.12"},  // half to even at the tie
      {2, 2, "NaN", "1", "NaN", "1.00"},
  };
  for (const auto& c : cases) {
    m.PricePrecision = c.price_dp;
    m.QuantityPrecision = c.qty_dp;
    EXPECT_EQ(FmtPrice(m, num::FromString(c.price)), c.want_price) << c.price;
    EXPECT_EQ(FmtQty(m, num::FromString(c.qty)), c.want_qty) << c.qty;
  }
}

TEST(Sizing, WorkedExampleAndUnusableInputs) {
  trigger::Trigger t;
  t.HardStopMultiple = 1;
  t.TpMultiple = 2;
  t.RiskAmount = 100;
  auto r = std::make_shared<rangeprovider::Range>();
  r->Top = num::FromInt(110);
  r->Bottom = num::FromInt(100);
  num::Num h = num::FromInt(10);
  num::Num stop = CalcHardSlPrice(t, r, true, false, h);
  EXPECT_EQ(num::Print(stop), "90");
  EXPECT_EQ(num::Print(CalcTPPrice(t, r, true, false, h, num::FromInt(112))), "130");
  EXPECT_EQ(num::Print(CalcPosSize(t, num::FromInt(112), stop)), "4.545454545454545");
  EXPECT_EQ(num::Print(RoundToTick(num::FromString("4.545454545454545"), num::FromString("0.01"))), "4.54");
  EXPECT_EQ(num::Print(RoundToTick(num::FromString("89.7"), num::FromString("0.5"))), "89.5");
  EXPECT_EQ(num::Print(RoundToTick(num::FromString("80.3"), num::FromString("0.5"))), "80.0");
  EXPECT_EQ(num::Print(CalcHardSlPrice(t, nullptr, true, false, h)), "NaN");
  EXPECT_EQ(num::Print(RoundToTick(num::FromString("80.3"), num::Zero())), "80.3");
  EXPECT_TRUE(num::IsNaN(CalcHardSlPrice(t, r, false, false, h)));
  EXPECT_TRUE(num::IsNaN(CalcTPPrice(t, nullptr, true, false, h, num::One())));
  EXPECT_EQ(num::Print(CalcPosSize(t, num::FromInt(112), num::NaN())), "0");
  EXPECT_EQ(num::Print(CalcPosSize(t, num::FromInt(90), num::FromInt(90))), "0");
  EXPECT_EQ(num::Print(FloatDecimal(0.1)), "0.1");
}

TEST(Sizing, GroupIDsNameTheTriggerAndTheSignalTime) {
  struct Case {
    std::uint64_t trigger;
    std::int64_t ms;
    const char* want;
  };
  for (const Case& c : {Case{7, 1704070800000, "yqv_7_1704070800000"}, Case{0, 0, "yqv_0_0"},
                        Case{18446744073709551615ull, -9223372036854775807LL - 1,
                             "yqv_18446744073709551615_-9223372036854775808"}}) {
    EXPECT_EQ(GroupIDFor(c.trigger, c.ms), c.want);
  }
}

}  // namespace
}  // namespace zelk5::yqv::strat
