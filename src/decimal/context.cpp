#include "decimal/context.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "decimal/internal/coef.hpp"
#include "decimal/internal/reference.hpp"
#include "decimal/internal/small.hpp"
#include "decimal/internal/step_kernel.hpp"

namespace decimal {

using internal::Access;
using internal::DigitsOf;
using internal::Mpz;
using internal::U128;

namespace {

// Inline arithmetic serves contexts whose results fit 38 digits.
bool InlineContext(const Context& ctx) { return ctx.precision >= 1 && ctx.precision <= 34; }

bool FiniteInline(const Decimal& d) { return d.IsFinite() && d.IsInline(); }

// The sum of two signed magnitudes of the same scale, as a magnitude and a
// sign: a difference takes the sign of the larger magnitude.
template <class T>
struct SignedSum {
  T mag;
  bool negative;
};

template <class T>
SignedSum<T> AddSigned(T x, bool x_negative, T y, bool y_negative) {
  if (x_negative == y_negative) return {x + y, x_negative};
  if (x >= y) return {x - y, x_negative};
  return {y - x, y_negative};
}

Decimal InlineValue(bool negative, std::int64_t exponent, U128 c, int digits) {
  return Access::Make(Kind::kFinite, negative, static_cast<std::int32_t>(exponent), c, digits);
}

// The result of an overflow for the context's rounding: an infinity, or the
// largest finite value when rounding never moves away from zero on that side.
Decimal Overflow(const Context& ctx, bool negative) {
  bool to_infinity = true;
  switch (ctx.rounding) {
    case Rounding::kDown: to_infinity = false; break;
    case Rounding::kFloor: to_infinity = negative; break;
    case Rounding::kCeiling: to_infinity = !negative; break;
    default: break;
  }
  if (to_infinity) return Decimal::Infinity(negative);
  Mpz m;
  internal::Pow10(m.v, static_cast<std::uint64_t>(ctx.precision));
  mpz_sub_ui(m.v, m.v, 1);
  return internal::MakeFrom(Kind::kFinite, negative, ctx.emax - ctx.precision + 1, m.v);
}

// A quiet NaN with x's sign and payload, the payload cut to the precision
// (its last digits).
Decimal QuietNaN(const Context& ctx, const Decimal& x) {
  if (x.IsInline()) {
    U128 payload = Access::Small(x);
    if (ctx.precision >= 0 && ctx.precision <= internal::kMaxPow10 && Access::SmallDigits(x) > ctx.precision) {
      payload %= internal::Pow10(ctx.precision);
    }
    return Access::Make(Kind::kNaN, x.IsNegative(), 0, payload);
  }
  std::string payload = x.CoefficientDigits();
  if (payload.size() > static_cast<std::size_t>(ctx.precision)) {
    payload = payload.substr(payload.size() - static_cast<std::size_t>(ctx.precision));
  }
  return Decimal::NaN(x.IsNegative(), payload);
}

// The NaN result of an operation with a NaN operand: signalling ones first.
Decimal PropagateNaN(const Context& ctx, const Decimal& a, const Decimal& b) {
  if (a.IsSignaling()) return QuietNaN(ctx, a);
  if (b.IsSignaling()) return QuietNaN(ctx, b);
  if (a.IsNaN()) return QuietNaN(ctx, a);
  return QuietNaN(ctx, b);
}

Decimal InvalidOperation() { return Decimal::NaN(); }

std::int64_t FloorDiv2(std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// ---- inline path: coefficients below 2^128, precision up to 34 ----

// Rounds sign x coef x 10^exp into the context; `digits` are coef's.
[[gnu::always_inline]] inline Decimal FixInline(const Context& ctx, bool negative, U128 coef, std::int64_t exp, int digits) {
  const std::int64_t etiny = ctx.Etiny();
  const std::int64_t etop = static_cast<std::int64_t>(ctx.emax) - ctx.precision + 1;
  if (coef == 0) {
    const std::int64_t e = std::min<std::int64_t>(std::max(exp, etiny), ctx.emax);
    return InlineValue(negative, e, 0, 1);
  }
  std::int64_t exp_min = digits + exp - ctx.precision;
  if (exp_min > etop) return Overflow(ctx, negative);
  exp_min = std::max(exp_min, etiny);
  if (exp >= exp_min) return InlineValue(negative, exp, coef, digits);
  const std::int64_t k = exp_min - exp;
  int d;
  if (k < digits && k <= 19 && static_cast<std::uint64_t>(coef >> 64) < internal::Pow10U64(static_cast<int>(k))) {
    // The usual case: a few digits go, the quotient fits a word.
    std::uint64_t r;
    std::uint64_t q = internal::DivPow10Word(coef, static_cast<int>(k), r);
    const std::uint64_t half = internal::Pow10U64(static_cast<int>(k)) / 2;
    bool up;
    if (ctx.rounding == Rounding::kHalfEven) {
      up = r > half || (r == half && (q & 1) != 0);
    } else {
      up = internal::RoundsUp(ctx.rounding, negative, r < half ? -1 : (r == half ? 0 : 1), r == 0, (q & 1) != 0);
    }
    d = digits - static_cast<int>(k);
    if (up) {
      ++q;
      if (q == internal::Pow10U64(d)) ++d;
    }
    coef = q;
  } else {
    coef = internal::DivPow10RoundSmall(coef, k, ctx.rounding, negative);
    d = DigitsOf(coef);
  }
  if (d > ctx.precision) {
    // A carry made 99..9 into 100..0: drop the extra zero.
    coef /= 10;
    --d;
    ++exp_min;
    if (exp_min > etop) return Overflow(ctx, negative);
  }
  return InlineValue(negative, exp_min, coef, d);
}

// a + b for finite inline operands; false when an aligned coefficient would
// not fit 128 bits.
bool AddInline(const Context& ctx, const Decimal& a, const Decimal& b, Decimal& out) {
  const std::int64_t ea = a.Exponent();
  const std::int64_t eb = b.Exponent();
  const std::int64_t exp = std::min(ea, eb);
  const bool negative_zero = ctx.rounding == Rounding::kFloor && a.IsNegative() != b.IsNegative();
  const U128 ca = Access::Small(a);
  const U128 cb = Access::Small(b);
  if (ca == 0 && cb == 0) {
    out = FixInline(ctx, negative_zero || (a.IsNegative() && b.IsNegative()), 0, exp, 1);
    return true;
  }
  if (ca == 0 || cb == 0) {
    // Only the non-zero operand matters, at no more than precision + 1 extra
    // digits of the zero's exponent.
    const Decimal& x = ca == 0 ? b : a;
    const std::int64_t xe = x.Exponent();
    const std::int64_t e = std::max<std::int64_t>(exp, xe - ctx.precision - 1);
    const std::int64_t shift = xe - e;
    const int digits = Access::SmallDigits(x) + static_cast<int>(shift);
    if (digits > internal::kMaxPow10) return false;
    out = FixInline(ctx, x.IsNegative(), Access::Small(x) * internal::Pow10(static_cast<int>(shift)), e, digits);
    return true;
  }
  // Align the operands. When the smaller one lies entirely below the digits
  // that can survive rounding, it only acts as a sticky digit: 1 at a low
  // enough exponent.
  const bool a_big = ea >= eb;
  const Decimal& big = a_big ? a : b;
  const Decimal& small = a_big ? b : a;
  const std::int64_t big_exp = a_big ? ea : eb;
  const int big_len = Access::SmallDigits(big);
  U128 cs = a_big ? cb : ca;
  std::int64_t small_exp = a_big ? eb : ea;
  const std::int64_t floor_exp = big_exp + std::min<std::int64_t>(-1, big_len - ctx.precision - 2);
  if (Access::SmallDigits(small) + small_exp - 1 < floor_exp) {
    cs = 1;
    small_exp = floor_exp;
  }
  const std::int64_t shift = big_exp - small_exp;
  if (big_len + shift > internal::kMaxPow10) return false;
  const U128 cbig = a_big ? ca : cb;
  const U128 x = ((cbig >> 64) == 0 && shift <= 19)
                     ? static_cast<U128>(static_cast<std::uint64_t>(cbig)) * internal::Pow10U64(static_cast<int>(shift))
                     : cbig * internal::Pow10(static_cast<int>(shift));
  const auto [mag, negative] = AddSigned(x, big.IsNegative(), cs, small.IsNegative());
  if (mag == 0) {
    out = FixInline(ctx, negative_zero, 0, exp, 1);
    return true;
  }
  out = FixInline(ctx, negative, mag, small_exp, DigitsOf(mag));
  return true;
}

bool MulInline(const Context& ctx, const Decimal& a, const Decimal& b, Decimal& out) {
  const U128 ca = Access::Small(a);
  const U128 cb = Access::Small(b);
  U128 p;
  if (((ca | cb) >> 64) == 0) {
    p = static_cast<U128>(static_cast<std::uint64_t>(ca)) * static_cast<std::uint64_t>(cb);
    out = FixInline(ctx, a.IsNegative() != b.IsNegative(), p,
                    static_cast<std::int64_t>(a.Exponent()) + b.Exponent(), DigitsOf(p));
    return true;
  }
  if (__builtin_mul_overflow(ca, cb, &p)) {
    return false;
  }
  const std::int64_t exp = static_cast<std::int64_t>(a.Exponent()) + b.Exponent();
  out = FixInline(ctx, a.IsNegative() != b.IsNegative(), p, exp, DigitsOf(p));
  return true;
}

// 5^k (k in [0, 27]) as an inverse modulo 2^64 and the largest multiple
// quotient: q is a multiple of 5^k exactly when q x inverse <= limit, and
// then q / 5^k = q x inverse (exact division by an odd number).
struct Pow5Inverses {
  std::uint64_t inverse[28];
  std::uint64_t limit[28];
  constexpr Pow5Inverses() : inverse(), limit() {
    std::uint64_t p = 1;
    for (int k = 0; k < 28; ++k) {
      std::uint64_t x = p;  // Newton's iteration doubles the correct low bits
      for (int i = 0; i < 6; ++i) x *= 2 - p * x;
      inverse[k] = x;
      limit[k] = ~std::uint64_t{0} / p;
      p *= 5;
    }
  }
};
inline constexpr Pow5Inverses kPow5{};

// Removes the trailing zeros of an exact quotient q (not zero) while exp
// stays at most `ideal`: 10^z divides q when 2^z does (the trailing zero
// bits) and 5^z does, so z is found with a multiplication or two instead of
// a division per zero.
void StripExact(std::uint64_t& q, std::int64_t& exp, std::int64_t ideal) {
  int z = static_cast<int>(std::min<std::int64_t>({std::countr_zero(q), ideal - exp, 27}));
  while (z > 0 && q * kPow5.inverse[z] > kPow5.limit[z]) --z;
  if (z > 0) {
    q = (q >> z) * kPow5.inverse[z];
    exp += z;
  }
}

// a / b for finite inline operands, b not zero.
bool DivInline(const Context& ctx, const Decimal& a, const Decimal& b, Decimal& out) {
  const bool negative = a.IsNegative() != b.IsNegative();
  const std::int64_t ideal = static_cast<std::int64_t>(a.Exponent()) - b.Exponent();
  U128 n = Access::Small(a);
  if (n == 0) {
    out = FixInline(ctx, negative, 0, ideal, 1);
    return true;
  }
  U128 d = Access::Small(b);
  const int da = Access::SmallDigits(a);
  const int db = Access::SmallDigits(b);
  // Enough quotient digits for the precision plus one rounding digit; a
  // non-zero remainder becomes a sticky digit so that rounding sees it.
  const std::int64_t shift = static_cast<std::int64_t>(db) - da + ctx.precision + 1;
  std::int64_t exp = ideal - shift;
  if (shift >= 0) {
    if (da + shift > internal::kMaxPow10) return false;
    n *= internal::Pow10(static_cast<int>(shift));
  } else {
    if (db - shift > internal::kMaxPow10) return false;
    d *= internal::Pow10(static_cast<int>(-shift));
  }
  U128 q;
  bool rem_zero;
  if ((d >> 64) == 0) {
    std::uint64_t r;
    q = internal::DivMod64(n, static_cast<std::uint64_t>(d), r);
    rem_zero = r == 0;
  } else {
    q = n / d;
    rem_zero = q * d == n;
  }
  if ((q >> 64) == 0) {
    auto q64 = static_cast<std::uint64_t>(q);
    if (!rem_zero) {
      if (q64 % 5 == 0) ++q64;
    } else {
      // Exact quotient: come back as close to the ideal exponent as possible.
      StripExact(q64, exp, ideal);
    }
    q = q64;
  } else if (!rem_zero) {
    if (q % 5 == 0) ++q;
  } else {
    while (exp < ideal && q % 10 == 0) {
      q /= 10;
      ++exp;
    }
  }
  out = FixInline(ctx, negative, q, exp, DigitsOf(q));
  return true;
}

U128 ISqrt(U128 c) {
  if (c == 0) return 0;
  auto s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(c)));
  if (s == 0) s = 1;
  // One Newton step brings the double estimate within one unit.
  std::uint64_t r;
  const U128 q = internal::DivMod64(c, s, r);
  U128 t = (static_cast<U128>(s) + q) / 2;
  while (t * t > c) --t;
  while ((t + 1) * (t + 1) <= c) ++t;
  return t;
}

// Square root of a positive finite inline x.
bool SqrtInline(const Context& ctx, const Decimal& x, Decimal& out) {
  const std::int64_t prec = static_cast<std::int64_t>(ctx.precision) + 1;
  const std::int64_t xe = x.Exponent();
  const std::int64_t len = Access::SmallDigits(x);
  std::int64_t e = FloorDiv2(xe);
  U128 c = Access::Small(x);
  int c_digits = static_cast<int>(len);
  std::int64_t l;
  if ((xe & 1) != 0) {
    if (len + 1 > internal::kMaxPow10) return false;
    c *= 10;
    ++c_digits;
    l = FloorDiv2(len) + 1;
  } else {
    l = FloorDiv2(len + 1);
  }
  // Scale c so that its root has prec digits.
  const std::int64_t shift = prec - l;
  bool exact = true;
  if (shift >= 0) {
    if (c_digits + 2 * shift > internal::kMaxPow10) return false;
    c *= internal::Pow10(static_cast<int>(2 * shift));
  } else {
    if (-2 * shift > internal::kMaxPow10) return false;
    const U128 p = internal::Pow10(static_cast<int>(-2 * shift));
    const U128 q = c / p;
    exact = q * p == c;
    c = q;
  }
  e -= shift;
  U128 n = ISqrt(c);
  exact = exact && n * n == c;
  if (exact) {
    if (shift >= 0) {
      n /= internal::Pow10(static_cast<int>(shift));
    } else {
      if (-shift + DigitsOf(n) > internal::kMaxPow10) return false;
      n *= internal::Pow10(static_cast<int>(-shift));
    }
    e += shift;
  } else if (n % 5 == 0) {
    ++n;
  }
  Context half_even = ctx;
  half_even.rounding = Rounding::kHalfEven;
  out = FixInline(half_even, false, n, e, DigitsOf(n));
  return true;
}

// ---- word path: precision up to 18, non-zero operands of up to 18 digits ----
//
// The operations the indicators run most (products of prices and constants,
// their sums, quotients of sums) on 64-bit coefficients, for results in the
// normal exponent range. Each gives exactly what the inline path gives and
// returns false for anything else (zero operands and results, subnormal or
// overflowing results, intermediates beyond the word), so the caller takes
// the inline path.

struct Word {
  std::uint64_t c;  // not zero, below 10^18
  std::int64_t e;
  int d;  // digits of c
  bool negative;
};

bool WordContext(const Context& ctx) { return ctx.precision >= 1 && ctx.precision <= 18; }

[[gnu::always_inline]] inline bool ToWord(const Decimal& x, Word& w) {
  const int d = Access::SmallDigits(x);
  if (!x.IsFinite() || !x.IsInline() || d > 18 || x.IsZero()) return false;
  w = {static_cast<std::uint64_t>(Access::Small(x)), x.Exponent(), d, x.IsNegative()};
  return true;
}

Decimal FromWord(const Word& w) { return InlineValue(w.negative, w.e, w.c, w.d); }

// Whether a truncated quotient q with the discarded part r (half: half a
// unit of q's last digit) grows by one in magnitude. Half-even, the default,
// takes no branch: its outcome follows the data.
[[gnu::always_inline]] inline bool RoundUpWord(const Context& ctx, bool negative, std::uint64_t q, std::uint64_t r,
                                               std::uint64_t half) {
  if (ctx.rounding == Rounding::kHalfEven) {
    // Above half, or exactly half with q odd.
    return r + (q & 1) > half;
  }
  return internal::RoundsUp(ctx.rounding, negative, r < half ? -1 : (r == half ? 0 : 1), r == 0, (q & 1) != 0);
}

// sign x c x 10^exp (c not zero, of d digits) rounded to the precision as
// FixInline rounds it, when neither the rounding nor the result leaves the
// normal exponent range and the discarded digits fit a word division.
// kInRange: the caller knows that the exponents cannot leave the normal
// range (see InSafeRange) and the checks are left out.
template <bool kInRange = false>
[[gnu::always_inline]] inline bool RoundToWord(const Context& ctx, bool negative, U128 c, int d, std::int64_t exp,
                                               Word& out) {
  const int p = ctx.precision;
  if (d <= p) {
    if (!kInRange && (exp < ctx.Etiny() || exp + d - 1 > ctx.emax)) return false;
    out = {static_cast<std::uint64_t>(c), exp, d, negative};
    return true;
  }
  const int k = d - p;
  if (k > 19) return false;
  const internal::Pow10Divisor& div = internal::kPow10Divisors.v[k];
  if (static_cast<std::uint64_t>(c >> 64) >= div.value) return false;
  std::uint64_t r;
  std::uint64_t q = internal::DivPow10Word(c, div, r);
  q += RoundUpWord(ctx, negative, q, r, div.value / 2) ? 1 : 0;
  exp += k;
  if (q == internal::Pow10U64(p)) [[unlikely]] {
    // 99..9 became 100..0: one zero goes.
    q /= 10;
    ++exp;
  }
  if (!kInRange && (exp < ctx.Etiny() || exp + p - 1 > ctx.emax)) return false;
  out = {q, exp, p, negative};
  return true;
}

// Digits of the magnitude of a sum of two aligned operands of which the
// longer has n digits (n in [1, 38]). A sum of equal signs has n or n + 1
// digits: one comparison with a constant that does not wait for the sum. A
// difference can cancel any number of digits and is counted in full.
[[gnu::always_inline]] inline int SumDigits(U128 mag, int n, bool same_sign) {
  if (same_sign) return n + static_cast<int>(mag >= internal::Pow10(n));
  return DigitsOf(mag);
}

// a + b as AddInline computes it for non-zero operands.
template <bool kInRange = false>
[[gnu::always_inline]] inline bool AddWords(const Context& ctx, const Word& a, const Word& b, Word& out) {
  const bool same_sign = a.negative == b.negative;
  if (a.e == b.e) {
    const auto [mag, negative] = AddSigned(a.c, a.negative, b.c, b.negative);  // below 2 x 10^18
    if (mag == 0) return false;
    return RoundToWord<kInRange>(ctx, negative, mag, SumDigits(mag, std::max(a.d, b.d), same_sign), a.e, out);
  }
  // The operands as scalars (selected, not referenced, so that they stay in
  // registers): "big" has the larger exponent.
  const bool a_big = a.e > b.e;
  const std::uint64_t big_c = a_big ? a.c : b.c;
  const std::int64_t big_e = a_big ? a.e : b.e;
  const int big_d = a_big ? a.d : b.d;
  const bool big_negative = a_big ? a.negative : b.negative;
  std::uint64_t cs = a_big ? b.c : a.c;
  std::int64_t small_exp = a_big ? b.e : a.e;
  int small_digits = a_big ? b.d : a.d;
  const bool small_negative = a_big ? b.negative : a.negative;
  // The same sticky digit as AddInline for an operand entirely below the
  // digits that survive rounding.
  const std::int64_t floor_exp = big_e + std::min<std::int64_t>(-1, big_d - ctx.precision - 2);
  if (small_digits + small_exp - 1 < floor_exp) {
    cs = 1;
    small_exp = floor_exp;
    small_digits = 1;
  }
  const std::int64_t shift = big_e - small_exp;
  if (big_d + shift > internal::kMaxPow10 - 1) return false;
  const U128 x = shift <= 19 ? static_cast<U128>(big_c) * internal::Pow10U64(static_cast<int>(shift))
                             : static_cast<U128>(big_c) * internal::Pow10(static_cast<int>(shift));
  const auto [mag, negative] = AddSigned(x, big_negative, static_cast<U128>(cs), small_negative);
  if (mag == 0) return false;
  const int n = std::max(big_d + static_cast<int>(shift), small_digits);
  return RoundToWord<kInRange>(ctx, negative, mag, SumDigits(mag, n, same_sign), small_exp, out);
}

template <bool kInRange = false>
[[gnu::always_inline]] inline bool MulWords(const Context& ctx, const Word& a, const Word& b, Word& out) {
  const U128 p = static_cast<U128>(a.c) * b.c;  // below 10^36
  const int d = a.d + b.d - 1 + static_cast<int>(p >= internal::Pow10(a.d + b.d - 1));
  return RoundToWord<kInRange>(ctx, a.negative != b.negative, p, d, a.e + b.e, out);
}

// The safe exponent range (decimal/internal/step_kernel.hpp): operands within
// it need no exponent checks in contexts whose limits lie beyond kSafeLimit.
using internal::kSafeExponent;
using internal::kSafeLimit;

[[gnu::always_inline]] inline bool InSafeRange(const Word& w) {
  return static_cast<std::uint64_t>(w.e + kSafeExponent) <= static_cast<std::uint64_t>(2 * kSafeExponent);
}

// a / b as DivInline computes it: the quotient is taken with exactly the
// precision's digits and rounded from its remainder, without the extra digit
// and second rounding of the inline path.
bool DivWords(const Context& ctx, const Word& a, const Word& b, Word& out) {
  const int p = ctx.precision;
  const std::int64_t ideal = a.e - b.e;
  // a x 10^s / b has p digits for s = p - 1 + (digits of b) - (digits of a)
  // when a's digits, aligned to b's, are not below b's; else for s + 1.
  std::int64_t s = p - 1 + b.d - a.d;
  const bool a_lower = a.d <= b.d ? a.c * internal::Pow10U64(b.d - a.d) < b.c
                                  : a.c < b.c * internal::Pow10U64(a.d - b.d);
  if (a_lower) ++s;
  if (s < 0) return false;
  // Below b x 10^p, so the quotient fits a word and one division takes it.
  const U128 n = s <= 19 ? static_cast<U128>(a.c) * internal::Pow10U64(static_cast<int>(s))
                         : static_cast<U128>(a.c) * internal::Pow10(static_cast<int>(s));
  std::uint64_t r;
  auto q = static_cast<std::uint64_t>(internal::DivMod64(n, b.c, r));
  std::int64_t exp = ideal - s;
  const bool negative = a.negative != b.negative;
  int d;
  if (r == 0) {
    StripExact(q, exp, ideal);
    d = internal::DigitsOf64(q);
  } else {
    const std::uint64_t rest = b.c - r;
    const int half_cmp = r < rest ? -1 : (r == rest ? 0 : 1);
    bool up;
    if (ctx.rounding == Rounding::kHalfEven) {
      up = half_cmp > 0 || (half_cmp == 0 && (q & 1) != 0);
    } else {
      up = internal::RoundsUp(ctx.rounding, negative, half_cmp, false, (q & 1) != 0);
    }
    d = p;
    if (up && ++q == internal::Pow10U64(p)) {
      q /= 10;
      ++exp;
    }
  }
  if (exp < ctx.Etiny() || exp + d - 1 > ctx.emax) return false;
  out = {q, exp, d, negative};
  return true;
}

// ---- general path ----

// Rounds sign x coef x 10^exp into the context (coef is consumed).
Decimal Fix(const Context& ctx, bool negative, mpz_t coef, std::int64_t exp) {
  const std::int64_t etiny = ctx.Etiny();
  const std::int64_t etop = static_cast<std::int64_t>(ctx.emax) - ctx.precision + 1;
  if (mpz_sgn(coef) == 0) {
    const std::int64_t e = std::min<std::int64_t>(std::max(exp, etiny), ctx.emax);
    return internal::MakeFrom(Kind::kFinite, negative, static_cast<std::int32_t>(e), coef);
  }
  std::int64_t exp_min = internal::Digits(coef) + exp - ctx.precision;
  if (exp_min > etop) return Overflow(ctx, negative);
  exp_min = std::max(exp_min, etiny);
  if (exp < exp_min) {
    internal::DivPow10Round(coef, coef, static_cast<std::uint64_t>(exp_min - exp), ctx.rounding, negative);
    if (internal::Digits(coef) > ctx.precision) {
      // A carry made 99..9 into 100..0: drop the extra zero.
      mpz_tdiv_q_ui(coef, coef, 10);
      ++exp_min;
      if (exp_min > etop) return Overflow(ctx, negative);
    }
    return internal::MakeFrom(Kind::kFinite, negative, static_cast<std::int32_t>(exp_min), coef);
  }
  return internal::MakeFrom(Kind::kFinite, negative, static_cast<std::int32_t>(exp), coef);
}

Decimal FixValue(const Context& ctx, const Decimal& d) {
  if (!d.IsFinite()) return d;
  if (d.IsInline() && InlineContext(ctx)) {
    return FixInline(ctx, d.IsNegative(), Access::Small(d), d.Exponent(), Access::SmallDigits(d));
  }
  Mpz m;
  internal::Load(m.v, d);
  return Fix(ctx, d.IsNegative(), m.v, d.Exponent());
}

}  // namespace

namespace internal::gmp {

Decimal Plus(const Context& ctx, const Decimal& x) {
  if (x.IsNaN()) return QuietNaN(ctx, x);
  const Decimal v = x.IsZero() && ctx.rounding != Rounding::kFloor ? x.Abs() : x;
  if (!v.IsFinite()) return v;
  Mpz m;
  Load(m.v, v);
  return Fix(ctx, v.IsNegative(), m.v, v.Exponent());
}

Decimal Minus(const Context& ctx, const Decimal& x) {
  if (x.IsNaN()) return QuietNaN(ctx, x);
  return Plus(ctx, x.IsZero() && ctx.rounding != Rounding::kFloor ? x.Abs() : x.Neg());
}

Decimal Add(const Context& ctx, const Decimal& a, const Decimal& b) {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(ctx, a, b);
  if (a.IsInfinite()) {
    if (b.IsInfinite() && a.IsNegative() != b.IsNegative()) return InvalidOperation();
    return a;
  }
  if (b.IsInfinite()) return b;

  const std::int64_t exp = std::min(a.Exponent(), b.Exponent());
  const bool negative_zero = ctx.rounding == Rounding::kFloor && a.IsNegative() != b.IsNegative();
  if (a.IsZero() && b.IsZero()) {
    Mpz z;
    return Fix(ctx, negative_zero || (a.IsNegative() && b.IsNegative()), z.v, exp);
  }
  if (a.IsZero() || b.IsZero()) {
    const Decimal& x = a.IsZero() ? b : a;
    const std::int64_t e = std::max<std::int64_t>(exp, static_cast<std::int64_t>(x.Exponent()) - ctx.precision - 1);
    Mpz m;
    Load(m.v, x);
    MulPow10(m.v, m.v, static_cast<std::uint64_t>(x.Exponent() - e));
    return Fix(ctx, x.IsNegative(), m.v, e);
  }

  const bool a_big = a.Exponent() >= b.Exponent();
  const Decimal& big = a_big ? a : b;
  const Decimal& small = a_big ? b : a;
  Mpz cb, cs;
  Load(cb.v, big);
  Load(cs.v, small);
  std::int64_t small_exp = small.Exponent();
  const std::int64_t big_len = Digits(cb.v);
  const std::int64_t floor_exp = big.Exponent() + std::min<std::int64_t>(-1, big_len - ctx.precision - 2);
  if (Digits(cs.v) + small_exp - 1 < floor_exp) {
    mpz_set_ui(cs.v, 1);
    small_exp = floor_exp;
  }
  MulPow10(cb.v, cb.v, static_cast<std::uint64_t>(big.Exponent() - small_exp));
  if (big.IsNegative()) mpz_neg(cb.v, cb.v);
  if (small.IsNegative()) mpz_neg(cs.v, cs.v);
  mpz_add(cb.v, cb.v, cs.v);
  if (mpz_sgn(cb.v) == 0) return Fix(ctx, negative_zero, cb.v, exp);
  const bool negative = mpz_sgn(cb.v) < 0;
  return Fix(ctx, negative, cb.v, small_exp);
}

Decimal Mul(const Context& ctx, const Decimal& a, const Decimal& b) {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(ctx, a, b);
  const bool negative = a.IsNegative() != b.IsNegative();
  if (a.IsInfinite() || b.IsInfinite()) {
    if (a.IsZero() || b.IsZero()) return InvalidOperation();
    return Decimal::Infinity(negative);
  }
  const std::int64_t exp = static_cast<std::int64_t>(a.Exponent()) + b.Exponent();
  Mpz m, ca, cb;
  if (!a.IsZero() && !b.IsZero()) {
    Load(ca.v, a);
    Load(cb.v, b);
    mpz_mul(m.v, ca.v, cb.v);
  }
  return Fix(ctx, negative, m.v, exp);
}

Decimal Div(const Context& ctx, const Decimal& a, const Decimal& b) {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(ctx, a, b);
  const bool negative = a.IsNegative() != b.IsNegative();
  if (a.IsInfinite()) {
    if (b.IsInfinite()) return InvalidOperation();
    return Decimal::Infinity(negative);
  }
  if (b.IsInfinite()) {
    return Access::Make(Kind::kFinite, negative, static_cast<std::int32_t>(ctx.Etiny()), 0, 1);
  }
  if (b.IsZero()) {
    if (a.IsZero()) return InvalidOperation();
    return Decimal::Infinity(negative);
  }
  const std::int64_t ideal = static_cast<std::int64_t>(a.Exponent()) - b.Exponent();
  if (a.IsZero()) {
    Mpz z;
    return Fix(ctx, negative, z.v, ideal);
  }
  Mpz n, d, q, r;
  Load(n.v, a);
  Load(d.v, b);
  const std::int64_t shift = Digits(d.v) - Digits(n.v) + ctx.precision + 1;
  std::int64_t exp = ideal - shift;
  if (shift >= 0) {
    MulPow10(n.v, n.v, static_cast<std::uint64_t>(shift));
  } else {
    MulPow10(d.v, d.v, static_cast<std::uint64_t>(-shift));
  }
  mpz_tdiv_qr(q.v, r.v, n.v, d.v);
  if (mpz_sgn(r.v) != 0) {
    if (mpz_divisible_ui_p(q.v, 5)) mpz_add_ui(q.v, q.v, 1);
  } else {
    while (exp < ideal && mpz_divisible_ui_p(q.v, 10)) {
      mpz_divexact_ui(q.v, q.v, 10);
      ++exp;
    }
  }
  return Fix(ctx, negative, q.v, exp);
}

Decimal Sqrt(const Context& ctx, const Decimal& x) {
  if (x.IsNaN()) return QuietNaN(ctx, x);
  if (x.IsInfinite()) return x.IsNegative() ? InvalidOperation() : x;
  if (x.IsZero()) {
    Mpz z;
    return Fix(ctx, x.IsNegative(), z.v, FloorDiv2(x.Exponent()));
  }
  if (x.IsNegative()) return InvalidOperation();

  const std::int64_t prec = static_cast<std::int64_t>(ctx.precision) + 1;
  const std::int64_t xe = x.Exponent();
  const std::int64_t len = x.NumDigits();
  std::int64_t e = FloorDiv2(xe);
  Mpz c;
  Load(c.v, x);
  std::int64_t l;
  if ((xe & 1) != 0) {
    mpz_mul_ui(c.v, c.v, 10);
    l = FloorDiv2(len) + 1;
  } else {
    l = FloorDiv2(len + 1);
  }
  const std::int64_t shift = prec - l;
  bool exact = true;
  if (shift >= 0) {
    MulPow10(c.v, c.v, static_cast<std::uint64_t>(2 * shift));
  } else {
    Mpz p, rem;
    Pow10(p.v, static_cast<std::uint64_t>(-2 * shift));
    mpz_tdiv_qr(c.v, rem.v, c.v, p.v);
    exact = mpz_sgn(rem.v) == 0;
  }
  e -= shift;
  Mpz n, rem;
  mpz_sqrtrem(n.v, rem.v, c.v);
  exact = exact && mpz_sgn(rem.v) == 0;
  if (exact) {
    if (shift >= 0) {
      Mpz p;
      Pow10(p.v, static_cast<std::uint64_t>(shift));
      mpz_tdiv_q(n.v, n.v, p.v);
    } else {
      MulPow10(n.v, n.v, static_cast<std::uint64_t>(-shift));
    }
    e += shift;
  } else if (mpz_divisible_ui_p(n.v, 5)) {
    mpz_add_ui(n.v, n.v, 1);
  }
  Context half_even = ctx;
  half_even.rounding = Rounding::kHalfEven;
  return Fix(half_even, false, n.v, e);
}

}  // namespace internal::gmp

Decimal Context::Plus(const Decimal& x) const {
  if (x.IsNaN()) return QuietNaN(*this, x);
  if (x.IsZero() && rounding != Rounding::kFloor) return FixValue(*this, x.Abs());
  return FixValue(*this, x);
}

Decimal Context::Minus(const Decimal& x) const {
  if (x.IsNaN()) return QuietNaN(*this, x);
  if (x.IsZero() && rounding != Rounding::kFloor) return FixValue(*this, x.Abs());
  return FixValue(*this, x.Neg());
}

Decimal Context::Abs(const Decimal& x) const {
  if (x.IsNaN()) return QuietNaN(*this, x);
  return x.IsNegative() ? Minus(x) : Plus(x);
}

Decimal Context::Add(const Decimal& a, const Decimal& b) const {
  if (WordContext(*this)) {
    Word x, y, r;
    if (ToWord(a, x) && ToWord(b, y) && AddWords(*this, x, y, r)) return FromWord(r);
  }
  if (FiniteInline(a) && FiniteInline(b) && InlineContext(*this)) {
    // Sums of values with the same exponent whose result keeps every digit
    // (prices of one market, running sums): no alignment, no rounding.
    const U128 ca = Access::Small(a);
    const U128 cb = Access::Small(b);
    const std::int64_t e = a.Exponent();
    if (e == b.Exponent() && ((ca | cb) >> 63) == 0) {
      const auto x = static_cast<std::uint64_t>(ca);
      const auto y = static_cast<std::uint64_t>(cb);
      const auto [mag, negative] = AddSigned(x, a.IsNegative(), y, b.IsNegative());
      const int digits = internal::DigitsOf64(mag);
      if (mag != 0 && digits <= precision && e >= Etiny() && digits + e <= static_cast<std::int64_t>(emax) + 1) {
        return InlineValue(negative, e, mag, digits);
      }
    }
    Decimal out;
    if (AddInline(*this, a, b, out)) return out;
  }
  return internal::gmp::Add(*this, a, b);
}

Decimal Context::Sub(const Decimal& a, const Decimal& b) const {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(*this, a, b);
  return Add(a, b.Neg());
}

Decimal Context::Mul(const Decimal& a, const Decimal& b) const {
  if (WordContext(*this)) {
    Word x, y, r;
    if (ToWord(a, x) && ToWord(b, y) && MulWords(*this, x, y, r)) return FromWord(r);
  }
  if (FiniteInline(a) && FiniteInline(b) && InlineContext(*this)) {
    Decimal out;
    if (MulInline(*this, a, b, out)) return out;
  }
  return internal::gmp::Mul(*this, a, b);
}

Decimal Context::Div(const Decimal& a, const Decimal& b) const {
  if (WordContext(*this)) {
    Word x, y, r;
    if (ToWord(a, x) && ToWord(b, y) && DivWords(*this, x, y, r)) return FromWord(r);
  }
  if (FiniteInline(a) && FiniteInline(b) && !b.IsZero() && InlineContext(*this)) {
    Decimal out;
    if (DivInline(*this, a, b, out)) return out;
  }
  return internal::gmp::Div(*this, a, b);
}

Decimal Context::AddProducts(const Decimal& a, const Decimal& x, const Decimal& b, const Decimal& y) const {
  if (WordContext(*this)) {
    Word wa, wx, wb, wy, p, q, r;
    if (ToWord(a, wa) && ToWord(x, wx) && ToWord(b, wb) && ToWord(y, wy)) {
      if (emax >= kSafeLimit && Etiny() <= -kSafeLimit && InSafeRange(wa) && InSafeRange(wx) && InSafeRange(wb) &&
          InSafeRange(wy)) {
        if (MulWords<true>(*this, wa, wx, p) && MulWords<true>(*this, wb, wy, q) && AddWords<true>(*this, p, q, r)) {
          return FromWord(r);
        }
      } else if (MulWords(*this, wa, wx, p) && MulWords(*this, wb, wy, q) && AddWords(*this, p, q, r)) {
        return FromWord(r);
      }
    }
  }
  return Add(Mul(a, x), Mul(b, y));
}

LinearStep::LinearStep(const Context& ctx, const Decimal& a, const Decimal& b) : ctx_(ctx), a_(a), b_(b) {
  Word wa, wb;
  fast_ = WordContext(ctx) && ctx.emax >= kSafeLimit && ctx.Etiny() <= -kSafeLimit && ToWord(a, wa) &&
          ToWord(b, wb) && InSafeRange(wa) && InSafeRange(wb);
  if (!fast_) return;
  a_coef_ = wa.c;
  a_exp_ = static_cast<std::int32_t>(wa.e);
  a_digits_ = wa.d;
  a_negative_ = wa.negative;
  b_coef_ = wb.c;
  b_exp_ = static_cast<std::int32_t>(wb.e);
  b_digits_ = wb.d;
  b_negative_ = wb.negative;
  kernel_ = ctx.rounding == Rounding::kHalfEven && ctx.precision == internal::kKernelPrecision;
  if (kernel_) {
    a_rec_ = internal::WeightReciprocals(a_coef_, a_digits_);
    b_rec_ = internal::WeightReciprocals(b_coef_, b_digits_);
  }
}

Decimal LinearStep::General(const Decimal& x, const Decimal& y) const {
  if (fast_) {
    Word wx, wy, p, q, r;
    if (ToWord(x, wx) && ToWord(y, wy) && InSafeRange(wx) && InSafeRange(wy)) {
      const Word wa{a_coef_, a_exp_, a_digits_, a_negative_};
      const Word wb{b_coef_, b_exp_, b_digits_, b_negative_};
      if (MulWords<true>(ctx_, wa, wx, p) && MulWords<true>(ctx_, wb, wy, q) && AddWords<true>(ctx_, p, q, r)) {
        return FromWord(r);
      }
    }
  }
  return ctx_.AddProducts(a_, x, b_, y);
}

Decimal Context::Sqrt(const Decimal& x) const {
  if (FiniteInline(x) && !x.IsZero() && !x.IsNegative() && InlineContext(*this)) {
    Decimal out;
    if (SqrtInline(*this, x, out)) return out;
  }
  return internal::gmp::Sqrt(*this, x);
}

// The word form holds sums whose every step is exact: a precision of at most
// 18 digits (two sums below 10^18 fit 64 bits), a non-zero coefficient below
// 2^63 and an exponent at which no such sum underflows or overflows.
bool Accumulator::WordFits(const Decimal& v) const {
  if (ctx_.precision < 1 || ctx_.precision > 18 || !v.IsWordWith(v.Exponent()) || v.lo_ == 0) return false;
  const std::int64_t e = v.Exponent();
  return e >= ctx_.Etiny() && e + ctx_.precision <= static_cast<std::int64_t>(ctx_.emax) + 1;
}

void Accumulator::Load(const Decimal& v) {
  word_ = WordFits(v);
  if (!word_) {
    value_ = v;
    return;
  }
  coef_ = v.lo_;
  limit_ = internal::Pow10U64(ctx_.precision);
  exponent_ = v.Exponent();
  negative_ = v.IsNegative();
}

Decimal Accumulator::Value() const {
  if (!word_) return value_;
  return InlineValue(negative_, exponent_, coef_, internal::DigitsOf64(coef_));
}

void Accumulator::AddSlow(const Decimal& x) {
  if (!word_ && value_.IsZero() && x.Exponent() <= value_.Exponent() && WordFits(x) &&
      x.lo_ < internal::Pow10U64(ctx_.precision)) {
    // 0 + x at an exponent not below x's is x itself when x fits the
    // precision: the sum keeps x's exponent and nothing is rounded.
    Load(x);
    return;
  }
  Load(ctx_.Add(Value(), x));
}

WindowSum::WindowSum(const Context& ctx, std::int64_t length) : ctx_(ctx), length_(length), unknown_(length) {
  // A zero sum of opposite values is -0 when rounding toward minus infinity,
  // which the total does not track.
  constexpr std::int64_t kMaxLength = std::int64_t{1} << 24;
  if (length_ < 1 || length_ > kMaxLength || ctx.precision < 1 || ctx.precision > internal::kMaxPow10 ||
      ctx.rounding == Rounding::kFloor) {
    return;
  }
  limit_ = internal::Pow10(ctx.precision);
  ring_.assign(static_cast<std::size_t>(length_), 0);
}

void WindowSum::Restart(std::int32_t exponent) {
  std::fill(ring_.begin(), ring_.end(), 0);
  head_ = 0;
  total_ = 0;
  magnitude_ = 0;
  exponent_ = exponent;
  // The values already in the window are not in the totals.
  unknown_ = length_;
}

void WindowSum::Clear() {
  Restart(1);
}

void WindowSum::Push(const Decimal& x) {
  if (ring_.empty()) return;
  std::int64_t c = 0;
  if (exponent_ <= 0 && x.IsWordWith(exponent_)) {
    c = static_cast<std::int64_t>(x.lo_);
  } else {
    // A new run starts at a value whose exponent keeps every sum below
    // 10^precision in the normal range and equal to the fold's exponent
    // (the fold starts from 0 at exponent 0).
    const std::int32_t e = x.Exponent();
    if (x.IsWordWith(e) && e <= 0 && e >= ctx_.Etiny() &&
        static_cast<std::int64_t>(e) + ctx_.precision - 1 <= ctx_.emax) {
      Restart(e);
      c = static_cast<std::int64_t>(x.lo_);
    } else {
      // Not countable: the window holds it for the next length_ pushes.
      unknown_ = length_ + 1;
    }
  }
  if (x.IsNegative()) c = -c;
  std::int64_t& slot = ring_[head_];
  total_ += c - static_cast<I128>(slot);
  magnitude_ = magnitude_ + static_cast<std::uint64_t>(c < 0 ? -c : c) -
               static_cast<std::uint64_t>(slot < 0 ? -slot : slot);
  slot = c;
  if (++head_ == ring_.size()) head_ = 0;
  if (unknown_ > 0) --unknown_;
}

Decimal WindowSum::Value() const {
  const bool negative = total_ < 0;
  const U128 mag = static_cast<U128>(negative ? -total_ : total_);
  return InlineValue(negative, exponent_, mag, DigitsOf(mag));
}

Decimal Context::ToIntegral(const Decimal& x, Rounding mode) const {
  if (x.IsNaN()) return QuietNaN(*this, x);
  if (!x.IsFinite() || x.Exponent() >= 0) return x;
  return x.Rescale(0, mode);
}

std::string Context::FormatFixed(const Decimal& x, int places) const {
  if (!x.IsFinite()) return x.PlainString(false);
  places = std::max(places, 0);
  return x.Rescale(-places, rounding).PlainString(false);
}

}  // namespace decimal
