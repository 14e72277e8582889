#pragma once
// The Telegram bot's place in the AI tool registry: the scope "telegram"
// that every Telegram chat session uses, and the tool load_scope_context
// through which the assistant loads the context of the other domain scopes
// (their prompt text and live data) before it uses their tools.
//
//   telegram_bot::aitools::Register();   // once per registry, at start-up

#include <cstdint>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "global/error.hpp"

namespace telegram_bot::aitools {

inline constexpr std::string_view kScopeKey = "telegram";
inline constexpr std::string_view kToolName = "load_scope_context";
/// The Telegram bot app, whose users are offered the scope.
inline constexpr std::string_view kAppID = "brimel_telegram_bot";

/// The scope's fixed prompt text.
std::string StaticContext();

/// One line per scope the user may use (other than "telegram") that offers
/// the user tools: "- key (label): tool, tool", under a heading; empty when
/// no scope qualifies.
std::string BuildTelegramScopeIndex(std::uint64_t user_id);

/// The tool's call: `input` {"scope": key} names a scope the user may use;
/// the answer is that scope's assembled prompt for the user. Scopes of apps
/// the user has not enabled, hidden and unknown ones are refused alike.
global::Result<std::string> LoadScopeContext(const context::Context& c, std::uint64_t user_id,
                                             std::string_view input);

/// Registers the scope, then the tool.
void Register();

}  // namespace telegram_bot::aitools
