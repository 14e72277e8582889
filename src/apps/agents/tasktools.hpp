#pragma once
// Tools through which the model of a task works with its own task and
// project: "task_set_title" renames the task, "project_info" describes the
// project, "project_tasks" lists, searches and reads the project's other
// tasks, and "request_scope" (asked first) mounts a further directory into
// the project. Every answer is text for the model; failures are results
// with the error flag.
//
//   for (auto& t : agents::TaskTools(store, &runner, agents::ValidateRootsScope)) registry.Register(t);

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agentcore/events.hpp"
#include "agentcore/tools.hpp"
#include "global/error.hpp"

namespace agents {

class Store;
class Runner;

/// The check of paths a user wants mounted (the browse scope's rule).
using ScopeGate = std::function<global::Error(std::uint64_t user, const std::vector<std::string>& paths)>;

/// The four tools in the order above; `runner` (may be null) gets the
/// title pushes, an empty `gate` lets every path through.
std::vector<agentcore::ToolPtr> TaskTools(Store& store, Runner* runner, ScopeGate gate);

/// What one page of another task's log shows.
struct TaskWindow {
  std::string lastUser, lastAssistant;
  std::vector<std::string> turnErrors;
  std::vector<std::string> failedCalls;
  std::set<std::string> tools;
  std::map<std::string, std::int64_t> counts;
  int events = 0;
  bool readable = false;
};

TaskWindow ProjectTaskWindow(const std::vector<agentcore::Event>& page);
std::string RenderTaskWindow(const TaskWindow& w);
/// By count descending, then type ascending.
std::vector<std::pair<std::string, std::int64_t>> SortedTaskTypeCounts(const std::map<std::string, std::int64_t>& c);
/// The first four pairs as "<count> <type>", and "+N more event types".
std::string TaskTypeBreakdown(const std::map<std::string, std::int64_t>& c);
/// White-space runs as one blank, trimmed, cut at `limit` code points
/// with "…".
std::string OneLineTaskText(const std::string& text, std::size_t limit);
/// Trimmed, cut at 4,000 code points with a note of the cut.
std::string TruncateTaskText(const std::string& text);

}  // namespace agents
