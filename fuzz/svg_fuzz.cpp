// SVG uploads of boards: whiteboard::SanitizeSVG, LooksLikeSVG and SVGSize
// over the input taken as a document.
//
// Invariants: a rewritten document is itself accepted and rewrites to
// itself; it holds no script element, under any prefix or case (text '<'
// is escaped, so every '<' opens a tag; a prefix such as "script:" in
// "<script:svg>" names a namespace, not the element); its size is never
// negative.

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

// Whether a tag of `doc` names an element whose local name is "script".
bool HasScriptElement(const std::string& doc) {
  for (std::size_t lt = doc.find('<'); lt != std::string::npos; lt = doc.find('<', lt + 1)) {
    std::size_t p = lt + 1;
    if (p < doc.size() && doc[p] == '/') ++p;
    std::size_t end = p;
    while (end < doc.size() && doc[end] != '>' && doc[end] != '/' &&
           !std::isspace(static_cast<unsigned char>(doc[end])))
      ++end;
    std::string name = doc.substr(p, end - p);
    if (auto colon = name.rfind(':'); colon != std::string::npos) name = name.substr(colon + 1);
    if (Lower(name) == "script") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  (void)whiteboard::LooksLikeSVG(in);
  auto out = whiteboard::SanitizeSVG(in);
  if (!out.ok()) return 0;
  FUZZ_CHECK(!HasScriptElement(*out), *out);
  FUZZ_CHECK(whiteboard::LooksLikeSVG(*out), *out);
  auto again = whiteboard::SanitizeSVG(*out);
  FUZZ_CHECK(again.ok(), *out);
  FUZZ_CHECK(*again == *out, *out + "\n---\n" + *again);
  auto [w, h] = whiteboard::SVGSize(*out);
  FUZZ_CHECK(w >= 0 && h >= 0, *out);
  return 0;
}
