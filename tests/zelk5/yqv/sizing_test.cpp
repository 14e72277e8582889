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
  std::string in_path = ::testing::TempDir() + "yqv_sizing_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(in_path) << input.str();
  std::string cmd = std::string("python3 ") + YQV_ORACLE_DIR + "/sizing.py < " + in_path;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string oracle;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) oracle.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::remove(in_path.c_str());
  std::istringstream lines(oracle);
  std::string line;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(static_cast<bool>(std::getline(lines, line))) << "oracle stopped at case " << i;
    EXPECT_EQ(mine[i], line) << "case " << i;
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

}  // namespace
}  // namespace zelk5::yqv::strat
