#pragma once
// Base64 in the four forms the program exchanges: the standard and the
// URL-safe alphabet, each with or without "=" padding.
//
//   std::string t = codec::Base64Encode(bytes, codec::kStdEncoding);
//   auto raw = codec::Base64Decode(t, codec::kStdEncoding);   // Result
//
// Decoding is strict: characters outside the alphabet, a wrong padding and
// unused trailing bits that are not zero are refused, so one byte string has
// exactly one accepted text. The lenient form reads padded standard Base64 as
// other tools write it: line breaks are skipped and unused trailing bits are
// ignored. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace codec {

struct Base64Encoding {
  bool url = false;      // '-' and '_' instead of '+' and '/'
  bool padding = true;   // '=' up to a multiple of four characters
  bool lenient = false;  // decoding only: skip "\r" and "\n", ignore unused bits
};

inline constexpr Base64Encoding kStdEncoding{.url = false, .padding = true};
inline constexpr Base64Encoding kRawStdEncoding{.url = false, .padding = false};
inline constexpr Base64Encoding kURLEncoding{.url = true, .padding = true};
inline constexpr Base64Encoding kRawURLEncoding{.url = true, .padding = false};
/// Encodes as kStdEncoding; decodes line-wrapped text written by other tools.
inline constexpr Base64Encoding kStdLenientEncoding{.url = false, .padding = true, .lenient = true};

std::string Base64Encode(std::string_view bytes, Base64Encoding enc = kStdEncoding);

/// Fails with "illegal base64 data at input byte N" (N the offset of the
/// first offending character; for lenient text whose last group is cut short,
/// the end of the input). The input is never repeated in the error.
global::Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = kStdEncoding);

}  // namespace codec
