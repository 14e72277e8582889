// Operations of both policies on random operands against the results of
// Python's decimal module (oracle/oracle_cases.txt, written by
// oracle/make_oracle.py), through the public operations and through the
// general GMP path alike.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"
#include "decimal/internal/reference.hpp"

namespace decimal {
namespace {

namespace gmp = internal::gmp;

const std::filesystem::path kOracleDir = DECIMAL_ORACLE_DIR;

struct Row {
  std::string op;
  int prec = 0;
  std::string rounding;
  std::string emax;
  std::string a, b;
  std::string n;
  std::string want;
  std::string text;  // the whole line, for failure messages
};

std::vector<Row> ReadRows() {
  std::ifstream in(kOracleDir / "oracle_cases.txt");
  EXPECT_TRUE(in) << "cannot open " << kOracleDir / "oracle_cases.txt";
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Row r;
    s >> r.op >> r.prec >> r.rounding >> r.emax >> r.a >> r.b >> r.n >> r.want;
    r.text = line;
    rows.push_back(r);
  }
  return rows;
}

Rounding ModeNamed(const std::string& name) {
  static const std::map<std::string, Rounding> modes = {
      {"half_even", Rounding::kHalfEven}, {"half_up", Rounding::kHalfUp}, {"half_down", Rounding::kHalfDown},
      {"down", Rounding::kDown},          {"up", Rounding::kUp},          {"floor", Rounding::kFloor},
      {"ceiling", Rounding::kCeiling},
  };
  const auto it = modes.find(name);
  return it == modes.end() ? Rounding::kHalfEven : it->second;
}

Decimal Operand(const std::string& text) {
  auto r = Parse(text, {.max_exponent = std::numeric_limits<std::int32_t>::max(), .allow_special = true});
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Decimal::NaN();
}

std::string Text(const global::Result<Decimal>& r) { return r.ok() ? r->SciString() : "error"; }

// The result of one row through the public operations (general = false) or
// through the general path only (general = true).
std::string Evaluate(const Row& r, bool general) {
  Context ctx;
  ctx.precision = r.prec;
  ctx.rounding = ModeNamed(r.rounding);
  if (r.emax != "-") {
    ctx.emax = std::stoi(r.emax);
    ctx.emin = -ctx.emax;
  }
  const Decimal a = Operand(r.a);
  const Decimal b = r.b == "-" ? Decimal() : Operand(r.b);
  const int n = r.n == "-" ? 0 : std::stoi(r.n);
  const bool nan = a.IsNaN() || b.IsNaN();
  const auto abs_ref = [&](const Decimal& x) { return x.IsNegative() ? gmp::Minus(ctx, x) : gmp::Plus(ctx, x); };
  if (r.op == "add") return (general ? gmp::Add(ctx, a, b) : ctx.Add(a, b)).SciString();
  if (r.op == "sub") return (general ? gmp::Add(ctx, a, nan ? b : b.Neg()) : ctx.Sub(a, b)).SciString();
  if (r.op == "mul") return (general ? gmp::Mul(ctx, a, b) : ctx.Mul(a, b)).SciString();
  if (r.op == "div") return (general ? gmp::Div(ctx, a, b) : ctx.Div(a, b)).SciString();
  if (r.op == "sqrt") return (general ? gmp::Sqrt(ctx, a) : ctx.Sqrt(a)).SciString();
  if (r.op == "plus") return (general ? gmp::Plus(ctx, a) : ctx.Plus(a)).SciString();
  if (r.op == "minus") return (general ? gmp::Minus(ctx, a) : ctx.Minus(a)).SciString();
  if (r.op == "abs") return (general ? abs_ref(a) : ctx.Abs(a)).SciString();
  if (r.op == "tointegral") {
    if (!general) return ctx.ToIntegral(a, ctx.rounding).SciString();
    if (a.IsNaN()) return gmp::Plus(ctx, a).SciString();
    return (a.IsFinite() && a.Exponent() < 0 ? gmp::Rescale(a, 0, ctx.rounding) : a).SciString();
  }
  if (r.op == "fixed") {
    if (!general) return ctx.FormatFixed(a, n);
    return gmp::PlainString(gmp::Rescale(a, -n, ctx.rounding), false);
  }
  if (r.op == "addexact") return (general ? gmp::AddExact(a, b) : Decimal::AddExact(a, b)).SciString();
  if (r.op == "subexact") return (general ? gmp::AddExact(a, b.Neg()) : Decimal::SubExact(a, b)).SciString();
  if (r.op == "mulexact") return Text(general ? gmp::MulExact(a, b) : Decimal::MulExact(a, b));
  if (r.op == "divexact") {
    return Text(general ? gmp::DivToExponent(a, b, n, ctx.rounding) : Decimal::DivToExponent(a, b, n, ctx.rounding));
  }
  if (r.op == "rescale") return (general ? gmp::Rescale(a, n, ctx.rounding) : a.Rescale(n, ctx.rounding)).SciString();
  if (r.op == "reduce") return (general ? gmp::Reduced(a) : a.Reduced()).SciString();
  if (r.op == "compare") return std::to_string(general ? gmp::Compare(a, b) : Decimal::Compare(a, b));
  if (r.op == "plain") return general ? gmp::PlainString(a, false) : a.PlainString(false);
  ADD_FAILURE() << "unknown operation " << r.op;
  return {};
}

TEST(DecimalOracle, BothPathsGivePythonsResultsDigitForDigit) {
  const auto rows = ReadRows();
  ASSERT_GT(rows.size(), 5000U);
  int failures = 0;
  std::map<std::string, int> ops;
  for (const auto& r : rows) {
    ++ops[r.op];
    for (bool general : {false, true}) {
      const std::string got = Evaluate(r, general);
      if (got != r.want && ++failures <= 20) {
        ADD_FAILURE() << (general ? "general path: " : "public: ") << r.text << "\n  got " << got;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ops.size(), 18U);  // every operation of the table is present
}

TEST(DecimalOracle, CommittedTableIsWhatPythonComputes) {
  std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) python = "python3";
  if (std::system((python + " -c 'import decimal' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3 is not available: cannot check oracle_cases.txt against Python's decimal module";
  }
  const std::string cmd = python + " '" + (kOracleDir / "make_oracle.py").string() + "' --check '" +
                          (kOracleDir / "oracle_cases.txt").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The step of the averages (LinearStep, whose half-even 16-digit kernel takes
// most rows) against Python's decimal module: oracle/step_cases.txt, written
// by oracle/make_step_oracle.py. The general path and AddProducts must agree
// too.
TEST(DecimalOracle, AverageStepGivesPythonsResults) {
  std::ifstream in(kOracleDir / "step_cases.txt");
  ASSERT_TRUE(in) << "cannot open " << kOracleDir / "step_cases.txt";
  int rows = 0, failures = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Context ctx;
    std::string rounding, a_text, b_text, x_text, y_text, want;
    fields >> ctx.precision >> rounding >> a_text >> b_text >> x_text >> y_text >> want;
    ctx.rounding = ModeNamed(rounding);
    const Decimal a = Operand(a_text), b = Operand(b_text), x = Operand(x_text), y = Operand(y_text);
    ++rows;
    const std::string got[] = {
        LinearStep(ctx, a, b)(x, y).SciString(),
        ctx.AddProducts(a, x, b, y).SciString(),
        gmp::Add(ctx, gmp::Mul(ctx, a, x), gmp::Mul(ctx, b, y)).SciString(),
    };
    for (const auto& g : got) {
      if (g != want && ++failures <= 20) {
        ADD_FAILURE() << line << "\n  got " << got[0] << ", " << got[1] << ", " << got[2];
      }
    }
  }
  EXPECT_GT(rows, 1000);
  EXPECT_EQ(failures, 0);
}

TEST(DecimalOracle, CommittedStepTableIsWhatPythonComputes) {
  std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) python = "python3";
  if (std::system((python + " -c 'import decimal' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3 is not available: cannot check step_cases.txt against Python's decimal module";
  }
  const std::string cmd = python + " '" + (kOracleDir / "make_step_oracle.py").string() + "' --check '" +
                          (kOracleDir / "step_cases.txt").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace decimal
