#pragma once
// GMP helpers shared by the decimal implementation files. Not part of the
// public interface: GMP stays out of the public headers.

#include <gmp.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "decimal/decimal.hpp"
#include "decimal/internal/small.hpp"

namespace decimal::internal {

/// A coefficient of 39 digits or more, shared by reference count between
/// copies of a value. Built right after creation, then only read.
struct Coef {
  mutable std::atomic<std::uint32_t> refs{1};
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
/// out = v.
void SetU128(mpz_t out, U128 v);
/// Loads the coefficient of `d` into out.
void Load(mpz_t out, const Decimal& d);

/// Builds a value from |v| (v is consumed): inline when below 10^38,
/// otherwise as a new shared coefficient.
Decimal MakeFrom(Kind kind, bool negative, std::int32_t exponent, mpz_t v);

/// out = |v| / 10^k rounded with `mode` (sign taken from `negative`).
void DivPow10Round(mpz_t out, const mpz_t v, std::uint64_t k, Rounding mode, bool negative);

}  // namespace decimal::internal
