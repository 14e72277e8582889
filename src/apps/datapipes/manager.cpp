#include "apps/datapipes/manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "apps/datapipes/internal/log.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "db/store.hpp"
#include "applog/applog.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "ws/ws.hpp"

namespace datapipes {

namespace {
global::Error Coded(int code, std::string_view sentence, global::Error cause = {}) {
  if (!cause) cause = global::Error::New(std::string(sentence));
  return global::NewExtError(code, std::move(cause), sentence).Log(kLogTag);
}
global::Error NotFound() { return Coded(global::kCodeNotFound, "Instance not found"); }
}  // namespace

Manager::Manager(ManagerEnv env) : env_(std::move(env)) {
  if (env_.catalogue == nullptr) env_.catalogue = &nodereg::Default();
}

db::DB Manager::DB() const { return env_.db ? env_.db : db::MainDB(); }

std::unique_ptr<Manager> Manager::Create(ManagerEnv env) {
  std::unique_ptr<Manager> m(new Manager(std::move(env)));
  m->Load();
  m->StartAutoStart();
  return m;
}

Manager::~Manager() {
  std::map<std::uint64_t, Slot> runners;
  {
    std::unique_lock lk(mu_);
    closing_ = true;
    runners.swap(runners_);
  }
  if (cleanup_task_ != 0 && env_.timers != nullptr) env_.timers->Cancel(cleanup_task_);
  for (auto& [id, slot] : runners) {
    if (slot.runner) slot.runner->Stop();
  }
  // The runners end here, joining their tasks; their exit callbacks see
  // closing_ and touch nothing.
  runners.clear();
  // An exit callback already under way (a runner that ended by itself and
  // is being let go, or deleted, on its own task) still uses the maps, the
  // database and the timers: it is waited for.
  std::unique_lock lk(mu_);
  exits_done_.wait(lk, [this] { return exiting_ == 0; });
}

void Manager::Load() {
  const db::DB h = DB();
  auto running = h.Find<types::Instance>("is_running = ?", {true});
  if (running.ok()) {
    for (const auto& inst : *running) {
      Log().Warnf("Instance \"%s\" (id=%d) was running when Terminal stopped \u2014 it has been stopped", inst.Name,
                  inst.ID);
    }
  }
  if (auto res = h.Exec("UPDATE datapipes_instances SET is_running = ? WHERE is_running = ?", {false, true});
      !res.ok()) {
    (void)Coded(global::kCodeInternal, "Failed to reset instance states", res.error());
    return;
  }
  if (auto res = h.Exec("DELETE FROM datapipes_instances WHERE self_destruct_on_stop = ?", {true}); !res.ok()) {
    (void)Coded(global::kCodeInternal, "Failed to delete self destructive instances", res.error());
    return;
  }
  if (auto res = types::PurgeBlueprintVersions(h); !res.ok()) {
    Log().Errorf("Failed to purge unused blueprint versions: %v", res.error());
  }
  auto all = h.Find<types::Instance>();
  if (!all.ok()) {
    (void)Coded(global::kCodeInternal, "Failed to load instances", all.error());
    return;
  }
  // Each version is read once, however many instances name it.
  std::map<std::int64_t, types::PipeBlueprint> versions;
  for (const auto& inst : *all) {
    if (inst.VersionID == 0 || versions.contains(inst.VersionID)) continue;
    auto v = h.First<types::BlueprintVersion>("id = ?", {inst.VersionID});
    if (!v.ok()) {
      Log().Errorf("Failed to load blueprint version %d of instance id=%d: %v", inst.VersionID, inst.ID, v.error());
      continue;
    }
    versions[inst.VersionID] = std::move(v->Definition);
  }
  std::unique_lock lk(mu_);
  for (auto& inst : *all) {
    std::uint64_t id = inst.ID;
    auto v = versions.find(inst.VersionID);
    blueprints_[id] = v != versions.end() ? Share(inst.VersionID, v->second) : Freeze(inst.Blueprint);
    inst.Blueprint = {};
    instances_[id] = std::move(inst);
  }
}

void Manager::StartAutoStart() {
  std::vector<std::pair<std::uint64_t, std::string>> auto_start;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, inst] : instances_) {
      if (inst.AutoStart) auto_start.emplace_back(id, inst.Name);
    }
  }
  for (const auto& [id, name] : auto_start) {
    if (auto err = StartInstance(id)) {
      const global::ExtError* ext = global::AsExtError(err);
      applog::SendText("Error", ext != nullptr ? ext->UserMessage : err.Text(), {kLogTag});
      continue;
    }
    Log().Infof("Started auto-start enabled instance \"%s\" (id=%d)", name, id);
  }
}

void Manager::SetInstanceLogRetention(std::chrono::nanoseconds retention, std::int64_t keep) {
  std::unique_lock lk(mu_);
  retention_ = retention;
  keep_ = keep;
}

std::pair<std::chrono::nanoseconds, std::int64_t> Manager::InstanceLogRetention() const {
  std::shared_lock lk(mu_);
  return {retention_, keep_};
}

void Manager::StartInstanceLogCleanup() {
  std::call_once(cleanup_once_, [this] {
    if (env_.timers == nullptr) return;
    cleanup_task_ = env_.timers->Every(kLogCleanupInterval, [this] { RunCleanup(); });
  });
}

void Manager::RunCleanup() const {
  auto [retention, keep] = InstanceLogRetention();
  if (auto err = logging::Store().CleanupOldLogs(retention, static_cast<int>(keep))) {
    Log().Errorf("Failed to cleanup metrics: %v", err);
  }
}

void Manager::Push(std::uint64_t user, std::string_view event, std::optional<std::string> data) const {
  if (env_.push) {
    env_.push(user, event, std::move(data));
    return;
  }
  ws::UserMsg msg{.UserIDs = {user}, .Event = std::string(event)};
  if (data) msg.RawData = json::Raw{std::move(*data)};
  (void)msg.Send();
}

void Manager::PushRecord(std::string_view event, const types::Instance& inst) const {
  Push(inst.UserID, event, rec::ToJSON(inst));
}

global::Result<types::Instance> Manager::CreateInstance(std::string name, std::uint64_t owner,
                                                        types::PipeBlueprint blueprint, std::int64_t cap) {
  std::lock_guard create(create_mu_);
  if (cap > 0) {
    std::int64_t held = 0;
    {
      std::shared_lock lk(mu_);
      for (const auto& [id, inst] : instances_) held += inst.UserID == owner ? 1 : 0;
    }
    if (held >= cap) {
      return Coded(global::kCodeInvalidInput, global::Sprintf("Instance limit reached (%d).", cap));
    }
  }
  return CreateInstance(std::move(name), owner, std::move(blueprint));
}

global::Result<types::Instance> Manager::CreateInstance(std::string name, std::uint64_t owner,
                                                        types::PipeBlueprint blueprint) {
  types::Instance inst;
  inst.Name = std::move(name);
  inst.BlueprintID = blueprint.ID;
  inst.BlueprintHash = blueprint.Hash();
  inst.UserID = owner;
  {
    const db::DB h = DB();
    std::lock_guard versions(versions_mu_);
    auto version = types::StoreBlueprintVersion(h, owner, blueprint);
    if (!version.ok()) return Coded(global::kCodeInternal, "Failed to create instance", version.error());
    inst.VersionID = *version;
    if (auto err = h.Insert(inst)) {
      (void)types::PurgeBlueprintVersions(h, inst.VersionID);
      return Coded(global::kCodeInternal, "Failed to create instance", err);
    }
  }
  {
    std::unique_lock lk(mu_);
    blueprints_[inst.ID] = Share(inst.VersionID, blueprint);
    instances_[inst.ID] = inst;
  }
  inst.Blueprint = std::move(blueprint);
  Push(owner, kEventInstanceCreated, std::nullopt);
  return inst;
}

global::Error Manager::MarkRunning(std::uint64_t id, bool running) {
  types::Instance copy;
  {
    std::shared_lock lk(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return NotFound();
    copy = it->second;
  }
  global::Error err = copy.SetIsRunning(running, DB());
  std::unique_lock lk(mu_);
  auto it = instances_.find(id);
  if (it != instances_.end()) {
    it->second.IsRunning = copy.IsRunning;
    it->second.Started = copy.Started;
    it->second.Stopped = copy.Stopped;
  }
  return err;
}

global::Error Manager::StartInstance(std::uint64_t id) {
  types::PipeBlueprint blueprint;
  std::uint64_t serial = 0;
  std::uint64_t owner = 0;
  {
    std::unique_lock lk(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return NotFound();
    if (runners_.contains(id)) return Coded(global::kCodeInvalidInput, "Instance is already running");
    serial = next_serial_++;
    runners_[id] = Slot{nullptr, serial};
    if (auto bp = blueprints_.find(id); bp != blueprints_.end()) blueprint = bp->second->blueprint;
    owner = it->second.UserID;
  }
  auto give_back = [&] {
    std::unique_lock lk(mu_);
    auto it = runners_.find(id);
    if (it != runners_.end() && it->second.serial == serial) runners_.erase(it);
  };

  auto made = PipeRunner::New(
      id, std::move(blueprint), RunnerEnv{*env_.catalogue, *env_.timers, env_.clock, owner},
      WithOnExit([this, id, serial] { OnExit(id, serial); }),
      WithOnSignalTrace([this, id](const executer::SignalTrace& t) {
        std::uint64_t owner = 0;
        {
          std::shared_lock lk(mu_);
          auto it = instances_.find(id);
          if (it == instances_.end()) return;
          owner = it->second.UserID;
        }
        Push(owner, kEventSignalTrace, global::Sprintf("{\"instanceID\":%d,\"trace\":%s}", id, t.JSON()));
      }),
      WithOnError([this, id](std::uint64_t, const std::string& node, const global::Error& err) {
        OnNodeError(id, node, err);
      }));
  if (!made.ok()) {
    give_back();
    return made.error();
  }
  std::shared_ptr<PipeRunner> runner = *made;

  if (auto err = MarkRunning(id, true)) {
    give_back();
    return err;
  }
  if (auto err = runner->Run()) {
    logging::Store().Record(logging::NewLogRecord(id, logging::kEventError)
                                .SetMessage("Failed to start instance")
                                .SetData(json::Value{{"error", err.Text()}}));
    (void)MarkRunning(id, false);
    give_back();
    return Coded(global::kCodeInternal, "Failed to start instance", err);
  }

  types::Instance record;
  {
    std::unique_lock lk(mu_);
    auto it = runners_.find(id);
    auto inst = instances_.find(id);
    if (it == runners_.end() || it->second.serial != serial || inst == instances_.end()) {
      // Ended already (by itself, or deleted meanwhile): nothing to keep.
      lk.unlock();
      runner->Stop();
      return {};
    }
    it->second.runner = runner;
    record = Whole(inst->second);
  }
  PushRecord(kEventInstanceStateChanged, record);
  return {};
}

void Manager::OnExit(std::uint64_t id, std::uint64_t serial) {
  {
    std::unique_lock lk(mu_);
    if (closing_) return;
    ++exiting_;
  }
  Ended(id, serial);
  std::unique_lock lk(mu_);
  --exiting_;
  exits_done_.notify_all();
}

void Manager::Ended(std::uint64_t id, std::uint64_t serial) {
  std::shared_ptr<PipeRunner> ending;
  {
    std::unique_lock lk(mu_);
    auto inst = instances_.find(id);
    if (inst == instances_.end()) return;
    if (inst->second.SelfDestructOnStop) {
      lk.unlock();
      if (auto err = DeleteInstance(id)) Log().Errorf("Failed to delete self destructive instance: %v", err);
      return;
    }
    auto it = runners_.find(id);
    if (it != runners_.end() && it->second.serial == serial) {
      ending = std::move(it->second.runner);
      runners_.erase(it);
    }
    inst->second.IsRunning = false;
  }
  // The runner is let go before its end is announced (without the lock:
  // its node tasks may be reporting through it), so that whoever hears of
  // the end finds the run's nodes and trace queues gone.
  ending.reset();
  std::shared_lock lk(mu_);
  auto inst = instances_.find(id);
  if (inst != instances_.end()) PushRecord(kEventInstanceStateChanged, Whole(inst->second));
}

void Manager::OnNodeError(std::uint64_t id, const std::string& node, const global::Error& err) {
  logging::Store().Record(
      logging::NewLogRecord(id, logging::kEventError).SetMessage(global::Sprintf("Node %s error: %v", node, err)));
  types::Instance record;
  {
    std::shared_lock lk(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return;
    record = Whole(it->second);
  }
  PushRecord(kEventInstanceStateChanged, record);
}

global::Error Manager::StopInstance(std::uint64_t id) {
  std::shared_ptr<PipeRunner> runner;
  {
    std::unique_lock lk(mu_);
    auto it = runners_.find(id);
    if (it == runners_.end() || !it->second.runner) {
      auto inst = instances_.find(id);
      if (inst != instances_.end()) PushRecord(kEventInstanceStateChanged, Whole(inst->second));
      return Coded(global::kCodeNotFound, "Running instance not found");
    }
    runner = std::move(it->second.runner);
    runners_.erase(it);
  }
  (void)MarkRunning(id, false);
  runner->Stop();
  return {};
}

global::Error Manager::DeleteInstance(std::uint64_t id) {
  types::Instance removed;
  std::shared_ptr<PipeRunner> runner;
  {
    std::unique_lock lk(mu_);
    auto inst = instances_.find(id);
    auto it = runners_.find(id);
    if (it != runners_.end()) {
      runner = std::move(it->second.runner);
      runners_.erase(it);
    }
    if (inst == instances_.end()) return NotFound();
    removed = Whole(inst->second);
    instances_.erase(inst);
    blueprints_.erase(id);
    if (auto f = frozen_.find(removed.VersionID); f != frozen_.end() && f->second.expired()) frozen_.erase(f);
  }
  if (runner) {
    // Ended and let go before the deletion is announced.
    runner->Stop();
    runner.reset();
  }
  if (auto err = logging::Store().PurgeLogsOfInstance(id)) {
    return Coded(global::kCodeInternal, "Failed to purge instance logs", err);
  }
  {
    const db::DB h = DB();
    std::lock_guard versions(versions_mu_);
    if (auto res = h.DeleteWhere<types::Instance>("id = ?", {id}); !res.ok()) {
      return Coded(global::kCodeInternal, "Failed to delete instance", res.error());
    }
    if (removed.VersionID != 0) {
      if (auto res = types::PurgeBlueprintVersions(h, removed.VersionID); !res.ok()) {
        Log().Errorf("Failed to purge blueprint version %d: %v", removed.VersionID, res.error());
      }
    }
  }
  PushRecord(kEventInstanceDeleted, removed);
  return {};
}

global::Result<types::Instance> Manager::GetInstance(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return NotFound();
  return Whole(it->second);
}

global::Result<Manager::View> Manager::Lookup(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return NotFound();
  auto bp = blueprints_.find(id);
  if (bp == blueprints_.end()) return View{it->second.UserID, nullptr, nullptr};
  const std::shared_ptr<const Frozen>& f = bp->second;
  return View{it->second.UserID, std::shared_ptr<const types::PipeBlueprint>(f, &f->blueprint),
              std::shared_ptr<const ControlForms>(f, &f->controls)};
}

std::shared_ptr<const Manager::Frozen> Manager::Freeze(const types::PipeBlueprint& blueprint) {
  auto f = std::make_shared<Frozen>();
  f->blueprint = blueprint;
  if (!f->blueprint.Nodes) return f;
  std::set<std::string_view> seen;
  for (const auto& n : *f->blueprint.Nodes) {
    if (!seen.insert(n.Id).second || n.Data.NodeType != "control") continue;
    ControlForm form;
    types::ParseResult parsed = form.config.Parse(n.Data.Config);
    form.failed = parsed.err || parsed.fields;
    form.error = parsed.err;
    f->controls.emplace(n.Id, std::move(form));
  }
  return f;
}

std::shared_ptr<const Manager::Frozen> Manager::Share(std::int64_t version, const types::PipeBlueprint& blueprint) {
  if (version == 0) return Freeze(blueprint);
  if (auto it = frozen_.find(version); it != frozen_.end()) {
    if (auto held = it->second.lock()) return held;
  }
  std::erase_if(frozen_, [](const auto& entry) { return entry.second.expired(); });
  auto made = Freeze(blueprint);
  frozen_[version] = made;
  return made;
}

types::Instance Manager::Whole(const types::Instance& inst) const {
  types::Instance out = inst;
  if (auto bp = blueprints_.find(inst.ID); bp != blueprints_.end() && bp->second) out.Blueprint = bp->second->blueprint;
  return out;
}

types::Instance Manager::Header(const types::Instance& inst) const {
  types::Instance out = inst;
  auto bp = blueprints_.find(inst.ID);
  if (bp == blueprints_.end() || !bp->second) return out;
  const types::PipeBlueprint& b = bp->second->blueprint;
  out.Blueprint.ID = b.ID;
  out.Blueprint.Name = b.Name;
  out.Blueprint.Canvas = b.Canvas;
  out.Blueprint.IsFullyValid = b.IsFullyValid;
  out.Blueprint.Created = b.Created;
  out.Blueprint.Updated = b.Updated;
  return out;
}

std::size_t Manager::FrozenCount() const {
  std::shared_lock lk(mu_);
  std::set<const Frozen*> distinct;
  for (const auto& [id, f] : blueprints_) distinct.insert(f.get());
  return distinct.size();
}

std::vector<types::Instance> Manager::ListInstances(std::uint64_t owner, std::size_t offset,
                                                   std::size_t limit) const {
  std::shared_lock lk(mu_);
  std::vector<types::Instance> out;
  std::size_t seen = 0;
  for (const auto& [id, inst] : instances_) {
    if (inst.UserID != owner) continue;
    if (seen++ < offset) continue;
    if (out.size() == limit) break;
    out.push_back(Header(inst));
  }
  return out;
}

std::vector<types::Instance> Manager::ListInstances() const {
  std::shared_lock lk(mu_);
  std::vector<types::Instance> out;
  out.reserve(instances_.size());
  for (const auto& [id, inst] : instances_) out.push_back(Header(inst));
  return out;
}

namespace {
template <class Set>
global::Error SaveFlag(std::shared_mutex& mu, std::map<std::uint64_t, types::Instance>& instances, std::uint64_t id,
                       const db::DB& h, Set set) {
  types::Instance copy;
  {
    std::unique_lock lk(mu);
    auto it = instances.find(id);
    if (it == instances.end()) return NotFound();
    set(it->second);
    copy = it->second;
  }
  return h.Save(copy);
}
}  // namespace

global::Error Manager::SetAutoStart(std::uint64_t id, bool flag) {
  return SaveFlag(mu_, instances_, id, DB(), [flag](types::Instance& i) { i.AutoStart = flag; });
}

global::Error Manager::SetSelfDestructOnStop(std::uint64_t id, bool flag) {
  return SaveFlag(mu_, instances_, id, DB(), [flag](types::Instance& i) { i.SelfDestructOnStop = flag; });
}

global::Error Manager::InjectSignal(std::uint64_t id, const std::string& node, const std::string& port, Value data) {
  return InjectSignal(id, node, port, std::move(data), context::Background());
}

global::Error Manager::InjectSignal(std::uint64_t id, const std::string& node, const std::string& port, Value data,
                                    const context::Context& c) {
  std::shared_ptr<PipeRunner> runner;
  {
    std::shared_lock lk(mu_);
    auto it = runners_.find(id);
    if (it != runners_.end()) runner = it->second.runner;
  }
  if (!runner) return Coded(global::kCodeNotFound, "Instance is not running");
  global::Error wait_err;
  if (!runner->InjectSignal(node, port, std::move(data), c, &wait_err)) {
    return Coded(global::kCodeNotFound, "Node not found in pipeline");
  }
  if (wait_err) return Coded(global::kCodeInternal, "Instance did not take the signal in time", wait_err);
  return {};
}

global::Error Manager::TriggerControl(std::uint64_t id, const View& view, const std::string& node,
                                      const json::Value& data, const context::Context& c) {
  // Left to the caller's boundary to log.
  auto fail = [](int code, std::string_view sentence, global::Error cause = {}) -> global::Error {
    if (!cause) cause = global::Error::New(std::string(sentence));
    return global::NewExtError(code, std::move(cause), sentence);
  };
  // The form was decoded when the blueprint was frozen.
  const ControlForm* form = nullptr;
  if (view.controls) {
    if (auto it = view.controls->find(node); it != view.controls->end()) form = &it->second;
  }
  if (form == nullptr) {
    bool found = false;
    if (view.blueprint && view.blueprint->Nodes) {
      for (const auto& n : *view.blueprint->Nodes) found = found || n.Id == node;
    }
    if (!found) return fail(global::kCodeNotFound, "Node not found in blueprint");
    return fail(global::kCodeInvalidInput, "Node is not a control node");
  }
  if (form->failed) return fail(global::kCodeInternal, "Failed to parse control node config", form->error);
  const json::Value* values = nullptr;
  if (data.is_object()) {
    auto it = data.find("values");
    if (it != data.end() && it->is_object()) values = &*it;
  }
  if (auto err = InjectSignal(id, node, "trigger", Value(), c)) return err;
  for (const auto& input : form->config.Inputs) {
    const json::Value* given = nullptr;
    if (values != nullptr) {
      auto it = values->find(input.Key);
      if (it != values->end()) given = &*it;
    }
    if (auto err = InjectSignal(id, node, input.Key, Value::FromJSON(given != nullptr ? *given : input.Default), c)) {
      return err;
    }
  }
  return {};
}

bool Manager::IsRunning(std::uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = runners_.find(id);
  return it != runners_.end() && it->second.runner != nullptr;
}

std::size_t Manager::RunnerCount() const {
  std::shared_lock lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, slot] : runners_) n += slot.runner != nullptr ? 1 : 0;
  return n;
}

// ---- the process-wide manager ----

ManagerState::~ManagerState() = default;

global::Installed<ManagerState> InstallManager() { return global::Install<ManagerState>(); }

void ConfigureManager(ManagerEnv env) { global::SlotOf<ManagerState>().Get().env = std::move(env); }

Manager& GetManager() {
  ManagerState& state = global::SlotOf<ManagerState>().Get();
  std::call_once(state.made, [&state] {
    if (!state.env || state.env->timers == nullptr) {
      std::fputs("datapipes: the instance manager was used before it was configured\n", stderr);
      std::abort();
    }
    state.manager = Manager::Create(*state.env);
  });
  return *state.manager;
}

}  // namespace datapipes
