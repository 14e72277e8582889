#pragma once
// Hexadecimal text of bytes: two digits per byte, high nibble first.
//
//   crypto::HexEncode("\x01\xab")                      // "01ab"
//   crypto::HexEncode("\x01\xab", crypto::kHexUpper)   // "01AB"
//   auto raw = crypto::HexDecode("01AB");              // "\x01\xab"
//
// This is the program's one hex alphabet and digit reader; percent-encoding,
// JSON escapes, digests and tokens all go through it. Pure functions, safe
// from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

enum class HexCase { kLower, kUpper };
inline constexpr HexCase kHexLower = HexCase::kLower;
inline constexpr HexCase kHexUpper = HexCase::kUpper;

/// The sixteen digits of `c`, indexed by value.
constexpr std::string_view HexDigits(HexCase c = kHexLower) {
  return c == kHexLower ? std::string_view("0123456789abcdef") : std::string_view("0123456789ABCDEF");
}

/// The value of one hex digit in either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Appends the two digits of every byte of `bytes` to `out`.
void AppendHex(std::string& out, std::string_view bytes, HexCase c = kHexLower);

/// Appends the two digits of one byte.
inline void AppendHexByte(std::string& out, unsigned char byte, HexCase c = kHexLower) {
  const std::string_view d = HexDigits(c);
  out += d[byte >> 4];
  out += d[byte & 0x0f];
}

/// Two digits per byte of `bytes`.
std::string HexEncode(std::string_view bytes, HexCase c = kHexLower);

/// The bytes of `text` (digits in either case). Empty optional for an odd
/// length or any character that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace crypto
