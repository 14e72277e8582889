#pragma once
// Helpers of the MCP manager's tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "agentcore/agentcore.hpp"

namespace mcptest {

/// Polls `cond` every 10 ms for up to `ms`; its last answer.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

/// A tool request with these arguments.
inline agentcore::ToolRequest Args(std::string args) {
  agentcore::ToolRequest r;
  r.Args = std::move(args);
  return r;
}

}  // namespace mcptest
