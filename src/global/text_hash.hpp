#pragma once
// Hashing for maps keyed by std::string: a std::string_view finds an entry
// without a copy, and a text whose hash is known already (a token checked
// against two maps, say) is found without hashing it again.
#include <cstddef>
#include <functional>
#include <string_view>

namespace global {

inline std::size_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

/// A text with its HashText, for look-ups in maps using TextHash and TextEqual.
struct HashedText {
  std::string_view text;
  std::size_t hash = 0;

  static HashedText Of(std::string_view text) { return HashedText{text, HashText(text)}; }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return HashText(text); }
  std::size_t operator()(const HashedText& h) const { return h.hash; }
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(const HashedText& a, std::string_view b) const { return a.text == b; }
  bool operator()(std::string_view a, const HashedText& b) const { return a == b.text; }
};

}  // namespace global
