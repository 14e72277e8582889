#include "codec/disposition.hpp"

#include "codec/percent.hpp"

namespace codec {
namespace {

// RFC 5987's attr-char besides the unreserved characters.
constexpr PercentEncoding kAttrChar{.keep = "!#$&+^`|"};

// A stand-in byte for the quoted parameter: printable ASCII except what a
// quoted string or a client's own decoding would read as more than itself
// (some browsers percent-decode `filename`; "/" and "\" name folders).
bool KeepInFallback(unsigned char ch) {
  return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && ch != '/' && ch != '%';
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  if (name.empty()) return "attachment";
  std::string out = "attachment; filename=\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto ch = static_cast<unsigned char>(name[i]);
    if (KeepInFallback(ch)) {
      out += static_cast<char>(ch);
      continue;
    }
    out += '_';
    // One stand-in for each character, not for each of its bytes.
    if (ch >= 0xc0) {
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  out += "\"; filename*=UTF-8''";
  AppendPercentEncoded(out, name, kAttrChar);
  return out;
}

}  // namespace codec
