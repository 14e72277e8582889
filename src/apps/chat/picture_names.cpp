#include "apps/chat/picture_names.hpp"

#include <utility>

#include "codec/uuid.hpp"

namespace chat {

bool SafePictureName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

global::Result<std::string> StoredPictureName(std::string_view mime) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"image/png", ".png"},   {"image/jpeg", ".jpg"}, {"image/gif", ".gif"},
      {"image/webp", ".webp"}, {"image/bmp", ".bmp"},  {"image/svg+xml", ".svg"},
  };
  auto uuid = codec::NewUUIDv4();
  if (!uuid.ok()) return uuid.error();
  std::string_view ext = ".bin";
  for (const auto& [type, e] : kExtensions) {
    if (type == mime) ext = e;
  }
  return *uuid + std::string(ext);
}

}  // namespace chat
