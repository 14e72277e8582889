#include "crypto/hex.hpp"

namespace crypto {

void AppendHex(std::string& out, std::string_view bytes, HexCase c) {
  out.reserve(out.size() + bytes.size() * 2);
  for (char b : bytes) AppendHexByte(out, static_cast<unsigned char>(b), c);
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
