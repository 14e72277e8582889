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
// only, each division by 10^k is one hardware division, and the checks that
// cannot fail are left out (a product or sum rounded to p digits has a quotient
// below 10^p, which always fits the word division). The sum of the two
// rounded products is taken exactly and rounded once, which is what AddWords'
// sticky digit gives too. Anything else (more than 19 digits to discard, a
// sum that cancels to zero or needs more than 37 digits aligned) returns
// false and the caller takes the word path.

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
    if (scaled >= small.c) {
      mag = scaled - small.c;
      out.negative = big.negative;
    } else {
      mag = small.c - scaled;
      out.negative = small.negative;
    }
    if (mag == 0) return false;
    d = DigitsOf(mag);
  }
  std::int64_t dropped;
  if (!KernelFit<p>(mag, d, out.c, out.d, dropped)) return false;
  out.e = small.e + dropped;
  return true;
}

/// a x x + b x y with each product and the sum rounded half-even to p
/// digits, for word operands within the safe range; false when it does not
/// cover the operands.
template <int p>
[[gnu::always_inline]] inline bool KernelStep(const KernelWord& a, const KernelWord& x, const KernelWord& b,
                                              const KernelWord& y, KernelWord& out) {
  KernelWord s, t;
  if (!KernelProduct<p>(a, x, s) || !KernelProduct<p>(b, y, t)) return false;
  if (s.e >= t.e) return KernelSum<p>(s, t, s.e - t.e, out);
  return KernelSum<p>(t, s, t.e - s.e, out);
}

}  // namespace decimal::internal
