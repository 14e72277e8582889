#pragma once
// Arithmetic rounded to a context, as General Decimal Arithmetic
// defines it: results are rounded to `precision` significant
// digits with `rounding`, exponents are kept within [emin, emax] (overflow
// gives an infinity or the largest finite value, underflow subnormal values),
// and no condition traps: invalid operations give a quiet NaN, division of a
// non-zero value by zero an infinity. A signalling NaN operand gives a quiet
// NaN with its payload.
//
// A Context is a small value; its operations are pure and thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "decimal/decimal.hpp"
#include "decimal/internal/step_kernel.hpp"

namespace decimal {

struct Context {
  std::int32_t precision = 16;
  Rounding rounding = Rounding::kHalfEven;
  std::int32_t emax = 999'999;
  std::int32_t emin = -999'999;

  /// `x` rounded to this context (unary plus); sNaN becomes NaN.
  Decimal Plus(const Decimal& x) const;
  /// -x rounded to this context; -(0) is +0.
  Decimal Minus(const Decimal& x) const;
  /// |x| rounded to this context.
  Decimal Abs(const Decimal& x) const;
  Decimal Add(const Decimal& a, const Decimal& b) const;
  Decimal Sub(const Decimal& a, const Decimal& b) const;
  Decimal Mul(const Decimal& a, const Decimal& b) const;
  Decimal Div(const Decimal& a, const Decimal& b) const;
  /// a x x + b x y with both products and the sum rounded: exactly
  /// Add(Mul(a, x), Mul(b, y)), in one step for short operands (the
  /// recurrence of exponential and Wilder averages).
  Decimal AddProducts(const Decimal& a, const Decimal& x, const Decimal& b, const Decimal& y) const;
  /// Correctly rounded square root (always half-even, as General Decimal Arithmetic
  /// requires); NaN for negative operands.
  Decimal Sqrt(const Decimal& x) const;
  /// The integer nearest to x in direction `mode`, not limited to the
  /// precision (to-integral-value).
  Decimal ToIntegral(const Decimal& x, Rounding mode) const;
  /// Fixed-point text with exactly `places` fractional digits (at least 0),
  /// rounded with this context's rounding; specials as "NaN", "Infinity", ...
  std::string FormatFixed(const Decimal& x, int places) const;

  /// The smallest exponent a subnormal result can have.
  std::int64_t Etiny() const { return static_cast<std::int64_t>(emin) - precision + 1; }
};

/// The step a x x + b x y of exponential and Wilder averages for fixed a and
/// b: exactly ctx.AddProducts(a, x, b, y), with what depends only on a, b
/// and the context worked out once. A small value; thread-safe to call.
class LinearStep {
 public:
  /// 0 x x + 0 x y in the default context.
  LinearStep() = default;
  LinearStep(const Context& ctx, const Decimal& a, const Decimal& b);

  [[gnu::always_inline]] Decimal operator()(const Decimal& x, const Decimal& y) const {
    if (kernel_) {
      // Half-even at 16 digits on word operands: the kernel, in the caller.
      internal::KernelWord wx, wy, r;
      if (internal::KernelOperand(x, wx) && internal::KernelOperand(y, wy) &&
          internal::KernelStepNoDivide<internal::kKernelPrecision>({a_coef_, a_exp_, a_digits_, a_negative_},
                                                                   a_rec_, wx,
                                                                   {b_coef_, b_exp_, b_digits_, b_negative_},
                                                                   b_rec_, wy, r)) {
        return internal::Access::Make(Kind::kFinite, r.negative, static_cast<std::int32_t>(r.e), r.c, r.d);
      }
    }
    return General(x, y);
  }

 private:
  // Everything the half-even kernel does not take: the word path, then
  // Context::AddProducts.
  [[gnu::noinline]] Decimal General(const Decimal& x, const Decimal& y) const;

  Context ctx_;
  Decimal a_, b_;
  // a's and b's coefficients, exponents, digit counts and signs when the
  // short path applies to them (fast_).
  std::uint64_t a_coef_ = 0, b_coef_ = 0;
  std::int32_t a_exp_ = 0, b_exp_ = 0;
  std::int32_t a_digits_ = 0, b_digits_ = 0;
  bool a_negative_ = false, b_negative_ = false;
  internal::WeightReciprocals a_rec_, b_rec_;  // the kernel's divisions by 10^k as multiplications
  bool fast_ = false;
  bool kernel_ = false;  // fast_, half-even and precision 16: the step kernel applies
};

/// A sum built one value at a time: after each Add(x) the value is exactly
/// what `sum = ctx.Add(sum, x)` gives, rounding included. Runs of values with
/// the exponent of the sum (prices of one market) are added in a 64-bit word
/// without building a value per step. Keeps a reference to `ctx`, which
/// must outlive it; one thread.
class Accumulator {
 public:
  explicit Accumulator(const Context& ctx, const Decimal& start = Decimal()) : ctx_(ctx) { Load(start); }

  void Add(const Decimal& x) {
    if (word_ && x.IsWordWith(exponent_)) {
      const std::uint64_t y = x.lo_;
      std::uint64_t mag;
      bool negative;
      if (negative_ == x.meta_.negative) {
        mag = coef_ + y;
        negative = negative_;
      } else if (coef_ >= y) {
        mag = coef_ - y;
        negative = negative_;
      } else {
        mag = y - coef_;
        negative = x.meta_.negative;
      }
      // Below 10^precision the sum keeps every digit: nothing to round.
      if (mag != 0 && mag < limit_) {
        coef_ = mag;
        negative_ = negative;
        return;
      }
    }
    AddSlow(x);
  }

  /// The sum so far.
  Decimal Value() const;

 private:
  bool WordFits(const Decimal& v) const;
  void Load(const Decimal& v);
  void AddSlow(const Decimal& x);

  const Context& ctx_;
  Decimal value_;               // the sum when word_ is false
  std::uint64_t coef_ = 0;      // the sum's coefficient when word_ is true
  std::uint64_t limit_ = 0;     // 10^precision
  std::int32_t exponent_ = 0;
  bool negative_ = false;
  bool word_ = false;
};

/// The sum of the last `length` values pushed, as folding Context::Add over
/// them, oldest first, from zero gives it, kept as a running total so that a
/// window sliding by one value costs one step instead of `length`. The total
/// is that fold exactly only while no step of the fold can round: every value
/// of the window finite, at one exponent (at most 0) with a coefficient below
/// 2^63, and their magnitudes summing below 10^precision. `Exact` tells;
/// otherwise the caller folds the window itself. One thread; a copy is
/// independent. Push is constant time, except that a value at another
/// exponent starts a new run (time proportional to `length`).
class WindowSum {
 public:
  WindowSum(const Context& ctx, std::int64_t length);

  /// Appends x as the newest value; the oldest of a full window drops out.
  void Push(const Decimal& x);
  /// Forgets every value pushed, as a new WindowSum of the same length.
  void Clear();
  /// Whether `length` values were pushed and their fold is the running total.
  bool Exact() const { return unknown_ == 0 && magnitude_ < limit_; }
  /// The fold of the window; only meaningful when Exact().
  Decimal Value() const;
  std::int64_t Length() const { return length_; }

 private:
  __extension__ typedef __int128 I128;
  __extension__ typedef unsigned __int128 U128;

  void Restart(std::int32_t exponent);

  Context ctx_;
  std::int64_t length_;
  std::vector<std::int64_t> ring_;  // signed coefficients of the window, oldest at head_
  std::size_t head_ = 0;
  I128 total_ = 0;
  U128 magnitude_ = 0;  // sum of the coefficients' magnitudes
  U128 limit_ = 0;      // 10^precision; 0 when the context never allows a running total
  std::int64_t unknown_;  // pushes until every value of the window is counted in the totals
  std::int32_t exponent_ = 1;  // of the run; 1 before the first
};

}  // namespace decimal
