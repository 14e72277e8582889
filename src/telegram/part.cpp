#include "telegram/part.hpp"

#include "conf/rows.hpp"
#include "telegram/keys.hpp"

namespace telegram {

void DeclareSettings(conf::Rows& rows) {
  // After the notification channels' own rows.
  rows.In(conf::Section::kNotifications, conf::Rank::kNotificationsTelegram);
  {
    auto& s = rows.Add(kAPIBaseURL, "GA", "Telegram Bot API Base URL");
    s.Description =
        "Where Telegram bots and channels reach the Bot API: the public service, or a self-hosted Bot API server. "
        "An internal address must also be listed in the outbound allowed hosts. Applies to bots started afterwards.";
    s.ValidationRules = {{.Rule = "regex",
                          .Value = "^https?://[^/?#\\s]+(/[^?#\\s]*)?$",
                          .Message = "Enter an http or https URL without query or fragment."}};
  }
}

server::Part ServerPart() { return {.name = "Telegram Bot API", .settings = &DeclareSettings}; }

}  // namespace telegram
