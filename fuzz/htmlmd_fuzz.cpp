// Web pages into Markdown (the AI tools' page reader): htmlmd::HTMLToMarkdown
// over the input taken as a document.
//
// Invariants: the result is trimmed at both ends and holds no NUL byte;
// converting is deterministic (the same page gives the same text twice).

#include <cstddef>
#include <cstdint>
#include <string>

#include "htmlmd/htmlmd.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = fuzz::AsText(data, size);
  auto md = htmlmd::HTMLToMarkdown(html);
  if (!md.ok()) return 0;
  const std::string& out = *md;
  if (!out.empty()) {
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    FUZZ_CHECK(!blank(out.front()) && !blank(out.back()), out);
  }
  FUZZ_CHECK(out.find('\0') == std::string::npos, out);
  auto twice = htmlmd::HTMLToMarkdown(html);
  FUZZ_CHECK(twice.ok() && *twice == out, out);
  return 0;
}
