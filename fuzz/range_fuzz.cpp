// Range and conditional request headers of file answers: the Range parser,
// the HTTP date parser and the If-None-Match / If-Modified-Since check.
//
// The input is "<size>\n<header>" (size in decimal; without a newline the
// size is 1000). Invariants: a single range lies inside the file
// (first <= last < size); a parsed date written back with HttpDate parses to
// the same second; "*" and the file's own tag always match.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.hpp"
#include "web/internal/file_util.hpp"

using web::internal::ByteRange;
using web::internal::RangeKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [size_text, header] = fuzz::SplitLine(fuzz::AsText(data, size), "1000");
  std::uint64_t file_size = 0;
  std::from_chars(size_text.data(), size_text.data() + size_text.size(), file_size);

  const ByteRange r = web::internal::ParseRange(header, file_size);
  if (r.kind == RangeKind::kSingle) {
    const std::string what = std::string(header) + " size " + std::to_string(file_size) + " -> " +
                             std::to_string(r.first) + "-" + std::to_string(r.last);
    FUZZ_CHECK(r.first <= r.last, what);
    FUZZ_CHECK(r.last < file_size, what);
  }
  if (auto t = web::internal::ParseHttpDate(header)) {
    const std::string text = web::internal::HttpDate(*t);
    auto back = web::internal::ParseHttpDate(text);
    FUZZ_CHECK(back.has_value(), text);
    FUZZ_CHECK(*back == *t, text + " " + std::to_string(*back) + " != " + std::to_string(*t));
    // The date of a file modified at that second is current for the client.
    FUZZ_CHECK(web::internal::NotModified("", header, "\"x\"", *t), text);
  }

  const std::string etag = "\"" + std::to_string(file_size) + "\"";
  FUZZ_CHECK(web::internal::NotModified(std::string(header) + ", *", "", etag, 0), std::string(header));
  FUZZ_CHECK(web::internal::NotModified(std::string(header) + "," + etag, "", etag, 0), std::string(header));
  return 0;
}
