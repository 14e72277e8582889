// The instance manager on both databases: creating, starting, stopping and
// deleting instances with their events, the refusal of a second start, the
// restart of a process (reset rows, dropped test runs, auto-start), test
// runs that delete themselves, failed starts, node errors, injection and
// the daily log pruning on an injected clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "apps/datapipes/mcp_tools.hpp"
#include "apps/datapipes/test_nodes.hpp"
#include "applog/applog.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "mcp/manager.hpp"
#include "support/wait_until.hpp"
#include "ws/ws.hpp"

namespace {

using namespace datapipes;
using namespace datapipes::nodereg;
namespace plog = datapipes::logging;
using types::Instance;
using types::PBConnection;
using types::PBNode;
using types::PipeBlueprint;

struct Pushed {
  std::uint64_t user;
  std::string event;
  std::optional<std::string> data;
};

class Recorder {
 public:
  void Add(std::uint64_t user, std::string_view event, std::optional<std::string> data) {
    std::lock_guard lk(mu_);
    all_.push_back({user, std::string(event), std::move(data)});
  }
  std::vector<Pushed> Of(std::string_view event) const {
    std::lock_guard lk(mu_);
    std::vector<Pushed> out;
    for (const auto& p : all_) {
      if (p.event == event) out.push_back(p);
    }
    return out;
  }
  std::size_t Count(std::string_view event) const { return Of(event).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Pushed> all_;
};

// The code and user sentence of a coded error.
std::pair<int, std::string> CodeOf(const global::Error& err) {
  const global::ExtError* ext = global::AsExtError(err);
  if (ext == nullptr) return {0, err ? err.Text() : "no error"};
  return {ext->Code, ext->UserMessage};
}

class InstanceManager : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    types::CreateTables(h_);
    logs_state_ = plog::InstallState();
    logs_state_->store = std::make_unique<plog::LogStorage>(h_, false, timers_);
    auto factory = [](std::shared_ptr<executer::NodeProcessor> p, bool persistent) {
      return [p, persistent](std::uint64_t id, const PBNode& n, const std::vector<PBConnection>& c)
                 -> global::Result<std::unique_ptr<executer::Node>> {
        auto node = BuildNode(id, n, c);
        node->SetProcessor(p).SetPersistent(persistent);
        return node;
      };
    };
    const auto out = std::vector<PortSpec>{{"out", {"*"}}};
    const auto in = std::vector<PortSpec>{{"in", {"*"}}};
    // A persistent source that only forwards what is injected.
    cat_.Register(NodeDef{"src", "Source", "", "Test", "", std::nullopt, out, true, nullptr, factory(nullptr, true)});
    // A source that emits once and lets its run end by itself.
    cat_.Register(NodeDef{"once", "Once", "", "Test", "", std::nullopt, out, false, nullptr,
                          factory(pipetest::ScriptedSource({Value(1)}), false)});
    cat_.Register(NodeDef{"sink", "Sink", "", "Test", "", in, std::nullopt, false, nullptr, factory(sink_, false)});
    cat_.Register(NodeDef{"thrower", "Thrower", "", "Test", "", in, std::nullopt, false, nullptr,
                          factory(std::make_shared<executer::FuncProcessor>(
                                      [](const context::Context&, executer::Node&) -> global::Error {
                                        return global::Error::New("cannot handle it");
                                      }),
                                  false)});
    cat_.Register(NodeDef{"broken", "Broken", "", "Test", "", std::nullopt, out, false, nullptr,
                          [](std::uint64_t, const PBNode&, const std::vector<PBConnection>&)
                              -> global::Result<std::unique_ptr<executer::Node>> {
                            return global::Error::New("validation failed: bad config");
                          }});
  }
  void TearDown() override {
    manager_.reset();
    logs_state_.Reset();
    dbtest::DialectTest::TearDown();
  }

  ManagerEnv Env(concurrency::Executor& timers) {
    return ManagerEnv{.db = h_,
                      .catalogue = &cat_,
                      .timers = &timers,
                      .clock = nullptr,
                      .push = [this](std::uint64_t u, std::string_view e, std::optional<std::string> d) {
                        pushed_.Add(u, e, std::move(d));
                      }};
  }
  Manager& Make() {
    manager_ = Manager::Create(Env(timers_));
    return *manager_;
  }

  static PBNode N(std::string id, std::string type) {
    PBNode n;
    n.Id = std::move(id);
    n.Data.NodeType = std::move(type);
    return n;
  }
  // A pipe of a source of `type` wired to `to` ("sink" or "thrower").
  static PipeBlueprint Pipe(std::string type = "src", std::string to = "sink") {
    PipeBlueprint bp;
    bp.ID = 5;
    bp.Nodes = std::vector<PBNode>{N("a", std::move(type)), N("b", std::move(to))};
    bp.Connections = std::vector<PBConnection>{{"a-b", "a", 0, "out", "b", 0, "in"}};
    return bp;
  }
  // A row of the instance table naming a stored version of `bp`.
  void Freeze(Instance& inst, const PipeBlueprint& bp) {
    auto version = types::StoreBlueprintVersion(h_, inst.UserID, bp);
    ASSERT_TRUE(version.ok()) << version.error().Text();
    inst.VersionID = *version;
  }
  std::optional<Instance> Row(std::uint64_t id) {
    auto r = h_.First<Instance>("id = ?", {id});
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  // Writes what the log store holds and reopens it.
  void FlushLogs() {
    logs_state_->store->Close();
    logs_state_->store = std::make_unique<plog::LogStorage>(h_, false, timers_);
  }
  std::vector<plog::InstanceLogRecord> Logs(std::uint64_t id) {
    FlushLogs();
    auto page = plog::Store().GetLogs(id, 1, 100);
    return page.ok() ? page->Logs : std::vector<plog::InstanceLogRecord>{};
  }

  concurrency::Executor timers_;
  global::Installed<plog::State> logs_state_;
  Catalogue cat_;
  std::shared_ptr<pipetest::RecordingSink> sink_ = std::make_shared<pipetest::RecordingSink>();
  Recorder pushed_;
  std::unique_ptr<Manager> manager_;
};

TEST_P(InstanceManager, StartsStopsAndInjectsWithTheirEvents) {
  Manager& m = Make();
  auto inst = m.CreateInstance("demo", 7, Pipe());
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  ASSERT_NE(inst->ID, 0u);
  EXPECT_EQ(inst->BlueprintID, 5);
  EXPECT_EQ(inst->BlueprintHash, Pipe().Hash());
  ASSERT_EQ(pushed_.Count(kEventInstanceCreated), 1u);
  EXPECT_EQ(pushed_.Of(kEventInstanceCreated)[0].user, 7u);
  EXPECT_FALSE(pushed_.Of(kEventInstanceCreated)[0].data.has_value());
  ASSERT_TRUE(Row(inst->ID).has_value());

  const std::uint64_t id = inst->ID;
  EXPECT_EQ(CodeOf(m.InjectSignal(id, "a", "out", Value(1))),
            std::make_pair(int{global::kCodeNotFound}, std::string("Instance is not running")));

  ASSERT_FALSE(m.StartInstance(id));
  EXPECT_TRUE(m.IsRunning(id));
  EXPECT_TRUE(Row(id)->IsRunning);
  EXPECT_TRUE(m.GetInstance(id)->IsRunning);
  ASSERT_EQ(pushed_.Count(kEventInstanceStateChanged), 1u);
  EXPECT_NE(pushed_.Of(kEventInstanceStateChanged)[0].data->find("\"isRunning\":true"), std::string::npos);

  // A second start is refused and the one runner stays.
  EXPECT_EQ(CodeOf(m.StartInstance(id)),
            std::make_pair(int{global::kCodeInvalidInput}, std::string("Instance is already running")));
  EXPECT_EQ(m.RunnerCount(), 1u);

  ASSERT_FALSE(m.InjectSignal(id, "a", "out", Value("hello")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(sink_->Calls()[0].inputs.at("in").String(), "hello");
  EXPECT_EQ(CodeOf(m.InjectSignal(id, "zz", "out", Value(1))),
            std::make_pair(int{global::kCodeNotFound}, std::string("Node not found in pipeline")));

  // The trace reaches the owner with the instance's ID.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pushed_.Count(kEventSignalTrace) >= 1; }));
  auto trace = pushed_.Of(kEventSignalTrace)[0];
  EXPECT_EQ(trace.user, 7u);
  auto doc = json::Parse(*trace.data);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["instanceID"].get<std::uint64_t>(), id);
  EXPECT_EQ((*doc)["trace"]["destNodeID"].get<std::string>(), "b");
  EXPECT_EQ((*doc)["trace"]["data"].get<std::string>(), "hello");

  ASSERT_FALSE(m.StopInstance(id));
  EXPECT_FALSE(m.IsRunning(id));
  EXPECT_FALSE(Row(id)->IsRunning);
  EXPECT_FALSE(Row(id)->Stopped.IsZero());
  // The exit pushes the stopped record.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pushed_.Count(kEventInstanceStateChanged) == 2; }));
  EXPECT_NE(pushed_.Of(kEventInstanceStateChanged)[1].data->find("\"isRunning\":false"), std::string::npos);

  // Stopping a stopped instance: 1018, and its record is pushed again.
  EXPECT_EQ(CodeOf(m.StopInstance(id)),
            std::make_pair(int{global::kCodeNotFound}, std::string("Running instance not found")));
  EXPECT_EQ(pushed_.Count(kEventInstanceStateChanged), 3u);

  std::vector<std::string> events;
  for (const auto& r : Logs(id)) events.push_back(r.EventType + ":" + r.Message);
  EXPECT_EQ(events, (std::vector<std::string>{"stop:Instance stopped", "start:Instance started"}));

  // It can be started again after a stop.
  ASSERT_FALSE(m.StartInstance(id));
  EXPECT_EQ(m.RunnerCount(), 1u);
}

TEST_P(InstanceManager, UnknownInstancesAnswerNotFound) {
  Manager& m = Make();
  const std::pair<int, std::string> missing{global::kCodeNotFound, "Instance not found"};
  EXPECT_EQ(CodeOf(m.StartInstance(404)), missing);
  EXPECT_EQ(CodeOf(m.DeleteInstance(404)), missing);
  EXPECT_EQ(CodeOf(m.GetInstance(404).error()), missing);
  EXPECT_EQ(CodeOf(m.SetAutoStart(404, true)), missing);
  EXPECT_EQ(CodeOf(m.SetSelfDestructOnStop(404, true)), missing);
  EXPECT_EQ(CodeOf(m.StopInstance(404)),
            std::make_pair(int{global::kCodeNotFound}, std::string("Running instance not found")));
  // Nothing to push for an instance that does not exist.
  EXPECT_EQ(pushed_.Count(kEventInstanceStateChanged), 0u);
}

TEST_P(InstanceManager, LookupCarriesTheControlFormsDecodedWhenFrozen) {
  Manager& m = Make();
  PipeBlueprint bp = Pipe();
  auto with = [](std::string id, std::string type, json::Value config) {
    PBNode n = N(std::move(id), std::move(type));
    n.Data.Config = std::move(config);
    return n;
  };
  bp.Nodes = std::vector<PBNode>{
      with("form", "control", {{"title", "Order"}, {"inputs", {{{"key", "qty"}, {"default", 1}}, {{"key", "side"}}}}}),
      with("bare", "control", json::Value::object()),
      with("bad", "control", {{"inputs", 5}}),
      N("count", "counter"),
      // A node ID's first node decides: this control is not a form.
      N("dup", "counter"),
      with("dup", "control", {{"title", "Second"}}),
  };
  auto inst = m.CreateInstance("forms", 3, bp);
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  auto check = [&](Manager& from) {
    auto view = from.Lookup(inst->ID);
    ASSERT_TRUE(view.ok());
    ASSERT_NE(view->controls, nullptr);
    std::vector<std::string> ids;
    for (const auto& [id, form] : *view->controls) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bad", "bare", "form"}));
    const Manager::ControlForm& form = view->controls->at("form");
    EXPECT_FALSE(form.failed);
    EXPECT_EQ(form.config.Title, "Order");
    EXPECT_EQ(form.config.TriggerLabel, "Execute");
    ASSERT_EQ(form.config.Inputs.size(), 2u);
    EXPECT_EQ(form.config.Inputs[0].Key, "qty");
    EXPECT_EQ(form.config.Inputs[0].Default, json::Value(1));
    EXPECT_EQ(form.config.Inputs[1].Key, "side");
    EXPECT_FALSE(view->controls->at("bare").failed);
    EXPECT_TRUE(view->controls->at("bad").failed);
    // The forms and the blueprint are one frozen copy, decoded once.
    ASSERT_NE(view->blueprint, nullptr);
    ASSERT_TRUE(view->blueprint->Nodes.has_value());
    EXPECT_EQ(view->blueprint->Nodes->size(), 6u);
    EXPECT_EQ(from.Lookup(inst->ID)->controls.get(), view->controls.get());
  };
  {
    SCOPED_TRACE("created");
    check(m);
  }
  // A manager of a restarted process freezes the stored row the same way.
  SCOPED_TRACE("loaded");
  check(Make());
}

TEST_P(InstanceManager, ConcurrentStartsLeaveOneRunner) {
  Manager& m = Make();
  auto inst = m.CreateInstance("race", 1, Pipe());
  ASSERT_TRUE(inst.ok());
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      global::Error err = m.StartInstance(inst->ID);
      if (!err) {
        ok++;
      } else if (CodeOf(err).second == "Instance is already running") {
        refused++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(m.RunnerCount(), 1u);
}

TEST_P(InstanceManager, InstancesOfOneVersionShareOneFrozenCopy) {
  auto versions = [&] { return *h_.Count<types::BlueprintVersion>(); };
  Manager& m = Make();
  std::vector<std::uint64_t> same;
  for (int i = 0; i < 3; ++i) {
    auto inst = m.CreateInstance("copy", 7, Pipe());
    ASSERT_TRUE(inst.ok()) << inst.error().Text();
    // The reply still shows the whole frozen blueprint.
    ASSERT_TRUE(inst->Blueprint.Nodes.has_value());
    EXPECT_EQ(inst->Blueprint.Nodes->size(), 2u);
    same.push_back(inst->ID);
  }
  PipeBlueprint edited = Pipe();
  edited.Name = "renamed";
  auto other = m.CreateInstance("edited", 7, edited);
  auto theirs = m.CreateInstance("theirs", 8, Pipe());
  ASSERT_TRUE(other.ok() && theirs.ok());

  auto shared = [&](Manager& from) {
    const auto first = from.Lookup(same[0])->blueprint.get();
    for (auto id : same) EXPECT_EQ(from.Lookup(id)->blueprint.get(), first) << id;
    EXPECT_NE(from.Lookup(other->ID)->blueprint.get(), first);
    EXPECT_NE(from.Lookup(theirs->ID)->blueprint.get(), first);
    EXPECT_EQ(from.FrozenCount(), 3u);
    EXPECT_EQ(from.GetInstance(other->ID)->Blueprint.Name, "renamed");
    ASSERT_TRUE(from.GetInstance(same[1])->Blueprint.Nodes.has_value());
  };
  {
    SCOPED_TRACE("created");
    shared(m);
  }
  // Stored once per (owner, blueprint, definition), not once per instance.
  EXPECT_EQ(versions(), 3);
  {
    SCOPED_TRACE("loaded");
    shared(Make());
  }
  Manager& again = *manager_;
  // The list leaves out the definitions; the header stays.
  for (const Instance& i : again.ListInstances(7, 0, 10)) {
    EXPECT_FALSE(i.Blueprint.Nodes.has_value());
    EXPECT_EQ(i.Blueprint.ID, 5);
  }
  // A version goes with the last instance that names it, in memory too.
  ASSERT_FALSE(again.DeleteInstance(same[0]));
  ASSERT_FALSE(again.DeleteInstance(same[1]));
  EXPECT_EQ(versions(), 3);
  ASSERT_FALSE(again.DeleteInstance(same[2]));
  EXPECT_EQ(versions(), 2);
  EXPECT_EQ(again.FrozenCount(), 2u);
  ASSERT_FALSE(again.DeleteInstance(other->ID));
  ASSERT_FALSE(again.DeleteInstance(theirs->ID));
  EXPECT_EQ(versions(), 0);
}

// The instance table as it was when each row carried its own copy.
struct OldInstance {
  std::uint64_t ID = 0;
  std::string Name;
  std::int64_t BlueprintID = 0;
  PipeBlueprint Blueprint;
  std::string BlueprintHash;
  bool IsRunning = false;
  global::Time Started, Stopped, Created, Updated;
  bool AutoStart = false;
  bool SelfDestructOnStop = false;
  std::uint64_t UserID = 0;
  static void Describe(rec::Record<OldInstance>& r) {
    r.Name("test.OldInstance").Table("datapipes_instances");
    r.Field("ID", &OldInstance::ID).Json("id").PrimaryKey().AutoIncrement();
    r.Field("Name", &OldInstance::Name).Json("name");
    r.Field("BlueprintID", &OldInstance::BlueprintID).Json("blueprintId");
    r.Field("Blueprint", &OldInstance::Blueprint).Json("blueprint").JsonColumn();
    r.Field("BlueprintHash", &OldInstance::BlueprintHash).Json("blueprintHash").Index();
    r.Field("IsRunning", &OldInstance::IsRunning).Json("isRunning").Column("is_running");
    r.Field("Started", &OldInstance::Started).Json("started");
    r.Field("Stopped", &OldInstance::Stopped).Json("stopped");
    r.Field("Created", &OldInstance::Created).Json("created");
    r.Field("Updated", &OldInstance::Updated).Json("updated");
    r.Field("AutoStart", &OldInstance::AutoStart).Json("autoStart");
    r.Field("SelfDestructOnStop", &OldInstance::SelfDestructOnStop)
        .Json("selfDestructOnStop")
        .Column("self_destruct_on_stop");
    r.Field("UserID", &OldInstance::UserID).NoJson().Column("user_id").Index();
  }
};

TEST_P(InstanceManager, OwnCopiesOfTheOlderLayoutMoveIntoSharedVersions) {
  ASSERT_TRUE(h_.Exec("DROP TABLE datapipes_blueprint_versions").ok());
  ASSERT_TRUE(h_.Exec("DROP TABLE datapipes_instances").ok());
  db::EnsureTable<OldInstance>(&h_);
  PipeBlueprint other = Pipe("src", "thrower");
  other.ID = 6;
  struct Row {
    const char* name;
    std::uint64_t owner;
    PipeBlueprint bp;
  };
  const std::vector<Row> rows = {
      {"a", 3, Pipe()}, {"b", 3, Pipe()}, {"c", 3, other}, {"d", 4, Pipe()}, {"e", 3, Pipe()}};
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) {
    OldInstance old{.Name = r.name, .BlueprintID = r.bp.ID, .Blueprint = r.bp, .UserID = r.owner};
    ASSERT_FALSE(h_.Insert(old));
    ids.push_back(old.ID);
  }
  OldInstance broken{.Name = "broken", .UserID = 3};
  ASSERT_FALSE(h_.Insert(broken));
  ASSERT_TRUE(h_.Exec("UPDATE datapipes_instances SET blueprint = ? WHERE id = ?", {"{\"nodes\":5", broken.ID}).ok());

  types::CreateTables(h_);
  // Three distinct copies: (3, Pipe), (3, other), (4, Pipe).
  EXPECT_EQ(*h_.Count<types::BlueprintVersion>(), 3);
  auto left = h_.Query("SELECT id FROM datapipes_instances WHERE blueprint IS NOT NULL");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->rows.size(), 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(left->rows[0][0].Int()), broken.ID);
  // A second run finds nothing more to move.
  EXPECT_EQ(types::MigrateInstanceBlueprints(h_), 0);
  EXPECT_EQ(*h_.Count<types::BlueprintVersion>(), 3);

  Manager& m = Make();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto inst = m.GetInstance(ids[i]);
    ASSERT_TRUE(inst.ok());
    EXPECT_EQ(rec::ToJSON(inst->Blueprint), rec::ToJSON(rows[i].bp));
  }
  EXPECT_EQ(m.Lookup(ids[0])->blueprint.get(), m.Lookup(ids[4])->blueprint.get());
  EXPECT_NE(m.Lookup(ids[0])->blueprint.get(), m.Lookup(ids[3])->blueprint.get());
  // A moved instance still runs its copy.
  ASSERT_FALSE(m.StartInstance(ids[0]));
  ASSERT_FALSE(m.InjectSignal(ids[0], "a", "out", Value("moved")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
}

TEST_P(InstanceManager, AProcessRestartResetsRowsDropsTestRunsAndAutoStarts) {
  struct Case {
    const char* name;
    bool running, auto_start, self_destruct;
    bool kept, runs_after;
  };
  const std::vector<Case> cases = {
      {"was running", true, false, false, true, false},
      {"was running, auto-start", true, true, false, true, true},
      {"stopped, auto-start", false, true, false, true, true},
      {"test run", true, false, true, false, false},
      {"stopped", false, false, false, true, false},
  };
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases) {
    Instance inst;
    inst.Name = c.name;
    inst.IsRunning = c.running;
    inst.AutoStart = c.auto_start;
    inst.SelfDestructOnStop = c.self_destruct;
    inst.UserID = 3;
    Freeze(inst, Pipe());
    ASSERT_FALSE(h_.Insert(inst));
    ids.push_back(inst.ID);
  }
  Manager& m = Make();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(m.GetInstance(ids[i]).ok(), cases[i].kept);
    EXPECT_EQ(Row(ids[i]).has_value(), cases[i].kept);
    EXPECT_EQ(m.IsRunning(ids[i]), cases[i].runs_after);
    if (cases[i].kept) EXPECT_EQ(Row(ids[i])->IsRunning, cases[i].runs_after);
  }
  EXPECT_EQ(m.ListInstances().size(), 4u);
}

TEST_P(InstanceManager, AFailingAutoStartGoesToTheAppLog) {
  auto main_state = db::InstallMainState();
  const std::string main_dsn = GetParam() == db::Dialect::kSQLite ? (dir_ / "test.db").string() : dsn_;
  auto loaded = db::LoadMainDB(db::GetDialect(std::string(db::DialectName(GetParam())), main_dsn));
  ASSERT_FALSE(loaded) << loaded.Text();
  auto sockets = ws::InstallRegistry();  // the app log's live push
  auto app_log = applog::InstallState();
  applog::Init({.executor = &timers_});
  Instance inst;
  inst.Name = "broken";
  Freeze(inst, Pipe("broken"));
  inst.AutoStart = true;
  ASSERT_FALSE(h_.Insert(inst));
  Manager& m = Make();
  EXPECT_FALSE(m.IsRunning(inst.ID));
  EXPECT_FALSE(Row(inst.ID)->IsRunning);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto msgs = applog::List();
    if (!msgs.ok()) return false;
    for (const auto& msg : *msgs) {
      if (msg.Level == "Error" && msg.Data == "Failed to start instance" && msg.Tags == "datapipes") return true;
    }
    return false;
  }));
  manager_.reset();
  app_log.Reset();
  db::MainDB().Close();
}

TEST_P(InstanceManager, AFailedStartIsLoggedAndCanBeRetried) {
  Manager& m = Make();
  auto inst = m.CreateInstance("broken", 1, Pipe("broken"));
  ASSERT_TRUE(inst.ok());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(CodeOf(m.StartInstance(inst->ID)),
              std::make_pair(int{global::kCodeInternal}, std::string("Failed to start instance")));
    EXPECT_FALSE(m.IsRunning(inst->ID));
    EXPECT_FALSE(Row(inst->ID)->IsRunning);
  }
  auto logs = Logs(inst->ID);
  int failures = 0;
  for (const auto& r : logs) {
    if (r.EventType == "error" && r.Message == "Failed to start instance") {
      failures++;
      EXPECT_EQ(r.Data["error"].get<std::string>(), "validation failed: bad config");
    }
  }
  EXPECT_EQ(failures, 2);

  // A blueprint the runner refuses answers with the runner's own code.
  auto unknown = m.CreateInstance("unknown", 1, Pipe("nope"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(CodeOf(m.StartInstance(unknown->ID)),
            std::make_pair(int{global::kCodeInvalidInput}, std::string("Unknown node type: nope")));
  EXPECT_FALSE(m.IsRunning(unknown->ID));
  EXPECT_FALSE(Row(unknown->ID)->IsRunning);
}

TEST_P(InstanceManager, TestRunsDeleteThemselvesWithTheirLogs) {
  Manager& m = Make();
  struct Case {
    const char* name;
    const char* source;
    bool stop;  // stopped by the user, else the pipe ends by itself
  };
  for (const Case& c : {Case{"stopped", "src", true}, Case{"ends by itself", "once", false}}) {
    SCOPED_TRACE(c.name);
    auto inst = m.CreateInstance(c.name, 9, Pipe(c.source));
    ASSERT_TRUE(inst.ok());
    ASSERT_FALSE(m.SetSelfDestructOnStop(inst->ID, true));
    EXPECT_TRUE(Row(inst->ID)->SelfDestructOnStop);
    const std::size_t deleted_before = pushed_.Count(kEventInstanceDeleted);
    ASSERT_FALSE(m.StartInstance(inst->ID));
    if (c.stop) ASSERT_FALSE(m.StopInstance(inst->ID));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return pushed_.Count(kEventInstanceDeleted) == deleted_before + 1; }));
    EXPECT_EQ(pushed_.Of(kEventInstanceDeleted).back().user, 9u);
    EXPECT_NE(pushed_.Of(kEventInstanceDeleted).back().data->find(c.name), std::string::npos);
    EXPECT_FALSE(m.GetInstance(inst->ID).ok());
    EXPECT_FALSE(Row(inst->ID).has_value());
    EXPECT_TRUE(Logs(inst->ID).empty());
  }
  EXPECT_EQ(m.RunnerCount(), 0u);
}

// A sink that notes when its run lets go of it.
class NotesRelease : public executer::NodeProcessor {
 public:
  explicit NotesRelease(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~NotesRelease() override { released_->store(true); }
  global::Error Process(const context::Context&, executer::Node&) override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

// Whoever hears that a run ended by itself (its instance deleted, or shown
// stopped) finds the run already taken apart: nothing of it (nodes, trace
// queues on the timers) is left to outlive what the listener does next,
// such as tearing the timers down.
TEST_P(InstanceManager, ARunIsLetGoBeforeItsEndIsAnnounced) {
  clk::Fake fake;
  auto released = std::make_shared<std::atomic<bool>>(false);
  cat_.Register(NodeDef{"noting", "Noting", "", "Test", "", std::vector<PortSpec>{{"in", {"*"}}}, std::nullopt, false,
                        nullptr,
                        [released](std::uint64_t id, const PBNode& n, const std::vector<PBConnection>& c)
                            -> global::Result<std::unique_ptr<executer::Node>> {
                          auto node = BuildNode(id, n, c);
                          node->SetProcessor(std::make_shared<NotesRelease>(released));
                          return node;
                        }});
  struct Heard {
    std::string event;
    std::string data;
    bool released;  // at the moment it was pushed
  };
  std::mutex mu;
  std::vector<Heard> heard;
  ManagerEnv env = Env(timers_);
  env.clock = &fake;
  env.push = [&](std::uint64_t, std::string_view e, std::optional<std::string> d) {
    std::lock_guard lk(mu);
    heard.push_back({std::string(e), d.value_or(""), released->load()});
  };
  manager_ = Manager::Create(env);
  Manager& m = *manager_;

  struct Case {
    const char* name;
    bool self_destruct;
    std::string_view event;
    const char* data;  // in the announcement
  };
  for (const Case& c : {Case{"deletes itself", true, kEventInstanceDeleted, "deletes itself"},
                        Case{"stays", false, kEventInstanceStateChanged, "\"isRunning\":false"}}) {
    SCOPED_TRACE(c.name);
    released->store(false);
    auto inst = m.CreateInstance(c.name, 3, Pipe("once", "noting"));
    ASSERT_TRUE(inst.ok());
    ASSERT_FALSE(m.SetSelfDestructOnStop(inst->ID, c.self_destruct));
    ASSERT_FALSE(m.StartInstance(inst->ID));
    // The value went through; the run now waits for its idle end.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.PendingTimers() > 0; }));
    fake.Advance(executer::kIdleTimeout);
    auto announced = [&]() -> std::optional<Heard> {
      std::lock_guard lk(mu);
      for (const auto& h : heard) {
        if (h.event == c.event && h.data.find(c.data) != std::string::npos) return h;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return announced().has_value(); }));
    EXPECT_TRUE(announced()->released);
    EXPECT_FALSE(m.IsRunning(inst->ID));
  }
  EXPECT_EQ(m.RunnerCount(), 0u);
  manager_.reset();  // before the clock and the recorder it was given
}

TEST_P(InstanceManager, DeletingARunningInstanceStopsItFirst) {
  Manager& m = Make();
  auto inst = m.CreateInstance("busy", 2, Pipe());
  ASSERT_TRUE(inst.ok());
  ASSERT_FALSE(m.StartInstance(inst->ID));
  ASSERT_FALSE(m.DeleteInstance(inst->ID));
  EXPECT_FALSE(m.IsRunning(inst->ID));
  EXPECT_EQ(m.RunnerCount(), 0u);
  EXPECT_FALSE(Row(inst->ID).has_value());
  EXPECT_EQ(pushed_.Count(kEventInstanceDeleted), 1u);
  EXPECT_EQ(CodeOf(m.InjectSignal(inst->ID, "a", "out", Value(1))).second, "Instance is not running");
  EXPECT_EQ(CodeOf(m.DeleteInstance(inst->ID)).second, "Instance not found");
}

TEST_P(InstanceManager, ANodeErrorIsLoggedAndPushed) {
  Manager& m = Make();
  auto inst = m.CreateInstance("errors", 4, Pipe("src", "thrower"));
  ASSERT_TRUE(inst.ok());
  ASSERT_FALSE(m.StartInstance(inst->ID));
  const std::size_t before = pushed_.Count(kEventInstanceStateChanged);
  ASSERT_FALSE(m.InjectSignal(inst->ID, "a", "out", Value(1)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pushed_.Count(kEventInstanceStateChanged) == before + 1; }));
  EXPECT_TRUE(m.IsRunning(inst->ID));
  bool found = false;
  for (const auto& r : Logs(inst->ID)) found |= r.EventType == "error" && r.Message == "Node b error: cannot handle it";
  EXPECT_TRUE(found);
}

TEST_P(InstanceManager, PruningRunsDailyWithTheCurrentRetention) {
  clk::Fake fake;
  concurrency::Executor fake_timers(fake);
  manager_ = Manager::Create(Env(fake_timers));
  Manager& m = *manager_;
  EXPECT_EQ(m.InstanceLogRetention(), std::make_pair(std::chrono::nanoseconds(kDefaultLogRetention),
                                                     kDefaultLogRecordsToKeep));
  auto aged = [](std::uint64_t id, std::chrono::hours age) {
    auto r = plog::NewLogRecord(id, plog::kEventError);
    r.Timestamp = global::Time::FromSys(global::Time::Now().ToSys() - age).UTC();
    r.Message = std::to_string(age.count()) + "h";
    return r;
  };
  for (auto age : {std::chrono::hours(100), std::chrono::hours(30), std::chrono::hours(1)}) {
    plog::Store().Record(aged(1, age));
  }
  FlushLogs();
  m.SetInstanceLogRetention(kDefaultLogRetention, 0);
  m.StartInstanceLogCleanup();
  m.StartInstanceLogCleanup();  // once only
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& r : Logs(1)) out.push_back(r.Message);
    return out;
  };
  fake.Advance(std::chrono::hours(23));
  fake_timers.WaitIdle();
  EXPECT_EQ(messages(), (std::vector<std::string>{"1h", "30h", "100h"}));
  fake.Advance(std::chrono::hours(1));
  fake_timers.WaitIdle();
  EXPECT_EQ(messages(), (std::vector<std::string>{"1h", "30h"}));
  // A retention changed to 24 hours is used at the next tick.
  m.SetInstanceLogRetention(std::chrono::hours(24), 0);
  fake.Advance(std::chrono::hours(24));
  fake_timers.WaitIdle();
  EXPECT_EQ(messages(), (std::vector<std::string>{"1h"}));
  manager_.reset();
}

TEST_P(InstanceManager, GetManagerMakesOneManagerForConcurrentCallers) {
  Instance inst;
  inst.Name = "loaded";
  Freeze(inst, Pipe());
  ASSERT_FALSE(h_.Insert(inst));
  auto state = InstallManager();
  ConfigureManager(Env(timers_));
  std::vector<Manager*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &GetManager(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->ListInstances().size(), 1u);
  // A fresh installation is a fresh manager, which loads again.
  Instance second;
  second.Name = "second";
  Freeze(second, Pipe());
  ASSERT_FALSE(h_.Insert(second));
  EXPECT_EQ(seen[0]->ListInstances().size(), 1u);
  state = InstallManager();
  ConfigureManager(Env(timers_));
  EXPECT_EQ(GetManager().ListInstances().size(), 2u);
}

// The app's MCP tools on the process-wide manager, called as the in-process
// agents call them (the key's user, no scope or rate check).
class PipeTools : public InstanceManager {
 protected:
  void SetUp() override {
    InstanceManager::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto source = [] {
      return [](std::uint64_t id, const PBNode& n, const std::vector<PBConnection>& c)
                 -> global::Result<std::unique_ptr<executer::Node>> {
        auto node = BuildNode(id, n, c);
        node->SetPersistent(true);
        return node;
      };
    };
    // Stand-ins that only forward what is injected on their outputs, in
    // place of the built-in nodes of these types (the catalogue counts as
    // filled, so a start does not add those).
    cat_.FillOnce([](Catalogue&) {});
    const std::vector<PortSpec> control{{"trigger", {"*"}}, {"qty", {"*"}}, {"side", {"*"}}};
    const std::vector<PortSpec> answers{{"confirmed", {"*"}}, {"rejected", {"*"}}, {"timeout", {"*"}}};
    cat_.Register(NodeDef{"control", "Control", "", "Test", "", std::nullopt, control, true, nullptr, source()});
    cat_.Register(
        NodeDef{"notification", "Notification", "", "Test", "", std::nullopt, answers, true, nullptr, source()});
    mcp_ = mcp::InstallRegistry();
    mcp::ReplaceManager(std::make_shared<mcp::Manager>());
    state_ = InstallManager();
    ConfigureManager(Env(timers_));
    ASSERT_FALSE(RegisterMCPTools());
  }
  void TearDown() override {
    state_.Reset();
    mcp_.Reset();
    InstanceManager::TearDown();
  }
  // The tool's answer for `user`: its text and whether it is an error.
  std::pair<std::string, bool> Call(const std::string& tool, std::uint64_t user, const json::Value& args) {
    for (const auto& t : mcp::GetManager()->InternalToolsForApp("brimel_datapipes")) {
      if (t.Name == tool) return t.Invoke(context::Background(), user, args.dump());
    }
    ADD_FAILURE() << tool << " is not declared";
    return {"", true};
  }
  json::Value Answer(const std::string& tool, std::uint64_t user, const json::Value& args) {
    auto [text, is_error] = Call(tool, user, args);
    EXPECT_FALSE(is_error) << text;
    auto doc = json::Parse(text);
    return doc.ok() ? *doc : json::Value();
  }
  std::string Refusal(const std::string& tool, std::uint64_t user, const json::Value& args) {
    auto [text, is_error] = Call(tool, user, args);
    EXPECT_TRUE(is_error) << text;
    return text;
  }
  // A pipe whose control "c" and notification "ask" feed the sink
  // "b": "qty" and "confirmed" are wired.
  static PipeBlueprint Wired() {
    PipeBlueprint bp;
    bp.ID = 6;
    PBNode c = N("c", "control");
    c.Data.Config = {{"inputs", {{{"key", "qty"}, {"default", 1}}, {{"key", "side"}}}}};
    bp.Nodes = std::vector<PBNode>{c, N("ask", "notification"), N("a", "src"), N("b", "sink")};
    bp.Connections = std::vector<PBConnection>{{"c-b", "c", 0, "qty", "b", 0, "in"},
                                               {"ask-b", "ask", 0, "confirmed", "b", 0, "in"},
                                               {"a-b", "a", 0, "out", "b", 0, "in"}};
    return bp;
  }
  global::Installed<mcp::Registry> mcp_;
  global::Installed<ManagerState> state_;
};

TEST_P(PipeTools, ListingShowsOnlyTheKeyOwnersInstances) {
  EXPECT_EQ(Answer("datapipes_list_instances", 7, json::Value::object()), json::Value::array());
  Manager& m = GetManager();
  auto mine = m.CreateInstance("mine", 7, Pipe());
  auto idle = m.CreateInstance("idle", 7, Pipe());
  auto theirs = m.CreateInstance("theirs", 8, Pipe());
  ASSERT_TRUE(mine.ok() && idle.ok() && theirs.ok());
  ASSERT_FALSE(m.StartInstance(mine->ID));
  ASSERT_FALSE(m.SetAutoStart(idle->ID, true));
  json::Value rows = Answer("datapipes_list_instances", 7, json::Value::object());
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  for (const auto& r : rows) {
    const bool first = r["id"].get<std::uint64_t>() == mine->ID;
    EXPECT_EQ(r["name"], first ? "mine" : "idle");
    EXPECT_EQ(r["isRunning"], first);
    EXPECT_EQ(r["autoStart"], !first);
  }
  EXPECT_EQ(Answer("datapipes_list_instances", 9, json::Value::object()), json::Value::array());
}

TEST_P(PipeTools, StartingChecksTheOwnerAndRefusesARunningInstance) {
  Manager& m = GetManager();
  auto inst = m.CreateInstance("p", 7, Pipe());
  ASSERT_TRUE(inst.ok());
  const std::uint64_t id = inst->ID;
  EXPECT_EQ(Refusal("datapipes_start_instance", 8, {{"instanceId", id}}),
            global::Sprintf("error: instance %d not found", id));
  EXPECT_FALSE(m.IsRunning(id));
  EXPECT_EQ(Refusal("datapipes_start_instance", 7, {{"instanceId", 404}}), "error: Instance not found");
  EXPECT_EQ(Answer("datapipes_start_instance", 7, {{"instanceId", id}}),
            json::Value({{"started", true}, {"id", id}, {"name", "p"}}));
  EXPECT_TRUE(m.IsRunning(id));
  EXPECT_EQ(Refusal("datapipes_start_instance", 7, {{"instanceId", id}}), "error: instance \"p\" is already running");
  EXPECT_TRUE(m.IsRunning(id));
  EXPECT_EQ(m.RunnerCount(), 1u);
  // A start the runner refuses answers with the manager's sentence.
  auto broken = m.CreateInstance("broken", 7, Pipe("broken"));
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(Refusal("datapipes_start_instance", 7, {{"instanceId", broken->ID}}).rfind("error: ", 0), 0u);
  EXPECT_FALSE(m.IsRunning(broken->ID));
}

TEST_P(PipeTools, TriggersReachOnlyTheOwnersRunningPipe) {
  Manager& m = GetManager();
  auto inst = m.CreateInstance("p", 7, Wired());
  ASSERT_TRUE(inst.ok());
  const std::uint64_t id = inst->ID;
  const json::Value control = {{"instanceId", id}, {"nodeId", "c"}};
  EXPECT_EQ(Refusal("datapipes_trigger", 7, control), "error: Instance is not running");
  ASSERT_FALSE(m.StartInstance(id));

  struct Case {
    json::Value args;
    std::uint64_t user;
    std::string refusal;  // empty: answered
  };
  const Case refused[] = {
      {control, 8, global::Sprintf("error: instance %d not found", id)},
      {{{"instanceId", id}, {"nodeId", "zz"}}, 7, "error: Node not found in blueprint"},
      {{{"instanceId", id}, {"nodeId", "a"}}, 7, "error: Node is not a control node"},
      {{{"instanceId", id}, {"nodeId", "zz"}, {"portName", "out"}}, 7, "error: Node not found in pipeline"},
      // The owner's answer to a confirmation comes only through the app.
      {{{"instanceId", id}, {"nodeId", "ask"}, {"portName", "confirmed"}}, 7,
       "error: port \"confirmed\" of a notification node is answered only in the app"},
      {{{"instanceId", id}, {"nodeId", "ask"}, {"portName", "rejected"}}, 7,
       "error: port \"rejected\" of a notification node is answered only in the app"},
      {{{"instanceId", id}, {"nodeId", "ask"}, {"portName", "timeout"}}, 7,
       "error: port \"timeout\" of a notification node is answered only in the app"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(Refusal("datapipes_trigger", c.user, c.args), c.refusal);
  }

  // Without a port the control node fires with the given value, then with its default.
  json::Value given = control;
  given["data"] = {{"values", {{"qty", 3}}}};
  EXPECT_EQ(Answer("datapipes_trigger", 7, given),
            json::Value({{"triggered", true}, {"id", id}, {"name", "p"}, {"port", "trigger"}}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(Answer("datapipes_trigger", 7, control)["port"], "trigger");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 2; }));
  // Any other port emits the data on it.
  EXPECT_EQ(Answer("datapipes_trigger", 7, {{"instanceId", id}, {"nodeId", "a"}, {"portName", "out"},
                                            {"data", {{"price", 5}}}})["port"],
            "out");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 3; }));
  auto calls = sink_->Calls();
  EXPECT_EQ(calls[0].inputs.at("in").ToJSONValue(), json::Value(3));
  EXPECT_EQ(calls[1].inputs.at("in").ToJSONValue(), json::Value(1));
  EXPECT_EQ(calls[2].inputs.at("in").ToJSONValue(), json::Value({{"price", 5}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PipeTools, testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Dialects, InstanceManager, testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
