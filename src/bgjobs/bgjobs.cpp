#include "bgjobs/bgjobs.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "bgjobs/internal/log.hpp"
#include "db/like.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "ws/ws.hpp"

namespace bgjobs {

void Action::Describe(rec::Record<bgjobs::Action>& r) {
  r.Name("bgjobs.Action");
  r.Field("Label", &Action::Label).Json("label");
  r.Field("ActionName", &Action::ActionName).Json("action");
  r.Field("Data", &Action::Data).Json("data");
  r.Field("Variant", &Action::Variant).Json("variant");
}

void Job::Describe(rec::Record<Job>& r) {
  r.Name("bgjobs.Job").Table("jobs");
  r.Field("ID", &Job::ID).Json("id").Column("id").PrimaryKey();
  r.Field("Icon", &Job::Icon).Json("icon").Column("icon");
  r.Field("Title", &Job::Title).Json("title").Column("title").NotNull();
  r.Field("Description", &Job::Description).Json("description").Column("description");
  r.Field("Actions", &Job::Actions).Json("actions").Column("actions").Type("text");
  r.Field("Persistent", &Job::Persistent).Json("persistent").Column("persistent");
  r.Field("Progress", &Job::Progress).Json("progress").Column("progress");
  r.Field("NeedsAttention", &Job::NeedsAttention).Json("needsAttention").Column("needs_attention");
  r.Field("Status", &Job::Status).Json("status").Column("status").Index("idx_jobs_status");
  r.Field("Archived", &Job::Archived).Json("archived").Column("archived");
  r.Field("StartedAt", &Job::StartedAt).Json("startedAt").Column("started_at");
  r.Field("UpdatedAt", &Job::UpdatedAt).Json("updatedAt").Column("updated_at");
  r.Field("CleanupEndsAt", &Job::CleanupEndsAt).Json("cleanupEndsAt").Column("cleanup_ends_at").OmitEmpty();
  r.Field("LazyCleanup", &Job::LazyCleanup).Json("lazyCleanup").Column("lazy_cleanup");
  r.Field("Subject", &Job::Subject).Json("subject").Column("subject").OmitEmpty();
}

void JobAck::Describe(rec::Record<JobAck>& r) {
  r.Name("bgjobs.JobAck").Table("bgjob_acks");
  r.Field("JobID", &JobAck::JobID).Json("jobId").Column("job_id").PrimaryKey();
  r.Field("Subject", &JobAck::Subject).Json("subject").Column("subject");
  r.Field("AckedAt", &JobAck::AckedAt).Json("ackedAt").Column("acked_at");
}

bool IsTerminal(std::string_view status) {
  return status == kStatusFailed || status == kStatusCancelled || status == kStatusCompleted;
}

namespace {

constexpr std::string_view kRestartMessage = "App was restarted - job could not be resumed";
// Archived jobs are deleted by id in groups of this many, well under the
// bind limits of both engines.
constexpr std::size_t kDeleteBatch = 500;

void Push(std::string_view event, const Job& job) { ws::Broadcast(kRoom, event, rec::ToValue(job)); }

}  // namespace

struct Manager::Impl {
  const clk::Clock* clock = nullptr;
  concurrency::Executor* executor = nullptr;

  // Guards the four maps; never held across a database call, a push or a
  // handler.
  mutable std::shared_mutex mu;
  std::map<std::string, ActionHandler, std::less<>> action_handlers;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> cleanup_delays;
  std::map<std::string, bool, std::less<>> lazy_cleanup;
  std::map<std::string, bool, std::less<>> viewed_ids;
  // Held from reading a card to writing it back, so that two updates of one
  // card (a worker's progress, the owner's cancel) cannot lose either.
  // Never taken while `mu` is held.
  std::mutex card_mu;

  global::Time Now() const { return global::Time::FromSys(clock->Now()).UTC(); }

  global::Result<Job> Get(const std::string& id) const {
    auto job = db::MainDB().First<Job>("id = ?", {id});
    if (!job.ok()) return global::Errorf("job %q not found: %w", id, job.error());
    return job;
  }

  global::Error Write(const Job& job) const {
    auto n = db::MainDB().Update(job);
    if (!n.ok()) return global::Errorf("failed to update job %q: %w", job.ID, n.error());
    if (*n == 0) return global::Errorf("failed to update job %q: %w", job.ID, global::errs::kNotFound);
    return {};
  }

  void DropHandler(const std::string& id) {
    std::unique_lock lk(mu);
    action_handlers.erase(id);
  }

  void Forget(const std::string& id) {
    std::unique_lock lk(mu);
    action_handlers.erase(id);
    cleanup_delays.erase(id);
    lazy_cleanup.erase(id);
    viewed_ids.erase(id);
  }

  // After an update to a terminal status: archive now, or once viewed.
  void OnTerminal(const std::string& id, std::shared_ptr<Impl> self) {
    DropHandler(id);
    auto job = Get(id);
    if (!job.ok() || job->Persistent) return;
    bool lazy = false, viewed = false;
    {
      std::shared_lock lk(mu);
      if (auto it = lazy_cleanup.find(id); it != lazy_cleanup.end()) lazy = it->second;
      if (auto it = viewed_ids.find(id); it != viewed_ids.end()) viewed = it->second;
    }
    if (!lazy || viewed) StartArchiveTimer(id, std::move(self));
  }

  void StartArchiveTimer(const std::string& id, std::shared_ptr<Impl> self) {
    std::chrono::nanoseconds delay{0};
    {
      std::unique_lock lk(mu);
      if (auto it = cleanup_delays.find(id); it != cleanup_delays.end()) delay = it->second;
      cleanup_delays.erase(id);
      lazy_cleanup.erase(id);
      viewed_ids.erase(id);
    }
    if (delay <= std::chrono::nanoseconds::zero()) delay = kDefaultCleanupDelay;
    const global::Time deadline = Now().Add(delay);
    auto n = db::MainDB().Exec("UPDATE jobs SET cleanup_ends_at = ? WHERE id = ?", {deadline, id});
    if (!n.ok() || *n == 0) {
      global::Error cause = n.ok() ? global::errs::kNotFound : n.error();
      Log().Errorf("failed to set cleanup deadline for job %q: %v", id, cause);
      return;
    }
    if (auto job = Get(id); job.ok()) Push(kEventUpdated, *job);
    // The task holds the manager weakly: one that ended meanwhile (a
    // restart in the same process) archives nothing, and the manager never
    // has to reach an executor that may have ended before it.
    std::weak_ptr<Impl> weak = self;
    executor->After(delay, [weak, id] {
      if (auto impl = weak.lock()) impl->Archive(id);
    });
  }

  void Archive(const std::string& id) {
    std::lock_guard card(card_mu);
    auto job = Get(id);
    if (!job.ok() || job->Archived) return;
    // Raised again since the timer started (Notify with a new subject, an
    // owner moving it back to running): the deadline was cleared or the
    // status is no longer terminal, and the job stays where it is.
    if (!job->CleanupEndsAt || !IsTerminal(job->Status)) return;
    job->Archived = true;
    job->Actions.clear();
    job->CleanupEndsAt.reset();
    job->UpdatedAt = Now();
    if (auto err = Write(*job)) {
      Log().Errorf("failed to archive job %q: %v", id, err);
      return;
    }
    Push(kEventUpdated, *job);
  }
};

Manager::Manager(const ManagerOptions& options) : impl_(std::make_shared<Impl>()) {
  impl_->clock = options.clock != nullptr ? options.clock : &clk::Default();
  impl_->executor = options.executor;
  if (impl_->executor == nullptr) {
    own_executor_ = std::make_unique<concurrency::Executor>(*impl_->clock);
    impl_->executor = own_executor_.get();
  }
}

Manager::~Manager() = default;

global::Result<Job> Manager::Create(const JobSpec& spec) {
  if (spec.ID.empty()) return global::Errorf("job ID is required");
  if (spec.Title.empty()) return global::Errorf("job title is required");
  const global::Time now = impl_->Now();
  Job job{.ID = spec.ID,
          .Icon = spec.Icon,
          .Title = spec.Title,
          .Description = spec.Description,
          .Actions = spec.Actions,
          .Persistent = spec.Persistent,
          .Progress = spec.Progress,
          .NeedsAttention = spec.NeedsAttention,
          .Status = std::string(kStatusRunning),
          .Archived = false,
          .StartedAt = now,
          .UpdatedAt = now,
          .CleanupEndsAt = std::nullopt,
          .LazyCleanup = spec.LazyCleanup,
          .Subject = spec.Subject};
  if (auto err = db::MainDB().Insert(job)) return global::Errorf("failed to create job %q: %w", spec.ID, err);
  {
    std::unique_lock lk(impl_->mu);
    impl_->viewed_ids.erase(spec.ID);
    if (spec.CleanupDelay > std::chrono::nanoseconds::zero()) {
      impl_->cleanup_delays[spec.ID] = spec.CleanupDelay;
    } else {
      impl_->cleanup_delays.erase(spec.ID);
    }
    if (spec.LazyCleanup) {
      impl_->lazy_cleanup[spec.ID] = true;
    } else {
      impl_->lazy_cleanup.erase(spec.ID);
    }
  }
  Push(kEventCreated, job);
  return job;
}

global::Error Manager::Update(const std::string& id, const UpdateOpts& opts) {
  std::unique_lock card(impl_->card_mu);
  auto loaded = impl_->Get(id);
  if (!loaded.ok()) return loaded.error();
  Job job = std::move(loaded).value();
  // A card that has ended keeps the account of its end: a worker's late
  // progress line does not replace "Cancelled by user". An update that sets a
  // status of its own (a notice raised again) still does.
  const bool keep_end = IsTerminal(job.Status) && !opts.Status;
  if (keep_end && (opts.Description || opts.Progress)) {
    Log().Debugf("job %q has ended (%s): its description and progress are kept", id, job.Status);
  }
  if (opts.Icon) job.Icon = *opts.Icon;
  if (opts.Title) job.Title = *opts.Title;
  if (opts.Description && !keep_end) job.Description = *opts.Description;
  if (opts.Actions) job.Actions = *opts.Actions;
  if (opts.Progress && !keep_end) job.Progress = *opts.Progress;
  if (opts.Status) job.Status = *opts.Status;
  if (opts.NeedsAttention) job.NeedsAttention = *opts.NeedsAttention;
  if (opts.Subject) job.Subject = *opts.Subject;
  if (opts.LazyCleanup) job.LazyCleanup = *opts.LazyCleanup;
  if (opts.Archived) {
    job.Archived = *opts.Archived;
    if (!job.Archived) job.CleanupEndsAt.reset();
  }
  {
    std::unique_lock lk(impl_->mu);
    if (opts.LazyCleanup) {
      if (*opts.LazyCleanup) {
        impl_->lazy_cleanup[id] = true;
      } else {
        impl_->lazy_cleanup.erase(id);
      }
    }
    if (opts.CleanupDelay && *opts.CleanupDelay > std::chrono::nanoseconds::zero()) {
      impl_->cleanup_delays[id] = *opts.CleanupDelay;
    }
  }
  job.UpdatedAt = impl_->Now();
  if (auto err = impl_->Write(job)) return err;
  card.unlock();
  Push(kEventUpdated, job);
  if (opts.Status && IsTerminal(*opts.Status)) impl_->OnTerminal(id, impl_);
  return {};
}

global::Result<Job> Manager::Get(const std::string& id) const { return impl_->Get(id); }

std::vector<Job> Manager::ListByPrefix(std::string_view prefix) const {
  // LIKE narrows the rows (SQLite compares ASCII letters without case);
  // the byte comparison below decides.
  auto rows = db::MainDB().Find<Job>("id LIKE ?" + std::string(db::kLikeEscape), {db::LikePrefix(prefix)});
  if (!rows.ok()) return {};
  std::vector<Job> out;
  for (auto& job : *rows) {
    if (std::string_view(job.ID).starts_with(prefix)) out.push_back(std::move(job));
  }
  return out;
}

std::vector<Job> Manager::ListRunning() const {
  auto rows = db::MainDB().Find<Job>(
      "archived = ? AND (status IN (?) OR persistent = ?)",
      {false, std::vector<std::string>{std::string(kStatusRunning), std::string(kStatusError)}, true},
      {.order = "\"started_at\" DESC, \"id\""});
  return rows.ok() ? std::move(rows).value() : std::vector<Job>{};
}

std::vector<Job> Manager::ListPast() const {
  auto rows =
      db::MainDB().Find<Job>("archived = ?", {true}, {.order = "\"updated_at\" DESC, \"id\"", .limit = kPastLimit});
  return rows.ok() ? std::move(rows).value() : std::vector<Job>{};
}

global::Error Manager::Remove(const std::string& id) {
  auto n = db::MainDB().DeleteWhere<Job>("id = ?", {id});
  if (!n.ok()) return global::Errorf("failed to remove job %q: %w", id, n.error());
  impl_->Forget(id);
  Job removed;
  removed.ID = id;
  removed.Progress = 0;
  Push(kEventRemoved, removed);
  return {};
}

global::Error Manager::ClearArchived() {
  auto rows = db::MainDB().Find<Job>("archived = ?", {true});
  if (!rows.ok()) return global::Errorf("failed to load archived jobs: %w", rows.error());
  if (rows->empty()) return {};
  // Only the rows read are deleted, so every deleted job is announced.
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& job : *rows) ids.push_back(job.ID);
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    for (std::size_t i = 0; i < ids.size(); i += kDeleteBatch) {
      std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kDeleteBatch)));
      auto n = tx.DeleteWhere<Job>("archived = ? AND id IN (?)", {true, batch});
      if (!n.ok()) return n.error();
    }
    return {};
  });
  if (err) return global::Errorf("failed to clear archived jobs: %w", err);
  for (const auto& id : ids) {
    impl_->Forget(id);
    Job removed;
    removed.ID = id;
    removed.Progress = 0;
    Push(kEventRemoved, removed);
  }
  Log().Infof("cleared %d archived jobs", ids.size());
  return {};
}

void Manager::RegisterActionHandler(const std::string& id, ActionHandler handler) {
  std::unique_lock lk(impl_->mu);
  impl_->action_handlers[id] = std::move(handler);
}

global::Error Manager::TriggerAction(const std::string& id, const std::string& action, const std::string& data) {
  if (action == kActionDismiss) return Remove(id);
  ActionHandler handler;
  {
    std::shared_lock lk(impl_->mu);
    if (auto it = impl_->action_handlers.find(id); it != impl_->action_handlers.end()) handler = it->second;
  }
  if (!handler) {
    return global::NewExtError(global::kCodeNotFound, global::Errorf("no action handler registered for job %q", id));
  }
  return handler(action, data);
}

global::Error Manager::NotifyViewed(const std::string& id) {
  {
    std::unique_lock lk(impl_->mu);
    auto it = impl_->lazy_cleanup.find(id);
    if (it == impl_->lazy_cleanup.end() || !it->second) return {};
    impl_->viewed_ids[id] = true;
  }
  auto job = impl_->Get(id);
  if (!job.ok()) return job.error();
  if (IsTerminal(job->Status) && !job->Persistent) impl_->StartArchiveTimer(id, impl_);
  return {};
}

global::Error Manager::Ack(const std::string& id) {
  auto job = impl_->Get(id);
  if (!job.ok()) return job.error();
  JobAck ack{.JobID = id, .Subject = job->Subject, .AckedAt = impl_->Now()};
  if (auto err = db::MainDB().Save(ack)) return global::Errorf("failed to ack job %q: %w", id, err);
  return {};
}

bool Manager::IsAcked(const std::string& id, const std::string& subject) const {
  auto ack = db::MainDB().First<JobAck>("job_id = ?", {id});
  return ack.ok() && ack->Subject == subject;
}

global::Result<std::optional<Job>> Manager::Notify(const JobSpec& spec, ActionHandler handler) {
  if (spec.Subject.empty()) {
    return global::Errorf("bgjobs.Notify: %s has no subject — plain jobs use New(...).Start()", spec.ID);
  }
  if (IsAcked(spec.ID, spec.Subject)) return std::optional<Job>{};
  auto existing = db::MainDB().First<Job>("id = ?", {spec.ID});
  if (!existing.ok() && !existing.error().Is(global::errs::kNotFound)) {
    return global::Errorf("job %q not found: %w", spec.ID, existing.error());
  }
  if (!existing.ok()) {
    JobSpec create = spec;
    create.CleanupDelay = std::chrono::nanoseconds::zero();
    create.LazyCleanup = false;
    auto job = Create(create);
    if (!job.ok()) return job.error();
    if (handler) RegisterActionHandler(job->ID, std::move(handler));
    return std::optional<Job>(std::move(job).value());
  }
  if (existing->Subject == spec.Subject) return std::optional<Job>(std::move(existing).value());
  UpdateOpts opts{.Description = spec.Description,
                  .Actions = spec.Actions,
                  .Progress = spec.Progress,
                  .Status = std::string(kStatusRunning),
                  .NeedsAttention = true,
                  .Subject = spec.Subject,
                  .Archived = false};
  if (auto err = Update(spec.ID, opts)) return err;
  if (handler) RegisterActionHandler(spec.ID, std::move(handler));
  auto job = impl_->Get(spec.ID);
  if (!job.ok()) return job.error();
  Push(kEventUpdated, *job);
  return std::optional<Job>(std::move(job).value());
}

void Manager::BootCleanup() {
  auto rows = db::MainDB().Find<Job>("persistent = ? AND archived = ? AND status = ?",
                                     {false, false, std::string(kStatusRunning)});
  if (!rows.ok()) {
    Log().Errorf("failed to load running jobs: %v", rows.error());
    return;
  }
  for (const auto& job : *rows) {
    UpdateOpts opts{.Description = std::string(kRestartMessage),
                    .Actions = bgjobs::Actions{{.Label = "Dismiss", .ActionName = std::string(kActionDismiss)}},
                    .Status = std::string(kStatusError)};
    if (auto err = Update(job.ID, opts)) Log().Errorf("failed to mark job %q as errored: %v", job.ID, err);
  }
  if (!rows->empty()) {
    Log().Infof("marked %d non-persistent running jobs as errored (restart)", rows->size());
  }
}

// ---- the process-wide manager ----

struct State {
  std::mutex mu;
  std::shared_ptr<Manager> manager;
};

namespace {

State& St() { return global::SlotOf<State>().Get(); }

global::Error NotStarted() { return global::Errorf("background jobs are not initialised"); }

}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

void Init(const InitOptions& options) {
  db::EnsureTable<Job>();
  db::EnsureTable<JobAck>();
  auto manager = std::make_shared<Manager>(ManagerOptions{.executor = options.executor, .clock = options.clock});
  {
    State& st = St();
    std::lock_guard lk(st.mu);
    st.manager = manager;
  }
  manager->BootCleanup();
}

std::shared_ptr<Manager> GetManager() {
  State& st = St();
  std::lock_guard lk(st.mu);
  return st.manager;
}

JobBuilder::JobBuilder(std::string id, std::string title) {
  spec_.ID = std::move(id);
  spec_.Title = std::move(title);
  spec_.Progress = -1;
}

JobBuilder& JobBuilder::Icon(std::string icon) {
  spec_.Icon = std::move(icon);
  return *this;
}
JobBuilder& JobBuilder::Description(std::string description) {
  spec_.Description = std::move(description);
  return *this;
}
JobBuilder& JobBuilder::Action(std::string label, std::string action, std::string data, std::string variant) {
  spec_.Actions.push_back(
      {.Label = std::move(label), .ActionName = std::move(action), .Data = std::move(data), .Variant = std::move(variant)});
  return *this;
}
JobBuilder& JobBuilder::Persistent(bool persistent) {
  spec_.Persistent = persistent;
  return *this;
}
JobBuilder& JobBuilder::Progress(double progress) {
  spec_.Progress = progress;
  return *this;
}
JobBuilder& JobBuilder::NeedsAttention(bool needs_attention) {
  spec_.NeedsAttention = needs_attention;
  return *this;
}
JobBuilder& JobBuilder::CleanupDelay(std::chrono::nanoseconds delay) {
  spec_.CleanupDelay = delay;
  return *this;
}
JobBuilder& JobBuilder::LazyCleanup(bool lazy) {
  spec_.LazyCleanup = lazy;
  return *this;
}
JobBuilder& JobBuilder::Subject(std::string subject) {
  spec_.Subject = std::move(subject);
  return *this;
}
JobBuilder& JobBuilder::OnAction(ActionHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

global::Result<Job> JobBuilder::Start() const {
  auto m = GetManager();
  if (!m) return NotStarted();
  auto job = m->Create(spec_);
  if (!job.ok()) return job;
  if (handler_) m->RegisterActionHandler(job->ID, handler_);
  return job;
}

JobUpdater& JobUpdater::Description(std::string description) {
  opts_.Description = std::move(description);
  return *this;
}
JobUpdater& JobUpdater::Actions(bgjobs::Actions actions) {
  opts_.Actions = std::move(actions);
  return *this;
}
JobUpdater& JobUpdater::Status(JobStatus status) {
  opts_.Status = std::move(status);
  return *this;
}
JobUpdater& JobUpdater::NeedsAttention(bool needs_attention) {
  opts_.NeedsAttention = needs_attention;
  return *this;
}
JobUpdater& JobUpdater::Progress(double progress) {
  opts_.Progress = progress;
  return *this;
}
JobUpdater& JobUpdater::CleanupDelay(std::chrono::nanoseconds delay) {
  opts_.CleanupDelay = delay;
  return *this;
}
JobUpdater& JobUpdater::LazyCleanup(bool lazy) {
  opts_.LazyCleanup = lazy;
  return *this;
}

global::Error JobUpdater::Apply() const {
  auto m = GetManager();
  if (!m) return NotStarted();
  return m->Update(id_, opts_);
}

JobBuilder New(std::string id, std::string title) { return JobBuilder(std::move(id), std::move(title)); }

JobUpdater Update(std::string id) { return JobUpdater(std::move(id)); }

global::Result<std::optional<Job>> Notify(const JobSpec& spec, ActionHandler handler) {
  auto m = GetManager();
  if (!m) return NotStarted();
  return m->Notify(spec, std::move(handler));
}

global::Error Ack(const std::string& id) {
  auto m = GetManager();
  if (!m) return NotStarted();
  return m->Ack(id);
}

}  // namespace bgjobs
