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
  const char* a = enc.url ? kURLAlphabet.data() : kStdAlphabet.data();
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() - full * 3;
  std::size_t size = full * 4;
  if (rest != 0) size += enc.padding ? 4 : rest + 1;
  // Written in place: appending a character at a time checked the capacity
  // on every symbol.
  std::string out(size, '=');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t g = 0; g < full; ++g, in += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
    o[2] = a[v >> 6 & 63];
    o[3] = a[v & 63];
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8;
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
    o[2] = a[v >> 6 & 63];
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

  // Whole groups of four symbols first, written in place; the first symbol
  // outside the alphabet is the one the error names.
  const std::size_t full = data_len / 4;
  const std::size_t rem = data_len % 4;  // 0, 2 or 3
  std::string out(full * 3 + (rem == 0 ? 0 : rem - 1), '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto first_bad = [&](std::size_t at, std::size_t n) -> global::Error {
    for (std::size_t k = 0; k < n; ++k) {
      if (rev[in[at + k]] < 0) return Illegal(at + k);
    }
    return {};
  };
  for (std::size_t g = 0; g < full; ++g, o += 3) {
    const std::size_t at = g * 4;
    const std::int32_t a = rev[in[at]], b = rev[in[at + 1]], c = rev[in[at + 2]], d = rev[in[at + 3]];
    if ((a | b | c | d) < 0) return first_bad(at, 4);
    const auto w = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<char>(w >> 16);
    o[1] = static_cast<char>(w >> 8 & 0xFF);
    o[2] = static_cast<char>(w & 0xFF);
  }
  if (rem != 0) {
    const std::size_t at = full * 4;
    if (auto err = first_bad(at, rem)) return err;
    const auto a = static_cast<std::uint32_t>(rev[in[at]]);
    const auto b = static_cast<std::uint32_t>(rev[in[at + 1]]);
    o[0] = static_cast<char>(a << 2 | b >> 4);
    // Leftover bits must be zero (strict decoding): otherwise two texts
    // would decode to the same bytes.
    if (rem == 2) {
      if ((b & 15) != 0) return Illegal(data_len - 1);
    } else {
      const auto c = static_cast<std::uint32_t>(rev[in[at + 2]]);
      o[1] = static_cast<char>((b & 15) << 4 | c >> 2);
      if ((c & 3) != 0) return Illegal(data_len - 1);
    }
  }
  return out;
}

}  // namespace codec
