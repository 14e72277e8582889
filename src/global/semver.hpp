#pragma once
// Semantic versions: "1.2.3", "v0.70.2-zelk5", "2.0.0-rc.1+build.7".
//
// Parsing is lenient in the usual ways: an optional leading "v" and missing
// minor or patch numbers ("1.2" is 1.2.0). Comparison follows the semantic
// versioning rules: numbers first, then a version without pre-release ranks
// above one with it, pre-release identifiers compare one by one (numeric ones
// as numbers and below alphanumeric ones); build metadata is ignored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace global {

/// One parsed version. Plain value.
struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  std::string build;             // build metadata, ignored by comparison
};

/// Parses `text`; fails with "invalid semantic version %q" (also for empty
/// identifiers, leading zeros in numbers, numbers beyond 64 bits).
Result<Semver> ParseSemver(std::string_view text);

/// -1, 0 or 1 as `a` ranks below, equal to or above `b`.
int CompareSemver(const Semver& a, const Semver& b);

}  // namespace global
