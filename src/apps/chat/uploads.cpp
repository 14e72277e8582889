#include "apps/chat/uploads.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "apps/chat/chat.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"
#include "global/ext_error.hpp"
#include "global/resp.hpp"
#include "global/format.hpp"

namespace chat {

namespace {

// The body's length as declared, or as read when nothing was declared.
// Nothing for a declared length that is not a plain decimal number.
std::optional<std::int64_t> BodyLength(web::Ctx& c) {
  const std::string_view declared = c.Header("Content-Length");
  if (declared.empty()) return static_cast<std::int64_t>(c.Body().size());
  std::int64_t length = 0;
  const auto r = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (r.ec != std::errc() || r.ptr != declared.data() + declared.size() || length < 0) return std::nullopt;
  return length;
}

}  // namespace

std::int64_t EmojiLimitBytes() { return conf::Instance(kAppID).Get(0, kEmojiMaxSizeKB) * 1024; }

std::int64_t OneShotLimitKB(std::uint64_t user_id) {
  const conf::Config& cfg = conf::Instance(kAppID);
  return std::min(cfg.Get(user_id, kOneShotMaxKB), cfg.Get(0, kOneShotMaxKB));
}

void EmojiSizeGuard(web::Ctx& c) {
  const auto length = BodyLength(c);
  if (!length || *length > EmojiLimitBytes()) {
    c.Status(413);
    c.StopExecution();
    return;
  }
  c.Next();
}

void OneShotSizeGuard(web::Ctx& c) {
  const std::int64_t limit_kb = OneShotLimitKB(externalapi::CallerUserID(c));
  const auto length = BodyLength(c);
  if (!length || *length > limit_kb * 1024) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput,
                                global::Sprintf("File too large: %d bytes exceeds the %d KB limit.",
                                                length.value_or(0), limit_kb)));
    c.StopExecution();
    return;
  }
  c.Next();
}

}  // namespace chat
