#pragma once
// The run engine of the agents app: every running turn of the process.
//
// A message either starts a run, steers the running turn (the model reads it
// at its next step) or waits in the queue behind it and starts the next turn
// when the current one ends. Each run is one thread of its own with a context
// that no request owns; the intake never waits for it.
//
//   agents::Runner r(store, registry);
//   r.AssembleTools = ...;  r.BuildSystemPrompt = ...;      // the app fills the callbacks
//   auto [delivered, err] = r.SendMessageWithOptions(c, user, task, "fix the build", {});
//   r.WaitForRunEnd(c, user, task);
//
// Every event of a run goes through AppendEvent (chunk events batched per
// task on a 250 ms timer of the runner's clock, written before the next
// other event), every live update through UserPush (the owner's browsers,
// then ExtPush). Tool calls pass their policy, the confirmation gate and the
// loop guard in ExecuteToolCall.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/adapters/adapters.hpp"
#include "agentcore/cli.hpp"
#include "agentcore/confirm.hpp"
#include "agentcore/events.hpp"
#include "agentcore/inbox.hpp"
#include "agentcore/memory/memory.hpp"
#include "agentcore/tools.hpp"
#include "apps/agents/prompt.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "llm/llm.hpp"

namespace concurrency {
class WorkerPool;
}

namespace agents {

class ChangeRecorder;
struct Skill;

/// The options of one message.
struct SendOptions {
  std::uint64_t ConnectionID = 0;  // 0: keep the task's connection
  std::string Model;               // empty: keep
  std::string Thinking;            // empty: keep
  std::optional<double> Temperature;
  std::optional<int> MaxOutputTokens;  // used only above 0
  std::vector<std::string> EnabledTools;  // non-empty: only these tools
  bool Queue = false;                     // while running: queue (true) or steer (false)
  std::vector<std::string> Images;        // only when starting a run
  std::string SandboxMode;                // "", "read-only", "workspace-write", "danger-full-access"
  std::string Approvals;                  // "", "ask", "never"
  std::string ContextBlock;               // appended to this run's system prompt
};

/// An AI connection as the run engine reads it (configuration decrypted).
struct RunConnection {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Service;
  json::Value Config = json::Value::object();
};

/// A resolved image attachment.
struct ResolvedImage {
  std::string Ref;
  std::string DataURL;
};

/// One running turn. The run's own thread writes the step and loop-guard
/// fields; others read `userID`, the inbox and `done` only.
struct RunHandle {
  context::Context ctx;
  context::CancelFn cancel;
  agentcore::Inbox inbox;
  std::string sandboxMode;
  /// Approval-free execution; the owner may switch it while the turn runs.
  std::atomic<bool> autoApprove{false};
  std::map<std::string, agentcore::PolicyMode> policies;
  /// None: every registry tool.
  std::optional<std::vector<agentcore::ToolPtr>> tools;
  std::string skill;  // the task's skill ID at the start, empty for none
  agentcore::adapters::StepParams params;
  std::string contextBlock;
  /// The context-files section of the system prompt, read once per run.
  RunContext promptContext;
  bool isSubagent = false;
  std::atomic<int> activeSubagents{0};
  std::uint64_t userID = 0;
  /// Done once the run's thread has finished its turn.
  context::Context done;
  context::CancelFn closeDone;
  std::int64_t contextUsed = 0;
  std::int64_t contextLimit = 0;
  std::string lastFingerprint;
  int fingerprintRun = 0;
  int consecErrors = 0;
  std::string doomReason;
};
using RunHandlePtr = std::shared_ptr<RunHandle>;

/// The distinct tool calls one turn of an outside agent may report; the
/// turn ends with an error at the next.
inline constexpr int kMaxCLIToolCallsPerTurn = 20'000;

/// The outside coding agent a task's turns go to.
struct CLIChoice {
  std::shared_ptr<agentcore::CLIRuntime> runtime;
  /// The connection's stored settings, then its live handles.
  agentcore::CLIConfig config;
  std::string service;
  /// False: the task runs in process.
  bool delegated = false;
};

/// Whether an outside agent is taken to have a tool of this name of its
/// own (read, write, edit, glob, grep, shell, todo, http_fetch, web_search,
/// spill, subagent).
bool HarnessNative(std::string_view tool);
/// Every stored setting of the connection, then every live handle; a
/// handle wins over a setting of the same name.
agentcore::CLIConfig LiveConfiguration(const json::Value& stored, const agentcore::CLIConfig& handles);

/// The compaction threshold of a context window: 80% of a known window
/// (integer arithmetic), 120,000 tokens when the window is unknown.
std::int64_t CompactionThreshold(std::int64_t context_limit);

/// Lower-case hex SHA-256 of name, NUL, args, NUL and the first 256 bytes of
/// the result.
std::string ToolCallFingerprint(std::string_view name, std::string_view args, std::string_view result);

/// What one tool call did, for choosing memory cards: "write" names its
/// path as new (`existed` false) or edited, "edit" its path, both the
/// imports of the text they write, "shell" its command. Other tools,
/// arguments that do not decode and calls that name nothing give none.
std::optional<agentcore::memory::CardsForInput> MemoryFactsOf(const std::string& tool, const std::string& args,
                                                              bool existed);
/// Each card as a <context-card slug="..."> element (its text between two
/// line breaks, a line break after the closing tag), then `text`; no cards:
/// `text` as it is.
std::string PrependCards(const std::string& text, const std::vector<agentcore::memory::CardPayload>& cards);

/// "agents-run-started" -> "run_started": a leading "agents-" dropped from
/// names of 7 or more characters, then every "-" turned into "_".
std::string ExtEventName(std::string_view name);

class Runner {
 public:
  struct Options {
    /// The clock of the chunk timers and the confirmation timeout;
    /// clk::Default() when null.
    const clk::Clock* clock = nullptr;
  };
  Runner(Store& store, agentcore::Registry& registry);
  Runner(Store& store, agentcore::Registry& registry, Options opts);
  /// Interrupts every run and waits for their threads; flushes the chunk
  /// buffers.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ---- callbacks; all optional, filled by the app at start ----

  std::function<void(const std::string& session)> OnRunEnd;
  /// At every turn's end, with the task's final status: the messages
  /// parked on the task are sent or dropped.
  std::function<void(const std::string& session, std::string_view status)> EvaluateTriggers;
  std::function<void(const context::Context&, std::uint64_t user, const std::string& session,
                     const std::string& kind, const std::string& title, const std::string& body)>
      Notify;
  std::function<void(std::uint64_t user, const std::string& event, const json::Value& data)> ExtPush;
  /// The default sandbox mode.
  std::function<std::string()> DefaultMode;
  /// Whether per-run full access and approval-free runs are allowed.
  std::function<bool()> AllowYolo;
  /// Whether the user may run outside coding agents; unset: no one may.
  std::function<bool(std::uint64_t user)> ACPOwnerAllowed;
  /// Turns uploaded-image references into model input; unset: images are
  /// not supported.
  std::function<global::Result<std::vector<ResolvedImage>>(const context::Context&, std::uint64_t user,
                                                           const std::string& workspace,
                                                           const std::vector<std::string>& refs)>
      ResolveImages;
  /// Whether the model takes images: (service, model) -> (supports, known).
  std::function<std::pair<bool, bool>(const std::string& service, const std::string& model)> VisionSupport;
  std::function<std::map<std::string, std::string>(std::uint64_t user)> ToolPolicies;
  std::function<std::map<std::string, std::string>(std::uint64_t user)> GroupPolicies;
  /// Replaces the computed tool set whenever it returns a list (an empty one
  /// included).
  std::function<std::optional<std::vector<agentcore::ToolPtr>>(const context::Context&, const Session&)>
      ToolSetOverride;
  /// Replaces the system prompt when it returns non-empty text.
  std::function<std::string(const context::Context&, const Session&)> SystemPromptOverride;

  /// The run's tool set at intake; unset: the registry's tools narrowed to
  /// EnabledTools (ToolSetOverride first in both cases).
  std::function<std::vector<agentcore::ToolPtr>(const context::Context&, const Session&, const SendOptions&,
                                                const std::string& sandbox_mode)>
      AssembleTools;
  /// The run's effective policies; unset: the user's per-tool words.
  std::function<std::map<std::string, agentcore::PolicyMode>(std::uint64_t user,
                                                             const std::vector<agentcore::ToolPtr>& tools)>
      ResolvePolicies;
  /// The system prompt of one step; unset: empty.
  std::function<std::string(const context::Context&, const Session&, RunHandle&)> BuildSystemPrompt;
  /// Compacts the task's history; unset: nothing happens.
  std::function<global::Error(const context::Context&, const Session&)> Compact;
  /// Whether the task's skill changed since its last request header; unset:
  /// the recorded "skill" of the last header against the task's.
  std::function<bool(const context::Context&, const Session&)> SkillChanged;
  /// The task's model and provider name; unset: from the task's connection
  /// through LoadConnection and aiproviders::NewLanguageModel.
  std::function<global::Result<std::pair<llm::ModelPtr, std::string>>(const context::Context&, const Session&)>
      ModelFor;
  /// A connection with its configuration opened; unset: no connections.
  std::function<global::Result<RunConnection>(std::uint64_t id)> LoadConnection;
  /// The user's context window of (service, model), 0 when unknown; unset:
  /// the user's own model entries of the service.
  std::function<std::int64_t(std::uint64_t user, const std::string& service, const std::string& model)>
      UserContextWindow;
  /// The provider options of a thinking level for (user, provider, model);
  /// unset: the user's or the provider's levels and the catalogue's
  /// reasoning flag.
  std::function<std::optional<json::Value>(std::uint64_t user, const std::string& provider, const std::string& model,
                                           const std::string& level)>
      ThinkingOptions;
  /// Where pushes go; unset: the user's browser connections (ws::UserMsg).
  std::function<void(std::uint64_t user, const std::string& event, const json::Value& data)> BrowserPush;
  /// The task's file scope for one tool call or turn end, workspace first;
  /// unset: tools get no scope and nothing is captured.
  std::function<global::Result<ScopeList>(const context::Context&, const Session&)> OpenScope;
  /// Records what file tools and shell turns change (needs OpenScope); unset:
  /// nothing is recorded.
  ChangeRecorder* Recorder = nullptr;
  /// The distinct tool calls an outside agent's turn may report.
  int MaxCLIToolCalls = kMaxCLIToolCallsPerTurn;
  /// The live runtime handles of a connection's data-source instance
  /// ("__acp", "__sdkClient"), the instance built when needed; unset: none.
  std::function<global::Result<agentcore::CLIConfig>(std::uint64_t connection)> RuntimeHandles;
  /// A skill of the user by ID, for the context an outside agent gets;
  /// unset: no skill.
  std::function<global::Result<Skill>(const context::Context&, std::uint64_t user, const std::string& id)> GetSkill;
  /// The context-files section of a run, for the context an outside agent
  /// gets; unset: none.
  std::function<std::string(const context::Context&, const Session&, RunHandle&)> PinnedContext;
  /// Picks the memory cards put in front of tool results; unset: no cards.
  std::shared_ptr<const agentcore::memory::Engine> Memory;
  /// Whether the user wants memory cards; unset: every user does.
  std::function<bool(std::uint64_t user)> MemOptIn;

  // ---- intake ----

  global::Error SendMessage(const context::Context& c, std::uint64_t user, const std::string& session,
                            const std::string& text, std::uint64_t connection, const std::string& model,
                            const std::string& thinking);
  /// delivered: the message went into a running turn (steered or queued).
  std::pair<bool, global::Error> SendMessageWithOptions(const context::Context& c, std::uint64_t user,
                                                        const std::string& session, const std::string& text,
                                                        const SendOptions& o);

  // ---- while a run is active ----

  std::vector<agentcore::QueuedMessage> QueuedMessages(std::uint64_t user, const std::string& session);
  bool ReplaceQueued(std::uint64_t user, const std::string& session, std::uint64_t id, const std::string& text);
  bool RemoveQueued(std::uint64_t user, const std::string& session, std::uint64_t id);
  std::pair<bool, global::Error> SteerQueuedNow(const context::Context& c, std::uint64_t user,
                                                const std::string& session, std::uint64_t id);
  bool Interrupt(const std::string& session);
  bool InterruptAsUser(const context::Context& c, std::uint64_t user, const std::string& session);
  /// True when the run ended, false at once for no run or another user's.
  bool WaitForRunEnd(const context::Context& c, std::uint64_t user, const std::string& session);
  bool IsRunning(const std::string& session);
  /// Switches approval-free execution of the task's running turn; false
  /// when no turn of the task runs.
  bool SetAutoApprove(const std::string& session, bool on);
  /// {"used", "limit"}.
  json::Value ContextInfo(const context::Context& c, const Session& s);
  /// The "used" half of ContextInfo: the tokens of the task's last answer
  /// (0 without one or without usage); the read's error when it fails.
  global::Result<std::int64_t> ContextUsed(const context::Context& c, const std::string& session);

  // ---- subagents ----

  /// Runs one turn of a new child task of `parent` on this thread and
  /// returns the child's final answer. The child copies the parent's
  /// project, workspace, model and connection, has one level of delegation
  /// less, and while the parent's turn runs takes its sandbox mode,
  /// approval flag, policies and skill. Cancelling `c` (the parent's
  /// interrupt) ends the child's turn. `user` is not consulted: the
  /// parent's owner runs the child.
  global::Result<std::string> RunSubagentSync(const context::Context& c, const std::string& parent, std::uint64_t user,
                                              const std::string& prompt, const std::string& title);
  /// The tools a child of `parent` gets: the parent's running tool list, or
  /// the registry's tools the parent's owner may use, without "subagent".
  std::vector<agentcore::ToolPtr> ChildTools(const std::string& parent);

  agentcore::ConfirmationGate& Gate() { return *gate_; }
  const clk::Clock& Clock() const { return *clock_; }

  // ---- events and pushes ----

  /// The new sequence number; 0 for buffered chunks and failures.
  std::int64_t AppendEvent(const context::Context& c, const std::string& session, std::string_view type,
                           const json::Value& data);
  void FlushChunks(const std::string& session);
  void UserPush(const std::string& session, const std::string& event, const json::Value& data);
  void SetStatus(const std::string& session, std::string_view status);
  void PushRunState(const std::string& session, std::string_view status, const RunHandle& h, bool compacting);
  void PushTitleChanged(const std::string& session, const std::string& title);
  /// `cards`: the memory cards of the result ("cards" only when not null).
  void ToolEvent(const std::string& session, const std::string& call, const std::string& name,
                 std::string_view state, const std::string& input, const std::string& output,
                 const json::Value& cards = nullptr);

  /// The stream callback of a step: text and reasoning pieces are buffered
  /// as "assistant/chunk" events and pushed at once to `user` (the run's
  /// owner; 0: the recipient UserPush finds).
  void OnChunk(const std::string& session, std::uint64_t user, const llm::StreamEvent& ev);
  /// Status, completion push, notification and OnRunEnd of a turn's end.
  void FinishTurn(const std::string& session, std::string_view status, std::string_view reason);
  /// 0 when unknown.
  std::int64_t ContextLimitFor(const Session& s);

  // ---- turns of outside coding agents ----

  /// The runtime of the task's connection when its service has one; not
  /// delegated without a model, a connection or a runtime for the service.
  global::Result<CLIChoice> CLIRuntimeFor(const context::Context& c, const Session& s);
  /// The sibling tasks, the run's skill and the pinned context files.
  std::string HarnessContext(const context::Context& c, const Session& s, RunHandle& h);
  /// One whole turn through the runtime; every outcome lands in the log and
  /// in the turn's finish.
  void RunCLITurn(const Session& s, const RunHandlePtr& h, const CLIChoice& choice);

  /// One tool call of a running turn: the result text the model reads.
  std::string ExecuteToolCall(const context::Context& c, const Session& s, RunHandle& h, const std::string& call,
                              const std::string& name, const std::string& args);

 private:
  struct ChunkBuffer {
    std::mutex mu;
    std::vector<agentcore::Event> events;
    clk::Timer timer;
    bool armed = false;
  };

  void BufferChunk(const std::string& session, std::string encoded);
  RunHandlePtr NewHandle(std::uint64_t user);
  /// Runs the turn on a worker of turns_; false (nothing started) when the
  /// runner has no room for it.
  bool Start(const Session& s, RunHandlePtr h);
  void Release(const std::string& session, const RunHandlePtr& h, bool failed_start);
  void ReleaseFailedStart(const std::string& session, const RunHandlePtr& h);
  void RunTurn(Session s, RunHandlePtr h);
  void RunTurnBody(Session& s, const RunHandlePtr& hp);
  global::Result<std::vector<llm::ToolCall>> RunStep(const context::Context& c, const Session& s, RunHandle& h,
                                                     bool header, const std::string& reason);
  void EndTurn(const std::string& session, std::string_view status, std::string_view reason,
               const json::Value& extra = json::Value::object());
  global::Result<std::pair<llm::ModelPtr, std::string>> DefaultModelFor(const Session& s);
  /// The recorder's scan of what the turn's shell calls changed.
  void ScanTurnChanges(const Session& s);
  global::Error GateRemote(const context::Context& c, const Session& s);
  global::Error ApplyRebind(const context::Context& c, Session& s, const SendOptions& o);
  global::Error GateACP(const Session& s);
  global::Error CheckImages(const context::Context& c, const Session& s, const SendOptions& o,
                            std::vector<ResolvedImage>& out);
  std::vector<agentcore::ToolPtr> ToolsAtIntake(const context::Context& c, const Session& s, const SendOptions& o,
                                                const std::string& mode);
  void PushQueue(const std::string& session, const std::vector<agentcore::QueuedMessage>& q);
  RunHandlePtr Lookup(const std::string& session);
  std::pair<std::string, bool> Confirm(const context::Context& c, const Session& s, const std::string& name,
                                       const std::string& args);
  void Send(std::uint64_t user, const std::string& event, const json::Value& data);
  /// The memory cards for one call's facts, or none (no engine, the user's
  /// choice, no facts, an engine failure).
  std::vector<agentcore::memory::CardPayload> CardsForCall(const context::Context& c, const Session& s,
                                                           const std::string& name, const std::string& args,
                                                           bool existed);
  /// Whether the target of a "write" call is missing from the task's scope.
  bool WriteTargetIsNew(const context::Context& c, const Session& s, const std::string& args);

  Store& store_;
  agentcore::Registry& registry_;
  const clk::Clock* clock_;
  std::unique_ptr<agentcore::ConfirmationGate> gate_;

  std::mutex mu_;
  std::map<std::string, RunHandlePtr> runs_;

  std::mutex chunk_mu_;
  std::map<std::string, std::shared_ptr<ChunkBuffer>> chunk_buf_;

  // Turns under way; the destructor waits for none.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  int live_ = 0;
  // The workers turns run on; stopped and joined by the destructor.
  std::unique_ptr<concurrency::WorkerPool> turns_;
};

}  // namespace agents
