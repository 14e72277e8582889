// Request paths: web::NormalizePath over the raw path of a request target.
//
// Invariants: an accepted path is in its one form (starts with '/', no empty,
// "." or ".." segment, no control character), and normalising it again, with
// its '%' written as the escape "%25" so that it reads as the same bytes,
// gives it back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.hpp"
#include "web/path.hpp"

namespace {

std::string EscapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::AsText(data, size);
  auto path = web::NormalizePath(raw);
  if (!path.ok()) return 0;
  const std::string& p = *path;
  FUZZ_CHECK(!p.empty() && p.front() == '/', p);
  FUZZ_CHECK(p.find("//") == std::string::npos, p);
  for (unsigned char c : p) FUZZ_CHECK(c >= 0x20 && c != 0x7f, p);
  // Segments between slashes: none is "." or "..".
  std::size_t start = 1;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    FUZZ_CHECK(seg != "." && seg != "..", p);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto again = web::NormalizePath(EscapePercent(p));
  FUZZ_CHECK(again.ok(), p);
  FUZZ_CHECK(*again == p, p + " -> " + *again);
  // Without escapes the path must already be its own form.
  if (p.find('%') == std::string::npos) {
    auto same = web::NormalizePath(p);
    FUZZ_CHECK(same.ok() && *same == p, p);
  }
  return 0;
}
