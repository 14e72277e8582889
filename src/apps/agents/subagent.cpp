// The tool through which a task delegates to a child task.

#include "apps/agents/subagent.hpp"

#include "apps/agents/internal/text.hpp"
#include "apps/agents/runner.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

std::string SubagentTool::Description() const {
  return "Delegate a self-contained task to a subagent: a fresh session with the same workspace and tools (minus "
         "subagent) that runs to completion and returns its final answer. Use for isolated subtasks whose "
         "exploration would flood this conversation. The prompt must be fully self-contained — the subagent sees "
         "nothing else from this conversation.";
}

std::string SubagentTool::InputSchema() const {
  return R"js({"type":"object","properties":{"prompt":{"type":"string","description":"Fully self-contained task instructions for the subagent"},"title":{"type":"string","description":"Short label for the subagent session (shown in the session list)"}},"required":["prompt"]})js";
}

global::Result<agentcore::ToolResult> SubagentTool::Execute(const context::Context& c,
                                                            const agentcore::ToolRequest& req) const {
  auto fail = [](const std::string& text) { return agentcore::ToolResult{.Text = "subagent: " + text, .IsError = true}; };
  auto args = json::Parse(req.Args.empty() ? std::string_view("{}") : std::string_view(req.Args));
  std::string prompt, title;
  if (!args.ok()) return fail(global::Sprintf("invalid arguments: %v", args.error()));
  if (!args->is_object()) return fail("invalid arguments: arguments must be an object");
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = args->find(key);
    if (it == args->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("prompt", prompt)) return fail("invalid arguments: prompt must be a string");
  if (!text_of("title", title)) return fail("invalid arguments: title must be a string");
  if (internal::Blank(prompt)) return fail("prompt must not be empty");
  auto answer = runner_->RunSubagentSync(c, req.SessionID, req.UserID, prompt, title);
  if (!answer.ok()) return fail(answer.error().Text());
  return agentcore::ToolResult{.Text = *answer};
}

}  // namespace agents
