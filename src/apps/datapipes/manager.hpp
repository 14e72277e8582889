#pragma once
// The one owner of pipe instances: it loads every user's instances once per
// process, starts the auto-start ones, creates, starts, stops and deletes
// instances, injects signals into running ones, pushes every change and
// every signal trace to the owner's browsers and prunes the instance logs
// once a day.
//
//   datapipes::ConfigureManager({.catalogue = &cat, .timers = &s.timers});
//   auto& m = datapipes::GetManager();      // first call loads and auto-starts
//   auto inst = m.CreateInstance("demo", uid, blueprint);
//   if (auto err = m.StartInstance(inst->ID)) ...;   // coded errors (ExtError)
//
// Owner checks are the callers' job: routes and tools compare the
// instance's owner with the caller before they call the manager.
//
// The lock of the two maps is never held while a runner runs or stops, nor
// while the database is written, so that a runner's exit callback (which
// takes it) never waits on a caller that holds it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/nodes/control.hpp"
#include "apps/datapipes/framework/nodes/notification.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"

namespace datapipes {

/// Browser events of the instances.
inline constexpr std::string_view kEventInstanceCreated = "pipe-instance-created";
inline constexpr std::string_view kEventInstanceStateChanged = "pipe-instance-state-changed";
inline constexpr std::string_view kEventInstanceDeleted = "pipe-instance-deleted";
inline constexpr std::string_view kEventSignalTrace = "pipe-signal-trace";

/// Defaults of the log pruning until the settings are read, and its period.
inline constexpr std::chrono::hours kDefaultLogRetention{72};
inline constexpr std::int64_t kDefaultLogRecordsToKeep = 250;
inline constexpr std::chrono::hours kLogCleanupInterval{24};

/// Sends one event with its data (JSON text; none for null) to the
/// browsers of one user.
using Pusher = std::function<void(std::uint64_t user_id, std::string_view event, std::optional<std::string> data)>;

/// What the manager works on.
struct ManagerEnv {
  db::DB db;                                  // empty: db::MainDB() at each use (a restore may swap it)
  nodereg::Catalogue* catalogue = nullptr;    // null: nodereg::Default()
  concurrency::Executor* timers = nullptr;    // trace queues and the daily pruning; required
  const clk::Clock* clock = nullptr;          // the runners' clock; null: clk::Default()
  Pusher push;                                // empty: the browser socket
};

class Manager {
 public:
  /// Loads the instances (resetting running rows, dropping self-destructing
  /// ones; failures are logged and it goes on with what it read), then
  /// starts the auto-start instances (failures go to the app log).
  static std::unique_ptr<Manager> Create(ManagerEnv env);
  /// Stops every runner; their exit callbacks then do nothing more. Waits
  /// for exit callbacks already under way.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Sets the age after which log records may be pruned and how many of
  /// the newest expired ones pruning keeps.
  void SetInstanceLogRetention(std::chrono::nanoseconds retention, std::int64_t keep);
  std::pair<std::chrono::nanoseconds, std::int64_t> InstanceLogRetention() const;
  /// Schedules the pruning every kLogCleanupInterval on the timers, the
  /// first one interval from now. A second call does nothing.
  void StartInstanceLogCleanup();

  /// Stores a stopped instance of `blueprint` owned by `owner`; its frozen
  /// copy is the version row (and parsed copy) it shares with the owner's
  /// other instances of the same definition. 1000 "Failed to create instance"; with `cap` above 0, an
  /// owner who has `cap` instances already gets 1009 "Instance limit
  /// reached (<cap>)." (the count and the insert are one step, so parallel
  /// creates cannot pass it together).
  global::Result<types::Instance> CreateInstance(std::string name, std::uint64_t owner, types::PipeBlueprint blueprint,
                                                 std::int64_t cap);
  global::Result<types::Instance> CreateInstance(std::string name, std::uint64_t owner,
                                                 types::PipeBlueprint blueprint);
  /// Builds and runs the instance's runner. 1018 "Instance not found",
  /// 1009 "Instance is already running" (running or starting: the one
  /// runner stays), the runner's checks (1009), 1000 "Failed to update
  /// instance state", 1000 "Failed to start instance".
  global::Error StartInstance(std::uint64_t id);
  /// Stops a running instance. Not running: pushes its record (when it
  /// exists) and fails with 1018 "Running instance not found".
  global::Error StopInstance(std::uint64_t id);
  /// Stops it when running, purges its logs and deletes its row.
  /// 1018 "Instance not found", 1000 "Failed to purge instance logs",
  /// 1000 "Failed to delete instance".
  global::Error DeleteInstance(std::uint64_t id);
  /// A copy of the instance. 1018 "Instance not found".
  global::Result<types::Instance> GetInstance(std::uint64_t id) const;
  /// A control node's form, decoded once when its blueprint is frozen;
  /// `failed` when the configuration does not decode (`error` says why, when
  /// the decoder did).
  struct ControlForm {
    nodes::ControlConfig config;
    bool failed = false;
    global::Error error;
  };
  /// The control nodes of a blueprint by node ID (a node ID's first node
  /// only, and only when that node is a control).
  using ControlForms = std::map<std::string, ControlForm, std::less<>>;
  /// The owner of the instance, its frozen blueprint and its control forms,
  /// shared (no copy of the record, no decoding per request). 1018 "Instance
  /// not found".
  struct View {
    std::uint64_t owner = 0;
    std::shared_ptr<const types::PipeBlueprint> blueprint;
    std::shared_ptr<const ControlForms> controls;
  };
  global::Result<View> Lookup(std::uint64_t id) const;
  /// Copies of every instance of every user, by ID, each blueprint
  /// without its nodes and connections.
  std::vector<types::Instance> ListInstances() const;
  /// Copies of `owner`'s instances by ID, `limit` of them after the first
  /// `offset`, each blueprint without its nodes and connections (GetInstance
  /// has the whole copy).
  std::vector<types::Instance> ListInstances(std::uint64_t owner, std::size_t offset, std::size_t limit) const;
  /// Sets the instance's auto-start (self-destruct) flag and saves its
  /// row. 1018 "Instance not found"; the database's error unchanged.
  global::Error SetAutoStart(std::uint64_t id, bool flag);
  global::Error SetSelfDestructOnStop(std::uint64_t id, bool flag);
  /// Makes node `node` of a running instance emit `data` on `port`.
  /// 1018 "Instance is not running", 1018 "Node not found in pipeline".
  global::Error InjectSignal(std::uint64_t id, const std::string& node, const std::string& port, Value data);
  /// As above for a request: inside a task a full queue parks the task
  /// instead of its thread, until `c` ends: then 1000 "Instance did not
  /// take the signal in time" with c's error (destinations that took the
  /// signal keep it).
  global::Error InjectSignal(std::uint64_t id, const std::string& node, const std::string& port, Value data,
                             const context::Context& c);
  /// Fires control node `node` of the running instance `view` describes
  /// (a Lookup of `id`): "trigger" without data, then each declared
  /// input's key with its value under `data`'s "values" or the input's
  /// default, each under `c`. 1018 "Node not found in blueprint", 1009
  /// "Node is not a control node", 1000 "Failed to parse control node
  /// config", the errors of InjectSignal.
  global::Error TriggerControl(std::uint64_t id, const View& view, const std::string& node, const json::Value& data,
                               const context::Context& c);
  /// Whether the instance has a runner (tests and routes).
  bool IsRunning(std::uint64_t id) const;
  /// Running instances (tests).
  std::size_t RunnerCount() const;
  /// Parsed frozen blueprints held in memory, one per version however many
  /// instances share it (tests).
  std::size_t FrozenCount() const;

 private:
  explicit Manager(ManagerEnv env);
  struct Slot {
    std::shared_ptr<PipeRunner> runner;  // null while the start is under way
    std::uint64_t serial = 0;            // which start this is
  };
  void Load();
  void StartAutoStart();
  // A runner's exit callback, counted so that the destructor waits for it.
  void OnExit(std::uint64_t id, std::uint64_t serial);
  // Forgets (or, self-destructing, deletes) the instance's ended runner.
  void Ended(std::uint64_t id, std::uint64_t serial);
  void OnNodeError(std::uint64_t id, const std::string& node, const global::Error& err);
  void Push(std::uint64_t user, std::string_view event, std::optional<std::string> data) const;
  void PushRecord(std::string_view event, const types::Instance& inst) const;
  // Writes the running state of a copy of the record (database and log,
  // without the lock) and copies the new fields back.
  global::Error MarkRunning(std::uint64_t id, bool running);
  void RunCleanup() const;
  db::DB DB() const;

  ManagerEnv env_;
  mutable std::shared_mutex mu_;  // guards the maps and the retention pair
  std::mutex create_mu_;          // one capped create at a time: count, insert, register
  // A version row is found (or stored) and named by its new instance, or
  // purged, one at a time.
  std::mutex versions_mu_;
  std::map<std::uint64_t, Slot> runners_;
  // The records without their blueprints (those are in blueprints_).
  std::map<std::uint64_t, types::Instance> instances_;
  // The frozen blueprint of each instance with its decoded control forms,
  // shared with Lookup's callers and by the instances of one version.
  struct Frozen {
    types::PipeBlueprint blueprint;
    ControlForms controls;
  };
  static std::shared_ptr<const Frozen> Freeze(const types::PipeBlueprint& blueprint);
  // The version's parsed copy, made once while any instance holds it (mu_
  // held for writing). Version 0 (none stored) is never shared.
  std::shared_ptr<const Frozen> Share(std::int64_t version, const types::PipeBlueprint& blueprint);
  // The record with its whole blueprint, or only the blueprint's header
  // (mu_ held).
  types::Instance Whole(const types::Instance& inst) const;
  types::Instance Header(const types::Instance& inst) const;
  std::map<std::uint64_t, std::shared_ptr<const Frozen>> blueprints_;
  std::map<std::int64_t, std::weak_ptr<const Frozen>> frozen_;  // by version
  std::chrono::nanoseconds retention_ = kDefaultLogRetention;
  std::int64_t keep_ = kDefaultLogRecordsToKeep;
  std::uint64_t next_serial_ = 1;
  bool closing_ = false;
  int exiting_ = 0;  // exit callbacks under way
  std::condition_variable_any exits_done_;
  std::once_flag cleanup_once_;
  concurrency::TaskId cleanup_task_ = 0;
};

/// The process-wide manager's holder; installed by the program's services.
struct ManagerState {
  std::optional<ManagerEnv> env;
  std::once_flag made;
  std::unique_ptr<Manager> manager;
  ~ManagerState();
};
global::Installed<ManagerState> InstallManager();
/// What the manager will be made with; before the first GetManager.
void ConfigureManager(ManagerEnv env);
/// The manager, made on the first call only (also under concurrent first
/// calls; later callers wait for it). Stops the process when it was not
/// configured.
Manager& GetManager();

}  // namespace datapipes
