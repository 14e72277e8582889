#pragma once
// The AI assistant's scope "chat-hooks": seven tools through which a model,
// acting for the signed-in user, manages the automation of a server hosted
// here (list, save, toggle, delete and test hook scripts), posts as the
// server's system bot and moderates as it. Every tool needs MANAGE_BOTS on
// the server, and every one asks the user on a confirmation card before it
// acts (the list excepted); script changes are written to the server's
// audit log with "via": "ai".
//
//   chat::aitools::Register();   // once per registry, before the apps' set-up
//
// The tools reach the chat app only through Capabilities, which the chat
// app offers once its Setup ran; before that every tool answers "chat app
// not wired".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/registry.hpp"
#include "apps/chat/aitools/capabilities.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "program/part.hpp"
#include "userscripts/script.hpp"

namespace chat::aitools {

inline constexpr std::string_view kScopeKey = "chat-hooks";

/// The names of a commands column's declarations; none when it is empty
/// or unreadable.
std::vector<std::string> ParseHookCommands(std::string_view commands);

/// The seven tools in their order, over `caps` (a function so that the
/// tools find the app's capabilities when they are called).
std::vector<aichat::ScopeTool> Tools(std::function<Capabilities*()> caps);

/// Registers the scope, then the tools over the registered chat app.
void Register();

/// The start-up part that calls Register.
server::Part ServerPart();

}  // namespace chat::aitools
