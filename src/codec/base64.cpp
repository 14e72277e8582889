#include "codec/base64.hpp"

#include <array>
#include <cstdint>

#include "global/format.hpp"

namespace codec {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdReverse = ReverseTable(kStdAlphabet);
constexpr auto kURLReverse = ReverseTable(kURLAlphabet);

global::Error Illegal(std::size_t at) { return global::Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Encoding enc) {
  std::string_view a = enc.url ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (enc.padding) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    if (enc.padding) out += '=';
  }
  return out;
}

global::Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc) {
  const auto& rev = enc.url ? kURLReverse : kStdReverse;
  std::size_t data_len = text.size();
  if (enc.padding) {
    if (text.size() % 4 != 0) return Illegal(text.size() - text.size() % 4);
    std::size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  } else if (text.size() % 4 == 1) {
    return Illegal(text.size() - 1);
  }
  // With padding, the data part left after removing '=' must itself be a
  // length that a real encoding produces.
  if (data_len % 4 == 1) return Illegal(data_len);

  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    std::int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Illegal(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero (strict decoding): otherwise two texts would
  // decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(data_len - 1);
  return out;
}

}  // namespace codec
