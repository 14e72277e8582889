#pragma once
// The scripted AI service in the served test edition: when
// TERMINAL_TEST_AI_SCRIPTS names a JSON file, the program registers the AI
// service "scripted" (and its data source, so a user saves a connection of
// it through the connection routes) and defines each script of the file.
// A connection {"script": name} plays that script's steps, one per model
// call. The file maps script names to their steps:
//
//   {"two": [{"reasoning": ["think"], "chunks": ["Hel", "lo"],
//             "usage": {"input": 40, "output": 5}},
//            {"calls": [{"id": "c1", "name": "todo", "arguments": {"action": "list"}}],
//             "finish": "tool_calls"},
//            {"hold": true},
//            {"error": "the service is down"}]}
//
// "hold": the call waits after its chunks until its run is stopped.
// "arguments" is a JSON object or its text. A file that does not read as
// this shape is refused whole, with a log line naming the file and the
// fault; the program then serves no scripted service.
//
// With the scripts comes the AI-chat scope "scripted" and its always-on
// tool "scripted_confirm", which asks the user to confirm its input and
// answers "allowed" or "refused".

#include <map>
#include <string>
#include <vector>

#include "apps/agents/runner_scripted.hpp"
#include "datasrc/manager.hpp"
#include "global/error.hpp"

namespace testedition {

inline constexpr const char* kAIScriptsVariable = "TERMINAL_TEST_AI_SCRIPTS";
inline constexpr const char* kAIScriptsScope = "scripted";
inline constexpr const char* kConfirmingTool = "scripted_confirm";

using AIScripts = std::map<std::string, std::vector<agents::scripted::Step>>;

/// The scripts of a file's text, or why it is refused (the script and step
/// at fault named).
global::Result<AIScripts> ParseAIScripts(const std::string& text);

/// Reads the file TERMINAL_TEST_AI_SCRIPTS names, when it names one, and
/// serves its scripts: the AI service registered, the scripts defined, the
/// data source offered to `registrars`. Logs and serves nothing for a
/// file it refuses.
void ServeAIScripts(std::vector<datasrc::BuiltinRegistrar>& registrars);

}  // namespace testedition
