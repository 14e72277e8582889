#pragma once
// Host values: what setups, host functions and callers exchange with
// scripts. A value is none, a boolean, an integer of one of three widths, a
// double, a text, a point in time, a list, a map from text to values, or any
// JSON value (records and other structured data, written as JSON into the
// script).

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "global/json.hpp"
#include "global/time.hpp"

namespace userscripts {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

struct Value {
  using Data = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint64_t, double, std::string,
                            global::Time, List, Map, json::Value>;
  Data data;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: none
  Value(bool v) : data(v) {}  // NOLINT
  Value(std::int32_t v) : data(v) {}  // NOLINT
  Value(std::int64_t v) : data(v) {}  // NOLINT
  Value(std::uint64_t v) : data(v) {}  // NOLINT
  Value(double v) : data(v) {}  // NOLINT
  Value(std::string v) : data(std::move(v)) {}  // NOLINT
  Value(const char* v) : data(std::string(v)) {}  // NOLINT
  Value(global::Time v) : data(v) {}  // NOLINT
  Value(List v) : data(std::move(v)) {}  // NOLINT
  Value(Map v) : data(std::move(v)) {}  // NOLINT
  /// A structured value that reaches scripts through JSON.
  static Value FromJSON(json::Value v) {
    Value out;
    out.data = std::move(v);
    return out;
  }

  bool IsNone() const { return std::holds_alternative<std::monostate>(data); }
  template <class T>
  bool Is() const { return std::holds_alternative<T>(data); }
  template <class T>
  const T& As() const { return std::get<T>(data); }

  bool operator==(const Value& o) const = default;
};

/// The value as JSON text: none is null, times RFC 3339 texts, 64-bit
/// integers exact; for the JSON conversion of structured values.
std::string ToJSONText(const Value& v);
/// The host form of a JSON document: objects become maps, arrays lists,
/// every number a double, null none.
Value FromJSONValue(const json::Value& v);
/// A short text for test failures and logs ("<nil>", "3", "[1 2]", ...).
std::string DebugString(const Value& v);

}  // namespace userscripts
