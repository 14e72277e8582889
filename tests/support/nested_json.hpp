#pragma once
// Deeply nested JSON for the tests of the nesting cap: the same shapes as
// text (what a client sends) and as values built by code (what the parser
// would refuse to build).

#include <cstddef>
#include <string>

#include "global/json.hpp"

namespace testsupport {

enum class Nesting { kArrays, kObjects };

inline const char* NestingName(Nesting n) { return n == Nesting::kArrays ? "arrays" : "objects"; }

/// Characters that open one level: "[" or {"a":.
inline std::size_t OpenerWidth(Nesting n) { return n == Nesting::kArrays ? 1 : 5; }

/// A document of exactly `depth` levels around the number 1, in the stable
/// form json::Dump writes: [[1]] or {"a":{"a":1}}.
inline std::string NestedText(Nesting n, std::size_t depth) {
  std::string out;
  out.reserve(depth * (OpenerWidth(n) + 1) + 1);
  for (std::size_t i = 0; i < depth; ++i) out += n == Nesting::kArrays ? "[" : "{\"a\":";
  out += '1';
  out.append(depth, n == Nesting::kArrays ? ']' : '}');
  return out;
}

/// The value NestedText spells, built from the outside in so that no
/// recursive copy ever runs.
inline json::Value NestedValue(Nesting n, std::size_t depth) {
  json::Value root;
  json::Value* at = &root;
  for (std::size_t i = 0; i < depth; ++i) {
    if (n == Nesting::kArrays) {
      *at = json::Value::array();
      at = &at->get_ref<json::Value::array_t&>().emplace_back();
    } else {
      *at = json::Value::object();
      at = &(*at)["a"];
    }
  }
  *at = 1;
  return root;
}

/// One nesting case: the whole document has `depth` levels.
struct NestingCase {
  Nesting shape;
  std::size_t depth;
  bool accepted;  // within json::kMaxDepth
};

/// 511, 512 (the cap), 513 and 100000 levels, of arrays and of objects.
inline constexpr NestingCase kNestingCases[] = {
    {Nesting::kArrays, 511, true},     {Nesting::kArrays, 512, true},     {Nesting::kArrays, 513, false},
    {Nesting::kArrays, 100000, false}, {Nesting::kObjects, 511, true},    {Nesting::kObjects, 512, true},
    {Nesting::kObjects, 513, false},   {Nesting::kObjects, 100000, false},
};

inline std::string CaseName(const NestingCase& c) {
  return std::string(NestingName(c.shape)) + " " + std::to_string(c.depth);
}

}  // namespace testsupport
