// Semantic versions: global::ParseSemver and CompareSemver.
//
// The input is one version, or two separated by a newline. Invariants: an
// accepted version written back in its canonical form parses to the same
// fields; a version ranks equal to itself; comparing two versions gives
// opposite answers in the two directions.

#include <cstddef>
#include <cstdint>
#include <string>

#include "global/semver.hpp"
#include "support/check.hpp"

namespace {

std::string Canonical(const global::Semver& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

bool SameFields(const global::Semver& a, const global::Semver& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

void CheckOne(const global::Semver& v) {
  const std::string text = Canonical(v);
  auto back = global::ParseSemver(text);
  FUZZ_CHECK(back.ok(), text);
  FUZZ_CHECK(SameFields(*back, v), text);
  FUZZ_CHECK(global::CompareSemver(v, v) == 0, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::SplitLine(fuzz::AsText(data, size));
  auto a = global::ParseSemver(second);
  if (a.ok()) CheckOne(*a);
  if (first.empty()) return 0;
  auto b = global::ParseSemver(first);
  if (!b.ok()) return 0;
  CheckOne(*b);
  if (a.ok()) {
    const int ab = global::CompareSemver(*a, *b), ba = global::CompareSemver(*b, *a);
    FUZZ_CHECK(ab == -ba, Canonical(*a) + " vs " + Canonical(*b));
    FUZZ_CHECK(ab >= -1 && ab <= 1, Canonical(*a) + " vs " + Canonical(*b));
  }
  return 0;
}
