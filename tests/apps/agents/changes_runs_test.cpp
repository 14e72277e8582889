// Change tracking through the app's own runs: scripted model steps call
// "write", "edit", "read", "shell" (Landlock where the kernel has it) and
// a tool that throws, in a workspace with a mounted project root, on
// SQLite and PostgreSQL. The rows carry the sequence number of the call's
// "tool/call" event; a turn that is interrupted or fails still has its
// shell changes scanned; a skill's seed files are recorded as created.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "accessctl/access.hpp"
#include "aiproviders/registry/registry.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "apps/agents/toolset.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "driver.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "local_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"

namespace {

namespace fs = std::filesystem;
using agents::scripted::Step;
using agentstest::Shell;
using agentstest::ShQuote;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Sum(const fs::path& p) { return Shell("sha256sum " + ShQuote(p.string())).substr(0, 64); }

// A tool whose call throws: the turn ends as a failure.
class Boom final : public agentcore::Tool {
 public:
  std::string Name() const override { return "boom"; }
  std::string Description() const override { return "throws"; }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  bool IsConcurrencySafe() const override { return true; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest&) const override {
    throw std::runtime_error("boom");
  }
};

Step Call(const std::string& id, const std::string& name, const json::Value& args) {
  return Step{.calls = {{.id = id, .name = name, .arguments = args.dump()}}};
}

class ChangeRuns : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", tmp_ / "main.db")));
    conftest::UseSecret("agents-change-runs-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    types::User ann;
    ann.Email = "ann@example.org";
    ann.Username = "ann";
    ann.Active = true;
    ASSERT_FALSE(main.Insert(ann));
    user_ = ann.ID;
    conf::Init();
    conf::SetupSettings();
    const fs::path base = fs::canonical(tmp_.Path());
    fs::create_directories(base / "appdata");
    files::SetAppDataBaseDir((base / "appdata").string());
    agents::DeclareSettings();
    // The member's roots lie in their own folder below the base.
    ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kFsBrowseBaseDir, base.string()));
    agents::scripted::Register();
    app_ = std::make_unique<agents::AgentsApp>();
    ASSERT_FALSE(app_->SetupWith(h_));
    runner_ = app_->GetRunner();
    ASSERT_NE(runner_, nullptr);
    auto backend = agentstest::ShellBackend(LANDLOCK_HELPER);
    if (auto ll = std::dynamic_pointer_cast<agents::exec::LandlockManager>(backend)) {
      ASSERT_TRUE(app_->SetupLandlockBackend(ll));
    } else {
      app_->ToolRegistry().Register(agents::tools::NewShellTool(backend, nullptr, nullptr));
    }
    app_->ToolRegistry().Register(std::make_shared<Boom>());
    runner_->AllowYolo = [] { return true; };
    runner_->LoadConnection = [u = user_](std::uint64_t id) -> global::Result<agents::RunConnection> {
      return agents::RunConnection{.ID = id, .UserID = u, .Service = "scripted", .Config = {{"script", "turn"}}};
    };
    runner_->BrowserPush = [this](std::uint64_t, const std::string& event, const json::Value& data) {
      std::lock_guard lock(mu_);
      if (event == "agents-confirm-requested") confirms_.push_back(data["confirmID"].get<std::string>());
    };
    ws_ = base / "ann" / "ws";
    lib_ = base / "ann" / "lib";
    fs::create_directories(ws_);
    fs::create_directories(lib_);
    agents::Store& store = *app_->GetStore();
    auto p = store.CreateProject(ctx_, user_, "p", {lib_.string()}, {});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto w = store.CreateWorkspace(ctx_, user_, p->ID, "w", ws_.string(), "");
    ASSERT_TRUE(w.ok()) << w.error().Text();
    task_ = agents::Session{.ProjectID = p->ID, .WorkspaceID = w->ID, .UserID = user_, .Model = "m", .ConnectionID = 1};
    ASSERT_FALSE(store.CreateSession(ctx_, task_));
  }
  void TearDown() override {
    app_.reset();
    providers_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  // One turn of the task playing `steps` (then a closing text), approvals
  // off unless `ask`; returns once the run has ended.
  void Turn(const std::string& text, std::vector<Step> steps, bool ask = false) {
    steps.push_back({.chunks = {"done"}});
    agents::scripted::Define("turn", std::move(steps));
    auto [delivered, err] = runner_->SendMessageWithOptions(ctx_, user_, task_.ID, text,
                                                            {.Approvals = ask ? "" : "never"});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(delivered);
  }
  void AwaitEnd() { ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(task_.ID); })); }

  // The "tool/call" event's sequence number of each call ID.
  std::map<std::string, std::int64_t> CallSeqs() {
    std::map<std::string, std::int64_t> out;
    auto log = app_->GetStore()->ReadBySession(ctx_, task_.ID, 0, 0);
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    for (const auto& e : *log)
      if (e.Type == agentcore::kToolCall) out[json::StringOr(*json::Parse(e.Data), "callID")] = e.Seq;
    return out;
  }
  std::string EventTypes() {
    std::string out;
    if (auto log = app_->GetStore()->ReadBySession(ctx_, task_.ID, 0, 0); log.ok())
      for (const auto& e : *log) out += e.Type + " " + e.Data + "\n";
    return out;
  }
  std::vector<agents::AgentFileChange> Rows() {
    auto rows = h_.Find<agents::AgentFileChange>("session_id = ?", {task_.ID}, {.order = "id ASC"});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<agents::AgentFileChange>{};
  }
  // A query's one number, by the sqlite3 program on SQLite.
  std::int64_t Number(const std::string& sql) {
    if (GetParam() == db::Dialect::kSQLite)
      return std::stoll(Shell("sqlite3 " + ShQuote((dir_ / "test.db").string()) + " " + ShQuote(sql)));
    auto n = h_.Query(sql);
    return n.ok() ? n->rows[0][0].Int() : -1;
  }

  testsupport::TempDir tmp_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<enc::Master> master_ = enc::InstallMaster();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  context::Context ctx_;
  std::unique_ptr<agents::AgentsApp> app_;
  agents::Runner* runner_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> confirms_;
  agents::Session task_;
  std::uint64_t user_ = 0;
  fs::path ws_, lib_;
};

TEST_P(ChangeRuns, EachRealChangeIsOneRowUnderTheCallThatMadeIt) {
  Write(ws_ / "gone.txt", "bye\n");
  Write(ws_ / "keep.txt", "keep\n");
  Write(lib_ / "doc.md", "doc\n");
  const std::string doc = (lib_ / "doc.md").string();

  // File tools: created, read, modified, the same bytes again, a failing
  // edit, and a file of the mounted root named by its absolute path.
  Turn("files", {Call("w1", "write", {{"path", "notes/a.txt"}, {"content", "one\ntwo\n"}}),
                 Call("r1", "read", {{"path", "notes/a.txt"}}),
                 Call("e1", "edit", {{"path", "notes/a.txt"}, {"old", "two"}, {"new", "three"}}),
                 Call("w2", "write", {{"path", "notes/a.txt"}, {"content", "one\nthree\n"}}),
                 Call("e2", "edit", {{"path", "notes/a.txt"}, {"old", "absent"}, {"new", "x"}}),
                 Call("w3", "write", {{"path", (lib_ / "x.md").string()}, {"content", "lib\n"}})});
  AwaitEnd();

  // A write the user refuses.
  Turn("refused", {Call("w4", "write", {{"path", "notes/b.txt"}, {"content", "no\n"}})}, true);
  std::string cid;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(mu_);
    if (!confirms_.empty()) cid = confirms_.back();
    return !cid.empty();
  }));
  ASSERT_TRUE(runner_->Gate().Resolve(cid, user_, agentcore::kRejected));
  AwaitEnd();
  EXPECT_FALSE(fs::exists(ws_ / "notes/b.txt"));

  // Two shell calls in one turn: the first takes the task's baseline, the
  // end of the turn records both calls' changes under the second; links,
  // pipes and the noise directories are passed over.
  Turn("shell", {Call("s1", "shell", {{"command", "echo new > new.txt && rm gone.txt"}}),
                 Call("s2", "shell", {{"command", "echo more >> " + ShQuote(doc) +
                                                      " && mkdir -p .git node_modules/m __pycache__"
                                                      " && echo x > .git/HEAD && echo y > node_modules/m/i.js"
                                                      " && echo z > __pycache__/c.pyc && ln -s keep.txt link.txt"
                                                      " && mkfifo pipe"}})});
  AwaitEnd();

  // The user's edit between turns is absorbed; a turn interrupted in a
  // held step still records what its shell call did.
  Write(ws_ / "keep.txt", "the user's\n");
  auto hold = std::make_shared<agents::scripted::Latch>();
  Turn("interrupted", {Call("s3", "shell", {{"command", "echo late > late.txt"}}), {.hold = hold}});
  ASSERT_TRUE(hold->WaitReached());
  ASSERT_TRUE(runner_->Interrupt(task_.ID));
  AwaitEnd();

  // A turn that fails in a throwing tool likewise.
  Turn("failing", {Call("s4", "shell", {{"command", "echo p > panic.txt"}}), Call("b1", "boom", json::Value::object())});
  AwaitEnd();
  ASSERT_NE(EventTypes().find("\"panic\""), std::string::npos) << EventTypes();

  const auto seq = CallSeqs();
  struct Expect {
    std::string op, tool, root, path, call;
  };
  const std::vector<Expect> want = {
      {"created", "write", ws_, "notes/a.txt", "w1"},
      {"modified", "edit", ws_, "notes/a.txt", "e1"},
      {"created", "write", lib_, "x.md", "w3"},
      {"created", "shell", ws_, "new.txt", "s2"},
      {"deleted", "shell", ws_, "gone.txt", "s2"},
      {"modified", "shell", lib_, "doc.md", "s2"},
      {"created", "shell", ws_, "late.txt", "s3"},
      {"created", "shell", ws_, "panic.txt", "s4"},
  };
  auto line = [](const std::string& op, const std::string& tool, const std::string& root, const std::string& path,
                 const std::string& call, std::int64_t s) {
    return op + " " + tool + " " + root + " " + path + " " + call + " " + std::to_string(s);
  };
  std::vector<std::string> expected, got;
  for (const auto& e : want) {
    ASSERT_TRUE(seq.contains(e.call)) << e.call << "\n" << EventTypes();
    expected.push_back(line(e.op, e.tool, e.root, e.path, e.call, seq.at(e.call)));
  }
  const auto rows = Rows();
  for (const auto& r : rows) got.push_back(line(r.Op, r.Tool, r.RootPath, r.Path, r.CallID, r.Seq));
  // The rows of one scan come in walk order.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);

  // Hashes: the last row of each file names what sha256sum reads of it.
  std::map<std::string, agents::AgentFileChange> last;
  for (const auto& r : rows) last[r.RootPath + "/" + r.Path] = r;
  for (const auto& [path, r] : last) {
    SCOPED_TRACE(path);
    EXPECT_EQ(r.WorkspaceID, task_.WorkspaceID);
    if (r.Op == "deleted") {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(r.BeforeHash, agents::ChangeHash("bye\n"));
      EXPECT_EQ(r.AfterHash, "");
    } else {
      EXPECT_EQ(r.AfterHash, Sum(path));
      EXPECT_EQ(r.AfterSize, static_cast<std::int64_t>(fs::file_size(path)));
    }
  }
  EXPECT_EQ(last.at(doc).BeforeHash, agents::ChangeHash("doc\n"));

  // Counted by the database itself: the rows, no named content without its
  // blob, and one blob per distinct content the scope's files ever had.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM agent_file_changes"), static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM agent_file_changes c WHERE (c.after_hash <> '' AND NOT EXISTS (SELECT 1 "
                   "FROM agent_change_blobs b WHERE b.hash = c.after_hash)) OR (c.before_hash <> '' AND NOT EXISTS "
                   "(SELECT 1 FROM agent_change_blobs b WHERE b.hash = c.before_hash))"),
            0);
  const std::set<std::string> contents = {"bye\n",  "keep\n",       "doc\n",        "one\ntwo\n", "one\nthree\n",
                                          "lib\n",  "new\n",        "doc\nmore\n",  "the user's\n",
                                          "late\n", "p\n"};
  EXPECT_EQ(Number("SELECT COUNT(*) FROM agent_change_blobs"), static_cast<std::int64_t>(contents.size()));
  for (const auto& c : contents) {
    auto b = app_->GetStore()->GetBlob(ctx_, agents::ChangeHash(c));
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->has_value()) << c;
  }
}

TEST_P(ChangeRuns, ASkillsSeedFilesAreRecordedAsCreated) {
  agents::ToolSetSources src = app_->RunToolSources();
  src.get_skill = [](const context::Context&, std::uint64_t, const std::string& id) -> global::Result<agents::Skill> {
    return agents::Skill{.ID = id, .Name = "s", .SeedFiles = {{"seed/readme.md", "seeded\n"}, {"seed/kept.md", "over\n"}, {"../out.txt", "no"}}};
  };
  task_.SkillID = "sk";
  Write(ws_ / "seed/kept.md", "mine\n");
  (void)agents::AssembleRunTools(ctx_, src, task_, {}, user_);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Tool, "seed");
  EXPECT_EQ(rows[0].Op, "created");
  EXPECT_EQ(rows[0].Path, "seed/readme.md");
  EXPECT_EQ(rows[0].RootPath, ws_.string());
  EXPECT_EQ(rows[0].Seq, 0);
  EXPECT_EQ(rows[0].CallID, "");
  EXPECT_EQ(rows[0].AfterHash, Sum(ws_ / "seed/readme.md"));
  EXPECT_FALSE(fs::exists(ws_.parent_path() / "out.txt"));
  std::ifstream kept(ws_ / "seed/kept.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine\n") << "an existing file stays";
  // A second assembly finds the file there and records nothing more.
  (void)agents::AssembleRunTools(ctx_, src, task_, {}, user_);
  EXPECT_EQ(Rows().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChangeRuns, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
