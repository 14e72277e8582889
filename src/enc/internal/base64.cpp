#include "enc/internal/base64.hpp"

#include <array>

#include "global/format.hpp"

namespace enc::internal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

global::Error Illegal(std::size_t at) { return global::Errorf("illegal base64 data at input byte %d", at); }

std::string Encode(std::span<const std::uint8_t> data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) { return Encode(data, true); }
std::string Base64RawEncode(std::span<const std::uint8_t> data) { return Encode(data, false); }

global::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum[4];
  std::size_t have = 0;   // symbols collected in the current quantum
  std::size_t first = 0;  // input position of the quantum's first symbol
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three symbols; nothing but line
      // breaks may follow it.
      if (have < 2) return Illegal(i);
      std::size_t pads = 1;
      std::size_t j = i + 1;
      if (have == 2) {
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size()) return Illegal(text.size());
        if (text[j] != '=') return Illegal(j);
        ++pads;
        ++j;
      }
      for (; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') return Illegal(j);
      }
      out.push_back(static_cast<std::uint8_t>((quantum[0] << 2) | (quantum[1] >> 4)));
      if (pads == 1) out.push_back(static_cast<std::uint8_t>(((quantum[1] & 15) << 4) | (quantum[2] >> 2)));
      return out;
    }
    const std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    if (have == 0) first = i;
    quantum[have++] = static_cast<std::uint32_t>(v);
    if (have == 4) {
      const std::uint32_t w = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out.push_back(static_cast<std::uint8_t>(w >> 16));
      out.push_back(static_cast<std::uint8_t>(w >> 8));
      out.push_back(static_cast<std::uint8_t>(w));
      have = 0;
    }
  }
  if (have != 0) return Illegal(have == 1 ? first : text.size());
  return out;
}

global::Result<std::vector<std::uint8_t>> Base64RawDecodeStrict(std::string_view text) {
  if (text.size() % 4 == 1) return Illegal(text.size() - 1);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so that every byte string has one encoding.
  if (bits > 0 && acc != 0) return Illegal(text.size() - 1);
  return out;
}

}  // namespace enc::internal
