#include "files/filetype.hpp"

#include <magic.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <type_traits>

namespace files {

namespace {

struct MagicCloser {
  void operator()(magic_t m) const { magic_close(m); }
};

}  // namespace

// libmagic handles are not thread-safe; each worker keeps its own.
global::Result<std::string> SniffMIME(std::string_view head) {
  thread_local std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser> cookie;
  if (!cookie) {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (!m) return global::Error::New("magic_open failed");
    if (magic_load(m, nullptr) != 0) {
      std::string why = magic_error(m) ? magic_error(m) : "magic_load failed";
      magic_close(m);
      return global::Error::New(why);
    }
    cookie.reset(m);
  }
  const char* mime = magic_buffer(cookie.get(), head.data(), head.size());
  if (!mime) return global::Error::New(magic_error(cookie.get()) ? magic_error(cookie.get()) : "unknown type");
  return std::string(mime);
}

std::string SafeExtension(std::string_view filename) {
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = filename.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "";
  if (!std::all_of(ext.begin(), ext.end(), [](unsigned char ch) { return std::isalnum(ch); })) return "";
  return "." + std::string(ext);
}

}  // namespace files
