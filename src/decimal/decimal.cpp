#include "decimal/decimal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "decimal/internal/coef.hpp"
#include "decimal/internal/reference.hpp"
#include "decimal/internal/small.hpp"
#include "global/format.hpp"

namespace decimal {

namespace internal {

static_assert(sizeof(mp_limb_t) == 8, "64-bit GMP limbs expected");

void Retain(const Coef* c) noexcept { c->refs.fetch_add(1, std::memory_order_relaxed); }

void Release(const Coef* c) noexcept {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

namespace {
constexpr std::uint64_t kCachedPowers = 64;

// Powers of ten up to 10^63, built once on first use (thread-safe static init).
const std::array<Mpz, kCachedPowers>& PowerTable() {
  static const std::array<Mpz, kCachedPowers>* table = [] {
    auto* t = new std::array<Mpz, kCachedPowers>();
    mpz_set_ui((*t)[0].v, 1);
    for (std::uint64_t i = 1; i < kCachedPowers; ++i) mpz_mul_ui((*t)[i].v, (*t)[i - 1].v, 10);
    return t;
  }();
  return *table;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* WriteDigits64(std::uint64_t v, char* end) {
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + pair, 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + static_cast<std::size_t>(v) * 2, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// Exactly 19 digits, leading zeros included.
char* WriteDigits19(std::uint64_t v, char* end) {
  char* start = end - 19;
  char* p = WriteDigits64(v, end);
  while (p > start) *--p = '0';
  return start;
}

// The order of `a` and `b` when their signs or infinities decide it (a NaN
// counts as equal to anything); none when both are finite with the same
// nonzero sign, so that their coefficients decide.
std::optional<int> OrderBySign(const Decimal& a, const Decimal& b) {
  if (a.IsNaN() || b.IsNaN()) return 0;
  const int sa = a.Sign();
  const int sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const bool ai = a.IsInfinite();
  const bool bi = b.IsInfinite();
  if (ai || bi) {
    if (ai && bi) return 0;
    return ai ? sa : -sa;
  }
  return std::nullopt;
}

}  // namespace

char* WriteDigits(U128 v, char* end) {
  if ((v >> 64) == 0) return WriteDigits64(static_cast<std::uint64_t>(v), end);
  constexpr std::uint64_t k19 = 10'000'000'000'000'000'000ULL;
  std::uint64_t low;
  U128 high = static_cast<std::uint64_t>(v >> 64) < k19 ? DivPow10Word(v, 19, low) : DivMod64(v, k19, low);
  end = WriteDigits19(low, end);
  if ((high >> 64) == 0) return WriteDigits64(static_cast<std::uint64_t>(high), end);
  const U128 top = DivMod64(high, k19, low);
  end = WriteDigits19(low, end);
  return WriteDigits64(static_cast<std::uint64_t>(top), end);
}

void Pow10(mpz_t out, std::uint64_t n) {
  if (n < kCachedPowers) {
    mpz_set(out, PowerTable()[n].v);
  } else {
    mpz_ui_pow_ui(out, 10, n);
  }
}

void MulPow10(mpz_t out, const mpz_t v, std::uint64_t n) {
  if (n == 0) {
    mpz_set(out, v);
    return;
  }
  if (n < kCachedPowers) {
    mpz_mul(out, v, PowerTable()[n].v);
    return;
  }
  Mpz p;
  mpz_ui_pow_ui(p.v, 10, n);
  mpz_mul(out, v, p.v);
}

std::int64_t Digits(const mpz_t v) {
  if (mpz_sgn(v) == 0) return 1;
  auto n = static_cast<std::int64_t>(mpz_sizeinbase(v, 10));
  if (n <= 1) return n;
  // mpz_sizeinbase may overshoot by one; compare with 10^(n-1).
  int c;
  if (static_cast<std::uint64_t>(n - 1) < kCachedPowers) {
    c = mpz_cmpabs(v, PowerTable()[n - 1].v);
  } else {
    Mpz p;
    mpz_ui_pow_ui(p.v, 10, static_cast<unsigned long>(n - 1));
    c = mpz_cmpabs(v, p.v);
  }
  return c < 0 ? n - 1 : n;
}

std::string DigitString(const mpz_t v) {
  std::string out(mpz_sizeinbase(v, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, v);
  out.resize(std::strlen(out.c_str()));
  if (!out.empty() && out[0] == '-') out.erase(0, 1);
  return out;
}

void SetU128(mpz_t out, U128 v) {
  mpz_set_ui(out, static_cast<unsigned long>(v >> 64));
  mpz_mul_2exp(out, out, 64);
  mpz_add_ui(out, out, static_cast<unsigned long>(v));
}

void Load(mpz_t out, const Decimal& d) {
  if (Access::IsBig(d)) {
    mpz_set(out, Access::Big(d)->v);
  } else {
    SetU128(out, Access::Small(d));
  }
}

Decimal MakeFrom(Kind kind, bool negative, std::int32_t exponent, mpz_t v) {
  mpz_abs(v, v);
  if (mpz_sizeinbase(v, 2) <= 127) {
    // mpz_getlimbn gives 0 for limbs beyond the number's size.
    const U128 c = (static_cast<U128>(mpz_getlimbn(v, 1)) << 64) | mpz_getlimbn(v, 0);
    if (c < kInlineLimit) return Access::Make(kind, negative, exponent, c);
  }
  auto* c = new Coef();
  mpz_swap(c->v, v);
  return Access::Adopt(kind, negative, exponent, c);
}

void DivPow10Round(mpz_t out, const mpz_t v, std::uint64_t k, Rounding mode, bool negative) {
  if (k == 0) {
    mpz_abs(out, v);
    return;
  }
  const bool zero = mpz_sgn(v) == 0;
  if (zero || k > static_cast<std::uint64_t>(Digits(v))) {
    // Every digit goes: the dropped part is below half of 10^k (or zero).
    mpz_set_ui(out, RoundsUp(mode, negative, -1, zero, false) ? 1 : 0);
    return;
  }
  Mpz p, q, r;
  Pow10(p.v, k);
  mpz_abs(q.v, v);
  mpz_tdiv_qr(q.v, r.v, q.v, p.v);
  mpz_mul_2exp(r.v, r.v, 1);
  const int half_cmp = mpz_cmp(r.v, p.v);
  if (RoundsUp(mode, negative, half_cmp, mpz_sgn(r.v) == 0, mpz_odd_p(q.v) != 0)) {
    mpz_add_ui(q.v, q.v, 1);
  }
  mpz_swap(out, q.v);
}

}  // namespace internal

using internal::Access;
using internal::Coef;
using internal::DigitsOf;
using internal::Mpz;
using internal::U128;

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

bool Inline(const Decimal& d) { return !Access::IsBig(d); }
bool FiniteInline(const Decimal& d) { return d.IsFinite() && !Access::IsBig(d); }

Decimal ZeroAt(bool negative, std::int32_t exponent) {
  return Access::Make(Kind::kFinite, negative, exponent, 0, 1);
}

// A value with the coefficient of `d` and new kind, sign and exponent.
Decimal Retagged(const Decimal& d, Kind kind, bool negative, std::int32_t exponent) {
  if (Inline(d)) return Access::Make(kind, negative, exponent, Access::Small(d), Access::SmallDigits(d));
  internal::Retain(Access::Big(d));
  return Access::Adopt(kind, negative, exponent, Access::Big(d));
}

}  // namespace

std::int64_t Decimal::BigDigits() const { return internal::Digits(BigCoef()->v); }

Decimal Decimal::FromInt64(std::int64_t v) {
  // Through the unsigned magnitude so that INT64_MIN is handled.
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return Access::Make(Kind::kFinite, v < 0, 0, mag, internal::DigitsOf64(mag));
}

Decimal Decimal::FromParts(bool negative, std::string_view digits, std::int32_t exponent) {
  std::size_t first = 0;
  while (first < digits.size() && !(digits[first] >= '1' && digits[first] <= '9')) ++first;
  if (digits.size() - first <= static_cast<std::size_t>(internal::kMaxPow10)) {
    U128 c = 0;
    for (std::size_t k = first; k < digits.size(); ++k) {
      const char ch = digits[k];
      c = c * 10 + ((ch >= '0' && ch <= '9') ? static_cast<unsigned>(ch - '0') : 0U);
    }
    return Access::Make(Kind::kFinite, negative, exponent, c);
  }
  std::string clean(digits.substr(first));
  for (char& ch : clean) {
    if (!(ch >= '0' && ch <= '9')) ch = '0';
  }
  Mpz m;
  mpz_set_str(m.v, clean.c_str(), 10);
  return internal::MakeFrom(Kind::kFinite, negative, exponent, m.v);
}

Decimal Decimal::FromDoubleExact(double v) {
  if (std::isnan(v)) return NaN(std::signbit(v));
  if (std::isinf(v)) return Infinity(v < 0);
  const bool negative = std::signbit(v);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  int e2;
  if (biased == 0) {
    e2 = -1074;  // subnormal
  } else {
    mant |= std::uint64_t{1} << 52;
    e2 = biased - 1075;
  }
  if (mant == 0) return ZeroAt(negative, 0);
  const int tz = std::countr_zero(mant);
  mant >>= tz;
  e2 += tz;
  if (e2 >= 0 && e2 < 64) {
    const U128 c = static_cast<U128>(mant) << e2;
    if ((c >> e2) == mant && c < internal::kInlineLimit) return Access::Make(Kind::kFinite, negative, 0, c);
  } else if (e2 < 0 && e2 >= -55) {
    // m x 2^-k = (m x 5^k) x 10^-k, exact.
    U128 five = 1;
    for (int k = 0; k < -e2; ++k) five *= 5;
    U128 c;
    if (!__builtin_mul_overflow(static_cast<U128>(mant), five, &c) && c < internal::kInlineLimit) {
      return Access::Make(Kind::kFinite, negative, e2, c);
    }
  }
  Mpz m;
  mpz_set_ui(m.v, mant);
  if (e2 >= 0) {
    mpz_mul_2exp(m.v, m.v, static_cast<mp_bitcnt_t>(e2));
    return internal::MakeFrom(Kind::kFinite, negative, 0, m.v);
  }
  Mpz five;
  mpz_ui_pow_ui(five.v, 5, static_cast<unsigned long>(-e2));
  mpz_mul(m.v, m.v, five.v);
  return internal::MakeFrom(Kind::kFinite, negative, e2, m.v);
}

global::Result<Decimal> Decimal::FromDoubleShortest(double v) {
  if (!std::isfinite(v)) {
    return global::Errorf("cannot convert %v to a decimal", v);
  }
  char buf[64];
  // Scientific form: the plain form of large integers prints every digit of
  // the binary value instead of the shortest digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return Parse(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

Decimal Decimal::Infinity(bool negative) { return Access::Make(Kind::kInfinity, negative, 0, 0, 1); }

Decimal Decimal::NaN(bool negative, std::string_view payload) {
  if (payload.empty()) return Access::Make(Kind::kNaN, negative, 0, 0, 1);
  return Retagged(FromParts(false, payload, 0), Kind::kNaN, negative, 0);
}

Decimal Decimal::SNaN(bool negative, std::string_view payload) {
  if (payload.empty()) return Access::Make(Kind::kSNaN, negative, 0, 0, 1);
  return Retagged(FromParts(false, payload, 0), Kind::kSNaN, negative, 0);
}

int Decimal::Sign() const noexcept {
  if (IsNaN() || IsZero()) return 0;
  return meta_.negative ? -1 : 1;
}

std::string Decimal::CoefficientDigits() const {
  if (meta_.big) return internal::DigitString(BigCoef()->v);
  char buf[40];
  char* end = buf + sizeof buf;
  char* start = internal::WriteDigits(Access::Small(*this), end);
  return std::string(start, end);
}

double Decimal::ToDouble() const {
  if (IsNaN()) return std::numeric_limits<double>::quiet_NaN();
  if (IsInfinite()) return meta_.negative ? -HUGE_VAL : HUGE_VAL;
  std::string s = SciString();
  return std::strtod(s.c_str(), nullptr);
}

namespace {

void AppendSpecial(std::string& out, const Decimal& d) {
  if (d.IsNegative()) out += '-';
  switch (d.kind()) {
    case Kind::kInfinity: out += "Infinity"; break;
    case Kind::kNaN: out += "NaN"; break;
    case Kind::kSNaN: out += "sNaN"; break;
    case Kind::kFinite: break;
  }
  if (d.IsNaN() && !(Inline(d) && Access::Small(d) == 0)) out += d.CoefficientDigits();
}

// The plain text of sign x digits x 10^exponent.
std::string PlainLayout(bool negative, bool zero, std::string_view digits, std::int32_t exponent, bool trim_zeros) {
  std::string out;
  if (zero && (exponent >= 0 || trim_zeros)) {
    out = negative ? "-0" : "0";
    return out;
  }
  const std::size_t n = digits.size();
  if (exponent >= 0) {
    out.reserve(n + static_cast<std::size_t>(exponent) + 1);
    if (negative) out += '-';
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent), '0');
    return out;
  }
  const auto k = static_cast<std::size_t>(-static_cast<std::int64_t>(exponent));
  std::string_view int_part, frac_digits;
  std::size_t lead_zeros = 0;  // zeros between the point and the digits
  if (n > k) {
    int_part = digits.substr(0, n - k);
    frac_digits = digits.substr(n - k);
  } else {
    lead_zeros = k - n;
    frac_digits = digits;
  }
  if (trim_zeros) {
    const auto last = frac_digits.find_last_not_of('0');
    if (last == std::string_view::npos) {
      frac_digits = {};
      lead_zeros = 0;
    } else {
      frac_digits = frac_digits.substr(0, last + 1);
    }
  }
  const std::size_t frac_len = lead_zeros + frac_digits.size();
  out.reserve(1 + std::max<std::size_t>(int_part.size(), 1) + 1 + frac_len);
  if (negative) out += '-';
  if (int_part.empty()) {
    out += '0';
  } else {
    out.append(int_part);
  }
  if (frac_len > 0) {
    out += '.';
    out.append(lead_zeros, '0');
    out.append(frac_digits);
  }
  return out;
}

std::string SciLayout(bool negative, std::string_view digits, std::int32_t exponent) {
  const auto n = static_cast<std::int64_t>(digits.size());
  const std::int64_t leftdigits = static_cast<std::int64_t>(exponent) + n;
  const std::int64_t dotplace = (exponent <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + 16);
  if (negative) out += '-';
  if (dotplace <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dotplace), '0');
    out.append(digits);
  } else if (dotplace >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(dotplace - n), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(dotplace)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(dotplace)));
  }
  if (leftdigits != dotplace) {
    const std::int64_t e = leftdigits - dotplace;
    out += 'E';
    out += e < 0 ? '-' : '+';
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, res.ptr);
  }
  return out;
}

}  // namespace

std::string Decimal::PlainString(bool trim_zeros) const {
  if (!IsFinite()) {
    std::string out;
    AppendSpecial(out, *this);
    return out;
  }
  if (meta_.big) return internal::gmp::PlainString(*this, trim_zeros);
  char buf[40];
  char* end = buf + sizeof buf;
  const char* start = internal::WriteDigits(Access::Small(*this), end);
  return PlainLayout(meta_.negative, IsZero(), std::string_view(start, static_cast<std::size_t>(end - start)), meta_.exponent,
                     trim_zeros);
}

std::string Decimal::SciString() const {
  if (!IsFinite()) {
    std::string out;
    AppendSpecial(out, *this);
    return out;
  }
  if (meta_.big) return internal::gmp::SciString(*this);
  char buf[40];
  char* end = buf + sizeof buf;
  const char* start = internal::WriteDigits(Access::Small(*this), end);
  return SciLayout(meta_.negative, std::string_view(start, static_cast<std::size_t>(end - start)), meta_.exponent);
}

Decimal Decimal::Neg() const { return WithSign(!meta_.negative); }
Decimal Decimal::Abs() const { return WithSign(false); }
Decimal Decimal::WithSign(bool negative) const {
  Decimal d = *this;
  d.meta_.negative = negative;
  return d;
}

bool Decimal::ToInt64(std::int64_t& out) const {
  if (meta_.big || !IsFinite()) return internal::gmp::ToInt64(*this, out);
  const U128 c = Access::Small(*this);
  if (c == 0) {
    out = 0;
    return true;
  }
  U128 mag;
  if (meta_.exponent >= 0) {
    // A non-zero integer with 19 or more zeros behind it is beyond int64.
    if (meta_.exponent > 18 || __builtin_mul_overflow(c, internal::Pow10(meta_.exponent), &mag)) return false;
  } else {
    if (meta_.exponent < -internal::kMaxPow10) return false;  // c < 10^38 cannot drop that many digits exactly
    const U128 p = internal::Pow10(-meta_.exponent);
    mag = c / p;
    if (mag * p != c) return false;
  }
  const U128 limit = static_cast<U128>(std::numeric_limits<std::int64_t>::max()) + (meta_.negative ? 1 : 0);
  if (mag > limit) return false;
  out = meta_.negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(mag)) : static_cast<std::int64_t>(mag);
  return true;
}

Decimal Decimal::Reduced() const {
  if (meta_.big || !IsFinite()) return internal::gmp::Reduced(*this);
  U128 c = Access::Small(*this);
  if (c == 0) return ZeroAt(meta_.negative, 0);
  int removed = 0;
  if ((c >> 64) == 0) {
    auto v = static_cast<std::uint64_t>(c);
    while (v % 10 == 0) {
      v /= 10;
      ++removed;
    }
    c = v;
  } else {
    while (c % 10 == 0) {
      c /= 10;
      ++removed;
    }
  }
  if (removed == 0) return *this;
  const std::int64_t e = static_cast<std::int64_t>(meta_.exponent) + removed;
  if (e > kInt32Max) return *this;  // cannot raise further
  return Access::Make(Kind::kFinite, meta_.negative, static_cast<std::int32_t>(e), c,
                      Access::SmallDigits(*this) - removed);
}

Decimal Decimal::Rescale(std::int32_t exp, Rounding mode) const {
  if (!IsFinite() || exp == meta_.exponent) return *this;
  if (meta_.big) return internal::gmp::Rescale(*this, exp, mode);
  const U128 c = Access::Small(*this);
  if (exp < meta_.exponent) {
    if (c == 0) return ZeroAt(meta_.negative, exp);
    const std::int64_t shift = static_cast<std::int64_t>(meta_.exponent) - exp;
    if (shift + meta_.digits > internal::kMaxPow10) return internal::gmp::Rescale(*this, exp, mode);
    return Access::Make(Kind::kFinite, meta_.negative, exp, c * internal::Pow10(static_cast<int>(shift)),
                        meta_.digits + static_cast<int>(shift));
  }
  const U128 q = internal::DivPow10RoundSmall(c, static_cast<std::int64_t>(exp) - meta_.exponent, mode, meta_.negative);
  return Access::Make(Kind::kFinite, meta_.negative, exp, q);
}

Decimal Decimal::AddExact(const Decimal& a, const Decimal& b) {
  if (FiniteInline(a) && FiniteInline(b)) {
    const std::int32_t e = std::min(a.meta_.exponent, b.meta_.exponent);
    const std::int64_t sa = static_cast<std::int64_t>(a.meta_.exponent) - e;
    const std::int64_t sb = static_cast<std::int64_t>(b.meta_.exponent) - e;
    const U128 ca = Access::Small(a);
    const U128 cb = Access::Small(b);
    // A zero operand needs no alignment room.
    const bool fit_a = ca == 0 || sa + a.meta_.digits <= internal::kMaxPow10;
    const bool fit_b = cb == 0 || sb + b.meta_.digits <= internal::kMaxPow10;
    if (fit_a && fit_b) {
      const U128 x = ca == 0 ? 0 : ca * internal::Pow10(static_cast<int>(sa));
      const U128 y = cb == 0 ? 0 : cb * internal::Pow10(static_cast<int>(sb));
      U128 mag;
      bool negative;
      if (a.meta_.negative == b.meta_.negative) {
        mag = x + y;
        negative = a.meta_.negative;
      } else if (x >= y) {
        mag = x - y;
        negative = a.meta_.negative;
      } else {
        mag = y - x;
        negative = b.meta_.negative;
      }
      if (mag == 0) return ZeroAt(false, e);
      if (mag < internal::kInlineLimit) return Access::Make(Kind::kFinite, negative, e, mag);
    }
  }
  return internal::gmp::AddExact(a, b);
}

Decimal Decimal::SubExact(const Decimal& a, const Decimal& b) { return AddExact(a, b.Neg()); }

global::Result<Decimal> Decimal::MulExact(const Decimal& a, const Decimal& b) {
  if (FiniteInline(a) && FiniteInline(b)) {
    const std::int64_t e = static_cast<std::int64_t>(a.meta_.exponent) + b.meta_.exponent;
    const U128 ca = Access::Small(a);
    const U128 cb = Access::Small(b);
    if (e >= kInt32Min && e <= kInt32Max) {
      if (ca == 0 || cb == 0) return ZeroAt(false, static_cast<std::int32_t>(e));
      U128 p;
      if (!__builtin_mul_overflow(ca, cb, &p) && p < internal::kInlineLimit) {
        return Access::Make(Kind::kFinite, a.meta_.negative != b.meta_.negative, static_cast<std::int32_t>(e), p);
      }
    }
  }
  return internal::gmp::MulExact(a, b);
}

global::Result<Decimal> Decimal::DivToExponent(const Decimal& a, const Decimal& b, std::int32_t exp, Rounding mode) {
  if (FiniteInline(a) && FiniteInline(b) && !b.IsZero()) {
    const bool negative = a.meta_.negative != b.meta_.negative;
    const std::int64_t shift = static_cast<std::int64_t>(a.meta_.exponent) - b.meta_.exponent - exp;
    U128 n = Access::Small(a);
    U128 d = Access::Small(b);
    bool fits;
    if (shift >= 0) {
      fits = n == 0 || shift + a.meta_.digits <= internal::kMaxPow10;
      if (fits && n != 0) n *= internal::Pow10(static_cast<int>(shift));
    } else {
      fits = -shift + b.meta_.digits <= internal::kMaxPow10;
      if (fits) d *= internal::Pow10(static_cast<int>(-shift));
    }
    if (fits) {
      U128 q, r;
      if ((d >> 64) == 0) {
        std::uint64_t r64;
        q = internal::DivMod64(n, static_cast<std::uint64_t>(d), r64);
        r = r64;
      } else {
        q = n / d;
        r = n - q * d;
      }
      const U128 twice = r << 1;  // r < d < 2^127
      const int half_cmp = twice < d ? -1 : (twice == d ? 0 : 1);
      if (internal::RoundsUp(mode, negative, half_cmp, r == 0, (q & 1) != 0)) ++q;
      if (q < internal::kInlineLimit) return Access::Make(Kind::kFinite, negative && q != 0, exp, q);
    }
  }
  return internal::gmp::DivToExponent(a, b, exp, mode);
}

int Decimal::Compare(const Decimal& a, const Decimal& b) {
  if (std::optional<int> decided = internal::OrderBySign(a, b)) return *decided;
  const int sa = a.Sign();
  if (a.meta_.big || b.meta_.big) return internal::gmp::Compare(a, b);
  const std::int64_t adj_a = static_cast<std::int64_t>(a.meta_.exponent) + a.meta_.digits;
  const std::int64_t adj_b = static_cast<std::int64_t>(b.meta_.exponent) + b.meta_.digits;
  int c;
  if (adj_a != adj_b) {
    c = adj_a > adj_b ? 1 : -1;
  } else {
    // Same leading position: the shift is the digit-count difference, so the
    // scaled coefficient has as many digits as the other one.
    U128 x = Access::Small(a);
    U128 y = Access::Small(b);
    if (a.meta_.exponent > b.meta_.exponent) {
      x *= internal::Pow10(static_cast<int>(static_cast<std::int64_t>(a.meta_.exponent) - b.meta_.exponent));
    } else if (b.meta_.exponent > a.meta_.exponent) {
      y *= internal::Pow10(static_cast<int>(static_cast<std::int64_t>(b.meta_.exponent) - a.meta_.exponent));
    }
    c = x < y ? -1 : (x > y ? 1 : 0);
  }
  return sa > 0 ? c : -c;
}

namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

global::Error Invalid(std::string_view text) { return global::Errorf("invalid decimal %q", text); }

// Special values: "Infinity", "Inf", "NaN" and "sNaN" with optional payload.
global::Result<Decimal> ParseSpecial(std::string_view text, std::string_view s, bool negative) {
  if (EqualsFold(s, "inf") || EqualsFold(s, "infinity")) return Decimal::Infinity(negative);
  if (s.size() >= 3 && EqualsFold(s.substr(0, 3), "nan") && AllDigits(s.substr(3))) {
    return Decimal::NaN(negative, s.substr(3));
  }
  if (s.size() >= 4 && EqualsFold(s.substr(0, 4), "snan") && AllDigits(s.substr(4))) {
    return Decimal::SNaN(negative, s.substr(4));
  }
  return Invalid(text);
}

}  // namespace

global::Result<Decimal> Parse(std::string_view text, const ParseOptions& options) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (options.allow_special && p != end && !(*p >= '0' && *p <= '9') && *p != '.') {
    return ParseSpecial(text, std::string_view(p, static_cast<std::size_t>(end - p)), negative);
  }
  // One pass: the first 19 significant digits in a 64-bit word, the rest (up
  // to 38) in a second one; longer coefficients take the general path.
  std::uint64_t high = 0, low = 0;
  int sig = 0;           // significant digits seen
  int low_digits = 0;    // digits in `low` once `high` is full
  bool any_digit = false;
  bool seen_point = false;
  std::int64_t frac_digits = 0;
  for (; p != end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (seen_point) ++frac_digits;
      if (sig == 0 && c == '0') continue;
      if (sig < 19) {
        high = high * 10 + static_cast<unsigned>(c - '0');
      } else if (sig < internal::kMaxPow10) {
        low = low * 10 + static_cast<unsigned>(c - '0');
        ++low_digits;
      } else {
        return internal::gmp::Parse(text, options);
      }
      ++sig;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return Invalid(text);

  std::int64_t exp_value = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    const char* start = p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      // Saturate: anything this large is refused below anyway.
      if (exp_value < 1'000'000'000'000LL) exp_value = exp_value * 10 + (*p - '0');
    }
    if (p == start) return Invalid(text);
    if (exp_negative) exp_value = -exp_value;
  }
  if (p != end) return Invalid(text);

  const std::int64_t exponent = exp_value - frac_digits;
  if (exponent > options.max_exponent || exponent < -static_cast<std::int64_t>(options.max_exponent)) {
    return global::Errorf("decimal exponent out of range in %q", text);
  }
  U128 c = high;
  if (low_digits > 0) c = c * internal::Pow10(low_digits) + low;
  return Access::Make(Kind::kFinite, negative, static_cast<std::int32_t>(exponent), c, sig == 0 ? 1 : sig);
}

namespace internal::gmp {

std::string PlainString(const Decimal& x, bool trim_zeros) {
  if (!x.IsFinite()) return x.PlainString(trim_zeros);
  Mpz m;
  Load(m.v, x);
  const std::string digits = DigitString(m.v);
  return PlainLayout(x.IsNegative(), x.IsZero(), digits, x.Exponent(), trim_zeros);
}

std::string SciString(const Decimal& x) {
  if (!x.IsFinite()) return x.SciString();
  Mpz m;
  Load(m.v, x);
  return SciLayout(x.IsNegative(), DigitString(m.v), x.Exponent());
}

Decimal Reduced(const Decimal& x) {
  if (!x.IsFinite()) return x;
  if (x.IsZero()) return ZeroAt(x.IsNegative(), 0);
  Mpz c, m, ten;
  Load(c.v, x);
  mpz_set_ui(ten.v, 10);
  const auto removed = mpz_remove(m.v, c.v, ten.v);
  if (removed == 0) return x;
  const std::int64_t e = static_cast<std::int64_t>(x.Exponent()) + static_cast<std::int64_t>(removed);
  if (e > kInt32Max) return x;  // cannot raise further
  return MakeFrom(Kind::kFinite, x.IsNegative(), static_cast<std::int32_t>(e), m.v);
}

bool ToInt64(const Decimal& x, std::int64_t& out) {
  if (!x.IsFinite()) return false;
  if (x.IsZero()) {
    out = 0;
    return true;
  }
  const Decimal r = Reduced(x);
  if (r.Exponent() < 0 || r.Exponent() > 18) return false;
  Mpz c, m;
  Load(c.v, r);
  MulPow10(m.v, c.v, static_cast<std::uint64_t>(r.Exponent()));
  if (x.IsNegative()) mpz_neg(m.v, m.v);
  if (!mpz_fits_slong_p(m.v)) return false;
  out = mpz_get_si(m.v);
  return true;
}

Decimal Rescale(const Decimal& x, std::int32_t exp, Rounding mode) {
  if (!x.IsFinite() || exp == x.Exponent()) return x;
  Mpz m;
  Load(m.v, x);
  if (exp < x.Exponent()) {
    if (x.IsZero()) return ZeroAt(x.IsNegative(), exp);
    MulPow10(m.v, m.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(x.Exponent()) - exp));
  } else {
    DivPow10Round(m.v, m.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(exp) - x.Exponent()), mode,
                  x.IsNegative());
  }
  return MakeFrom(Kind::kFinite, x.IsNegative(), exp, m.v);
}

namespace {

// Signed coefficient of `d` scaled to exponent `to` (to <= d's exponent).
void Aligned(mpz_t out, const Decimal& d, std::int32_t to) {
  Mpz c;
  Load(c.v, d);
  MulPow10(out, c.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(d.Exponent()) - to));
  if (d.IsNegative()) mpz_neg(out, out);
}

}  // namespace

Decimal AddExact(const Decimal& a, const Decimal& b) {
  const std::int32_t e = std::min(a.Exponent(), b.Exponent());
  Mpz x, y;
  Aligned(x.v, a, e);
  Aligned(y.v, b, e);
  mpz_add(x.v, x.v, y.v);
  const bool negative = mpz_sgn(x.v) < 0;
  return MakeFrom(Kind::kFinite, negative, e, x.v);
}

global::Result<Decimal> MulExact(const Decimal& a, const Decimal& b) {
  std::int64_t e = static_cast<std::int64_t>(a.Exponent()) + b.Exponent();
  Mpz ca, cb;
  Load(ca.v, a);
  Load(cb.v, b);
  if (mpz_sgn(ca.v) == 0 || mpz_sgn(cb.v) == 0) {
    e = std::clamp<std::int64_t>(e, kInt32Min, kInt32Max);
    return ZeroAt(false, static_cast<std::int32_t>(e));
  }
  Mpz m;
  mpz_mul(m.v, ca.v, cb.v);
  if (e < kInt32Min) {
    // Trailing zeros of the product may bring the exponent back into range.
    Mpz ten, r;
    mpz_set_ui(ten.v, 10);
    const auto removed = mpz_remove(r.v, m.v, ten.v);
    const std::int64_t need = kInt32Min - e;
    if (static_cast<std::int64_t>(removed) >= need) {
      MulPow10(m.v, r.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(removed) - need));
      e = kInt32Min;
    }
  }
  if (e < kInt32Min || e > kInt32Max) {
    return global::Errorf("decimal exponent overflow");
  }
  return MakeFrom(Kind::kFinite, a.IsNegative() != b.IsNegative(), static_cast<std::int32_t>(e), m.v);
}

global::Result<Decimal> DivToExponent(const Decimal& a, const Decimal& b, std::int32_t exp, Rounding mode) {
  Mpz n, d, q, r;
  Load(n.v, a);
  Load(d.v, b);
  if (mpz_sgn(d.v) == 0) return global::Errorf("decimal division by zero");
  const bool negative = a.IsNegative() != b.IsNegative();
  const std::int64_t shift = static_cast<std::int64_t>(a.Exponent()) - b.Exponent() - exp;
  if (shift >= 0) {
    MulPow10(n.v, n.v, static_cast<std::uint64_t>(shift));
  } else {
    MulPow10(d.v, d.v, static_cast<std::uint64_t>(-shift));
  }
  mpz_tdiv_qr(q.v, r.v, n.v, d.v);
  mpz_mul_2exp(r.v, r.v, 1);
  const int half_cmp = mpz_cmp(r.v, d.v);
  if (RoundsUp(mode, negative, half_cmp, mpz_sgn(r.v) == 0, mpz_odd_p(q.v) != 0)) {
    mpz_add_ui(q.v, q.v, 1);
  }
  const bool neg_result = negative && mpz_sgn(q.v) != 0;
  return MakeFrom(Kind::kFinite, neg_result, exp, q.v);
}

int Compare(const Decimal& a, const Decimal& b) {
  if (std::optional<int> decided = internal::OrderBySign(a, b)) return *decided;
  const int sa = a.Sign();
  Mpz ca, cb;
  Load(ca.v, a);
  Load(cb.v, b);
  int c;
  const std::int64_t adj_a = a.Exponent() + Digits(ca.v) - 1;
  const std::int64_t adj_b = b.Exponent() + Digits(cb.v) - 1;
  if (adj_a != adj_b) {
    c = adj_a > adj_b ? 1 : -1;
  } else if (a.Exponent() == b.Exponent()) {
    c = mpz_cmp(ca.v, cb.v);
  } else {
    // Same leading position: the shift is at most the digit-count difference.
    Mpz x;
    if (a.Exponent() > b.Exponent()) {
      MulPow10(x.v, ca.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(a.Exponent()) - b.Exponent()));
      c = mpz_cmp(x.v, cb.v);
    } else {
      MulPow10(x.v, cb.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(b.Exponent()) - a.Exponent()));
      c = mpz_cmp(ca.v, x.v);
    }
  }
  c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return sa > 0 ? c : -c;
}

global::Result<Decimal> Parse(std::string_view text, const ParseOptions& options) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (options.allow_special && !s.empty() && !(s[0] >= '0' && s[0] <= '9') && s[0] != '.') {
    return ParseSpecial(text, s, negative);
  }

  std::string digits;
  digits.reserve(s.size());
  std::int64_t frac_digits = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (seen_point) ++frac_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return Invalid(text);

  std::int64_t exp_value = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (exp_value < 1'000'000'000'000LL) exp_value = exp_value * 10 + (s[i] - '0');
    }
    if (i == start) return Invalid(text);
    if (exp_negative) exp_value = -exp_value;
  }
  if (i != s.size()) return Invalid(text);

  const std::int64_t exponent = exp_value - frac_digits;
  if (exponent > options.max_exponent || exponent < -static_cast<std::int64_t>(options.max_exponent)) {
    return global::Errorf("decimal exponent out of range in %q", text);
  }

  const auto first = digits.find_first_not_of('0');
  Mpz m;
  if (first != std::string::npos) mpz_set_str(m.v, digits.c_str() + first, 10);
  return MakeFrom(Kind::kFinite, negative, static_cast<std::int32_t>(exponent), m.v);
}

}  // namespace internal::gmp

}  // namespace decimal
