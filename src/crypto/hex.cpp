#include "crypto/hex.hpp"

namespace crypto {

void AppendHex(std::string& out, std::string_view bytes, HexCase c) {
  // Written in place: appending two characters at a time checks the
  // capacity twice per byte.
  const std::string_view d = HexDigits(c);
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    *p++ = d[byte >> 4];
    *p++ = d[byte & 0x0f];
  }
}

std::string HexEncode(std::string_view bytes, HexCase c) {
  std::string out;
  AppendHex(out, bytes, c);
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace crypto
