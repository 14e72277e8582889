#pragma once
// Work on a task's whole log: compaction, which replaces the older part of
// a long conversation by a model-written summary; fork and rewind (members
// of Store, see store.hpp); the export as JSON lines and the usage
// roll-up; and the refusal of such work while a run of the task is going.
//
//   if (auto err = agents::GuardRunningTask(runs, id)) return ReplyStoreErr(c, err, "Session not found.");
//   agents::CompactDeps d{.store = store, .summarize = agents::ModelSummarizer(agents::DefaultModelSources()),
//                         .system_prompt = prompt_of};
//   if (auto err = agents::Compact(c, d, task, tools)) ...
//
// After a compaction the log holds "compaction/start", a "user/message"
// with the summary whose "surfaceOp" replaces the compacted span, and
// "compaction/end"; the next compaction's span starts at that summary.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "apps/agents/prompt.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/toolset.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents {

/// The current time in Unix milliseconds, the unit of every stamp in the
/// agents tables.
std::int64_t TimeNow();

/// What the guard needs of the run engine.
class RunningTasks {
 public:
  virtual ~RunningTasks() = default;
  /// Whether a run of the task is in progress.
  virtual bool IsRunning(const std::string& session) const = 0;
};

/// None when no run of the task is in progress (or there is no engine);
/// otherwise "invalid: task is running", wrapping ErrInvalidInput.
global::Error GuardRunningTask(const RunningTasks* runs, const std::string& session);

/// The instruction that asks the model for the summary; also stored as the
/// "directive" of "compaction/start".
extern const std::string_view kSummarizerDirective;
/// Messages fewer than this leave nothing to compact.
inline constexpr std::size_t kCompactMinMessages = 4;

/// One model step of the summariser, without streaming: the task, its
/// system prompt, the conversation with the directive as the last user
/// message, and the tools the model is shown. Answers the reply's text.
using Summarizer = std::function<global::Result<std::string>(
    const context::Context&, const Session&, const std::string& system, const std::vector<agentcore::Message>&,
    const ToolList&)>;

/// The summariser over the task's own model: ModelFor's errors unchanged,
/// a failed step as "summarizer step: %w"; the step's tool calls ignored.
Summarizer ModelSummarizer(ModelSources models);

struct CompactDeps {
  Store* store = nullptr;
  Summarizer summarize;
  /// The task's normal system prompt.
  std::function<std::string(const context::Context&, const Session&)> system_prompt;
};

/// Compacts the task's log: "nothing to compact" below four messages,
/// "summarizer returned empty summary" for a blank answer; otherwise the
/// three events are appended in one batch. `tools` is what the model is
/// shown: the run's own list from the turn loop, the registry's from the
/// route.
global::Error Compact(const context::Context& c, const CompactDeps& d, const Session& task, const ToolList& tools);

/// The tool list of a compaction: the run's own when it has one, else the
/// registry's (none without one).
ToolList CompactionTools(const agentcore::Registry* registry, const ToolList* run_tools);

/// The compaction of a task without a run (the route's): the registry's
/// tools, the task's normal system prompt over `prompts` with its skill
/// (looked up through `get_skill` when given; a failed lookup means none)
/// and `summarize` (ModelSummarizer in the server).
std::function<global::Error(const context::Context&, const Session&)> CompactionWithoutRun(
    Store& store, const agentcore::Registry* registry, PromptSources prompts, Summarizer summarize,
    std::function<global::Result<Skill>(const context::Context&, std::uint64_t, const std::string&)> get_skill = {});

/// One export line: {"SessionID","Seq","Type","Time","Data"} in that
/// order, "Data" the event's JSON as a string, then a line feed.
std::string ExportLine(const agentcore::Event& ev);

}  // namespace agents
