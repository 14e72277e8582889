#pragma once
// The arbitrary-precision decimal value shared by every decimal type of the
// program.
//
// A `Decimal` is sign x coefficient x 10^exponent, the coefficient an integer
// of any size and the exponent a 32-bit integer. Besides finite values it can
// hold the special values of the contextual policy (infinities, quiet and
// signalling NaN); the exact policy never makes them.
//
// A coefficient below 10^38 (up to 38 digits, which covers every price,
// quantity and 16-digit result) is held inline and computed with integer
// arithmetic; larger ones live in a shared, reference-counted GMP integer.
// Which form a value has is decided by its coefficient alone, so results are
// the same whichever path computed them. Values are immutable: copies are
// cheap (a large coefficient is shared) and a value may be read from any
// number of threads at once.
//
// This header holds the value, parsing, text forms, comparison, exact
// arithmetic and explicit rounding. Arithmetic rounded to a precision context
// (16 digits, half-even, no traps, ...) lives in "decimal/context.hpp".

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace decimal {

namespace internal {
struct Coef;
struct Access;
}  // namespace internal
class Accumulator;
class WindowSum;
namespace internal {
/// Reference counting of shared large coefficients.
void Retain(const Coef* c) noexcept;
void Release(const Coef* c) noexcept;
}  // namespace internal

/// What a value is.
enum class Kind : std::uint8_t { kFinite, kInfinity, kNaN, kSNaN };

/// How a value that does not fit is rounded.
enum class Rounding : std::uint8_t {
  kHalfEven,  ///< to nearest, ties to the even neighbour
  kHalfUp,    ///< to nearest, ties away from zero
  kHalfDown,  ///< to nearest, ties toward zero
  kDown,      ///< toward zero (truncate)
  kUp,        ///< away from zero
  kFloor,     ///< toward minus infinity
  kCeiling,   ///< toward plus infinity
};

/// Largest exponent magnitude that parsing accepts by default. Text from
/// outside could otherwise ask for values whose plain form has billions of
/// digits ("1e999999999").
inline constexpr std::int32_t kDefaultMaxParseExponent = 999'999;

/// Options of `Parse`.
struct ParseOptions {
  /// Refuse texts whose exponent (after moving the point behind the last
  /// digit) lies outside [-max_exponent, max_exponent].
  std::int32_t max_exponent = kDefaultMaxParseExponent;
  /// Accept "Infinity", "Inf", "NaN" and "sNaN" (any case, optional sign,
  /// NaN payload digits).
  bool allow_special = false;
};

class Decimal {
 public:
  /// Zero: coefficient 0, exponent 0, positive.
  Decimal() noexcept = default;
  Decimal(const Decimal& o) noexcept {
    CopyFields(o);
    if (meta_.big) internal::Retain(BigCoef());
  }
  Decimal(Decimal&& o) noexcept {
    CopyFields(o);
    o.meta_.big = false;
    o.hi_ = 0;
  }
  Decimal& operator=(const Decimal& o) noexcept {
    if (o.meta_.big) internal::Retain(o.BigCoef());
    if (meta_.big) internal::Release(BigCoef());
    CopyFields(o);
    return *this;
  }
  Decimal& operator=(Decimal&& o) noexcept {
    if (this != &o) {
      if (meta_.big) internal::Release(BigCoef());
      CopyFields(o);
      o.meta_.big = false;
      o.hi_ = 0;
    }
    return *this;
  }
  ~Decimal() {
    if (meta_.big) internal::Release(BigCoef());
  }

  /// The integer `v`, exponent 0.
  static Decimal FromInt64(std::int64_t v);
  /// sign x digits x 10^exponent; `digits` must be ASCII digits (empty = 0).
  /// Programmer input only: a non-digit character is treated as 0.
  static Decimal FromParts(bool negative, std::string_view digits, std::int32_t exponent);
  /// The exact binary value of `v` (0.1 gives 0.1000000000000000055511151231257827021181583404541015625).
  /// NaN gives a quiet NaN, infinities the infinity of their sign, -0.0 a
  /// negative zero.
  static Decimal FromDoubleExact(double v);
  /// The decimal with the fewest digits that reads back as `v` (0.1 gives 0.1).
  /// Fails for NaN and infinities.
  static global::Result<Decimal> FromDoubleShortest(double v);
  static Decimal Infinity(bool negative);
  /// A quiet NaN; `payload` is the diagnostic digits ("NaN123").
  static Decimal NaN(bool negative = false, std::string_view payload = {});
  /// A signalling NaN ("sNaN").
  static Decimal SNaN(bool negative = false, std::string_view payload = {});

  Kind kind() const noexcept { return meta_.kind; }
  bool IsFinite() const noexcept { return meta_.kind == Kind::kFinite; }
  bool IsInfinite() const noexcept { return meta_.kind == Kind::kInfinity; }
  /// True for both NaN kinds.
  bool IsNaN() const noexcept { return meta_.kind == Kind::kNaN || meta_.kind == Kind::kSNaN; }
  bool IsSignaling() const noexcept { return meta_.kind == Kind::kSNaN; }
  /// The sign bit (set for -0 too).
  bool IsNegative() const noexcept { return meta_.negative; }
  /// A finite value whose coefficient is 0.
  bool IsZero() const noexcept { return meta_.kind == Kind::kFinite && !meta_.big && (lo_ | hi_) == 0; }
  /// -1, 0 or +1 by value (infinities included); 0 for NaN.
  int Sign() const noexcept;
  std::int32_t Exponent() const noexcept { return meta_.exponent; }
  /// The coefficient's decimal digits ("0" for zero); the payload for NaN.
  std::string CoefficientDigits() const;
  /// Number of digits of the coefficient (1 for zero).
  std::int64_t NumDigits() const { return meta_.big ? BigDigits() : meta_.digits; }
  /// Exponent of the most significant digit: exponent + digits - 1.
  std::int64_t Adjusted() const { return static_cast<std::int64_t>(meta_.exponent) + NumDigits() - 1; }
  /// The coefficient fits an int64 and the value is an integer; writes it.
  bool ToInt64(std::int64_t& out) const;
  /// The nearest double (inexact for most values).
  double ToDouble() const;

  /// Plain text without exponent. `trim_zeros` drops trailing fractional
  /// zeros (and the point when nothing is left): 12.3400 -> "12.34".
  /// Specials print as "Infinity", "NaN", "sNaN" with their sign.
  std::string PlainString(bool trim_zeros) const;
  /// The scientific text of General Decimal Arithmetic
  /// (Python's str(Decimal)): plain unless the exponent is positive or the
  /// adjusted exponent is below -6 ("1E+3", "1.5E-7").
  std::string SciString() const;
  /// The default text form (`SciString`), so values print with %v.
  std::string String() const { return SciString(); }

  /// Same value with the sign flipped (zero included).
  Decimal Neg() const;
  /// Same value without sign.
  Decimal Abs() const;
  /// Same value with the given sign bit.
  Decimal WithSign(bool negative) const;
  /// Trailing zeros removed from the coefficient (exponent raised); zero
  /// becomes exponent 0.
  Decimal Reduced() const;

  /// The value at exponent `exp`: exact when `exp` <= Exponent() (digits are
  /// appended), otherwise rounded with `mode`. Finite values only.
  Decimal Rescale(std::int32_t exp, Rounding mode) const;

  /// Exact sum, difference and product of finite values. The exponent of a
  /// sum is the smaller of the two; a zero result keeps the sign rule of the
  /// exact policy (never negative).
  static Decimal AddExact(const Decimal& a, const Decimal& b);
  static Decimal SubExact(const Decimal& a, const Decimal& b);
  /// Fails when the product's exponent leaves the 32-bit range.
  static global::Result<Decimal> MulExact(const Decimal& a, const Decimal& b);
  /// a / b rounded with `mode` to a multiple of 10^exp. Fails on division by
  /// zero.
  static global::Result<Decimal> DivToExponent(const Decimal& a, const Decimal& b, std::int32_t exp,
                                               Rounding mode);

  /// Total order by value for non-NaN values (-0 equals 0, 1.0 equals 1):
  /// -1, 0 or +1. NaN operands compare as equal to everything; callers that
  /// care check IsNaN first.
  static int Compare(const Decimal& a, const Decimal& b);

  /// Whether the coefficient is held inline (below 10^38).
  bool IsInline() const noexcept { return !meta_.big; }
  /// A finite value with exponent `exponent` whose coefficient is below 2^63.
  bool IsWordWith(std::int32_t exponent) const noexcept {
    // One comparison of the exponent, kind and big flag (sign and digit
    // count masked out), one of the high bits of the coefficient.
    std::uint64_t meta;
    std::memcpy(&meta, static_cast<const void*>(&meta_), sizeof meta);
    static_assert(static_cast<int>(Kind::kFinite) == 0 && std::endian::native == std::endian::little);
    constexpr std::uint64_t kExponentKindBig = 0x00FF00FF'FFFFFFFFULL;
    return (meta & kExponentKindBig) == static_cast<std::uint32_t>(exponent) && (hi_ | (lo_ >> 63)) == 0;
  }

 private:
  friend struct internal::Access;
  friend class Accumulator;
  friend class WindowSum;

  std::int64_t BigDigits() const;
  const internal::Coef* BigCoef() const noexcept {
    return reinterpret_cast<const internal::Coef*>(static_cast<std::uintptr_t>(hi_));
  }
  // Copies word by word through general registers. The fields are stored a
  // word at a time (see internal::Access::Make); a wider load spanning two
  // such stores could not take its value from the store buffer and would
  // wait for the stores to complete.
  void CopyFields(const Decimal& o) noexcept {
    std::uint64_t lo = o.lo_;
    std::uint64_t hi = o.hi_;
    std::uint64_t meta;
    std::memcpy(&meta, static_cast<const void*>(&o.meta_), sizeof meta);
    __asm__("" : "+r"(lo), "+r"(hi), "+r"(meta));
    lo_ = lo;
    hi_ = hi;
    std::memcpy(static_cast<void*>(&meta_), &meta, sizeof meta);
  }

  struct Meta {
    std::int32_t exponent = 0;
    Kind kind = Kind::kFinite;
    bool negative = false;
    bool big = false;
    std::uint8_t digits = 1;  // digits of the inline coefficient (1 for zero)
  };
  static_assert(sizeof(Meta) == 8);

  // Inline coefficient: low and high 64 bits. A large coefficient keeps its
  // shared GMP integer's address in hi_ (lo_ unused).
  std::uint64_t lo_ = 0;
  std::uint64_t hi_ = 0;
  Meta meta_;
};

/// Parses "1.5", "-2", "1e3", ".5", "12.3400" (all digits kept). With
/// `allow_special` also the special values. Fails with "invalid decimal %q" or
/// "decimal exponent out of range in %q".
global::Result<Decimal> Parse(std::string_view text, const ParseOptions& options = {});

}  // namespace decimal
