#include "apps/chat/pictures.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "user/keys.hpp"

namespace chat {

std::int64_t PictureLimitBytes() {
  return conf::Instance(conf::kCoreAppID).Get(0, user::kAvatarMaxSizeKB) * 1024;
}

void PictureGuard(web::Ctx& c) {
  std::string_view declared = c.Header("Content-Length");
  if (!declared.empty()) {
    std::int64_t length = 0;
    bool number = std::all_of(declared.begin(), declared.end(), [](unsigned char ch) { return std::isdigit(ch); });
    if (number) number = std::from_chars(declared.data(), declared.data() + declared.size(), length).ec == std::errc();
    if (!number || length > PictureLimitBytes()) {
      c.Status(413);
      c.StopExecution();
      return;
    }
  }
  c.Next();
}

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
