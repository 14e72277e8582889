#pragma once
// The core setting of the Telegram Bot API client.

#include "conf/key.hpp"

namespace telegram {

/// Where bots and Telegram channels call the Bot API: the public service,
/// a self-hosted Bot API server or a relay. The bot token follows as
/// "/bot<token>/". An address other than a public one must be listed in
/// the outbound allowed hosts.
inline constexpr conf::TextKey kAPIBaseURL{"telegram.apiBaseURL", "https://api.telegram.org"};

}  // namespace telegram
