#pragma once
// JSON output in the system's one stable form: records in declared field
// order, maps with sorted keys, integral numbers without ".0", floats with the
// shortest round-trip digits (exponent form below 1e-6 and from 1e21), "<",
// ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
// Documents that are signed, hashed or compared byte for byte rely on it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "global/error.hpp"

namespace json {

using Value = nlohmann::json;

/// Deepest nesting of arrays and objects (together) that a document may have:
/// `[]` is one level, `[[]]` two. Parsing refuses deeper text, and decoding a
/// value that code built refuses deeper values, so every walk that recurses
/// over a value (copies, comparisons, record decoding) stays within a small,
/// known stack. Nesting no real document needs; a body of "[[[[..." must
/// not be able to exhaust a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

/// A JSON document that is already serialised; written verbatim.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

/// Appends `s` as a JSON string literal.
void AppendString(std::string& out, std::string_view s);
/// Appends a float as a JSON number (null for NaN and infinities).
void AppendFloat(std::string& out, double v);
/// Appends a dynamic value in the stable form. Walks with its own stack, so
/// any depth is safe.
void AppendValue(std::string& out, const Value& v);
/// A dynamic value in the stable form.
std::string Dump(const Value& v);

/// How AppendValueWith writes the leaves a text form spells its own way:
/// texts (strings and member names) and floats.
struct LeafWriters {
  void (*text)(std::string& out, std::string_view s) = &AppendString;
  void (*real)(std::string& out, double v) = &AppendFloat;
};
/// `v` in the structure of the stable form (members in key order, integers
/// plain, null for binary values) with texts and floats written by
/// `leaves`. Walks with its own stack, so any depth is safe.
void AppendValueWith(std::string& out, const Value& v, const LeafWriters& leaves);
/// The default text form of a value, as the formatter's %v writes values:
/// text unchanged, integers plain, floats in their shortest %v form
/// (1e+06), true/false, lists as [a b], objects as map[k:v] with keys in
/// byte order, null as <nil>.
std::string FormatV(const Value& v);

/// The nesting depth of `v`: 0 for a scalar, 1 for `[]` or `{}`, one more per
/// level. Walks with its own stack, so any depth is safe.
std::size_t Depth(const Value& v);
/// Fails with "JSON nesting deeper than 512 levels" when `v` nests deeper
/// than kMaxDepth; for values that code built before they are decoded.
global::Error CheckDepth(const Value& v);

/// A parsed document that also keeps the source text of each number whose
/// double does not give the written value back: more than 15 significant
/// digits, integers beyond 64 bits, magnitudes below the normal double range.
/// Exact decimal fields read those digits instead of the double.
///
/// Move-only, and the tree is read-only: the kept texts are tied to the nodes
/// of this tree.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& Root() const { return root_; }
  /// Gives the tree away; the kept texts are dropped with it.
  Value TakeRoot() &&;
  /// The number as written when `v` is a number node of this document whose
  /// double is inexact; empty otherwise (then the double is the value).
  std::string_view NumberText(const Value& v) const;

 private:
  friend class DocumentBuilder;
  Value root_;
  std::string root_text_;  // the root's own text, when it is such a number
  std::unordered_map<const Value*, std::string> texts_;
};

/// Parses one JSON document. The error names the byte offset and the kind of
/// problem only; it never repeats the input (bodies may hold passwords).
/// Nesting deeper than kMaxDepth fails with "JSON nesting deeper than 512
/// levels at offset N", N the offset of the bracket that opens level 513.
/// The parser keeps its own stack; deep input never recurses.
global::Result<Value> Parse(std::string_view text);
/// The offset of the bracket that opens level kMaxDepth + 1 in text that
/// parses up to there (brackets inside strings do not count); the text's
/// size when it nests no deeper.
std::size_t OffsetPastMaxDepth(std::string_view text);
/// Parse, keeping the text of the numbers a double cannot hold exactly.
global::Result<Document> ParseDocument(std::string_view text);
/// Whether ParseDocument keeps the text of the number `text` read as `d`
/// (more than 15 significant digits, or a non-zero value below the normal
/// range).
bool InexactNumber(double d, std::string_view text);

/// Member `key` of `obj` read from outside input: the member's value when
/// `obj` is an object that holds it with a fitting type (a string for
/// std::string, a boolean for bool, any number for a numeric T, anything
/// for Value), `fallback` when `obj` is not an object, the member is absent
/// or holds another type. nlohmann's own `value(key, default)` throws on a
/// member of another type, so a peer sending {"name": {}} could end the
/// thread that reads it; read peers' fields with these instead.
template <class T>
T ValueOr(const Value& obj, std::string_view key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, Value>) {
    return *it;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->template get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : fallback;
  } else {
    static_assert(std::is_arithmetic_v<T>, "ValueOr reads strings, booleans, numbers or whole values");
    return it->is_number() ? it->template get<T>() : fallback;
  }
}
/// The string member `key` of `obj`, or `fallback` (see ValueOr).
inline std::string StringOr(const Value& obj, std::string_view key, std::string_view fallback = {}) {
  return ValueOr(obj, key, std::string(fallback));
}

/// Replaces invalid UTF-8 with U+FFFD.
std::string ValidUTF8(std::string_view s);
/// The longest prefix of `s` of at most `max_bytes` that ends on a UTF-8
/// character boundary.
std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);

}  // namespace json
