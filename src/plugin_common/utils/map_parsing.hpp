#pragma once
// Decoding a string-keyed parameter map into a typed record.

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/mapstruct.hpp"
#include "global/rec.hpp"

namespace plugin_common::utils {

/// Fills `out` from the map `m` and checks the record's validation rules.
/// A key fills the field whose option-map key (else declared name) equals
/// it, exactly first and then without regard to case; values are weakly
/// typed (text and numbers convert into each other, RFC 3339 text fills a
/// time field); unknown keys are ignored. The decoder and the validator are
/// made for this call, so nothing is shared between calls.
/// Errors: "failed to parse map into struct: %w", "validation failed: %w";
/// the cause stays reachable through the returned error.
template <rec::Described T>
global::Error MapToStruct(const json::Value& m, T& out) {
  return global::MapToStruct(m, out);
}

}  // namespace plugin_common::utils
