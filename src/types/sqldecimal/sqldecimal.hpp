#pragma once
// SqlDecimal: the exact decimal of money values. Every digit is kept; values
// travel as plain decimal text (database column of type "text", JSON string)
// so that no binary float ever rounds them. Arithmetic is exact except
// division, which keeps 16 fractional digits rounded half away from zero.
//
// Values are immutable and cheap to copy; they may be shared between threads.

#include <any>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "decimal/decimal.hpp"
#include "global/error.hpp"

namespace types {

class SqlDecimal {
 public:
  /// Go-style type name for %T and record descriptions.
  static constexpr const char* kTypeName = "sqldecimal.SqlDecimal";
  /// Fractional digits kept by `Div`.
  static constexpr std::int32_t kDivisionPrecision = 16;
  /// Largest exponent magnitude accepted when parsing text: money values never
  /// come near it, and it bounds the length of the plain text form. A longer
  /// text may go as far as its own length (up to the decimal core's bound),
  /// so the plain text of any value, products beyond the bound included,
  /// reads back.
  static constexpr std::int32_t kMaxParseExponent = 10'000;
  /// The database column type, on SQLite and PostgreSQL alike.
  static constexpr const char* kColumnType = "text";

  /// Zero (coefficient 0, exponent 1); its text form is "0".
  SqlDecimal();
  /// Wraps a finite decimal; a negative zero becomes zero. Special values
  /// (NaN, infinities) have no money form and become zero as well: use
  /// `FromDecimal` where such a value may arrive.
  explicit SqlDecimal(decimal::Decimal value);
  /// Wraps a decimal; fails for NaN and infinities.
  static global::Result<SqlDecimal> FromDecimal(const decimal::Decimal& value);

  static SqlDecimal FromInt64(std::int64_t v);
  /// The decimal with the shortest digits that reproduce `v` (0.1 gives 0.1).
  /// Fails for NaN and infinities.
  static global::Result<SqlDecimal> FromFloat64(double v);
  /// Optional sign, digits with at most one point, optional exponent
  /// ("1.5", "-2", "1e3"); all digits are kept.
  static global::Result<SqlDecimal> Parse(std::string_view text);

  /// An untyped value: int, int32, int64 exactly; double by its shortest
  /// digits; std::string, std::string_view and const char* parsed (the
  /// parser's error unchanged). Anything else, an empty any included, fails
  /// with "expected string or number, got %T".
  static global::Result<SqlDecimal> FromAny(const std::any& v);
  /// A decoded JSON value: integers exactly, floats by their shortest digits,
  /// strings parsed; other kinds fail with "expected string or number, got %T"
  /// naming the Go type (bool, <nil>, map[string]interface {}, []interface {}).
  static global::Result<SqlDecimal> FromAny(const nlohmann::json& v);

  // ---- database hooks, by the type of the stored value ----
  /// SQL NULL: zero.
  static SqlDecimal ScanNull();
  static SqlDecimal ScanInt64(std::int64_t v);
  /// Shortest digits of the float; fails for NaN and infinities.
  static global::Result<SqlDecimal> ScanDouble(double v);
  /// Empty gives zero; otherwise parsed. Fails with
  /// "SqlDecimal.Scan: failed to parse bytes %q: %w".
  static global::Result<SqlDecimal> ScanBytes(std::string_view v);
  /// Empty gives zero; otherwise parsed. Fails with
  /// "SqlDecimal.Scan: failed to parse string %q: %w".
  static global::Result<SqlDecimal> ScanString(std::string_view v);
  /// The error for any other stored type: "SqlDecimal.Scan: unsupported type <name>".
  static global::Error ScanUnsupported(std::string type_name);
  /// The value written to the database: the text form.
  std::string Value() const { return String(); }

  // ---- JSON ----
  /// A JSON string holding the text form: 1.50 gives "\"1.5\"".
  std::string ToJSON() const;
  /// null and "" give zero; a string or a bare number is parsed. Bare floats
  /// that nlohmann already decoded use their shortest digits (0.1 reads as
  /// 0.1). Other kinds fail with the parser's error on their JSON text.
  static global::Result<SqlDecimal> FromJSON(const nlohmann::json& j);
  /// The same from raw JSON text; a bare number is parsed from its own
  /// digits, so no digit is lost to a binary float.
  static global::Result<SqlDecimal> FromJSONText(std::string_view text);

  // ---- value ----
  /// Plain text: optional "-", integer digits, and "." with the fractional
  /// digits only when there are non-zero ones (1.50 -> "1.5", 2.000 -> "2").
  std::string String() const;
  bool IsZero() const { return value_.IsZero(); }
  bool IsNegative() const { return value_.Sign() < 0; }
  bool IsPositive() const { return value_.Sign() > 0; }
  /// -1, 0 or +1.
  int Sign() const { return value_.Sign(); }
  const decimal::Decimal& AsDecimal() const { return value_; }

  // ---- arithmetic: exact except Div ----
  SqlDecimal Add(const SqlDecimal& o) const;
  SqlDecimal Sub(const SqlDecimal& o) const;
  /// Fails only when the exponent leaves the 32-bit range.
  global::Result<SqlDecimal> Mul(const SqlDecimal& o) const;
  /// Quotient with 16 fractional digits, rounded half away from zero. Fails
  /// on division by zero.
  global::Result<SqlDecimal> Div(const SqlDecimal& o) const;
  /// Rounded half away from zero to `places` fractional digits (negative
  /// places round to tens, hundreds, ...).
  SqlDecimal Round(std::int32_t places) const;
  SqlDecimal Neg() const;
  SqlDecimal Abs() const;
  /// -1, 0, +1 by value (1.0 equals 1).
  int Cmp(const SqlDecimal& o) const { return decimal::Decimal::Compare(value_, o.value_); }

  friend SqlDecimal operator+(const SqlDecimal& a, const SqlDecimal& b) { return a.Add(b); }
  friend SqlDecimal operator-(const SqlDecimal& a, const SqlDecimal& b) { return a.Sub(b); }
  friend SqlDecimal operator-(const SqlDecimal& a) { return a.Neg(); }
  friend bool operator==(const SqlDecimal& a, const SqlDecimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const SqlDecimal& a, const SqlDecimal& b) { return a.Cmp(b) <=> 0; }

 private:
  decimal::Decimal value_;
};

}  // namespace types
