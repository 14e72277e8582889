#pragma once
// AI agents on a user's boards: the in-app assistant and outside MCP
// clients reach boards only through `Agents`. Every operation that changes
// elements passes the write gate first (owner, trash, the AI switches, at
// most kAIWritesPerWindow admitted writes per board in any kAIWindow, and
// the agent's run on the board opened or continued), then lets the core
// turn the agent's description into element records and stores them as one
// batch of origin "ai", announced to the board's room with the agent's
// presence.
//
// A run is one conversation's (or one API key's) continuous editing of one
// board: the first gate pass saves a "Before AI" version, so the user can
// undo the agent's work in one step; the run ends kRunIdle after its last
// activity, on a timer of the desk's executor (whose clock tests replace).
//
//   Agents desk(svc, clock, pool, {.allow_edits = ..., .announce = ...});
//   AIActor a{.UserID = 7, .Label = "draw", .Source = "AI panel", .Session = "conv:12"};
//   auto answer = desk.AIAddElements(a, board_id, "", elements, std::nullopt);
//
// Thread-safe. The rate window and the run tracker live in memory only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/whiteboard/service.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace whiteboard {

namespace corert {
class Pool;
}

inline constexpr int kAIWritesPerWindow = 60;
inline constexpr std::chrono::seconds kAIWindow{60};
inline constexpr std::chrono::seconds kRunIdle{60};
/// Code points of the agent's label kept in a pre-run version's label.
inline constexpr std::size_t kPreRunLabelChars = 60;
/// Code points of a run label.
inline constexpr std::size_t kRunLabelChars = 80;

/// The writer of an AI operation.
struct AIActor {
  std::uint64_t UserID = 0;
  /// The agent's display name for this call.
  std::string Label;
  /// Where the agent runs: "AI panel", or "MCP · <key name>".
  std::string Source;
  /// The agent's conversation: "conv:<id>", "conv:session<user>" or "mcp:<key id>".
  std::string Session;
  /// The actor written into records, batches and boards: "agent:<label>".
  std::string Name() const { return "agent:" + Label; }
};

/// One agent's continuous editing of one board.
struct AgentRun {
  std::string ID;
  std::string BoardID;
  std::string Session;
  std::string Label;
  std::string Source;
  mutable std::mutex mu;  // guards last and timer
  clk::TimePoint last;
  concurrency::TaskId timer = 0;
};
using RunPtr = std::shared_ptr<AgentRun>;

/// The admitted AI writes per board within the last kAIWindow.
class RateWindow {
 public:
  /// Admits a write to the board at `now` unless kAIWritesPerWindow lie
  /// within the window already; a refusal leaves no time behind. Boards with
  /// no time left in the window are dropped on every pass.
  bool Allow(const std::string& board_id, clk::TimePoint now);
  /// Boards with times kept.
  std::size_t Boards() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<clk::TimePoint>> times_;
};

/// The announcements of the AI writes; each may be empty.
struct AgentSinks {
  /// A broadcast to every connection in the board's room.
  std::function<void(const std::string& board_id, const std::string& event, const json::Value& data)> room;
  /// "whiteboard-boards-updated" to the owner: {"ids"} or, with `content`,
  /// {"ids", "content": true}.
  std::function<void(std::uint64_t user_id, const std::string& board_id, bool content)> boards_updated;
  /// An app log line at level "Info" tagged "whiteboard" and "ai".
  std::function<void(const std::string& text)> app_log;
};

struct AgentOptions {
  /// The user's "ai.allowEdits"; true when absent.
  std::function<bool(std::uint64_t user_id)> allow_edits;
  AgentSinks sinks;
};

/// What the gate admits: the board as loaded and the agent's run.
struct GatePass {
  Board board;
  RunPtr run;
};

/// The runs by (session, board); one per conversation and board.
class RunTracker {
 public:
  /// `on_event` hears "started" and "ended" with the actor's label.
  RunTracker(concurrency::Executor& ex, std::function<void(const AgentRun&, std::string_view, const std::string&)> on_event)
      : ex_(ex), on_event_(std::move(on_event)) {}
  /// The open run of the actor's session on the board, moved to now; else a
  /// new run after `pre_run` (the pre-run version) succeeded.
  global::Result<RunPtr> Begin(const AIActor& actor, const Board& board, const std::function<global::Error()>& pre_run);
  void Touch(const RunPtr& run);
  /// The timer's action: removes the run if it is still the one recorded.
  void Expire(const RunPtr& run);
  std::size_t Runs() const;

 private:
  static std::string Key(const std::string& session, const std::string& board_id);
  void Arm(const RunPtr& run);  // under the run's lock

  concurrency::Executor& ex_;
  std::function<void(const AgentRun&, std::string_view, const std::string&)> on_event_;
  mutable std::mutex mu_;
  std::map<std::string, RunPtr> runs_;
};

class Agents {
 public:
  /// `clock` and `pool` outlive the desk.
  Agents(Service svc, const clk::Clock& clock, corert::Pool& pool, AgentOptions o);
  ~Agents();
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // ---- the gate and the submission ----

  /// Owner, trash, AI switches, rate, then the run.
  global::Result<GatePass> WriteGate(const AIActor& actor, const std::string& board_id);
  /// The owner and trash checks of the gate.
  global::Result<Board> BoardForWrite(std::uint64_t user_id, const std::string& board_id) const;
  global::Error AIEditsAllowed(std::uint64_t user_id, const Board& board) const;
  /// Stores the records as one AI batch, keeps the run alive and announces it.
  global::Result<SubmitResult> ApplyAgentChanges(const AIActor& actor, const RunPtr& run, const std::string& board_id,
                                                 const std::string& label, std::vector<ElementRecord> records);
  /// The announcements of a stored batch; nothing when it accepted no record.
  void EmitAgentWrite(const AIActor& actor, const std::string& run_id, const std::string& board_id,
                      const std::string& label, const SubmitResult& result);
  /// The board (trash included) and its live records in drawing order.
  global::Result<std::pair<Board, std::vector<json::Value>>> AgentBoard(std::uint64_t user_id,
                                                                       const std::string& board_id) const;

  // ---- operations; answers are JSON objects ----

  global::Result<json::Value> AIListBoards(std::uint64_t user_id, const std::string& query, const std::string& tag,
                                           const std::string& scope, int limit) const;
  global::Result<json::Value> AIGetBoard(std::uint64_t user_id, const std::string& board_id, const std::string& format,
                                         const json::Value& options) const;
  global::Result<json::Value> AIFind(std::uint64_t user_id, const std::string& board_id, const json::Value& query) const;
  global::Result<json::Value> AILint(std::uint64_t user_id, const std::string& board_id,
                                     const json::Value& options) const;
  global::Result<json::Value> AIListCheckpoints(std::uint64_t user_id, const std::string& board_id, int limit) const;
  global::Result<json::Value> AICreateBoard(const AIActor& actor, const std::string& name,
                                            const std::vector<std::string>& tags, const std::string& background,
                                            const std::string& appearance) const;
  global::Result<json::Value> AIUpdateBoard(const AIActor& actor, const std::string& board_id, const std::string& name,
                                            const std::vector<std::string>& tags,
                                            const std::optional<std::string>& background,
                                            std::optional<bool> grid) const;
  global::Result<json::Value> AIAddElements(const AIActor& actor, const std::string& board_id,
                                            const std::string& run_label, const json::Value& elements,
                                            const std::optional<json::Value>& placement);
  global::Result<json::Value> AICreateDiagram(const AIActor& actor, const std::string& board_id,
                                              const std::string& run_label, const json::Value& input);
  global::Result<json::Value> AIUpdateElements(const AIActor& actor, const std::string& board_id,
                                               const std::string& run_label, const json::Value& updates);
  global::Result<json::Value> AIDeleteElements(const AIActor& actor, const std::string& board_id,
                                               const std::string& run_label, const json::Value& ids);
  global::Result<json::Value> AIArrange(const AIActor& actor, const std::string& board_id,
                                        const std::string& run_label, const json::Value& ids, const std::string& action,
                                        const std::string& direction);
  global::Result<json::Value> AIAddImage(const AIActor& actor, const std::string& board_id, const std::string& asset_id,
                                         const std::string& run_label, const std::optional<json::Value>& placement,
                                         double x, double y, double width);
  global::Result<json::Value> AIRestoreCheckpoint(const AIActor& actor, const std::string& checkpoint_id);
  global::Result<json::Value> AITrashBoard(const AIActor& actor, const std::string& board_id) const;

  const RateWindow& Window() const { return window_; }
  const RunTracker& Tracker() const { return tracker_; }
  /// The executor of the run timers (tests wait on it).
  concurrency::Executor& Timers() { return ex_; }
  /// The live texts kept between the writes of runs (tests read its size).
  const LiveTextCache& LiveTexts() const { return live_; }

 private:
  /// Calls the core; its failure is the operation's.
  global::Error CoreCall(std::string_view fn, const json::Value& args, json::Value* out) const;
  /// The shared course of the element-changing operations.
  global::Result<json::Value> ChangeElements(const AIActor& actor, const std::string& board_id,
                                             const std::string& label, std::string_view fn,
                                             const std::function<json::Value()>& args,
                                             const std::function<json::Value(const json::Value& core)>& answer,
                                             const std::function<void(json::Value& ctx)>& extra = {});
  global::Error ApplyBoardMeta(const AIActor& actor, const std::string& board_id,
                               const std::optional<std::string>& background,
                               const std::optional<std::string>& appearance, std::optional<bool> grid,
                               const std::vector<std::string>& tags) const;
  global::Result<std::vector<std::uint64_t>> TagIDsForLabels(std::uint64_t user_id,
                                                             const std::vector<std::string>& labels) const;
  void EmitRun(const AgentRun& run, std::string_view status, const std::string& actor_label) const;
  void EmitPresence(const std::string& board_id, const std::string& label, const std::vector<json::Raw>& records) const;

  Service svc_;
  const clk::Clock& clock_;
  corert::Pool& pool_;
  AgentOptions opt_;
  RateWindow window_;
  LiveTextCache live_;  // boards under open runs; a run's end drops its board
  concurrency::Executor ex_;
  RunTracker tracker_;  // the destructor stops ex_ first, so no timer outlives the tracker
};

// ---- rules, exposed for their tests ----

/// "added %d, changed %d, removed %d elements" without the zero parts.
std::string WriteSummary(const SubmitResult& result);
/// The run label trimmed, `fallback` when empty, at most kRunLabelChars.
std::string FirstLabel(std::string_view label, std::string_view fallback);
/// "Before AI · " and the first kPreRunLabelChars code points of the label.
std::string PreRunLabel(const std::string& label);
/// A board's web address.
std::string BoardURL(const std::string& board_id);

}  // namespace whiteboard
