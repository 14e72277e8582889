#pragma once
// Decoders for compressed answers the tests read back: at most `limit`
// bytes out, and a marker text instead of the body when the input is not
// a whole gzip or Brotli stream.
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

/// The gunzipped text, or "<bad gzip>".
std::string Gunzip(std::string_view in, std::size_t limit = 8 << 20);
/// The Brotli-decoded text, or "<bad brotli>".
std::string Unbrotli(std::string_view in, std::size_t limit = 8 << 20);

}  // namespace testsupport
