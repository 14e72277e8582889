#pragma once
// UTF-8 decoding shared by the text formatter and the JSON writer.

#include <cstddef>
#include <string_view>

namespace global::internal {

/// Decodes the UTF-8 sequence that starts at s[i]. Returns its length in
/// bytes and sets `r`, or returns 0 for an invalid or cut-off sequence
/// (overlong forms and surrogates count as invalid).
inline int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  int n = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace global::internal
