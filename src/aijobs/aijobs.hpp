#pragma once
// The AI job engine: the process-wide manager of saved AI prompts that run
// on demand or on a schedule. Each job is bound to at most one task of the
// task scheduler ("aijobs-<id>"); each run is a row that ends exactly once.
//
//   aijobs::RegisterScope();                 // at start-up, before Init
//   aijobs::Init();                          // after the apps are set up
//   auto job = aijobs::Main()->CreateJob({.UserID = 7, .Name = "BTC", .Prompt = "..."});
//   auto run = aijobs::Main()->TriggerRun(job->ID, 7);
//
// Operations that take a user ID act only on that user's job and fail with
// "aijob not found: %w" for a missing job and another user's alike.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aijobs/records.hpp"
#include "aiproviders/aiproviders.hpp"
#include "clk/clock.hpp"
#include "concurrency/worker_pool.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "scheduler/scheduler.hpp"

namespace aijobs {

/// The AI scope runs use and the tool through which the model reports.
inline constexpr std::string_view kScopeKey = "aijobs";
inline constexpr std::string_view kCompleteToolName = "aijob_complete";
/// Prefix of every job's scheduler task ID.
inline constexpr std::string_view kTaskPrefix = "aijobs-";
/// The error of runs a stopped process left running, set at Init.
inline constexpr std::string_view kInterruptedError = "interrupted by server restart";

/// "aijobs-" and the job ID in decimal.
std::string TaskID(std::uint64_t job_id);
/// The job ID a task ID names: the decimal number at the start of what
/// follows "aijobs-"; "cannot extract job ID from task %s" when there is
/// none or it is 0.
global::Result<std::uint64_t> JobIDFromTask(std::string_view task_id);

/// The scope's fixed prompt text (847 bytes) and the tool's description.
std::string_view StaticContext();
std::string_view CompleteToolDescription();
/// What the completion tool answers the model.
inline constexpr std::string_view kCompleteToolReply =
    "Result recorded. End your response now \u2014 do not generate any additional output.";

/// Browser events of a run: each streamed piece, then the final record once.
inline constexpr std::string_view kStreamEvent = "ai-job-run-stream";
inline constexpr std::string_view kCompletedEvent = "ai-job-run-completed";
/// A notification's text is cut to this many bytes (on a UTF-8 boundary)
/// and "\u2026".
inline constexpr std::size_t kNotificationBytes = 500;
/// Earlier results a prompt carries at most, whatever the job asks.
inline constexpr std::int64_t kMaxInjectHistory = 100;

/// What the model reported through the completion tool.
struct CompletionInput {
  bool Changed = true;
  std::string ChangeReason;
  std::string Notification;
};
/// The "changed" value as raw JSON: empty or absent is true, a boolean its
/// value, null false, anything else false only when it reads "false"
/// (quotes removed, any case).
bool ParseChangedField(std::string_view raw);
/// The completion tool's last input; Changed true and empty texts when
/// there is none or it is not an object with text fields.
CompletionInput ReadCompletionInput(const std::optional<std::string>& raw);
/// The non-empty "name" of each object in the "models" list of a
/// "getModels" answer, in order.
std::vector<std::string> ModelNames(const json::Value& data);
/// What the system prompt gets when the run asks for history or a
/// notification text.
std::string ToolInstruction(std::int64_t inject_history, std::string_view notification_prompt);
/// The text a notification carries: at most kNotificationBytes, then "\u2026".
std::string NotificationText(std::string_view text);
/// The user prompt: `prompt` as a template named "prompt" with .date,
/// .time and .datetime of `local_now`, under bounded steps and output.
global::Result<std::string> RenderPrompt(std::string_view prompt, const global::Time& local_now);

/// Registers the scope "aijobs" and the tool "aijob_complete" in the AI tool
/// registry. Once per registry, at start-up.
void RegisterScope();

/// Carries out one run to its end: streams the answer into `run`, stores
/// the run's final state and returns the run's failure, if any. `ctx`
/// cancels it.
using ExecuteFn = std::function<global::Error(const context::Context& ctx, const Job& job, Run& run)>;

struct ManagerOptions {
  /// Empty: the main database at each use.
  db::DB database;
  /// Null: the main scheduler at each use (no scheduling while it has none).
  scheduler::Scheduler* scheduler = nullptr;
  /// Null: clk::Default(). Must outlive the manager.
  const clk::Clock* clock = nullptr;
  /// Runs one job; empty: the real run (model stream, tools, notification).
  ExecuteFn execute;
  /// Pushes one event's JSON to the user's browsers; empty: every
  /// connection of the user.
  std::function<void(std::uint64_t user_id, std::string_view event, std::string data)> push;
  /// Workers for runs started on demand.
  std::size_t workers = 8;
};

/// Thread-safe. Runs started on demand run on the manager's own workers;
/// ending the manager waits for them after cancelling them.
class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Validates ("job name is required", "job prompt is required"), fills
  /// the defaults ("manual", "user"), inserts and binds the schedule (a
  /// binding failure is logged, the stored job returned).
  global::Result<Job> CreateJob(Job job);
  /// Replaces every value but the ID, owner, last run, source, built-in
  /// key and creation time, then binds the schedule again.
  global::Result<Job> Update(std::uint64_t job_id, std::uint64_t user_id, const Job& values);
  /// Removes the job's task, its runs and the job. A run executing now is
  /// not stopped.
  global::Error Delete(std::uint64_t job_id, std::uint64_t user_id);
  global::Result<Job> Get(std::uint64_t job_id, std::uint64_t user_id) const;
  /// Creates a run and starts it on the manager's workers; returns its ID.
  global::Result<std::uint64_t> TriggerRun(std::uint64_t job_id, std::uint64_t user_id);
  /// Cancels the job's newest running run when it was started on demand;
  /// "no active run for aijob %d: %w" when none is running.
  global::Error CancelRun(std::uint64_t job_id, std::uint64_t user_id);
  /// Creates a run of the job (any owner) and executes it in the calling
  /// thread under `ctx`; the scheduler's path.
  global::Error RunByID(const context::Context& ctx, std::uint64_t job_id);

  struct RunPage {
    std::vector<Run> runs;  // newest first
    std::int64_t total = 0;
  };
  /// A page of the job's runs; a limit outside 1..100 is 20.
  global::Result<RunPage> ListRuns(std::uint64_t job_id, std::uint64_t user_id, int limit, int offset) const;
  /// The newest run, or nothing when the job has none.
  global::Result<std::optional<Run>> GetLatestRun(std::uint64_t job_id, std::uint64_t user_id) const;

  /// After a completed run: keeps the job's `keep` newest runs (keep >= 1).
  void Prune(std::uint64_t job_id, std::int64_t keep) const;

  /// Registers the callback of every stored job and ends the runs a
  /// stopped process left "running" as failed. Start-up's step.
  void Start();

  /// Binds the job's scheduler task to its schedule: removes any task it
  /// has, then creates the one its schedule type asks for.
  global::Error BindSchedule(const Job& job);

  db::DB Database() const;
  const clk::Clock& Clock() const { return clock_; }

 private:
  scheduler::Scheduler* Scheduler() const;
  global::Error RegisterCallback(std::uint64_t job_id);
  global::Result<Run> StartRun(const Job& job);
  global::Error Execute(const context::Context& ctx, const Job& job, Run& run);

  // The real run (execute.cpp).
  struct Drained {
    std::string answer;
    std::string reasoning;
    std::optional<aiproviders::UsageMetadata> usage;
    global::Error error;
  };
  global::Error RunJob(const context::Context& ctx, const Job& job, Run& run);
  global::Error RunSteps(const context::Context& ctx, const Job& job, Run& run);
  Drained Drain(const context::Context& ctx, const aiproviders::StreamQueue& queue, const Run& run) const;
  global::Result<std::pair<std::uint64_t, std::string>> ConnectionAndModel(const context::Context& ctx,
                                                                           const Job& job) const;
  global::Result<std::string> FirstModel(const context::Context& ctx, std::uint64_t connection_id) const;
  std::string HistoryText(const Job& job) const;
  void Notify(const Job& job, const std::string& text) const;
  global::Error FailRun(Run& run, const std::string& text) const;
  void CancelledRun(Run& run, std::string output, std::string reasoning) const;
  void Finish(Run& run) const;
  void Push(std::uint64_t user_id, std::string_view event, std::string data) const;
  void PushChunk(const Run& run, std::string_view type, std::string_view field, std::string_view text,
                 std::string_view raw_field = {}, std::string_view raw = {}) const;
  /// Removes the run's cancel handle and calls it.
  void ReleaseCancel(std::uint64_t run_id);

  ManagerOptions options_;
  const clk::Clock& clock_;
  std::mutex mu_;
  std::map<std::uint64_t, context::CancelFn> cancels_;  // by run ID, runs started on demand
  context::Context root_;
  context::CancelFn cancel_root_;
  std::unique_ptr<concurrency::WorkerPool> pool_;
};

/// Makes the process's manager (once per installed state) with the real
/// execution, ensures the tables "ai_jobs" and "ai_job_runs" and starts it;
/// logs "[aijobs] initialized".
void Init();
/// The process's manager; null before Init.
Manager* Main();

/// The manager's slot.
struct State;
global::Installed<State> InstallState();

}  // namespace aijobs
