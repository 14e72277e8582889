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

#include "decimal/decimal.hpp"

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

}  // namespace decimal
