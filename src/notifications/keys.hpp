#pragma once
// The core settings of the notification channels (group "Notifications").

#include "conf/key.hpp"

namespace notifications {

/// Per user: whether the browser shows desktop notifications.
inline constexpr conf::BoolKey kBrowserNotificationsAllow{"browser.notifications.allow", true};
/// Per user: labelled Telegram chat IDs.
inline constexpr conf::KeyValKey kTelegramChatIDs{"notifications.telegram.chatIds"};

}  // namespace notifications
