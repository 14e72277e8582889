#include "types/sqldecimal/sqldecimal.hpp"


#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "global/format.hpp"
#include "global/json.hpp"

namespace types {

namespace {

using decimal::Decimal;

const Decimal& ZeroValue() {
  static const Decimal zero = Decimal::FromParts(false, "", 1);
  return zero;
}

global::Result<SqlDecimal> ParseText(std::string_view text) {
  // The bound keeps a short text ("1e-999999") from standing for a plain
  // form of a million digits. A text at least as long as its exponent is
  // no such amplification, and it is what a product of values near the
  // bound is written as, so it reads back.
  const std::size_t bound = std::min<std::size_t>(
      std::max<std::size_t>(SqlDecimal::kMaxParseExponent, text.size()), decimal::kDefaultMaxParseExponent);
  auto d = decimal::Parse(text, decimal::ParseOptions{.max_exponent = static_cast<std::int32_t>(bound)});
  if (!d.ok()) return d.error();
  return SqlDecimal(std::move(d).value());
}

global::Error UnexpectedType(const std::string& go_name) {
  return global::Errorf("expected string or number, got %s", go_name);
}

template <class T>
bool Holds(const std::any& v) {
  return v.type() == typeid(T);
}

// The Go-style name of the value held by `v`, for the error text.
std::string AnyTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  std::string name;
  auto try_type = [&]<class T>() {
    if (name.empty() && Holds<T>(v)) name = global::TypeName<T>();
  };
  try_type.operator()<bool>();
  try_type.operator()<float>();
  try_type.operator()<std::int8_t>();
  try_type.operator()<std::int16_t>();
  try_type.operator()<std::uint8_t>();
  try_type.operator()<std::uint16_t>();
  try_type.operator()<std::uint32_t>();
  try_type.operator()<std::uint64_t>();
  try_type.operator()<unsigned long long>();
  try_type.operator()<std::nullptr_t>();
  try_type.operator()<SqlDecimal>();
  if (!name.empty()) return name;
  // Any other type: its C++ name is the most useful thing to report.
  return global::Demangle(v.type().name());
}

std::string JSONTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return "<nil>";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::binary: return "[]uint8";
    case nlohmann::json::value_t::string: return "string";
    default: return "float64";
  }
}

}  // namespace

SqlDecimal::SqlDecimal() : value_(ZeroValue()) {}

SqlDecimal::SqlDecimal(decimal::Decimal value) : value_(std::move(value)) {
  if (!value_.IsFinite()) {
    value_ = ZeroValue();
  } else if (value_.IsZero() && value_.IsNegative()) {
    value_ = value_.Abs();
  }
}

global::Result<SqlDecimal> SqlDecimal::FromDecimal(const decimal::Decimal& value) {
  if (!value.IsFinite()) return global::Errorf("cannot convert %s to a decimal", value.SciString());
  return SqlDecimal(value);
}

SqlDecimal SqlDecimal::FromInt64(std::int64_t v) { return SqlDecimal(Decimal::FromInt64(v)); }

global::Result<SqlDecimal> SqlDecimal::FromFloat64(double v) {
  auto d = Decimal::FromDoubleShortest(v);
  if (!d.ok()) return d.error();
  return SqlDecimal(std::move(d).value());
}

global::Result<SqlDecimal> SqlDecimal::Parse(std::string_view text) { return ParseText(text); }

global::Result<SqlDecimal> SqlDecimal::FromAny(const std::any& v) {
  if (Holds<int>(v)) return FromInt64(std::any_cast<int>(v));
  if (Holds<long>(v)) return FromInt64(std::any_cast<long>(v));
  if (Holds<long long>(v)) return FromInt64(std::any_cast<long long>(v));
  if (Holds<double>(v)) return FromFloat64(std::any_cast<double>(v));
  if (Holds<std::string>(v)) return ParseText(std::any_cast<const std::string&>(v));
  if (Holds<std::string_view>(v)) return ParseText(std::any_cast<std::string_view>(v));
  if (Holds<const char*>(v)) {
    const char* s = std::any_cast<const char*>(v);
    return ParseText(s == nullptr ? std::string_view() : std::string_view(s));
  }
  return UnexpectedType(AnyTypeName(v));
}

global::Result<SqlDecimal> SqlDecimal::FromAny(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return ParseText(std::to_string(v.get<std::uint64_t>()));
    }
    return FromInt64(v.get<std::int64_t>());
  }
  if (v.is_number_float()) return FromFloat64(v.get<double>());
  if (v.is_string()) return ParseText(v.get_ref<const std::string&>());
  return UnexpectedType(JSONTypeName(v));
}

SqlDecimal SqlDecimal::ScanNull() { return SqlDecimal(); }

SqlDecimal SqlDecimal::ScanInt64(std::int64_t v) { return FromInt64(v); }

global::Result<SqlDecimal> SqlDecimal::ScanDouble(double v) {
  if (!std::isfinite(v)) return global::Errorf("SqlDecimal.Scan: cannot store %v as a decimal", v);
  return FromFloat64(v);
}

global::Result<SqlDecimal> SqlDecimal::ScanBytes(std::string_view v) {
  if (v.empty()) return SqlDecimal();
  auto d = ParseText(v);
  if (!d.ok()) return global::Errorf("SqlDecimal.Scan: failed to parse bytes %q: %w", v, d.error());
  return d;
}

global::Result<SqlDecimal> SqlDecimal::ScanString(std::string_view v) {
  if (v.empty()) return SqlDecimal();
  auto d = ParseText(v);
  if (!d.ok()) return global::Errorf("SqlDecimal.Scan: failed to parse string %q: %w", v, d.error());
  return d;
}

global::Error SqlDecimal::ScanUnsupported(std::string type_name) {
  return global::Errorf("SqlDecimal.Scan: unsupported type %s", type_name);
}

std::string SqlDecimal::ToJSON() const { return "\"" + String() + "\""; }

global::Result<SqlDecimal> SqlDecimal::FromJSON(const nlohmann::json& j) {
  if (j.is_null()) return SqlDecimal();
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s.empty()) return SqlDecimal();
    return ParseText(s);
  }
  if (j.is_number()) return FromAny(j);
  // The stable writer walks with its own stack: a deeply nested value from
  // code cannot exhaust the stack on its way to this refusal.
  return ParseText(json::Dump(j));
}

global::Result<SqlDecimal> SqlDecimal::FromJSONText(std::string_view text) {
  // Trim JSON whitespace so that a bare number keeps its own digits.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return global::Errorf("SqlDecimal: empty JSON input");
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) return ParseText(text);
  // The program's parser holds the nesting to json::kMaxDepth.
  auto j = json::Parse(text);
  if (!j.ok()) return global::Errorf("SqlDecimal: invalid JSON input");
  return FromJSON(*j);
}

std::string SqlDecimal::String() const { return value_.PlainString(true); }

SqlDecimal SqlDecimal::Add(const SqlDecimal& o) const { return SqlDecimal(Decimal::AddExact(value_, o.value_)); }

SqlDecimal SqlDecimal::Sub(const SqlDecimal& o) const { return SqlDecimal(Decimal::SubExact(value_, o.value_)); }

global::Result<SqlDecimal> SqlDecimal::Mul(const SqlDecimal& o) const {
  auto r = Decimal::MulExact(value_, o.value_);
  if (!r.ok()) return r.error();
  return SqlDecimal(std::move(r).value());
}

global::Result<SqlDecimal> SqlDecimal::Div(const SqlDecimal& o) const {
  auto r = Decimal::DivToExponent(value_, o.value_, -kDivisionPrecision, decimal::Rounding::kHalfUp);
  if (!r.ok()) return r.error();
  return SqlDecimal(std::move(r).value());
}

SqlDecimal SqlDecimal::Round(std::int32_t places) const {
  // Rounding to more places than the value has changes nothing that the text
  // form shows; skip the padding (a large `places` would allocate for nothing).
  const std::int64_t exp = -static_cast<std::int64_t>(places);
  if (exp <= value_.Exponent()) return *this;
  return SqlDecimal(value_.Rescale(static_cast<std::int32_t>(exp), decimal::Rounding::kHalfUp));
}

SqlDecimal SqlDecimal::Neg() const { return SqlDecimal(value_.Neg()); }

SqlDecimal SqlDecimal::Abs() const { return SqlDecimal(value_.Abs()); }

}  // namespace types
