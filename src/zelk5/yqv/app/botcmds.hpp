#pragma once
// The strategy app's commands in the paired chats of a user's Telegram bot:
// the triggers, the triggers holding a position, toggle buttons and the
// close of one trigger's position after a confirmation. Each command acts
// for the binding's terminal user, the bot's owner, and reads or changes
// only that user's triggers.

#include <string>
#include <string_view>

#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::app {

/// The four command IDs, in registration order.
inline constexpr const char* kCmdTriggers = "yqv_triggers";
inline constexpr const char* kCmdPositions = "yqv_positions";
inline constexpr const char* kCmdToggleTrigger = "yqv_toggle_trigger";
inline constexpr const char* kCmdClosePosition = "yqv_close_position";

/// The market's label, else its symbol (each trimmed), else
/// "[Unknown Market]".
std::string TriggerDisplayLabel(const trigger::Trigger& t);
/// A backslash before every "_", "*", "[", "]" and "`" (legacy Markdown);
/// everything else, backslashes too, as it is.
std::string EscapeMarkdown(std::string_view text);

}  // namespace zelk5::yqv::app
