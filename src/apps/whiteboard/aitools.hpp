#pragma once
// The AI assistant's scope "whiteboard" and its fifteen tools over the AI
// board operations (`Agents`). Start-up registers them before the apps are
// set up; until the whiteboard's Setup has made its agents' desk, every tool
// answers "Whiteboard is not enabled." and the scope's dynamic context is
// empty. With the user's "ai.confirmEdits" on, every changing tool asks the
// user first; moving a board to the trash always asks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/registry.hpp"

#include "global/error.hpp"
#include "program/part.hpp"

namespace whiteboard {

inline constexpr std::string_view kAIScope = "whiteboard";

/// Registers the scope, then the tools of WhiteboardTools in their order.
void RegisterAITools();
/// The fifteen tools.
std::vector<aichat::ScopeTool> WhiteboardTools();
/// The scope's dynamic context: the user's ten most recently opened boards.
global::Result<std::string> BuildWhiteboardContext(std::uint64_t user_id);
/// The scope's fixed context.
std::string_view WhiteboardStaticContext();

/// The start-up part that registers the scope and the tools.
server::Part AIToolsPart();

}  // namespace whiteboard
