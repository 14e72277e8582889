#include "codec/uuid.hpp"

#include <array>
#include <cctype>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"

namespace codec {

global::Result<std::string> NewUUIDv4() {
  std::array<std::uint8_t, 16> b;
  if (!crypto::RandomBytes(b)) return global::Error::New("no random bytes for a UUID");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    crypto::AppendHexByte(out, b[i]);
  }
  return out;
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace codec
