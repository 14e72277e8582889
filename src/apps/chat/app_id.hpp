#pragma once
// The chat app's ID: its settings, data directory and logger tag.

#include <string_view>

namespace chat {

inline constexpr std::string_view kAppID = "brimel_chat";

}  // namespace chat
