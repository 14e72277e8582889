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

// Padded text with line breaks anywhere. The length says nothing before the
// breaks are skipped, so the text is read in groups of four symbols.
global::Result<std::string> DecodeLenient(std::string_view text, const std::array<std::int8_t, 256>& rev) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group[4];
  std::size_t have = 0;   // symbols collected in the current group
  std::size_t first = 0;  // input position of the group's first symbol
  auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (line_break(c)) continue;
    if (c == '=') {
      // Padding completes a group of two or three symbols; nothing but line
      // breaks may follow it.
      if (have < 2) return Illegal(i);
      std::size_t pads = 1;
      std::size_t j = i + 1;
      if (have == 2) {
        while (j < text.size() && line_break(text[j])) ++j;
        if (j >= text.size()) return Illegal(text.size());
        if (text[j] != '=') return Illegal(j);
        ++pads;
        ++j;
      }
      for (; j < text.size(); ++j) {
        if (!line_break(text[j])) return Illegal(j);
      }
      out += static_cast<char>(group[0] << 2 | group[1] >> 4);
      if (pads == 1) out += static_cast<char>((group[1] & 15) << 4 | group[2] >> 2);
      return out;
    }
    const std::int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    if (have == 0) first = i;
    group[have++] = static_cast<std::uint32_t>(v);
    if (have == 4) {
      const std::uint32_t w = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      out += static_cast<char>(w >> 16 & 0xFF);
      out += static_cast<char>(w >> 8 & 0xFF);
      out += static_cast<char>(w & 0xFF);
      have = 0;
    }
  }
  if (have != 0) return Illegal(have == 1 ? first : text.size());
  return out;
}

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
  if (enc.lenient) return DecodeLenient(text, rev);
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
