#pragma once
// The Telegram bot's settings (namespace "brimel_telegram_bot"), every one
// per user.

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace telegram_bot {

inline constexpr const char* kAppID = "brimel_telegram_bot";

/// The user's bot token (sealed at rest); empty: no bot.
inline constexpr conf::TextKey kToken{"token", ""};
inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
/// The user's on/off switch of the bot.
inline constexpr conf::BoolKey kEnabled{"global.enabled", true};
inline constexpr conf::BoolKey kShowTutorial{"showTutorial", true};

/// The four definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace telegram_bot
