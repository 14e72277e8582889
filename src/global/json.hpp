#pragma once
// JSON output in the system's one stable form: records in declared field
// order, maps with sorted keys, integral numbers without ".0", floats with the
// shortest round-trip digits (exponent form below 1e-6 and from 1e21), "<",
// ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
// Documents that are signed, hashed or compared byte for byte rely on it.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace json {

using Value = nlohmann::json;

/// A JSON document that is already serialised; written verbatim.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

/// Appends `s` as a JSON string literal.
void AppendString(std::string& out, std::string_view s);
/// Appends a float as a JSON number (null for NaN and infinities).
void AppendFloat(std::string& out, double v);
/// Appends a dynamic value in the stable form.
void AppendValue(std::string& out, const Value& v);
/// A dynamic value in the stable form.
std::string Dump(const Value& v);

/// Parses one JSON document. The error names the byte offset and the kind of
/// problem only; it never repeats the input (bodies may hold passwords).
global::Result<Value> Parse(std::string_view text);

/// Replaces invalid UTF-8 with U+FFFD.
std::string ValidUTF8(std::string_view s);
/// The longest prefix of `s` of at most `max_bytes` that ends on a UTF-8
/// character boundary.
std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);

}  // namespace json
