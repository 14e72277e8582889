// SVG uploads of boards: whiteboard::SanitizeSVG, LooksLikeSVG and SVGSize
// over the input taken as a document.
//
// Invariants: a rewritten document is itself accepted and rewrites to
// itself; it holds no script element (text '<' is escaped, so any "<script"
// would be a tag); its size is never negative.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/whiteboard/svg.hpp"
#include "support/check.hpp"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  (void)whiteboard::LooksLikeSVG(in);
  auto out = whiteboard::SanitizeSVG(in);
  if (!out.ok()) return 0;
  const std::string low = Lower(*out);
  FUZZ_CHECK(low.find("<script") == std::string::npos, *out);
  FUZZ_CHECK(whiteboard::LooksLikeSVG(*out), *out);
  auto again = whiteboard::SanitizeSVG(*out);
  FUZZ_CHECK(again.ok(), *out);
  FUZZ_CHECK(*again == *out, *out + "\n---\n" + *again);
  auto [w, h] = whiteboard::SVGSize(*out);
  FUZZ_CHECK(w >= 0 && h >= 0, *out);
  return 0;
}
