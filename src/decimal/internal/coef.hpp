#pragma once
// GMP helpers shared by the decimal implementation files. Not part of the
// public interface: GMP stays out of the public headers.

#include <gmp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "decimal/decimal.hpp"

namespace decimal::internal {

/// An immutable coefficient once shared: built through `Mut()` right after
/// creation, then only read.
struct Coef {
  mpz_t v;
  Coef() { mpz_init(v); }
  ~Coef() { mpz_clear(v); }
  Coef(const Coef&) = delete;
  Coef& operator=(const Coef&) = delete;
};

/// A scratch integer with automatic cleanup.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const mpz_t src) { mpz_init_set(v, src); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

/// out = 10^n.
void Pow10(mpz_t out, std::uint64_t n);
/// out = v x 10^n.
void MulPow10(mpz_t out, const mpz_t v, std::uint64_t n);
/// Exact number of decimal digits of |v|; 1 for zero.
std::int64_t Digits(const mpz_t v);
/// Decimal digits of |v|.
std::string DigitString(const mpz_t v);
/// Loads the coefficient of `d` (0 for null) into out.
void Load(mpz_t out, const Decimal& d);

/// Moves |v| into a new shared coefficient (null for zero) and builds a value.
Decimal MakeFrom(Kind kind, bool negative, std::int32_t exponent, mpz_t v);

/// Whether a quotient q with remainder class (half_cmp: remainder compared
/// with half the divisor; rem_zero) must be incremented in magnitude.
bool RoundsUp(Rounding mode, bool negative, int half_cmp, bool rem_zero, bool q_odd);

/// out = |v| / 10^k rounded with `mode` (sign taken from `negative`).
void DivPow10Round(mpz_t out, const mpz_t v, std::uint64_t k, Rounding mode, bool negative);

}  // namespace decimal::internal
