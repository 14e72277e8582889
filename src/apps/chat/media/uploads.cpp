#include "apps/chat/media/uploads.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "apps/chat/app_id.hpp"
#include "apps/chat/body_length.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/settings.hpp"
#include "global/ext_error.hpp"
#include "global/resp.hpp"
#include "global/format.hpp"

namespace chat {

std::int64_t OneShotLimitKB(std::uint64_t user_id) {
  const conf::Config& cfg = conf::Instance(kAppID);
  return std::min(cfg.Get(user_id, kOneShotMaxKB), cfg.Get(0, kOneShotMaxKB));
}

OneShotCap OneShotCapBytes(std::uint64_t user_id) {
  const conf::Config& cfg = conf::Instance(kAppID);
  const std::int64_t limit = std::min(cfg.Get(user_id, kOneShotMaxKB), cfg.Get(0, kOneShotMaxKB)) * 1024;
  const std::int64_t body = conf::Instance(conf::kCoreAppID).Get(0, externalapi::kMaxBodyBytesKey);
  if (body > 0 && body < limit) return {body, true};
  return {limit, false};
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
