#include "decimal/context.hpp"

#include <algorithm>
#include <limits>

#include "decimal/internal/coef.hpp"

namespace decimal {

using internal::Mpz;

namespace {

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
  Mpz m;
  internal::Load(m.v, d);
  return Fix(ctx, d.IsNegative(), m.v, d.Exponent());
}

// A quiet NaN with x's sign and payload, the payload cut to the precision.
Decimal QuietNaN(const Context& ctx, const Decimal& x) {
  std::string payload = x.coef() == nullptr ? std::string() : x.CoefficientDigits();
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

}  // namespace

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
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(*this, a, b);
  if (a.IsInfinite()) {
    if (b.IsInfinite() && a.IsNegative() != b.IsNegative()) return InvalidOperation();
    return a;
  }
  if (b.IsInfinite()) return b;

  const std::int64_t exp = std::min(a.Exponent(), b.Exponent());
  const bool negative_zero = rounding == Rounding::kFloor && a.IsNegative() != b.IsNegative();
  if (a.IsZero() && b.IsZero()) {
    Mpz z;
    return Fix(*this, negative_zero || (a.IsNegative() && b.IsNegative()), z.v, exp);
  }
  if (a.IsZero() || b.IsZero()) {
    // Only the non-zero operand matters, at no more than precision + 1 extra
    // digits of the zero's exponent.
    const Decimal& x = a.IsZero() ? b : a;
    const std::int64_t e = std::max<std::int64_t>(exp, static_cast<std::int64_t>(x.Exponent()) - precision - 1);
    Mpz m;
    internal::MulPow10(m.v, x.coef()->v, static_cast<std::uint64_t>(x.Exponent() - e));
    return Fix(*this, x.IsNegative(), m.v, e);
  }

  // Align the operands. When the smaller one lies entirely below the digits
  // that can survive rounding, it only acts as a sticky digit: replace it by 1
  // at a low enough exponent instead of materialising a huge coefficient.
  const bool a_big = a.Exponent() >= b.Exponent();
  const Decimal& big = a_big ? a : b;
  const Decimal& small = a_big ? b : a;
  Mpz cb, cs;
  mpz_set(cb.v, big.coef()->v);
  mpz_set(cs.v, small.coef()->v);
  std::int64_t small_exp = small.Exponent();
  const std::int64_t big_len = internal::Digits(cb.v);
  const std::int64_t floor_exp = big.Exponent() + std::min<std::int64_t>(-1, big_len - precision - 2);
  if (internal::Digits(cs.v) + small_exp - 1 < floor_exp) {
    mpz_set_ui(cs.v, 1);
    small_exp = floor_exp;
  }
  internal::MulPow10(cb.v, cb.v, static_cast<std::uint64_t>(big.Exponent() - small_exp));
  if (big.IsNegative()) mpz_neg(cb.v, cb.v);
  if (small.IsNegative()) mpz_neg(cs.v, cs.v);
  mpz_add(cb.v, cb.v, cs.v);
  if (mpz_sgn(cb.v) == 0) return Fix(*this, negative_zero, cb.v, exp);
  const bool negative = mpz_sgn(cb.v) < 0;
  return Fix(*this, negative, cb.v, small_exp);
}

Decimal Context::Sub(const Decimal& a, const Decimal& b) const {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(*this, a, b);
  return Add(a, b.Neg());
}

Decimal Context::Mul(const Decimal& a, const Decimal& b) const {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(*this, a, b);
  const bool negative = a.IsNegative() != b.IsNegative();
  if (a.IsInfinite() || b.IsInfinite()) {
    if (a.IsZero() || b.IsZero()) return InvalidOperation();
    return Decimal::Infinity(negative);
  }
  const std::int64_t exp = static_cast<std::int64_t>(a.Exponent()) + b.Exponent();
  Mpz m;
  if (!a.IsZero() && !b.IsZero()) mpz_mul(m.v, a.coef()->v, b.coef()->v);
  return Fix(*this, negative, m.v, exp);
}

Decimal Context::Div(const Decimal& a, const Decimal& b) const {
  if (a.IsNaN() || b.IsNaN()) return PropagateNaN(*this, a, b);
  const bool negative = a.IsNegative() != b.IsNegative();
  if (a.IsInfinite()) {
    if (b.IsInfinite()) return InvalidOperation();
    return Decimal::Infinity(negative);
  }
  if (b.IsInfinite()) {
    return Decimal::Make(Kind::kFinite, negative, static_cast<std::int32_t>(Etiny()), nullptr);
  }
  if (b.IsZero()) {
    if (a.IsZero()) return InvalidOperation();
    return Decimal::Infinity(negative);
  }
  const std::int64_t ideal = static_cast<std::int64_t>(a.Exponent()) - b.Exponent();
  if (a.IsZero()) {
    Mpz z;
    return Fix(*this, negative, z.v, ideal);
  }
  // Enough quotient digits for the precision plus one rounding digit; a
  // non-zero remainder becomes a sticky digit so that rounding sees it.
  const std::int64_t shift = internal::Digits(b.coef()->v) - internal::Digits(a.coef()->v) + precision + 1;
  std::int64_t exp = ideal - shift;
  Mpz n, d, q, r;
  mpz_set(n.v, a.coef()->v);
  mpz_set(d.v, b.coef()->v);
  if (shift >= 0) {
    internal::MulPow10(n.v, n.v, static_cast<std::uint64_t>(shift));
  } else {
    internal::MulPow10(d.v, d.v, static_cast<std::uint64_t>(-shift));
  }
  mpz_tdiv_qr(q.v, r.v, n.v, d.v);
  if (mpz_sgn(r.v) != 0) {
    if (mpz_divisible_ui_p(q.v, 5)) mpz_add_ui(q.v, q.v, 1);
  } else {
    // Exact quotient: come back as close to the ideal exponent as possible.
    while (exp < ideal && mpz_divisible_ui_p(q.v, 10)) {
      mpz_divexact_ui(q.v, q.v, 10);
      ++exp;
    }
  }
  return Fix(*this, negative, q.v, exp);
}

namespace {

std::int64_t FloorDiv2(std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

Decimal Context::Sqrt(const Decimal& x) const {
  if (x.IsNaN()) return QuietNaN(*this, x);
  if (x.IsInfinite()) return x.IsNegative() ? InvalidOperation() : x;
  if (x.IsZero()) {
    Mpz z;
    return Fix(*this, x.IsNegative(), z.v, FloorDiv2(x.Exponent()));
  }
  if (x.IsNegative()) return InvalidOperation();

  const std::int64_t prec = static_cast<std::int64_t>(precision) + 1;
  const std::int64_t xe = x.Exponent();
  const std::int64_t len = x.NumDigits();
  std::int64_t e = FloorDiv2(xe);
  Mpz c;
  mpz_set(c.v, x.coef()->v);
  std::int64_t l;
  if ((xe & 1) != 0) {
    mpz_mul_ui(c.v, c.v, 10);
    l = FloorDiv2(len) + 1;
  } else {
    l = FloorDiv2(len + 1);
  }
  // Scale c so that its root has prec digits.
  const std::int64_t shift = prec - l;
  bool exact = true;
  if (shift >= 0) {
    internal::MulPow10(c.v, c.v, static_cast<std::uint64_t>(2 * shift));
  } else {
    Mpz p, rem;
    internal::Pow10(p.v, static_cast<std::uint64_t>(-2 * shift));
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
      internal::Pow10(p.v, static_cast<std::uint64_t>(shift));
      mpz_tdiv_q(n.v, n.v, p.v);
    } else {
      internal::MulPow10(n.v, n.v, static_cast<std::uint64_t>(-shift));
    }
    e += shift;
  } else if (mpz_divisible_ui_p(n.v, 5)) {
    mpz_add_ui(n.v, n.v, 1);
  }
  Context half_even = *this;
  half_even.rounding = Rounding::kHalfEven;
  return Fix(half_even, false, n.v, e);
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
