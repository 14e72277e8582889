// The inline (128-bit) path of every operation against the general GMP path
// on random operands: 1 to 38 digits and beyond, exponents near each other
// and far apart, both zero signs, NaN and sNaN with payloads, infinities, and
// contexts of several precisions, roundings and exponent limits. Results must
// agree in kind, sign, coefficient, exponent and text, and a value must be
// inline exactly when its coefficient has at most 38 digits.
//
// DECIMAL_DIFF_ROUNDS (default 60000) sets the number of operand pairs; each
// pair runs about forty operations through both paths. DECIMAL_DIFF_SEED
// changes the operands.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"
#include "decimal/internal/reference.hpp"
#include "decimal/internal/step_kernel.hpp"

namespace decimal {
namespace {

namespace gmp = internal::gmp;

std::uint64_t EnvOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// kind, sign, coefficient and exponent, and whether the value is inline.
std::string Repr(const Decimal& d) {
  std::string out;
  switch (d.kind()) {
    case Kind::kFinite: out = "F"; break;
    case Kind::kInfinity: out = "I"; break;
    case Kind::kNaN: out = "N"; break;
    case Kind::kSNaN: out = "S"; break;
  }
  out += d.IsNegative() ? "-" : "+";
  out += d.CoefficientDigits();
  out += "e" + std::to_string(d.Exponent());
  out += d.IsInline() ? " inline" : " gmp";
  if (out.size() > 200) out = out.substr(0, 100) + "..." + out.substr(out.size() - 100);
  return out;
}

std::string Repr(const global::Result<Decimal>& r) { return r.ok() ? Repr(*r) : "error: " + r.error().Text(); }

constexpr Rounding kModes[] = {Rounding::kHalfEven, Rounding::kHalfUp,  Rounding::kHalfDown, Rounding::kDown,
                               Rounding::kUp,       Rounding::kFloor,   Rounding::kCeiling};

class Operands {
 public:
  explicit Operands(std::uint64_t seed) : rng_(seed) {}

  int Below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  Rounding Mode() { return kModes[Below(7)]; }

  std::string Digits(int n) {
    std::string s;
    switch (Below(8)) {
      case 0: s.assign(static_cast<std::size_t>(n), '9'); break;  // carries
      case 1:  // a power of ten
        s = "1";
        s.append(static_cast<std::size_t>(n - 1), '0');
        break;
      case 2:  // a tie digit at the end
        s = RandomDigits(n);
        s.back() = '5';
        break;
      case 3:  // trailing zeros
        s = RandomDigits(n);
        for (int k = 1 + Below(n); k > 0 && k < n; --k) s[static_cast<std::size_t>(n - k)] = '0';
        break;
      default: s = RandomDigits(n);
    }
    return s;
  }

  // Mostly 1 to 38 digits, some up to 60 (beyond the inline range).
  int DigitCount() {
    const int r = Below(100);
    if (r < 45) return 1 + Below(18);
    if (r < 90) return 1 + Below(38);
    return 36 + Below(25);
  }

  Decimal Finite(std::int32_t exp_lo, std::int32_t exp_hi) {
    const bool negative = Below(2) == 0;
    const std::int32_t exp = exp_lo + static_cast<std::int32_t>(rng_() % static_cast<std::uint64_t>(exp_hi - exp_lo + 1));
    if (Below(20) == 0) return Decimal::FromParts(negative, "0", exp);
    return Decimal::FromParts(negative, Digits(DigitCount()), exp);
  }

  // Finite values, plus specials with a small probability.
  Decimal Any(std::int32_t exp_lo, std::int32_t exp_hi) {
    const bool negative = Below(2) == 0;
    switch (Below(40)) {
      case 0: return Decimal::Infinity(negative);
      case 1: return Decimal::NaN(negative, Below(2) == 0 ? "" : Digits(1 + Below(40)));
      case 2: return Decimal::SNaN(negative, Below(2) == 0 ? "" : Digits(1 + Below(40)));
      default: return Finite(exp_lo, exp_hi);
    }
  }

  Context AnyContext() {
    Context ctx;
    const int r = Below(10);
    if (r >= 6) {
      const int precisions[] = {1, 3, 7, 9, 18, 19, 28, 34, 35, 40};
      ctx.precision = precisions[Below(10)];
    }
    ctx.rounding = Below(3) == 0 ? Rounding::kHalfEven : Mode();
    if (Below(4) == 0) {
      // Small limits: overflow to infinity or the largest value, subnormals.
      ctx.emax = 20 + Below(60);
      ctx.emin = -ctx.emax;
    }
    return ctx;
  }

 private:
  std::string RandomDigits(int n) {
    std::string s(static_cast<std::size_t>(n), '0');
    for (auto& c : s) c = static_cast<char>('0' + Below(10));
    return s;
  }

  std::mt19937_64 rng_;
};

#define EXPECT_SAME(fast, ref, what)                                                                     \
  do {                                                                                                   \
    const std::string f_ = Repr(fast);                                                                   \
    const std::string r_ = Repr(ref);                                                                    \
    if (f_ != r_ && ++failures <= 20) {                                                                  \
      ADD_FAILURE() << (what) << "(" << a.SciString() << ", " << b.SciString() << ") context p" << ctx.precision \
                    << " r" << static_cast<int>(ctx.rounding) << " emax " << ctx.emax << ": inline " << f_      \
                    << ", gmp " << r_;                                                                   \
    }                                                                                                    \
  } while (0)

TEST(DecimalDifferential, ContextArithmeticAgreesWithTheGeneralPath) {
  const std::uint64_t rounds = EnvOr("DECIMAL_DIFF_ROUNDS", 60000);
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218));
  int failures = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const Context ctx = gen.AnyContext();
    // Exponents close together most of the time, far apart sometimes, and
    // near the limits of small contexts.
    std::int32_t lo = -30, hi = 30;
    if (gen.Below(5) == 0) {
      lo = -ctx.emax - 40;
      hi = ctx.emax + 5;
    }
    const Decimal a = gen.Any(lo, hi);
    const Decimal b = gen.Below(10) == 0 ? a : gen.Any(lo, hi);
    EXPECT_SAME(ctx.Add(a, b), gmp::Add(ctx, a, b), "Add");
    EXPECT_SAME(ctx.Sub(a, b), gmp::Add(ctx, a, a.IsNaN() || b.IsNaN() ? b : b.Neg()), "Sub");
    EXPECT_SAME(ctx.Mul(a, b), gmp::Mul(ctx, a, b), "Mul");
    EXPECT_SAME(ctx.Div(a, b), gmp::Div(ctx, a, b), "Div");
    EXPECT_SAME(ctx.Div(b, a), gmp::Div(ctx, b, a), "Div'");
    EXPECT_SAME(ctx.Sqrt(a), gmp::Sqrt(ctx, a), "Sqrt");
    EXPECT_SAME(ctx.Sqrt(ctx.Abs(b)), gmp::Sqrt(ctx, b.IsNegative() ? gmp::Minus(ctx, b) : gmp::Plus(ctx, b)),
                "Sqrt|b|");
    EXPECT_SAME(ctx.Plus(a), gmp::Plus(ctx, a), "Plus");
    EXPECT_SAME(ctx.Minus(a), gmp::Minus(ctx, a), "Minus");
    const Rounding mode = gen.Mode();
    if (!a.IsNaN()) {
      EXPECT_SAME(ctx.ToIntegral(a, mode), a.IsFinite() && a.Exponent() < 0 ? gmp::Rescale(a, 0, mode) : a,
                  "ToIntegral");
    }
    // a x b + c x d, each step rounded, against the three steps on the
    // general path.
    const Decimal c = gen.Below(4) == 0 ? b : gen.Any(lo, hi);
    const Decimal d = gen.Below(4) == 0 ? a : gen.Any(lo, hi);
    EXPECT_SAME(ctx.AddProducts(a, b, c, d), gmp::Add(ctx, gmp::Mul(ctx, a, b), gmp::Mul(ctx, c, d)),
                "AddProducts with " + c.SciString() + ", " + d.SciString() + ": ");
    EXPECT_SAME(LinearStep(ctx, a, c)(b, d), gmp::Add(ctx, gmp::Mul(ctx, a, b), gmp::Mul(ctx, c, d)),
                "LinearStep with " + c.SciString() + ", " + d.SciString() + ": ");
    // A chain: the operands of the next step are rounded results.
    const Decimal s = ctx.Add(ctx.Mul(a, b), ctx.Div(a, b));
    const Decimal s_ref = gmp::Add(ctx, gmp::Mul(ctx, a, b), gmp::Div(ctx, a, b));
    EXPECT_SAME(s, s_ref, "Mul+Div");
  }
  EXPECT_EQ(failures, 0);
}

TEST(DecimalDifferential, ExactArithmeticTextAndComparisonAgreeWithTheGeneralPath) {
  const std::uint64_t rounds = EnvOr("DECIMAL_DIFF_ROUNDS", 60000);
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218) + 1);
  const Context ctx;  // named in the failure text
  int failures = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const Decimal a = gen.Finite(-40, 40);
    const Decimal b = gen.Below(10) == 0 ? a : gen.Finite(-40, 40);
    if (gen.Below(50) == 0) {
      // Exponents at the ends of the 32-bit range: products out of range.
      const std::int32_t far = gen.Below(2) == 0 ? 2'147'483'600 : -2'147'483'600;
      const Decimal x = Decimal::FromParts(gen.Below(2) == 0, gen.Digits(1 + gen.Below(20)), far);
      const Decimal y = Decimal::FromParts(gen.Below(2) == 0, gen.Digits(1 + gen.Below(20)), far);
      EXPECT_SAME(Decimal::MulExact(x, y), gmp::MulExact(x, y), "MulExact far");
      EXPECT_SAME(Decimal::MulExact(a, y), gmp::MulExact(a, y), "MulExact far");
    }
    EXPECT_SAME(Decimal::AddExact(a, b), gmp::AddExact(a, b), "AddExact");
    EXPECT_SAME(Decimal::SubExact(a, b), gmp::AddExact(a, b.Neg()), "SubExact");
    EXPECT_SAME(Decimal::MulExact(a, b), gmp::MulExact(a, b), "MulExact");
    if (b.Exponent() > -1000 && b.Exponent() < 1000) {
      const Rounding mode = gen.Mode();
      const auto exp = static_cast<std::int32_t>(gen.Below(50) - 35);
      EXPECT_SAME(Decimal::DivToExponent(a, b, exp, mode), gmp::DivToExponent(a, b, exp, mode), "DivToExponent");
      EXPECT_SAME(Decimal::DivToExponent(a, b, -16, Rounding::kHalfUp),
                  gmp::DivToExponent(a, b, -16, Rounding::kHalfUp), "DivToExponent16");
      EXPECT_SAME(a.Rescale(exp, mode), gmp::Rescale(a, exp, mode), "Rescale");
    }
    EXPECT_SAME(a.Reduced(), gmp::Reduced(a), "Reduced");
    const int cmp = Decimal::Compare(a, b);
    const int cmp_ref = gmp::Compare(a, b);
    if (cmp != cmp_ref && ++failures <= 20) ADD_FAILURE() << "Compare " << a.SciString() << " " << b.SciString();
    std::int64_t n1 = 0, n2 = 0;
    const bool i1 = a.ToInt64(n1);
    const bool i2 = gmp::ToInt64(a, n2);
    if ((i1 != i2 || n1 != n2) && ++failures <= 20) ADD_FAILURE() << "ToInt64 " << a.SciString();

    // Text: both printers, and both parsers on what they print.
    const std::string sci = a.SciString();
    if (sci != gmp::SciString(a) && ++failures <= 20) ADD_FAILURE() << "SciString " << sci;
    for (bool trim : {false, true}) {
      const std::string plain = a.PlainString(trim);
      if (plain != gmp::PlainString(a, trim) && ++failures <= 20) ADD_FAILURE() << "PlainString " << plain;
      EXPECT_SAME(Parse(plain), gmp::Parse(plain, {}), "Parse plain");
    }
    EXPECT_SAME(Parse(sci), gmp::Parse(sci, {}), "Parse sci");
    EXPECT_SAME(Parse(sci, {.max_exponent = 10}), gmp::Parse(sci, {.max_exponent = 10}), "Parse bounded");
  }
  EXPECT_EQ(failures, 0);
}

// Operands of up to 18 digits (the word path of precisions up to 18) built to
// land on the rounding edges: sums and products whose discarded digits are
// exactly half a unit, nines that carry into a new digit, quotients that are
// ties or exact with trailing zeros, signs that cancel, and exponents at the
// limits of small contexts.
TEST(DecimalDifferential, ShortOperandsAtRoundingEdgesAgreeWithTheGeneralPath) {
  const std::uint64_t rounds = EnvOr("DECIMAL_DIFF_ROUNDS", 60000);
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218) + 3);
  int failures = 0;
  const auto short_value = [&gen](std::int32_t exp) {
    return Decimal::FromParts(gen.Below(3) == 0, gen.Digits(1 + gen.Below(18)), exp);
  };
  for (std::uint64_t i = 0; i < rounds; ++i) {
    Context ctx;
    const int precisions[] = {16, 16, 16, 1, 2, 9, 15, 17, 18};
    ctx.precision = precisions[gen.Below(9)];
    ctx.rounding = gen.Below(2) == 0 ? Rounding::kHalfEven : gen.Mode();
    if (gen.Below(3) == 0) {
      ctx.emax = 20 + gen.Below(40);
      ctx.emin = -ctx.emax;
    }
    // Exponents around 0, or next to the largest or the smallest exponent
    // of a result.
    std::int32_t e = static_cast<std::int32_t>(gen.Below(21)) - 15;
    switch (gen.Below(6)) {
      case 0: e = ctx.emax - ctx.precision - 2 + gen.Below(6); break;
      case 1: e = static_cast<std::int32_t>(ctx.Etiny()) - 2 + gen.Below(8); break;
      default: break;
    }
    Decimal a = short_value(e);
    Decimal b;
    switch (gen.Below(7)) {
      case 0: {
        // A half unit below a full-precision value: a tie, or a carry when
        // a is all nines.
        a = Decimal::FromParts(gen.Below(3) == 0, gen.Below(2) == 0 ? std::string(ctx.precision, '9') : gen.Digits(ctx.precision), e);
        b = Decimal::FromParts(gen.Below(4) == 0 ? !a.IsNegative() : a.IsNegative(), "5", e - 1);
        break;
      }
      case 1:
        b = Decimal::FromParts(gen.Below(2) == 0, gen.Below(2) == 0 ? "2" : (gen.Below(2) == 0 ? "8" : "25"), gen.Below(3) - 1);
        break;
      case 2: b = a.Neg(); break;
      case 3: b = short_value(e - 1 - gen.Below(20)); break;
      default: b = short_value(e + gen.Below(5) - 2);
    }
    if (gen.Below(2) == 0) std::swap(a, b);
    EXPECT_SAME(ctx.Add(a, b), gmp::Add(ctx, a, b), "Add");
    EXPECT_SAME(ctx.Sub(a, b), gmp::Add(ctx, a, b.Neg()), "Sub");
    EXPECT_SAME(ctx.Mul(a, b), gmp::Mul(ctx, a, b), "Mul");
    EXPECT_SAME(ctx.Div(a, b), gmp::Div(ctx, a, b), "Div");
    EXPECT_SAME(ctx.Div(b, a), gmp::Div(ctx, b, a), "Div'");
    const Decimal c = short_value(e + gen.Below(3) - 1);
    EXPECT_SAME(ctx.AddProducts(a, b, c, a), gmp::Add(ctx, gmp::Mul(ctx, a, b), gmp::Mul(ctx, c, a)),
                "AddProducts with " + c.SciString() + ": ");
    // The average's step with fixed weights: a and c as the weights.
    EXPECT_SAME(LinearStep(ctx, a, c)(b, a), gmp::Add(ctx, gmp::Mul(ctx, a, b), gmp::Mul(ctx, c, a)),
                "LinearStep with " + c.SciString() + ": ");
  }
  EXPECT_EQ(failures, 0);
}

// WindowSum against folding Context::Add over the last `length` values,
// after every push: whenever the window sum claims to be exact, it must be
// the fold digit for digit. The series mix runs of prices at one exponent,
// values large enough that the fold rounds, changes of exponent, zeros of
// both signs, cancelling values and specials.
TEST(DecimalDifferential, WindowSumEqualsFoldingTheWindow) {
  const std::uint64_t rounds = EnvOr("DECIMAL_DIFF_ROUNDS", 60000) / 20;
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218) + 4);
  int failures = 0;
  std::uint64_t exact = 0, checked = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const Context ctx = gen.Below(2) == 0 ? Context{} : gen.AnyContext();
    const std::int64_t length = 1 + gen.Below(25);
    WindowSum sum(ctx, length);
    std::vector<Decimal> pushed;
    std::int32_t exp = -gen.Below(6);
    if (gen.Below(10) == 0) exp = static_cast<std::int32_t>(ctx.Etiny()) + gen.Below(3);
    const int steps = static_cast<int>(length) + gen.Below(80);
    // How long the values may grow: a window of short prices never rounds,
    // one with long values often does.
    const int max_digits = gen.Below(3) == 0 ? 18 : 8;
    for (int k = 0; k < steps; ++k) {
      Decimal x;
      const int r = gen.Below(40);
      if (r < 30) {
        x = Decimal::FromParts(gen.Below(4) == 0, gen.Digits(1 + gen.Below(max_digits)), exp);
      } else if (r < 32) {
        x = Decimal::FromParts(gen.Below(2) == 0, "0", exp);
      } else if (r < 34 && !pushed.empty()) {
        x = pushed.back().Neg();
      } else if (r < 36) {
        exp = -gen.Below(6);  // a new run
        x = Decimal::FromParts(gen.Below(4) == 0, gen.Digits(1 + gen.Below(max_digits)), exp);
      } else {
        x = gen.Any(exp - 2, exp + 2);
      }
      if (gen.Below(60) == 0) {
        // Starting over: the window is empty again.
        sum.Clear();
        pushed.clear();
      }
      sum.Push(x);
      pushed.push_back(x);
      if (static_cast<std::int64_t>(pushed.size()) < length) {
        // Not a full window yet: there is no sum of `length` values.
        if (sum.Exact() && ++failures <= 20) ADD_FAILURE() << "exact after " << pushed.size() << " values";
        continue;
      }
      Decimal want;
      for (std::size_t j = pushed.size() - static_cast<std::size_t>(length); j < pushed.size(); ++j) {
        want = ctx.Add(want, pushed[j]);
      }
      ++checked;
      if (!sum.Exact()) continue;
      ++exact;
      const Decimal a = want, b = x;  // named in the failure text
      EXPECT_SAME(sum.Value(), want, "WindowSum of " + std::to_string(length) + " at step " + std::to_string(k));
    }
  }
  EXPECT_EQ(failures, 0);
  // The running total served a good part of the windows.
  EXPECT_GT(exact, checked / 10);
}

TEST(DecimalDifferential, RunningSumEqualsFoldingAdd) {
  // Runs of prices at one exponent (the word form), broken by other
  // exponents, signs that cancel to zero, long and special values, and sums
  // that outgrow the precision or the exponent range of small contexts.
  const std::uint64_t rounds = EnvOr("DECIMAL_DIFF_ROUNDS", 60000) / 10;
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218) + 2);
  int failures = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const Context ctx = gen.AnyContext();
    const Decimal b = gen.Below(4) == 0 ? gen.Any(-5, 5) : Decimal();
    const Decimal a;  // named in the failure text
    Accumulator acc(ctx, b);
    Decimal want = b;
    const std::int32_t exp = gen.Below(3) == 0 ? ctx.Etiny() + gen.Below(3) : -gen.Below(10);
    const int steps = 1 + gen.Below(40);
    for (int k = 0; k < steps; ++k) {
      Decimal x;
      const int r = gen.Below(20);
      if (r < 14) {
        x = Decimal::FromParts(gen.Below(4) == 0, gen.Digits(1 + gen.Below(18)), exp);
      } else if (r < 16) {
        x = want.Neg();  // cancels to zero
      } else if (r < 19) {
        x = gen.Finite(exp - 3, exp + 3);
      } else {
        x = gen.Any(exp - 3, exp + 3);
      }
      acc.Add(x);
      want = ctx.Add(want, x);
      EXPECT_SAME(acc.Value(), want, "Accumulator step " + std::to_string(k));
    }
  }
  EXPECT_EQ(failures, 0);
}

// LinearStep as the averages run it, where its half-even 16-digit kernel
// takes the step: weights alpha = s / (n + 1) and 1 - alpha, or short or
// long weights of either sign, over series whose previous result is the next
// step's y. The values are prices at one exponent or several, of 1 to 18
// digits, built to end in 5 (ties in a product or the sum), all nines
// (carries), cancelling (a weight and its negation), or at the edge of the
// kernel's exponent range; now and then a zero, a special, a long value or
// another context sends the step elsewhere. Every step must equal the three
// rounded operations on the general path.
TEST(DecimalDifferential, AverageStepAgreesWithTheGeneralPath) {
  const std::uint64_t rounds = EnvOr("DECIMAL_DIFF_ROUNDS", 60000);
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218) + 5);
  int failures = 0;
  const auto value = [&gen](int digits, std::int32_t exp, bool negative) {
    return Decimal::FromParts(negative, gen.Digits(digits), exp);
  };
  const std::int32_t edge = 1 << 18;  // the kernel's operand exponents lie within +-edge
  for (std::uint64_t chain = 0; chain < rounds / 5 + 1; ++chain) {
    Context ctx;
    if (gen.Below(8) == 0) {
      ctx.precision = 15 + gen.Below(4);
      ctx.rounding = gen.Mode();
    }
    Decimal a, b;
    switch (gen.Below(4)) {
      case 0:
      case 1: {
        const std::int64_t n = 1 + gen.Below(gen.Below(2) == 0 ? 30 : 1000);
        a = ctx.Div(Decimal::FromInt64(1 + gen.Below(3)), Decimal::FromInt64(n + 1));
        b = ctx.Sub(Decimal::FromInt64(1), a);
        break;
      }
      case 2: {
        const char* shorts[] = {"5", "25", "125", "75", "9", "99999999999999999", "1"};
        a = Decimal::FromParts(gen.Below(5) == 0, shorts[gen.Below(7)], -gen.Below(4));
        b = gen.Below(3) == 0 ? a.Neg() : Decimal::FromParts(gen.Below(5) == 0, shorts[gen.Below(7)], -gen.Below(4));
        break;
      }
      default:
        a = value(1 + gen.Below(18), -18 + gen.Below(20), gen.Below(4) == 0);
        b = value(1 + gen.Below(18), -18 + gen.Below(20), gen.Below(4) == 0);
    }
    const LinearStep step(ctx, a, b);
    std::int32_t e = -gen.Below(9);
    if (gen.Below(10) == 0) e = (gen.Below(2) == 0 ? edge : -edge) - 8 + gen.Below(16);
    Decimal y = value(1 + gen.Below(18), e, false);
    for (int k = 0; k < 20; ++k) {
      Decimal x;
      switch (gen.Below(20)) {
        case 0: x = Decimal::FromParts(gen.Below(2) == 0, "0", e); break;
        case 1: x = gen.Any(-30, 30); break;  // specials, long values, other exponents
        case 2: x = value(1 + gen.Below(18), e + gen.Below(5) - 2, false); break;
        case 3: x = y.Neg(); break;  // the step cancels when the weights are equal
        case 4: x = Decimal::FromParts(false, std::string(static_cast<std::size_t>(1 + gen.Below(18)), '9'), e); break;
        default: x = value(1 + gen.Below(18), e, gen.Below(8) == 0);
      }
      const Decimal got = step(x, y);
      const Decimal want = gmp::Add(ctx, gmp::Mul(ctx, a, x), gmp::Mul(ctx, b, y));
      EXPECT_SAME(got, want, "step(" + x.SciString() + ", " + y.SciString() + ") with weights ");
      // Mostly the next step's y is this result, as in the averages.
      y = gen.Below(10) == 0 ? value(1 + gen.Below(18), e + gen.Below(3) - 1, gen.Below(6) == 0) : got;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(DecimalDifferential, StepQuotientsByMultiplicationAreExactOrShortOnlyBelowTheRoundingPoint) {
  // The step divides by 10^k with multiplications whose quotient may be one
  // short, which its rounding absorbs only while the exact remainder is
  // small: below 10^k / 16 for a weight's product, 10^k / 8 for a sum. Never
  // more than one short, never too large. Weights and operands at the ends of
  // their ranges, at remainders just above zero, and at random.
  using internal::U128;
  Operands gen(EnvOr("DECIMAL_DIFF_SEED", 20261218) + 6);
  const auto random_word = [&gen](int digits) {
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i) v = v * 10 + static_cast<std::uint64_t>(i == 0 ? 1 + gen.Below(9) : gen.Below(10));
    return v;
  };
  std::vector<std::uint64_t> words = {1, 2, 3, 5, 9, 10, 99, 125, 999999999999999999ULL, 100000000000000000ULL,
                                      9047619047619048ULL, 952380952380952ULL, 500000000000000001ULL,
                                      1152921504606846975ULL};  // 2^60 - 1
  for (int digits = 1; digits <= 18; ++digits) {
    for (int i = 0; i < 6; ++i) words.push_back(random_word(digits));
  }
  int failures = 0;
  const auto check = [&failures](const char* what, std::uint64_t w, std::uint64_t z, int k, U128 product,
                                 std::uint64_t got, unsigned short_factor) {
    const U128 d = internal::Pow10(k);
    const U128 exact = product / d;
    const bool ok = got == exact || (got + 1 == exact && product % d * short_factor < d);
    if (!ok && ++failures <= 20) {
      ADD_FAILURE() << what << " w=" << w << " z=" << z << " k=" << k << ": " << got << " against "
                    << static_cast<std::uint64_t>(exact) << ", remainder "
                    << static_cast<std::uint64_t>(product % d);
    }
  };
  for (const std::uint64_t w : words) {
    if (w >= internal::Pow10U64(18)) continue;  // weights have at most 18 digits
    const internal::WeightReciprocals rw(w, internal::DigitsOf64(w));
    for (int k = 1; k <= 18; ++k) {
      const U128 d = internal::Pow10(k);
      std::vector<std::uint64_t> zs = words;
      // Products a little above a multiple of 10^k, where a short quotient
      // would show.
      for (std::uint64_t j = 1; j < 4; ++j) {
        const U128 z = (j * d + w - 1) / w;
        if (z < (U128{1} << 60)) zs.push_back(static_cast<std::uint64_t>(z));
      }
      for (const std::uint64_t z : zs) {
        const U128 product = static_cast<U128>(w) * z;
        if (product / d >= internal::Pow10(17)) continue;  // beyond what the step asks of it
        check("weight", w, z, k, product, rw.Quotient(z, k), 16);
      }
    }
  }
  const auto& rec = internal::kPow10Reciprocals64;
  std::vector<std::uint64_t> sums = {0, 1, 9, 10, 11, (std::uint64_t{1} << 61) - 1, 1999999999999999999ULL,
                                     1000000000000000000ULL};
  for (int k = 1; k <= 18; ++k) {
    const std::uint64_t d = internal::Pow10U64(k);
    for (const std::uint64_t m : {d - 1, d, d + 1, d / 2, (std::uint64_t{1} << 61) / d * d, 2 * d + 1}) {
      sums.push_back(m);
    }
  }
  for (int i = 0; i < 200; ++i) sums.push_back(random_word(1 + gen.Below(18)));
  for (int k = 1; k <= 18; ++k) {
    for (const std::uint64_t m : sums) check("sum", 0, m, k, m, rec.Quotient(m, k), 8);
  }
  // The lane for operands of the kernel's precision picks the same
  // reciprocals as the table.
  for (const std::uint64_t w : {9047619047619048ULL, 952380952380952ULL, 25ULL, 999999999999999999ULL}) {
    const int digits = internal::DigitsOf64(w);
    const internal::WeightReciprocals rw(w, digits);
    ASSERT_TRUE(rw.full.ok) << w;
    const int k0 = rw.full.k0;
    EXPECT_EQ(k0, digits - 1);
    EXPECT_EQ(rw.full.hi0, rw.hi[k0]);
    EXPECT_EQ(rw.full.lo1, rw.lo[k0 + 1]);
    EXPECT_EQ(rw.full.d1, internal::Pow10U64(k0 + 1));
    EXPECT_TRUE(rw.full.limit == internal::Pow10(digits + internal::kKernelPrecision - 1)) << w;
  }
  EXPECT_EQ(failures, 0);
}

TEST(DecimalDifferential, ValuesCrossIntoTheGeneralPathAndBack) {
  // 38 nines and one more: the first value is inline, the product is not, and
  // rounding or dividing brings it back.
  const Context ctx;
  const Decimal nines = Decimal::FromParts(false, std::string(38, '9'), 0);
  ASSERT_TRUE(nines.IsInline());
  auto sum = Decimal::AddExact(nines, Decimal::FromInt64(1));
  EXPECT_FALSE(sum.IsInline());
  EXPECT_EQ(sum.SciString(), "1" + std::string(38, '0'));
  const Decimal back = Decimal::SubExact(sum, Decimal::FromInt64(1));
  EXPECT_TRUE(back.IsInline());
  EXPECT_EQ(Decimal::Compare(back, nines), 0);

  auto square = Decimal::MulExact(nines, nines);
  ASSERT_TRUE(square.ok());
  EXPECT_FALSE(square->IsInline());
  const Decimal rounded = ctx.Plus(*square);
  EXPECT_TRUE(rounded.IsInline());
  EXPECT_EQ(rounded.SciString(), "1.000000000000000E+76");
  auto quotient = Decimal::DivToExponent(*square, nines, 0, Rounding::kHalfUp);
  ASSERT_TRUE(quotient.ok());
  EXPECT_TRUE(quotient->IsInline());
  EXPECT_EQ(Decimal::Compare(*quotient, nines), 0);
  // Parsing decides by the significant digits, not the length of the text.
  auto padded = Parse("000000000000000000000000000000000000000000012.5000");
  ASSERT_TRUE(padded.ok());
  EXPECT_TRUE(padded->IsInline());
  EXPECT_EQ(padded->SciString(), "12.5000");
}

}  // namespace
}  // namespace decimal
