#pragma once
// Background jobs: long-running work and actionable notices shown to the
// people who run the server (imports, snapshots, plugin updates waiting for
// a decision, friend requests, work started by plugins).
//
//   auto job = bgjobs::New("import:42", "Importing trades").Icon("import").Start();
//   bgjobs::Update("import:42").Progress(40).Description("400 of 1000").Apply();
//   bgjobs::Update("import:42").Complete("imported %d trades", 1000).Apply();
//
// A job is a row of the table `jobs` of the main database. Every change is
// pushed to the socket room "admin" ("bgjob-created", "bgjob-updated",
// "bgjob-removed", the job as data). A job that reaches a terminal status
// ("failed", "cancelled", "completed") loses its action handler and is
// archived after its clean-up delay (5 s unless given) by a task on the
// executor; a lazy job waits until someone has viewed it; a persistent job
// is never archived automatically. Notification jobs (`Notify`) are bound to
// a subject: once acknowledged (`Ack`), the same subject raises nothing.
//
// Action handlers, clean-up delays and the lazy and viewed flags live in
// memory only; after a restart owners register their handlers again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "web/app.hpp"

namespace bgjobs {

/// A job's status. "error" is not terminal: the job stays in the running
/// list (typically with a Dismiss button).
using JobStatus = std::string;

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

/// True for "failed", "cancelled" and "completed".
bool IsTerminal(std::string_view status);

/// The room and events of the live pushes.
inline constexpr std::string_view kRoom = "admin";
inline constexpr std::string_view kEventCreated = "bgjob-created";
inline constexpr std::string_view kEventUpdated = "bgjob-updated";
inline constexpr std::string_view kEventRemoved = "bgjob-removed";

/// The action that removes a job instead of reaching its handler.
inline constexpr std::string_view kActionDismiss = "dismiss";

/// The clean-up delay of a job that was given none.
inline constexpr auto kDefaultCleanupDelay = std::chrono::seconds(5);
/// How many archived jobs the past list shows at most.
inline constexpr int kPastLimit = 50;

/// One button of a job.
struct Action {
  std::string Label;    // button text
  std::string ActionName;  // the action name sent back on a click (JSON "action")
  std::string Data;     // handed back with the click
  std::string Variant;  // "primary", "danger" or empty

  bool operator==(const bgjobs::Action&) const = default;
  static void Describe(rec::Record<bgjobs::Action>& r);
};

/// The buttons of a job; stored as JSON text ("[]" when there are none).
using Actions = std::vector<Action>;

/// One job, table `jobs`.
struct Job {
  std::string ID;
  std::string Icon;
  std::string Title;
  std::string Description;
  bgjobs::Actions Actions;
  bool Persistent = false;  // never archived automatically; always listed as running
  double Progress = -1;     // 0 to 100, or -1 when unknown
  bool NeedsAttention = false;
  JobStatus Status;
  bool Archived = false;
  global::Time StartedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> CleanupEndsAt;  // when the pending archive happens
  bool LazyCleanup = false;                   // archived only after it was viewed
  std::string Subject;                        // what a notification job is about

  static void Describe(rec::Record<Job>& r);
};

/// The subject last acknowledged for a job id, table `bgjob_acks`.
struct JobAck {
  std::string JobID;
  std::string Subject;
  global::Time AckedAt;

  static void Describe(rec::Record<JobAck>& r);
};

/// Called with (action name, data) when a button of the job is clicked. An
/// ExtError it returns is answered with its code and sentence.
using ActionHandler = std::function<global::Error(const std::string& action, const std::string& data)>;

/// The fields an update changes; absent ones stay as they are.
struct UpdateOpts {
  std::optional<std::string> Icon;
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<bgjobs::Actions> Actions;
  std::optional<double> Progress;
  std::optional<JobStatus> Status;
  std::optional<bool> NeedsAttention;
  std::optional<std::chrono::nanoseconds> CleanupDelay;
  std::optional<bool> LazyCleanup;
  std::optional<std::string> Subject;
  std::optional<bool> Archived;
};

/// What a job is created with.
struct JobSpec {
  std::string ID;
  std::string Icon;
  std::string Title;
  std::string Description;
  bgjobs::Actions Actions;
  bool Persistent = false;
  double Progress = -1;
  bool NeedsAttention = false;
  /// How long after its terminal status the job is archived; 0 or less: 5 s.
  std::chrono::nanoseconds CleanupDelay{0};
  bool LazyCleanup = false;
  std::string Subject;
};

/// What a Manager runs on.
struct ManagerOptions {
  /// Runs the archive timers; must outlive the manager. Null: the manager
  /// runs its own executor on `clock`.
  concurrency::Executor* executor = nullptr;
  /// Time stamps and deadlines; must be the executor's clock and outlive
  /// the manager. Null: clk::Default().
  const clk::Clock* clock = nullptr;
};

/// The one manager of a server. Thread-safe: owners call it from their own
/// threads. Database writes happen outside its lock; a handler is called
/// after the lock is released. Two updates of one job race at the row: the
/// last write wins.
class Manager {
 public:
  /// Works on db::MainDB() as it is at each call.
  explicit Manager(const ManagerOptions& options = {});
  /// Pending archive timers stay on the executor and do nothing once the
  /// manager has ended.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Inserts the job as "running", started and updated now, and sends
  /// "bgjob-created". Errors: "job ID is required", "job title is required",
  /// "failed to create job %q: %w" (an id in use among others).
  global::Result<Job> Create(const JobSpec& spec);
  /// Applies the present options and writes the row, then "bgjob-updated".
  /// A new terminal status drops the handler and schedules the archive
  /// (unless the job is persistent, or lazy and not yet viewed). Errors:
  /// "job %q not found: %w", "failed to update job %q: %w".
  global::Error Update(const std::string& id, const UpdateOpts& opts);
  /// The job, or "job %q not found: %w".
  global::Result<Job> Get(const std::string& id) const;
  /// Jobs whose id begins with `prefix` (byte for byte), in storage order;
  /// empty on failure.
  std::vector<Job> ListByPrefix(std::string_view prefix) const;
  /// Not archived and running, in error or persistent; newest start first.
  std::vector<Job> ListRunning() const;
  /// Archived jobs, the kPastLimit most recently updated first.
  std::vector<Job> ListPast() const;
  /// Deletes the row (no row is no error), drops the handler, sends
  /// "bgjob-removed" with a job that carries only the id.
  global::Error Remove(const std::string& id);
  /// Deletes every archived job, one "bgjob-removed" each.
  global::Error ClearArchived();
  /// Stores or replaces the job's handler.
  void RegisterActionHandler(const std::string& id, ActionHandler handler);
  /// "dismiss" removes the job; any other action goes to its handler. No
  /// handler: an ExtError with code 1018 and no sentence.
  global::Error TriggerAction(const std::string& id, const std::string& action, const std::string& data);
  /// For a lazy job: remembers that it was viewed and, once it is terminal,
  /// schedules its archive. Other jobs: nothing.
  global::Error NotifyViewed(const std::string& id);
  /// Stores the job's current subject as acknowledged.
  global::Error Ack(const std::string& id);
  /// True when the acknowledged subject of `id` is exactly `subject`.
  bool IsAcked(const std::string& id, const std::string& subject) const;
  /// A notification job bound to `spec.Subject`: nothing when that subject
  /// was acknowledged, the existing job when the subject is the same, else
  /// the job created or raised again (running, needs attention, unarchived).
  global::Result<std::optional<Job>> Notify(const JobSpec& spec, ActionHandler handler = nullptr);
  /// Marks the non-persistent running jobs left from before a restart as
  /// errored with a Dismiss button.
  void BootCleanup();

  struct Impl;

 private:
  // Ends after impl_: a timer that still runs holds impl_ alive, never the
  // executor.
  std::unique_ptr<concurrency::Executor> own_executor_;
  std::shared_ptr<Impl> impl_;
};

/// Builds a job; `Start` creates it.
class JobBuilder {
 public:
  JobBuilder(std::string id, std::string title);
  JobBuilder& Icon(std::string icon);
  JobBuilder& Description(std::string description);
  JobBuilder& Action(std::string label, std::string action, std::string data = {}, std::string variant = {});
  JobBuilder& Persistent(bool persistent = true);
  JobBuilder& Progress(double progress);
  JobBuilder& NeedsAttention(bool needs_attention = true);
  JobBuilder& CleanupDelay(std::chrono::nanoseconds delay);
  JobBuilder& LazyCleanup(bool lazy = true);
  JobBuilder& Subject(std::string subject);
  JobBuilder& OnAction(ActionHandler handler);
  /// Creates the job on the process-wide manager and registers the handler.
  global::Result<Job> Start() const;

  const JobSpec& Spec() const { return spec_; }

 private:
  JobSpec spec_;
  ActionHandler handler_;
};

/// Collects changes of one job; `Apply` saves them.
class JobUpdater {
 public:
  explicit JobUpdater(std::string id) : id_(std::move(id)) {}
  JobUpdater& Description(std::string description);
  /// Replaces the buttons; an empty list clears them.
  JobUpdater& Actions(bgjobs::Actions actions);
  JobUpdater& Status(JobStatus status);
  JobUpdater& NeedsAttention(bool needs_attention);
  JobUpdater& Progress(double progress);
  JobUpdater& CleanupDelay(std::chrono::nanoseconds delay);
  JobUpdater& LazyCleanup(bool lazy);

  /// Status "error"; a non-empty title replaces the title; a non-empty
  /// format becomes the description (formatted when arguments are given).
  template <class... A>
  JobUpdater& Error(std::string title, std::string_view format = {}, const A&... args) {
    opts_.Status = std::string(kStatusError);
    if (!title.empty()) opts_.Title = std::move(title);
    SetMessage(format, args...);
    return *this;
  }
  /// Status "failed"; a non-empty format becomes the description.
  template <class... A>
  JobUpdater& Fail(std::string_view format = {}, const A&... args) {
    opts_.Status = std::string(kStatusFailed);
    SetMessage(format, args...);
    return *this;
  }
  /// Status "completed"; a non-empty format becomes the description.
  template <class... A>
  JobUpdater& Complete(std::string_view format = {}, const A&... args) {
    opts_.Status = std::string(kStatusCompleted);
    SetMessage(format, args...);
    return *this;
  }

  /// Sends the collected options to the process-wide manager.
  global::Error Apply() const;

  const UpdateOpts& Opts() const { return opts_; }

 private:
  template <class... A>
  void SetMessage(std::string_view format, const A&... args) {
    if (format.empty()) return;
    if constexpr (sizeof...(A) == 0) {
      opts_.Description = std::string(format);
    } else {
      opts_.Description = global::Sprintf(format, args...);
    }
  }

  std::string id_;
  UpdateOpts opts_;
};

struct InitOptions {
  /// Runs the archive timers (start-up passes its Timers()); must outlive
  /// the installed state. Null: the manager runs its own executor.
  concurrency::Executor* executor = nullptr;
  /// The executor's clock. Null: clk::Default().
  const clk::Clock* clock = nullptr;
};

/// Creates or extends `jobs` and `bgjob_acks` on the main database (a
/// failure ends the process), makes a fresh process-wide manager and runs
/// the boot clean-up. Call once at start, after the main database is open.
void Init(const InitOptions& options = {});

/// The process-wide manager; null before Init. Holding the pointer keeps
/// that manager alive across a later Init.
std::shared_ptr<Manager> GetManager();

/// A builder with `id`, `title` and progress -1.
JobBuilder New(std::string id, std::string title);
/// An updater of `id` with nothing set.
JobUpdater Update(std::string id);
/// Manager::Notify on the process-wide manager.
global::Result<std::optional<Job>> Notify(const JobSpec& spec, ActionHandler handler = nullptr);
/// Manager::Ack on the process-wide manager.
global::Error Ack(const std::string& id);

/// The six routes below /bgjobs on `api` (the /api group): list, past,
/// action, remove, clear, viewed. Each answers a bare 403 unless the
/// request's role allows everything: job actions install plugin updates,
/// and the pushes reach only the room "admin" anyway.
global::Error RegisterRoutes(web::RouteGroup& api);

/// The process-wide manager's holder.
struct State;
/// A fresh state (no manager), installed until the returned owner ends.
/// End it before the main database and the executor it uses.
global::Installed<State> InstallState();

}  // namespace bgjobs
