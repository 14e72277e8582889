#include "decimal/decimal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "decimal/internal/coef.hpp"
#include "global/format.hpp"

namespace decimal {

namespace internal {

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
}  // namespace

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

void Load(mpz_t out, const Decimal& d) {
  if (d.coef() == nullptr) {
    mpz_set_ui(out, 0);
  } else {
    mpz_set(out, d.coef()->v);
  }
}

Decimal MakeFrom(Kind kind, bool negative, std::int32_t exponent, mpz_t v) {
  std::shared_ptr<const Coef> coef;
  if (mpz_sgn(v) != 0) {
    auto c = std::make_shared<Coef>();
    mpz_abs(v, v);
    mpz_swap(c->v, v);
    coef = std::move(c);
  }
  return Decimal::Make(kind, negative, exponent, std::move(coef));
}

bool RoundsUp(Rounding mode, bool negative, int half_cmp, bool rem_zero, bool q_odd) {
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

using internal::Coef;
using internal::Mpz;

Decimal Decimal::Make(Kind kind, bool negative, std::int32_t exponent, std::shared_ptr<const Coef> coef) {
  Decimal d;
  d.kind_ = kind;
  d.negative_ = negative;
  d.exponent_ = exponent;
  d.coef_ = std::move(coef);
  return d;
}

Decimal Decimal::FromInt64(std::int64_t v) {
  if (v == 0) return Decimal();
  Mpz m;
  // Through the unsigned magnitude so that INT64_MIN is handled.
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  static_assert(sizeof(unsigned long) == 8, "64-bit unsigned long expected");
  mpz_set_ui(m.v, mag);
  return internal::MakeFrom(Kind::kFinite, v < 0, 0, m.v);
}

Decimal Decimal::FromParts(bool negative, std::string_view digits, std::int32_t exponent) {
  std::string clean;
  clean.reserve(digits.size());
  for (char c : digits) clean += (c >= '0' && c <= '9') ? c : '0';
  const auto first = clean.find_first_not_of('0');
  Mpz m;
  if (first != std::string::npos) mpz_set_str(m.v, clean.c_str() + first, 10);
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
  if (mant == 0) return Make(Kind::kFinite, negative, 0, nullptr);
  const int tz = std::countr_zero(mant);
  mant >>= tz;
  e2 += tz;
  Mpz m;
  mpz_set_ui(m.v, mant);
  if (e2 >= 0) {
    mpz_mul_2exp(m.v, m.v, static_cast<mp_bitcnt_t>(e2));
    return internal::MakeFrom(Kind::kFinite, negative, 0, m.v);
  }
  // m x 2^-k = (m x 5^k) x 10^-k, exact.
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

Decimal Decimal::Infinity(bool negative) { return Make(Kind::kInfinity, negative, 0, nullptr); }

Decimal Decimal::NaN(bool negative, std::string_view payload) {
  Decimal d = FromParts(false, payload, 0);
  return Make(Kind::kNaN, negative, 0, d.coef_);
}

Decimal Decimal::SNaN(bool negative, std::string_view payload) {
  Decimal d = FromParts(false, payload, 0);
  return Make(Kind::kSNaN, negative, 0, d.coef_);
}

bool Decimal::IsZero() const noexcept { return kind_ == Kind::kFinite && coef_ == nullptr; }

int Decimal::Sign() const noexcept {
  if (IsNaN() || IsZero()) return 0;
  return negative_ ? -1 : 1;
}

std::string Decimal::CoefficientDigits() const {
  if (coef_ == nullptr) return "0";
  return internal::DigitString(coef_->v);
}

std::int64_t Decimal::NumDigits() const {
  if (coef_ == nullptr) return 1;
  return internal::Digits(coef_->v);
}

bool Decimal::ToInt64(std::int64_t& out) const {
  if (!IsFinite()) return false;
  if (IsZero()) {
    out = 0;
    return true;
  }
  const Decimal r = Reduced();
  if (r.exponent_ < 0 || r.exponent_ > 18) return false;
  Mpz m;
  internal::MulPow10(m.v, r.coef_->v, static_cast<std::uint64_t>(r.exponent_));
  if (negative_) mpz_neg(m.v, m.v);
  if (!mpz_fits_slong_p(m.v)) return false;
  out = mpz_get_si(m.v);
  return true;
}

double Decimal::ToDouble() const {
  if (IsNaN()) return std::numeric_limits<double>::quiet_NaN();
  if (IsInfinite()) return negative_ ? -HUGE_VAL : HUGE_VAL;
  std::string s = SciString();
  return std::strtod(s.c_str(), nullptr);
}

namespace {

std::string SpecialText(const Decimal& d) {
  std::string out = d.IsNegative() ? "-" : "";
  switch (d.kind()) {
    case Kind::kInfinity: out += "Infinity"; break;
    case Kind::kNaN: out += "NaN"; break;
    case Kind::kSNaN: out += "sNaN"; break;
    case Kind::kFinite: break;
  }
  if (d.IsNaN() && d.coef() != nullptr) out += d.CoefficientDigits();
  return out;
}

}  // namespace

std::string Decimal::PlainString(bool trim_zeros) const {
  if (!IsFinite()) return SpecialText(*this);
  std::string out = negative_ ? "-" : "";
  if (coef_ == nullptr && (exponent_ >= 0 || trim_zeros)) {
    out += '0';
    return out;
  }
  std::string digits = CoefficientDigits();
  if (exponent_ >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  const auto k = static_cast<std::size_t>(-static_cast<std::int64_t>(exponent_));
  std::string frac;
  if (digits.size() > k) {
    out.append(digits, 0, digits.size() - k);
    frac = digits.substr(digits.size() - k);
  } else {
    out += '0';
    frac.assign(k - digits.size(), '0');
    frac += digits;
  }
  if (trim_zeros) {
    const auto last = frac.find_last_not_of('0');
    frac.resize(last == std::string::npos ? 0 : last + 1);
  }
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return out;
}

std::string Decimal::SciString() const {
  if (!IsFinite()) return SpecialText(*this);
  const std::string digits = CoefficientDigits();
  const auto n = static_cast<std::int64_t>(digits.size());
  const std::int64_t leftdigits = static_cast<std::int64_t>(exponent_) + n;
  const std::int64_t dotplace = (exponent_ <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string out = negative_ ? "-" : "";
  if (dotplace <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dotplace), '0');
    out += digits;
  } else if (dotplace >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(dotplace - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dotplace));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dotplace), std::string::npos);
  }
  if (leftdigits != dotplace) {
    const std::int64_t e = leftdigits - dotplace;
    out += 'E';
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

Decimal Decimal::Neg() const { return WithSign(!negative_); }
Decimal Decimal::Abs() const { return WithSign(false); }
Decimal Decimal::WithSign(bool negative) const {
  Decimal d = *this;
  d.negative_ = negative;
  return d;
}

Decimal Decimal::Reduced() const {
  if (!IsFinite()) return *this;
  if (coef_ == nullptr) return Make(Kind::kFinite, negative_, 0, nullptr);
  Mpz m, ten;
  mpz_set_ui(ten.v, 10);
  const auto removed = mpz_remove(m.v, coef_->v, ten.v);
  if (removed == 0) return *this;
  const std::int64_t e = static_cast<std::int64_t>(exponent_) + static_cast<std::int64_t>(removed);
  if (e > std::numeric_limits<std::int32_t>::max()) return *this;  // cannot raise further
  return internal::MakeFrom(Kind::kFinite, negative_, static_cast<std::int32_t>(e), m.v);
}

Decimal Decimal::Rescale(std::int32_t exp, Rounding mode) const {
  if (!IsFinite() || exp == exponent_) return *this;
  Mpz m;
  if (exp < exponent_) {
    if (coef_ == nullptr) return Make(Kind::kFinite, negative_, exp, nullptr);
    internal::MulPow10(m.v, coef_->v,
                       static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent_) - exp));
  } else {
    internal::Load(m.v, *this);
    internal::DivPow10Round(m.v, m.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(exp) - exponent_),
                            mode, negative_);
  }
  return internal::MakeFrom(Kind::kFinite, negative_, exp, m.v);
}

namespace {

// Signed coefficient of `d` scaled to exponent `to` (to <= d's exponent).
void Aligned(mpz_t out, const Decimal& d, std::int32_t to) {
  if (d.coef() == nullptr) {
    mpz_set_ui(out, 0);
    return;
  }
  internal::MulPow10(out, d.coef()->v,
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(d.Exponent()) - to));
  if (d.IsNegative()) mpz_neg(out, out);
}

}  // namespace

Decimal Decimal::AddExact(const Decimal& a, const Decimal& b) {
  const std::int32_t e = std::min(a.exponent_, b.exponent_);
  Mpz x, y;
  Aligned(x.v, a, e);
  Aligned(y.v, b, e);
  mpz_add(x.v, x.v, y.v);
  const bool negative = mpz_sgn(x.v) < 0;
  return internal::MakeFrom(Kind::kFinite, negative, e, x.v);
}

Decimal Decimal::SubExact(const Decimal& a, const Decimal& b) { return AddExact(a, b.Neg()); }

global::Result<Decimal> Decimal::MulExact(const Decimal& a, const Decimal& b) {
  std::int64_t e = static_cast<std::int64_t>(a.exponent_) + b.exponent_;
  if (a.coef_ == nullptr || b.coef_ == nullptr) {
    e = std::clamp<std::int64_t>(e, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
    return Make(Kind::kFinite, false, static_cast<std::int32_t>(e), nullptr);
  }
  Mpz m;
  mpz_mul(m.v, a.coef_->v, b.coef_->v);
  if (e < std::numeric_limits<std::int32_t>::min()) {
    // Trailing zeros of the product may bring the exponent back into range.
    Mpz ten, r;
    mpz_set_ui(ten.v, 10);
    const auto removed = mpz_remove(r.v, m.v, ten.v);
    const std::int64_t need = std::numeric_limits<std::int32_t>::min() - e;
    if (static_cast<std::int64_t>(removed) >= need) {
      internal::MulPow10(m.v, r.v, static_cast<std::uint64_t>(static_cast<std::int64_t>(removed) - need));
      e = std::numeric_limits<std::int32_t>::min();
    }
  }
  if (e < std::numeric_limits<std::int32_t>::min() || e > std::numeric_limits<std::int32_t>::max()) {
    return global::Errorf("decimal exponent overflow");
  }
  return internal::MakeFrom(Kind::kFinite, a.negative_ != b.negative_, static_cast<std::int32_t>(e), m.v);
}

global::Result<Decimal> Decimal::DivToExponent(const Decimal& a, const Decimal& b, std::int32_t exp,
                                               Rounding mode) {
  if (b.coef_ == nullptr) return global::Errorf("decimal division by zero");
  const bool negative = a.negative_ != b.negative_;
  const std::int64_t shift = static_cast<std::int64_t>(a.exponent_) - b.exponent_ - exp;
  Mpz n, d, q, r;
  internal::Load(n.v, a);
  internal::Load(d.v, b);
  if (shift >= 0) {
    internal::MulPow10(n.v, n.v, static_cast<std::uint64_t>(shift));
  } else {
    internal::MulPow10(d.v, d.v, static_cast<std::uint64_t>(-shift));
  }
  mpz_tdiv_qr(q.v, r.v, n.v, d.v);
  mpz_mul_2exp(r.v, r.v, 1);
  const int half_cmp = mpz_cmp(r.v, d.v);
  if (internal::RoundsUp(mode, negative, half_cmp, mpz_sgn(r.v) == 0, mpz_odd_p(q.v) != 0)) {
    mpz_add_ui(q.v, q.v, 1);
  }
  const bool neg_result = negative && mpz_sgn(q.v) != 0;
  return internal::MakeFrom(Kind::kFinite, neg_result, exp, q.v);
}

int Decimal::Compare(const Decimal& a, const Decimal& b) {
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
  int c;
  const std::int64_t adj_a = a.Adjusted();
  const std::int64_t adj_b = b.Adjusted();
  if (adj_a != adj_b) {
    c = adj_a > adj_b ? 1 : -1;
  } else if (a.exponent_ == b.exponent_) {
    c = mpz_cmp(a.coef_->v, b.coef_->v);
  } else {
    // Same leading position: the shift is at most the digit-count difference.
    Mpz x;
    if (a.exponent_ > b.exponent_) {
      internal::MulPow10(x.v, a.coef_->v,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(a.exponent_) - b.exponent_));
      c = mpz_cmp(x.v, b.coef_->v);
    } else {
      internal::MulPow10(x.v, b.coef_->v,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(b.exponent_) - a.exponent_));
      c = mpz_cmp(a.coef_->v, x.v);
    }
    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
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

}  // namespace

global::Result<Decimal> Parse(std::string_view text, const ParseOptions& options) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (options.allow_special && !s.empty() && !(s[0] >= '0' && s[0] <= '9') && s[0] != '.') {
    if (EqualsFold(s, "inf") || EqualsFold(s, "infinity")) return Decimal::Infinity(negative);
    if (s.size() >= 3 && EqualsFold(s.substr(0, 3), "nan") && AllDigits(s.substr(3))) {
      return Decimal::NaN(negative, s.substr(3));
    }
    if (s.size() >= 4 && EqualsFold(s.substr(0, 4), "snan") && AllDigits(s.substr(4))) {
      return Decimal::SNaN(negative, s.substr(4));
    }
    return global::Errorf("invalid decimal %q", text);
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
  if (digits.empty()) return global::Errorf("invalid decimal %q", text);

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
      // Saturate: anything this large is refused below anyway.
      if (exp_value < 1'000'000'000'000LL) exp_value = exp_value * 10 + (s[i] - '0');
    }
    if (i == start) return global::Errorf("invalid decimal %q", text);
    if (exp_negative) exp_value = -exp_value;
  }
  if (i != s.size()) return global::Errorf("invalid decimal %q", text);

  const std::int64_t exponent = exp_value - frac_digits;
  if (exponent > options.max_exponent || exponent < -static_cast<std::int64_t>(options.max_exponent)) {
    return global::Errorf("decimal exponent out of range in %q", text);
  }

  const auto first = digits.find_first_not_of('0');
  Mpz m;
  if (first != std::string::npos) {
    const std::size_t len = digits.size() - first;
    if (len <= 19) {
      std::uint64_t v = 0;
      for (std::size_t k = first; k < digits.size(); ++k) v = v * 10 + static_cast<std::uint64_t>(digits[k] - '0');
      mpz_set_ui(m.v, v);
    } else {
      mpz_set_str(m.v, digits.c_str() + first, 10);
    }
  }
  return internal::MakeFrom(Kind::kFinite, negative, static_cast<std::int32_t>(exponent), m.v);
}

}  // namespace decimal
