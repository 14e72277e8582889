#pragma once
// What the transports of the MCP client share: the hooks a connection
// calls (set after the connection exists, so they live apart from it) and
// the reading of the protocol's answers.

#include <functional>
#include <mutex>
#include <vector>

#include "apps/agents/mcp/session.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace agents::mcp::internal {

struct Hooks {
  std::mutex mu;
  std::function<void()> tools_changed;
  std::function<void()> closed;

  void Run(std::function<void()> Hooks::*which) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = this->*which;
    }
    if (fn) fn();
  }

  /// Sets both hooks; when `gone` (asked under the hooks' lock) says the
  /// connection was lost before, the closed hook runs at once.
  void Set(std::function<void()> on_tools_changed, std::function<void()> on_closed, const std::function<bool()>& gone) {
    bool lost = false;
    {
      std::lock_guard lk(mu);
      tools_changed = std::move(on_tools_changed);
      closed = std::move(on_closed);
      lost = gone();
    }
    if (lost) Run(&Hooks::closed);
  }
};

/// The params of "initialize": the newest protocol version we speak and
/// this client's name.
json::Value InitializeParams();
/// The protocol version of an "initialize" answer, or an error when it is
/// not one we speak.
global::Result<std::string> SpokenVersion(const json::Value& result);
/// A "tools/call" result: text parts joined with line feeds, after a line
/// "Error:" when the server flagged it.
CallResult RenderCallResult(const json::Value& result);
/// A "tools/list" result's tools (nameless ones skipped).
global::Result<std::vector<ToolDef>> ToolList(const json::Value& result);

}  // namespace agents::mcp::internal
