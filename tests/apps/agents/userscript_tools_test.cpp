// Tools from users' scripts on the interpreter engine, on SQLite and
// PostgreSQL: the file grants and what each defines, the result cap at its
// byte edge, texts, objects and nothing as results, the key-value store,
// confined workspace files, httpFetch off the allow list, the owner rule,
// and which spec rows become tools.

#include "apps/agents/userscript_tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/agents/agent_kv.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/store.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "scripting/runtime.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "ws/ws.hpp"

namespace {

namespace fs = std::filesystem;
using agents::AgentToolSpecMeta;
using agents::UserscriptTool;

struct TestApp : apps::BasicApp {
  std::string ID() const override { return "brimel_agents"; }
};

class Engines {
 public:
  Engines() {
    EXPECT_FALSE(scripting::InitPlatform());
    userscripts::RegisterEngine(isolateengine::New({.heap_limit_bytes = std::size_t{64} << 20}));
  }

 private:
  global::Installed<userscripts::internal::Registry> registry_ = userscripts::InstallRegistry();
};

class ScriptTools : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dsn = GetParam() == db::Dialect::kSQLite ? (dir_ / "test.db").string() : dsn_;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(db::DialectName(GetParam()), dsn)));
    db::EnsureTable<userscripts::Script>();
    store_ = std::make_unique<agents::Store>(h_);
    ASSERT_FALSE(store_->Migrate());
    ASSERT_FALSE(agents::MigrateAgentToolSpecs(h_));
    static int n = 0;
    ws_ = fs::temp_directory_path() / ("script-tools-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(ws_ / "ws" / "sub");
    fs::create_directories(ws_ / "outside");
    std::ofstream(ws_ / "ws" / "a.txt") << "alpha";
    std::ofstream(ws_ / "outside" / "x.txt") << "outside";
    fs::create_symlink("/etc", ws_ / "ws" / "etc");
    mgr_ = agents::NewAgentScriptManager(
        app_, {.store = h_,
               .notifier = std::make_shared<agents::DesktopNotifier>(),
               .fetch = agents::tools::NewHTTPFetchTool({"http://127.0.0.1:9/listed/*"}, std::chrono::seconds(5))});
  }
  void TearDown() override {
    mgr_.reset();
    store_.reset();
    if (!ws_.empty()) fs::remove_all(ws_);
    dbtest::DialectTest::TearDown();
  }

  // A stored script of `user` and its spec row.
  AgentToolSpecMeta Spec(const std::string& name, const std::string& body, const std::string& grant = "none",
                         std::uint64_t user = 7, const std::string& desc = "", const std::string& schema = "",
                         bool enabled = true) {
    auto s = mgr_->Create(db::MainDB(), user,
                          {.Category = "agent_tool", .Name = name, .Language = "Javascript (isolate)", .Body = body,
                           .Enabled = true});
    EXPECT_TRUE(s.ok()) << s.error().Text();
    AgentToolSpecMeta m{.ScriptID = s.ok() ? s->ID : 0, .UserID = user, .Name = name, .Description = desc,
                        .Schema = schema, .FsGrant = grant, .Enabled = enabled};
    EXPECT_FALSE(h_.Insert(m));
    return m;
  }

  agentcore::ToolResult Run(const AgentToolSpecMeta& spec, const std::string& args = "{}", bool workspace = true,
                            std::uint64_t user = 7) {
    UserscriptTool tool(mgr_, spec);
    agentcore::ToolRequest req{.SessionID = "task-1", .UserID = user, .Args = args};
    if (workspace) req.WorkspacePath = (ws_ / "ws").string();
    auto r = tool.Execute(context::Background(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : agentcore::ToolResult{};
  }

  Engines engines_;
  global::Installed<db::MainState> main_ = db::InstallMainState();
  global::Installed<ws::Registry> ws_registry_ = ws::InstallRegistry();
  TestApp app_;
  std::unique_ptr<agents::Store> store_;
  std::shared_ptr<userscripts::AppScriptManager> mgr_;
  fs::path ws_;
};

TEST_P(ScriptTools, GrantsDecideTheFileFunctionsAndThePolicy) {
  const std::string probe = "typeof fsRead + ' ' + typeof fsList + ' ' + typeof fsWrite + ' ' + typeof httpFetch";
  struct Case {
    std::string grant;
    bool workspace;
    std::string want;  // the text, or the end of the failure
    bool error;
    std::string policy;
  };
  const std::vector<Case> cases = {
      {"none", true, "undefined undefined undefined function", false, "auto"},
      {"none", false, "undefined undefined undefined function", false, "auto"},
      {"read", true, "function function undefined function", false, "auto"},
      {"rw", true, "function function function function", false, "ask"},
      {"read", false, "fs grant requires a session workspace", true, "auto"},
      {"rw", false, "fs grant requires a session workspace", true, "ask"},
      {"RW", true, "undefined undefined undefined function", false, "auto"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant + (c.workspace ? " with a workspace" : " without one"));
    auto spec = Spec("probe_" + std::to_string(i++), probe, c.grant);
    auto r = Run(spec, "{}", c.workspace);
    EXPECT_EQ(r.IsError, c.error) << r.Text;
    if (c.error) {
      EXPECT_TRUE(r.Text.starts_with("userscript failed: ")) << r.Text;
      EXPECT_TRUE(r.Text.ends_with(c.want)) << r.Text;
    } else {
      EXPECT_EQ(r.Text, c.want);
    }
    EXPECT_EQ(UserscriptTool(mgr_, spec).DefaultPolicy(), c.policy);
  }
}

TEST_P(ScriptTools, ResultsAreTextsOrJSONUnderTheCap) {
  struct Case {
    std::string body, want;
    bool error;
  };
  const std::string cap_msg = "userscript failed: script result is 1048577 bytes, cap 1048576 — return a summary "
                              "instead of raw data";
  const std::vector<Case> cases = {
      {"'plain <text> & more'", "plain <text> & more", false},
      {"({a: [1, 'two'], b: args.n * 2})", R"({"a":[1,"two"],"b":42})", false},
      {"undefined", "null", false},
      {"let x = 1", "null", false},
      // The JSON of a text adds its two quotes.
      {"'x'.repeat(1048574)", std::string(1048574, 'x'), false},
      {"'x'.repeat(1048575)", cap_msg, true},
      {"throw new Error('bad input')", "", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Run(Spec("result_" + std::to_string(i++), c.body), R"({"n":21})");
    EXPECT_EQ(r.IsError, c.error) << r.Text.substr(0, 200);
    if (!c.want.empty()) EXPECT_TRUE(r.Text == c.want) << r.Text.substr(0, 200);
    if (c.error) EXPECT_TRUE(r.Text.starts_with("userscript failed: ")) << r.Text.substr(0, 200);
  }
}

TEST_P(ScriptTools, KeyValueFilesAndFetchWorkForTheOwnerOnly) {
  const std::string ws = (ws_ / "ws").string();
  auto kv = Spec("kv", "kvSet(args.k, 'v1'); kvSet(args.k, 'v2'); kvSet('', 'empty');"
                       "[kvGet(args.k), kvGet('') , kvGet('missing') == null].join('|')");
  EXPECT_EQ(Run(kv, R"({"k":"color"})").Text, "v2|empty|true");
  auto stored = agents::KVGet(h_, 7, "color");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, "v2");

  // Another user may not run the owner's tool.
  auto other = Run(kv, R"({"k":"color"})", true, 8);
  EXPECT_TRUE(other.IsError);
  auto theirs = agents::KVGet(h_, 8, "color");
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(theirs->has_value());

  auto files = Spec("files",
                    "function t(f) { try { return String(f()); } catch (e) { return 'threw'; } }"
                    "fsWrite(' out.txt ', 'written');"
                    "[t(() => fsRead('a.txt')), t(() => fsRead('" + ws + "/out.txt')),"
                    " t(() => fsRead('" + (ws_ / "outside" / "x.txt").string() + "')),"
                    " t(() => fsRead('../outside/x.txt')), t(() => fsRead('etc/hostname')),"
                    " t(() => fsWrite('nodir/x.txt', 'x')), t(() => fsWrite('etc/x', 'x')),"
                    " t(() => fsList().sort().join(',')), t(() => fsList('sub').length),"
                    " t(() => fsRead())].join('|')",
                    "rw");
  EXPECT_EQ(Run(files).Text, "alpha|written|threw|threw|threw|threw|threw|a.txt,etc,out.txt,sub|0|threw");
  EXPECT_FALSE(fs::exists(ws_ / "ws" / "nodir"));

  auto fetch = Spec("fetch", "const r = httpFetch('http://127.0.0.1:9/elsewhere'); JSON.stringify(r)");
  auto r = Run(fetch);
  ASSERT_FALSE(r.IsError) << r.Text;
  auto answer = json::Parse(r.Text);
  ASSERT_TRUE(answer.ok()) << r.Text;
  EXPECT_EQ((*answer)["isError"], true);
  EXPECT_NE((*answer)["text"].get<std::string>().find("not on the allowed URLs list"), std::string::npos);
}

TEST_P(ScriptTools, EnabledRowsWithFreeNamesBecomeTools) {
  agentcore::Registry builtin;
  builtin.Register(std::make_shared<UserscriptTool>(mgr_, AgentToolSpecMeta{.Name = "taken"}));
  Spec("first", "1", "none", 7, "  Adds numbers  ", R"({"type":"object","required":["a"]})");
  Spec("first", "2", "none", 8);  // the same name of another user
  Spec("bare", "3", "rw", 8, "   ", "  \n ");
  Spec("taken", "4");
  Spec("off", "5", "none", 7, "", "", /*enabled=*/false);
  Spec("", "6");
  auto tools = agents::LoadUserscriptTools(h_, mgr_, builtin);
  ASSERT_TRUE(tools.ok()) << tools.error().Text();
  ASSERT_EQ(tools->size(), 2u);
  std::map<std::string, agentcore::ToolPtr> by_name;
  for (auto& t : *tools) by_name[t->Name()] = t;
  ASSERT_TRUE(by_name.count("first") && by_name.count("bare"));
  const auto* first = dynamic_cast<const UserscriptTool*>(by_name["first"].get());
  const auto* bare = dynamic_cast<const UserscriptTool*>(by_name["bare"].get());
  EXPECT_EQ(first->OwnerUserID(), 7u);
  EXPECT_EQ(first->Description(), "Adds numbers");
  EXPECT_EQ(first->InputSchema(), R"({"type":"object","required":["a"]})");
  EXPECT_EQ(bare->Description(), "userscript tool");
  EXPECT_EQ(bare->InputSchema(), agents::kDefaultToolSchema);
  EXPECT_EQ(bare->DefaultPolicy(), "ask");
  EXPECT_EQ(bare->ToolSource(), "userscript");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ScriptTools, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
