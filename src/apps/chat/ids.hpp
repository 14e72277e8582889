#pragma once
// Identifiers the chat app makes: a prefix and 16 random letters and digits.

#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/time.hpp"

namespace chat {

/// prefix + 16 characters of a-z, A-Z, 0-9 from the secure random source.
global::Result<std::string> NewID(std::string_view prefix);
/// A fresh channel key as 64 lower-case hex digits.
global::Result<std::string> GenerateAESKey();
/// A time as the replies write it: UTC, whole seconds, "Z".
std::string ReplyTime(const global::Time& t);

}  // namespace chat
