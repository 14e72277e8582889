#include "apps/chat/body_length.hpp"

#include <charconv>
#include <string_view>

namespace chat {

std::optional<std::int64_t> BodyLength(web::Ctx& c) {
  const std::string_view declared = c.Header("Content-Length");
  if (declared.empty()) return static_cast<std::int64_t>(c.Body().size());
  std::int64_t length = 0;
  const auto r = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (r.ec != std::errc() || r.ptr != declared.data() + declared.size() || length < 0) return std::nullopt;
  return length;
}

}  // namespace chat
