#pragma once
// Integer helpers for coefficients held inline (below 10^38) and access to a
// value's parts for the library's own implementation files. Not part of the
// public interface.

#include <bit>
#include <cstdint>
#include <cstring>

#include "decimal/decimal.hpp"

namespace decimal::internal {

__extension__ typedef unsigned __int128 U128;

inline constexpr int kMaxPow10 = 38;

struct Pow10Table {
  U128 v[kMaxPow10 + 1];
  constexpr Pow10Table() : v() {
    v[0] = 1;
    for (int i = 1; i <= kMaxPow10; ++i) v[i] = v[i - 1] * 10;
  }
};
inline constexpr Pow10Table kPow10{};

/// 10^n for n in [0, 38].
inline U128 Pow10(int n) { return kPow10.v[n]; }
/// 10^n for n in [0, 19] as a 64-bit word.
inline std::uint64_t Pow10U64(int n) { return static_cast<std::uint64_t>(kPow10.v[n]); }

/// Smallest coefficient that is no longer held inline.
inline constexpr U128 kInlineLimit = kPow10.v[kMaxPow10];

/// Decimal digits of v (1 for zero); v may use all 128 bits (39 digits).
inline int DigitsOf(U128 v) {
  const std::uint64_t hi = static_cast<std::uint64_t>(v >> 64);
  int bits;
  if (hi != 0) {
    bits = 128 - std::countl_zero(hi);
  } else {
    const auto lo = static_cast<std::uint64_t>(v);
    bits = 64 - std::countl_zero(lo | 1);
  }
  // floor(bits x log10(2)) is the digit count or one below it.
  const int t = (bits * 1233) >> 12;
  return t + 1 - (v < kPow10.v[t] ? 1 : 0);
}

inline int DigitsOf64(std::uint64_t v) {
  const int bits = 64 - std::countl_zero(v | 1);
  const int t = (bits * 1233) >> 12;
  return t + 1 - (v < static_cast<std::uint64_t>(kPow10.v[t]) ? 1 : 0);
}

/// q = n / d and r = n % d for a 64-bit divisor. One hardware division when
/// the quotient fits 64 bits, which is the common case for decimal quotients.
inline U128 DivMod64(U128 n, std::uint64_t d, std::uint64_t& r) {
  const auto hi = static_cast<std::uint64_t>(n >> 64);
  const auto lo = static_cast<std::uint64_t>(n);
  if (hi == 0) {
    r = lo % d;
    return lo / d;
  }
#if defined(__x86_64__)
  if (hi < d) {
    std::uint64_t q, rem;
    __asm__("divq %4" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), "rm"(d));
    r = rem;
    return q;
  }
#endif
  r = static_cast<std::uint64_t>(n % d);
  return n / d;
}

/// Whether a truncated quotient q must grow by one in magnitude (half_cmp:
/// the remainder compared with half the divisor).
inline bool RoundsUp(Rounding mode, bool negative, int half_cmp, bool rem_zero, bool q_odd) {
  if (rem_zero) return false;
  switch (mode) {
    case Rounding::kDown: return false;
    case Rounding::kUp: return true;
    case Rounding::kHalfUp: return half_cmp >= 0;
    case Rounding::kHalfDown: return half_cmp > 0;
    case Rounding::kHalfEven: return half_cmp > 0 || (half_cmp == 0 && q_odd);
    case Rounding::kFloor: return negative;
    case Rounding::kCeiling: return !negative;
  }
  return false;
}

/// 10^k (k in [1, 19]) shifted left until its top bit is set, with the
/// reciprocal that turns a division by it into two multiplications
/// (Moeller and Granlund, "Improved division by invariant integers").
struct Pow10Divisor {
  std::uint64_t normalized = 0;
  std::uint64_t reciprocal = 0;
  int shift = 0;
  std::uint64_t value = 0;  // 10^k itself
};

struct Pow10DivisorTable {
  Pow10Divisor v[20];
  constexpr Pow10DivisorTable() : v() {
    U128 p = 1;
    for (int k = 1; k <= 19; ++k) {
      p *= 10;
      int shift = 0;
      while (((p << shift) >> 63) == 0) ++shift;
      const auto dn = static_cast<std::uint64_t>(p << shift);
      const U128 all = ~static_cast<U128>(0);
      v[k].normalized = dn;
      v[k].reciprocal = static_cast<std::uint64_t>(all / dn - (static_cast<U128>(1) << 64));
      v[k].shift = shift;
      v[k].value = static_cast<std::uint64_t>(p);
    }
  }
};
inline constexpr Pow10DivisorTable kPow10Divisors{};

/// v / 10^k with remainder r, for k in [1, 19] and a quotient that fits 64
/// bits (v < 10^k x 2^64).
[[gnu::always_inline]] inline std::uint64_t DivPow10Word(U128 v, const Pow10Divisor& d, std::uint64_t& r) {
  // The shift is below 64: no code for wider shifts.
  if (d.shift >= 64) __builtin_unreachable();
  const U128 u = v << d.shift;
  const auto u1 = static_cast<std::uint64_t>(u >> 64);
  const auto u0 = static_cast<std::uint64_t>(u);
  U128 q = static_cast<U128>(d.reciprocal) * u1;
  q += (static_cast<U128>(u1 + 1) << 64) | u0;
  auto q1 = static_cast<std::uint64_t>(q >> 64);
  const auto q0 = static_cast<std::uint64_t>(q);
  std::uint64_t rem = u0 - q1 * d.normalized;
  // The first correction is common and data-dependent: no branch for it.
  const std::uint64_t back = 0 - static_cast<std::uint64_t>(rem > q0);
  q1 += back;
  rem += d.normalized & back;
  if (rem >= d.normalized) [[unlikely]] {
    ++q1;
    rem -= d.normalized;
  }
  r = rem >> d.shift;
  return q1;
}
[[gnu::always_inline]] inline std::uint64_t DivPow10Word(U128 v, int k, std::uint64_t& r) {
  return DivPow10Word(v, kPow10Divisors.v[k], r);
}

/// |v| / 10^k rounded with `mode` (sign from `negative`); any k >= 0.
inline U128 DivPow10RoundSmall(U128 v, std::int64_t k, Rounding mode, bool negative) {
  if (k == 0) return v;
  if (v == 0 || k > DigitsOf(v)) {
    return RoundsUp(mode, negative, -1, v == 0, false) ? 1 : 0;
  }
  // k <= digits of v <= 39; 10^39 does not fit and is handled apart.
  U128 q;
  int half_cmp;
  bool rem_zero;
  if (k > kMaxPow10) {
    // v has 39 digits: quotient 0, and v < 2^128 lies below half of 10^39.
    q = 0;
    half_cmp = -1;
    rem_zero = false;
  } else {
    const U128 p = kPow10.v[k];
    U128 r;
    if (k <= 19 && static_cast<std::uint64_t>(v >> 64) < static_cast<std::uint64_t>(p)) {
      std::uint64_t r64;
      q = DivPow10Word(v, static_cast<int>(k), r64);
      r = r64;
    } else {
      q = v / p;
      r = v - q * p;
    }
    const U128 half = p / 2;  // p is even
    half_cmp = r < half ? -1 : (r == half ? 0 : 1);
    rem_zero = r == 0;
  }
  if (RoundsUp(mode, negative, half_cmp, rem_zero, (q & 1) != 0)) ++q;
  return q;
}

/// Writes the digits of v (no sign, "0" for zero) ending at `end`; returns the
/// first written position. The buffer must hold 39 characters before `end`.
char* WriteDigits(U128 v, char* end);

/// Access to a value's parts for the implementation files.
struct Access {
  static bool IsBig(const Decimal& d) { return d.meta_.big; }
  static U128 Small(const Decimal& d) { return (static_cast<U128>(d.hi_) << 64) | d.lo_; }
  static int SmallDigits(const Decimal& d) { return d.meta_.digits; }
  /// The low word of the inline coefficient.
  static std::uint64_t Low(const Decimal& d) { return d.lo_; }
  /// Exponent, kind, sign, big flag and digit count as one word, laid out
  /// as Make stores them.
  static std::uint64_t MetaWord(const Decimal& d) {
    std::uint64_t meta;
    std::memcpy(&meta, static_cast<const void*>(&d.meta_), sizeof meta);
    return meta;
  }
  static const Coef* Big(const Decimal& d) { return reinterpret_cast<const Coef*>(static_cast<std::uintptr_t>(d.hi_)); }

  /// A value with an inline coefficient c < 10^38 of `digits` digits.
  static Decimal Make(Kind kind, bool negative, std::int32_t exponent, U128 c, int digits) {
    Decimal d;
    d.lo_ = static_cast<std::uint64_t>(c);
    d.hi_ = static_cast<std::uint64_t>(c >> 64);
    // The exponent and flags in one store, read back as one word by copies.
    static_assert(std::endian::native == std::endian::little);
    const std::uint64_t meta = static_cast<std::uint32_t>(exponent) |
                               (static_cast<std::uint64_t>(static_cast<std::uint8_t>(kind)) << 32) |
                               (static_cast<std::uint64_t>(negative ? 1 : 0) << 40) |
                               (static_cast<std::uint64_t>(static_cast<std::uint8_t>(digits)) << 56);
    std::memcpy(static_cast<void*>(&d.meta_), &meta, sizeof meta);
    return d;
  }
  static Decimal Make(Kind kind, bool negative, std::int32_t exponent, U128 c) {
    return Make(kind, negative, exponent, c, DigitsOf(c));
  }
  /// Takes over one reference to `c` (a coefficient of at least 39 digits).
  static Decimal Adopt(Kind kind, bool negative, std::int32_t exponent, const Coef* c) {
    Decimal d;
    d.hi_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c));
    d.meta_.exponent = exponent;
    d.meta_.kind = kind;
    d.meta_.negative = negative;
    d.meta_.big = true;
    d.meta_.digits = 0;
    return d;
  }
};

}  // namespace decimal::internal
