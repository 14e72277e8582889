#pragma once
// Image bytes for the asset checks: real signatures and headers with any
// declared size, and no pixel data (the checks read headers only).

#include <cstdint>
#include <string>

namespace whiteboard::fixtures {

inline void PutBE32(std::string& s, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xFF);
}

inline std::string PNG(std::uint32_t w, std::uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  PutBE32(s, 13);
  s += "IHDR";
  PutBE32(s, w);
  PutBE32(s, h);
  s += std::string("\x08\x02\x00\x00\x00", 5);
  PutBE32(s, 0);  // CRC, not read
  return s;
}

inline std::string GIF(std::uint16_t w, std::uint16_t h) {
  std::string s = "GIF89a";
  s += static_cast<char>(w & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(h >> 8);
  s += std::string("\x00\x00\x00", 3);
  return s;
}

// SOI, an APP0 segment, then a frame header of the given marker.
inline std::string JPEG(std::uint16_t w, std::uint16_t h, unsigned char frame = 0xC0) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  s += "\xFF";
  s += static_cast<char>(frame);
  s += std::string("\x00\x11\x08", 3);
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return s;
}

// A lossless WebP header: RIFF, WEBP, a VP8L chunk with its size bits.
inline std::string WebP(std::uint32_t w, std::uint32_t h) {
  std::string chunk;
  chunk += '\x2F';
  const std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  for (int i = 0; i < 4; ++i) chunk += static_cast<char>((bits >> (8 * i)) & 0xFF);
  chunk += std::string(16, '\0');
  std::string s = "RIFF";
  const std::uint32_t riff = static_cast<std::uint32_t>(4 + 8 + chunk.size());
  for (int i = 0; i < 4; ++i) s += static_cast<char>((riff >> (8 * i)) & 0xFF);
  s += "WEBPVP8L";
  const auto n = static_cast<std::uint32_t>(chunk.size());
  for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  return s + chunk;
}

}  // namespace whiteboard::fixtures
