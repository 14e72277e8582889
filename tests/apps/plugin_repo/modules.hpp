#pragma once
// WebAssembly modules for upload tests: no code, only the header and one
// custom section whose bytes the test chooses, so each tag is a module of
// its own content that the module check accepts.

#include <cstddef>
#include <string>

namespace plugin_repo_test {

inline std::string Leb128(std::size_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
  return out;
}

/// The empty module with a custom section "t" holding `tag`.
inline std::string ModuleWith(const std::string& tag) {
  return std::string("\0asm\x01\0\0\0", 8) + '\0' + Leb128(2 + tag.size()) + "\x01t" + tag;
}

/// ModuleWith a tag of `fill` bytes, exactly `size` bytes long (at least 12).
inline std::string ModuleOfSize(std::size_t size, char fill = 'x') {
  for (std::size_t leb = 1; leb <= 5; ++leb) {
    const std::size_t fixed = 8 + 1 + leb + 2;
    if (size < fixed) break;
    std::string m = ModuleWith(std::string(size - fixed, fill));
    if (m.size() == size) return m;
  }
  return {};
}

}  // namespace plugin_repo_test
