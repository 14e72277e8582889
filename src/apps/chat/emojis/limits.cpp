#include "apps/chat/emojis/limits.hpp"

#include "apps/chat/app_id.hpp"
#include "apps/chat/body_length.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"

namespace chat {

std::int64_t EmojiLimitBytes() { return conf::Instance(kAppID).Get(0, kEmojiMaxSizeKB) * 1024; }

void EmojiSizeGuard(web::Ctx& c) {
  const auto length = BodyLength(c);
  if (!length || *length > EmojiLimitBytes()) {
    c.Status(413);
    c.StopExecution();
    return;
  }
  c.Next();
}

}  // namespace chat
