#pragma once
// The kernel of decimal::LinearStep, inline so that the step of an average
// compiles into its caller. Not part of the public interface.

#include <algorithm>
#include <cstdint>

#include "decimal/internal/small.hpp"

namespace decimal::internal {

/// Operand exponents within +-kSafeExponent keep every product of two of
/// them and every sum of such products (at most 38 digits, rounded to at
/// most 18) inside the normal range of a context whose limits lie beyond
/// +-kSafeLimit: the word path and the kernel then need no exponent checks.
inline constexpr std::int64_t kSafeExponent = 1 << 18;
inline constexpr std::int64_t kSafeLimit = 2 * kSafeExponent + 64;

/// The precision the kernel is built for: that of the default context.
inline constexpr int kKernelPrecision = 16;

/// A non-zero coefficient below 10^18 with its exponent, digits and sign.
struct KernelWord {
  std::uint64_t c;
  std::int64_t e;
  int d;
  bool negative;
};

// ---- the step kernel: a x x + b x y, half-even, word operands ----
//
// The same three roundings as MulWords, MulWords and AddWords of the word
// path (context.cpp) in the safe exponent range, in straight-line code on
// scalars: the weights' parts come from the step, the rounding is half-even
// only, and the checks that cannot fail are left out (a product or sum
// rounded to p digits has a quotient below 10^p, which always fits a word).
// The sum of the two rounded products is taken exactly and rounded once,
// which is what AddWords' sticky digit gives too. Anything else (more than
// 19 digits to discard, a sum that cancels to zero or needs more than 37
// digits aligned) returns false and the caller takes the word path.
//
// KernelProduct and KernelSum divide by 10^k with one hardware division;
// KernelWeightProduct and KernelWordSum below do the usual cases with
// multiplications and leave the rest to them.

// x as a kernel operand: finite, inline, 1 to 18 digits, not zero, exponent
// within +-kSafeExponent, read from the value's words in one pass.
[[gnu::always_inline]] inline bool KernelOperand(const Decimal& x, KernelWord& w) {
  const std::uint64_t meta = Access::MetaWord(x);
  const std::uint64_t c = Access::Low(x);
  const auto exp = static_cast<std::int32_t>(static_cast<std::uint32_t>(meta));
  // Kind (kFinite is 0) and the big flag both zero; at most 18 digits means
  // the high word is zero, so the low word alone tells zero apart.
  constexpr std::uint64_t kKindBig = 0x00FF00FF'00000000ULL;
  const bool bad = ((meta & kKindBig) != 0) | ((meta >> 56) > 18) | (c == 0) |
                   (static_cast<std::uint32_t>(meta) + static_cast<std::uint32_t>(kSafeExponent) >
                    static_cast<std::uint32_t>(2 * kSafeExponent));
  if (bad) return false;
  w = {c, exp, static_cast<int>(meta >> 56), ((meta >> 40) & 1) != 0};
  return true;
}

// (hi:lo) / 10^k rounded half-even, for a quotient below 2^64.
[[gnu::always_inline]] inline std::uint64_t KernelRound(std::uint64_t hi, std::uint64_t lo, const Pow10Divisor& div) {
  std::uint64_t q, r;
#if defined(__x86_64__)
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(div.value));
#else
  const U128 n = (static_cast<U128>(hi) << 64) | lo;
  q = static_cast<std::uint64_t>(n / div.value);
  r = static_cast<std::uint64_t>(n % div.value);
#endif
  // Above half, or a tie with q odd.
  return q + ((r + (q & 1) > (div.value >> 1)) ? 1 : 0);
}

// c (d digits) rounded to p digits: the coefficient, its digits, and the
// digits dropped (added to the exponent).
template <int p>
[[gnu::always_inline]] inline bool KernelFit(U128 c, int d, std::uint64_t& q, int& q_digits, std::int64_t& dropped) {
  if (d <= p) {
    q = static_cast<std::uint64_t>(c);
    q_digits = d;
    dropped = 0;
    return true;
  }
  const int k = d - p;
  if (k > 19) return false;
  q = KernelRound(static_cast<std::uint64_t>(c >> 64), static_cast<std::uint64_t>(c), kPow10Divisors.v[k]);
  q_digits = p;
  dropped = k;
  if (q == kPow10.v[p]) [[unlikely]] {
    // 99..9 became 100..0: one zero goes.
    q = static_cast<std::uint64_t>(kPow10.v[p - 1]);
    ++dropped;
  }
  return true;
}

// w x x rounded to p digits.
template <int p>
[[gnu::always_inline]] inline bool KernelProduct(const KernelWord& w, const KernelWord& x, KernelWord& out) {
  const U128 c = static_cast<U128>(w.c) * x.c;  // below 10^36
  const int n = w.d + x.d - 1;
  std::int64_t dropped;
  if (!KernelFit<p>(c, n + static_cast<int>(c >= Pow10(n)), out.c, out.d, dropped)) return false;
  out.e = w.e + x.e + dropped;
  out.negative = w.negative != x.negative;
  return true;
}

// |scaled - small| for operands of opposite signs, scaled being big's
// coefficient aligned to small's exponent; the sign of the larger goes to out.
template <class T>
[[gnu::always_inline]] inline T KernelDifference(T scaled, const KernelWord& big, const KernelWord& small,
                                                 KernelWord& out) {
  if (scaled >= small.c) {
    out.negative = big.negative;
    return scaled - small.c;
  }
  out.negative = small.negative;
  return small.c - scaled;
}

// big + small rounded to p digits, big's exponent being the larger by
// `shift`: big is scaled to small's exponent and the exact sum rounded once.
template <int p>
[[gnu::always_inline]] inline bool KernelSum(const KernelWord& big, const KernelWord& small, std::int64_t shift,
                                             KernelWord& out) {
  if (shift > 19 || big.d + shift > kMaxPow10 - 1) return false;
  const U128 scaled = static_cast<U128>(big.c) * Pow10U64(static_cast<int>(shift));
  U128 mag;
  int d;
  if (big.negative == small.negative) {
    mag = scaled + small.c;
    out.negative = big.negative;
    const int n = std::max(big.d + static_cast<int>(shift), small.d);
    d = n + static_cast<int>(mag >= Pow10(n));
  } else {
    mag = KernelDifference(scaled, big, small, out);
    if (mag == 0) return false;
    d = DigitsOf(mag);
  }
  std::int64_t dropped;
  if (!KernelFit<p>(mag, d, out.c, out.d, dropped)) return false;
  out.e = small.e + dropped;
  return true;
}

// ---- the same roundings without a hardware division ----
//
// A weight is fixed for the life of a step, so floor(w x z / 10^k) can be
// had as a multiplication of z by a 128-bit reciprocal of 10^k / w, made
// once; a sum of two rounded products that fits a word is divided by 10^k
// with a reciprocal of 10^k. Such a quotient is exact or one short, and one
// short only when the exact remainder is below a sixteenth (a product) or an
// eighth (a sum) of 10^k. The remainder taken against the estimate is then
// 10^k plus that, which rounds the short quotient up to the exact one, and
// the exact one would not have rounded up: the half-even result is the same
// without a correction step. The product's digit count (n or n + 1, n known
// from the operands' digits) picks one of two quotients computed side by
// side, so neither the count nor a table read waits on the product.

/// For a weight w (1 to 18 digits) and k in [1, 18]: the 128-bit
/// f[k] = floor(w x 2^64 / 10^k), as hi[k] and lo[k]. For z below 2^60,
/// z x hi[k] + ((z x lo[k]) >> 64), which is floor(z x f[k] / 2^64), falls
/// short of w x z / 10^k by less than z / 2^64 < 1/16: it is
/// floor(w x z / 10^k), or one less when w x z mod 10^k is below 10^k / 16.
/// z x hi[k] does not wrap while that quotient is below 2^64.
struct WeightReciprocals {
  std::uint64_t hi[19] = {};
  std::uint64_t lo[19] = {};
  // For operands of exactly kKernelPrecision digits (a step's previous
  // result): the two quotients' reciprocals and what the digit count picks
  // from, so that nothing of the product waits on the operand's digit count.
  struct Lane {
    U128 limit = 0;  // 10^n, n = digits of w + kKernelPrecision - 1
    std::uint64_t hi0 = 0, lo0 = 0, hi1 = 0, lo1 = 0;
    std::uint64_t d0 = 0, d1 = 0;  // 10^k0, 10^(k0 + 1)
    int k0 = 0;
    bool ok = false;
  } full;

  WeightReciprocals() = default;
  WeightReciprocals(std::uint64_t w, int digits) {
    for (int k = 1; k <= 18; ++k) {
      const U128 f = (static_cast<U128>(w) << 64) / kPow10.v[k];  // w < 2^60: no overflow
      hi[k] = static_cast<std::uint64_t>(f >> 64);
      lo[k] = static_cast<std::uint64_t>(f);
    }
    const int k0 = digits - 1;
    if (k0 >= 1 && k0 <= 17) {
      full = {kPow10.v[digits + kKernelPrecision - 1], hi[k0], lo[k0], hi[k0 + 1], lo[k0 + 1],
              Pow10U64(k0), Pow10U64(k0 + 1), k0, true};
    }
  }
  static std::uint64_t Quotient(std::uint64_t z, std::uint64_t h, std::uint64_t l) {
    return z * h + static_cast<std::uint64_t>((static_cast<U128>(z) * l) >> 64);
  }
  // floor(w x z / 10^k) or one less, as above.
  [[gnu::always_inline]] std::uint64_t Quotient(std::uint64_t z, int k) const { return Quotient(z, hi[k], lo[k]); }
};

/// For k in [1, 18]: g[k] = floor(2^64 / 10^k). For m below 2^61,
/// (m x g[k]) >> 64 falls short of m / 10^k by less than m / 2^64 < 1/8: it
/// is floor(m / 10^k), or one less when m mod 10^k is below 10^k / 8.
struct Pow10Reciprocals64 {
  std::uint64_t g[19] = {};
  constexpr Pow10Reciprocals64() {
    for (int k = 1; k <= 18; ++k) g[k] = static_cast<std::uint64_t>((static_cast<U128>(1) << 64) / kPow10.v[k]);
  }
  [[gnu::always_inline]] std::uint64_t Quotient(std::uint64_t m, int k) const {
    return static_cast<std::uint64_t>((static_cast<U128>(m) * g[k]) >> 64);
  }
};
inline constexpr Pow10Reciprocals64 kPow10Reciprocals64{};

// c / d rounded half-even from q, floor(c / d) or one short as above (the
// remainder of the short one being below d / 8). The remainder against q is
// below 2d, which fits a word for d <= 10^18, so the low words suffice.
[[gnu::always_inline]] inline std::uint64_t KernelRoundEstimate(std::uint64_t c_low, std::uint64_t q,
                                                                std::uint64_t d) {
  const std::uint64_t r = c_low - q * d;
  return q + ((r + (q & 1) > (d >> 1)) ? 1 : 0);
}

// A rounded quotient q of p digits (or 10^p after a carry) with k digits
// dropped from a value at exponent e.
template <int p>
[[gnu::always_inline]] inline void KernelRounded(std::uint64_t q, std::int64_t e, int k, KernelWord& out) {
  std::int64_t dropped = k;
  if (q == Pow10U64(p)) [[unlikely]] {
    // 99..9 became 100..0: one zero goes.
    q = Pow10U64(p - 1);
    ++dropped;
  }
  out.c = q;
  out.d = p;
  out.e = e + dropped;
}

// w x z rounded to p digits, for a weight w with reciprocals rw. Falls back
// to KernelProduct when the product keeps all its digits or would drop more
// than 18.
template <int p>
[[gnu::always_inline]] inline bool KernelWeightProduct(const KernelWord& w, const WeightReciprocals& rw,
                                                       const KernelWord& z, KernelWord& out) {
  const U128 c = static_cast<U128>(w.c) * z.c;
  if (p == kKernelPrecision && z.d == p && rw.full.ok) [[likely]] {
    const auto& lane = rw.full;
    const std::uint64_t q0 = WeightReciprocals::Quotient(z.c, lane.hi0, lane.lo0);
    const std::uint64_t q1 = WeightReciprocals::Quotient(z.c, lane.hi1, lane.lo1);
    const bool longer = c >= lane.limit;
    const std::uint64_t q =
        KernelRoundEstimate(static_cast<std::uint64_t>(c), longer ? q1 : q0, longer ? lane.d1 : lane.d0);
    KernelRounded<p>(q, w.e + z.e, lane.k0 + (longer ? 1 : 0), out);
    out.negative = w.negative != z.negative;
    return true;
  }
  const int n = w.d + z.d - 1;  // the product has n or n + 1 digits
  const int k0 = n - p;
  if (k0 < 1 || k0 > 17) [[unlikely]] return KernelProduct<p>(w, z, out);
  // The quotients by 10^k0 and 10^(k0 + 1); each is below 10^(p + 1).
  const std::uint64_t q0 = rw.Quotient(z.c, k0);
  const std::uint64_t q1 = rw.Quotient(z.c, k0 + 1);
  const bool longer = c >= Pow10(n);
  const int k = k0 + (longer ? 1 : 0);
  KernelRounded<p>(KernelRoundEstimate(static_cast<std::uint64_t>(c), longer ? q1 : q0, Pow10U64(k)), w.e + z.e, k,
                   out);
  out.negative = w.negative != z.negative;
  return true;
}

// big + small rounded to p digits (big's exponent the larger by `shift`) in
// one word when the aligned operands have at most 18 digits; otherwise
// KernelSum.
template <int p>
[[gnu::always_inline]] inline bool KernelWordSum(const KernelWord& big, const KernelWord& small, std::int64_t shift,
                                                 KernelWord& out) {
  static_assert(p >= 1 && p <= 17);
  if (shift > 17 || big.d + shift > 18) [[unlikely]] return KernelSum<p>(big, small, shift, out);
  const std::uint64_t scaled = big.c * Pow10U64(static_cast<int>(shift));  // below 10^18
  const auto& rec = kPow10Reciprocals64;
  std::uint64_t mag;
  int d;
  if (big.negative == small.negative) {
    mag = scaled + small.c;  // below 2 x 10^18
    out.negative = big.negative;
    const int n = std::max(big.d + static_cast<int>(shift), small.d);
    const bool longer = mag >= Pow10U64(n);
    const int k0 = n - p;
    if (k0 >= 1) {
      // As in KernelWeightProduct: both quotients, then the digit count.
      const std::uint64_t q0 = rec.Quotient(mag, k0);
      const std::uint64_t q1 = rec.Quotient(mag, k0 + 1);
      const int k = k0 + (longer ? 1 : 0);
      KernelRounded<p>(KernelRoundEstimate(mag, longer ? q1 : q0, Pow10U64(k)), small.e, k, out);
      return true;
    }
    d = n + (longer ? 1 : 0);
  } else {
    mag = KernelDifference(scaled, big, small, out);
    if (mag == 0) return false;
    d = DigitsOf64(mag);
  }
  if (d <= p) {
    out.c = mag;
    out.d = d;
    out.e = small.e;
    return true;
  }
  const int k = d - p;  // 1 to 3
  KernelRounded<p>(KernelRoundEstimate(mag, rec.Quotient(mag, k), Pow10U64(k)), small.e, k, out);
  return true;
}

/// a x x + b x y with each product and the sum rounded half-even to p
/// digits, for word operands within the safe range and weights a and b with
/// their reciprocals; false when it does not cover the operands.
template <int p>
[[gnu::always_inline]] inline bool KernelStepNoDivide(const KernelWord& a, const WeightReciprocals& ra,
                                                      const KernelWord& x, const KernelWord& b,
                                                      const WeightReciprocals& rb, const KernelWord& y,
                                                      KernelWord& out) {
  KernelWord s, t;
  if (!KernelWeightProduct<p>(a, ra, x, s) || !KernelWeightProduct<p>(b, rb, y, t)) return false;
  if (s.e >= t.e) return KernelWordSum<p>(s, t, s.e - t.e, out);
  return KernelWordSum<p>(t, s, t.e - s.e, out);
}

}  // namespace decimal::internal
