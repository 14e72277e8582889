#pragma once
// Option maps: string-keyed maps of JSON-like values (node configurations,
// widget settings, plugin command parameters and replies) to and from records.

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/validate.hpp"

namespace global {

/// Decodes `m` into `out` with weak typing and checks the standard rules.
/// Each field takes the key its option-map annotation names, or its declared
/// name; an equal key wins, else one equal without regard to case. Missing
/// keys and null values leave the field as it is; unknown keys are ignored.
/// Errors: "failed to parse map into struct: %w", "validation failed: %w"
/// (a map nested deeper than json::kMaxDepth fails the first way).
/// `out` may be partly filled after a failure.
template <rec::Described T>
Error MapToStruct(const json::Value& m, T& out) {
  if (!m.is_object() && !m.is_null()) {
    return Errorf("failed to parse map into struct: %w",
                  Errorf("'' expected a map, got '%s'", rec::internal::JsonKindName(m)));
  }
  if (auto err = json::CheckDepth(m); err) return Errorf("failed to parse map into struct: %w", err);
  if (auto err = rec::TypeOf<T>()->read_weak(m, &out, ""); err) {
    return Errorf("failed to parse map into struct: %w", err);
  }
  auto failures = Validator::Standard().Struct(out);
  if (!failures.empty()) return Errorf("validation failed: %w", FailuresError(failures));
  return {};
}

/// Fills `out` with the record's JSON form as a map: keys are the JSON keys,
/// fields left out of JSON are absent. Integers stay integers.
template <class T>
Error StructToMap(const T& v, json::Value& out) {
  auto parsed = json::Parse(rec::ToJSON(v));
  if (!parsed.ok()) return parsed.error();
  out = std::move(parsed).value();
  return {};
}

}  // namespace global
