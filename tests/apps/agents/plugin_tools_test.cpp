// The host functions of agent-tool plugins, called as a plugin calls them,
// on SQLite and PostgreSQL: the per-user key-value store, file calls
// confined to the workspace (climbing paths, absolute paths and links out),
// the 4 MiB read cap, nested writes, the listing, granted connection
// secrets, the market without a connection, and what a description probe reaches.

#include "apps/agents/plugin_tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/agents/agent_kv.hpp"
#include "apps/agents/store.hpp"
#include "apps/taxes/fake_blocks.hpp"
#include "datasrc/core/connection.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "pluginmgr/recipes.hpp"
#include "ws/ws.hpp"

namespace {

namespace fs = std::filesystem;
namespace ptypes = pluginmgr::types;
using taxes::testing::FakeBlocks;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class AgentToolHost : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    store_ = std::make_unique<agents::Store>(h_);
    ASSERT_FALSE(store_->Migrate());
    db::EnsureTable<datasrc::core::Connection>(&h_);
    static int n = 0;
    base_ = fs::temp_directory_path() / ("agent-tool-host-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ws_dir_ = base_ / "ws";
    outside_ = base_ / "outside";
    fs::create_directories(ws_dir_);
    fs::create_directories(outside_);
    deps_ = {.store = h_, .main = h_, .notifier = std::make_shared<agents::DesktopNotifier>()};
  }
  void TearDown() override {
    store_.reset();
    if (!base_.empty()) fs::remove_all(base_);
    dbtest::DialectTest::TearDown();
  }

  // The instance's functions by name, for a call of `user` in the workspace.
  std::map<std::string, wasm::plugin::UserFunction> Functions(std::uint64_t user, const std::string& workspace,
                                                              ptypes::PluginInfo record = {}, bool meta = false) {
    auto ctx = ptypes::NewRecipeContext("agent_run")
                   .WithDependency("userID", user)
                   .WithDependency("workspacePath", workspace)
                   .WithDependency("sessionID", std::string("task-1"))
                   .WithMetaCall(meta);
    auto fns = agents::AgentToolHostFunctions(deps_, ctx, record);
    EXPECT_TRUE(fns.ok());
    std::map<std::string, wasm::plugin::UserFunction> out;
    names_.clear();
    if (fns.ok())
      for (auto& f : *fns) {
        names_.push_back(f.name);
        out[f.name] = f;
      }
    return out;
  }

  std::unique_ptr<agents::Store> store_;
  fs::path base_, ws_dir_, outside_;
  agents::AgentToolHostDeps deps_;
  std::vector<std::string> names_;
  FakeBlocks mem_;
  global::Installed<enc::Master> master_ = enc::InstallMaster();
  global::Installed<ws::Registry> ws_ = ws::InstallRegistry();
};

TEST_P(AgentToolHost, KeyValueStoreIsPerUserAndReplacesValues) {
  auto ann = Functions(7, ws_dir_.string());
  auto bob = Functions(8, ws_dir_.string());
  EXPECT_EQ(mem_.Call(ann["kv_get"], "never-set"), "<no answer>");
  mem_.Call(ann["kv_set"], R"({"key":"","value":"x"})");
  mem_.Call(ann["kv_set"], "not json");
  auto rows = h_.Query("SELECT COUNT(*) FROM agent_kv");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 0);

  mem_.Call(ann["kv_set"], R"({"key":"cursor","value":"first"})");
  auto before = h_.Query("SELECT updated_at FROM agent_kv WHERE user_id = 7 AND key = 'cursor'");
  ASSERT_TRUE(before.ok() && before->rows.size() == 1);
  ::usleep(5000);
  mem_.Call(ann["kv_set"], R"({"key":"cursor","value":"second"})");
  EXPECT_EQ(mem_.Call(ann["kv_get"], "cursor"), "second");
  EXPECT_EQ(mem_.Call(bob["kv_get"], "cursor"), "<no answer>");
  auto after = h_.Query("SELECT updated_at, COUNT(*) OVER () FROM agent_kv WHERE user_id = 7 AND key = 'cursor'");
  ASSERT_TRUE(after.ok() && after->rows.size() == 1);
  EXPECT_GT(after->rows[0][0].Int(), before->rows[0][0].Int());
}

TEST_P(AgentToolHost, KeyValueWritesAreBounded) {
  EXPECT_TRUE(agents::KVSet(h_, 7, std::string(256, 'k'), "v").Is(agents::ErrInvalidInput));
  EXPECT_TRUE(agents::KVSet(h_, 7, "big", std::string(agents::kKVMaxValue + 1, 'v')).Is(agents::ErrInvalidInput));
  EXPECT_FALSE(agents::KVSet(h_, 7, std::string(255, 'k'), "v"));
  // A user at the cap may replace a key but not add one.
  ASSERT_TRUE(h_.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                      "INSERT INTO agent_kv (user_id, key, value, updated_at) SELECT 9, 'k' || i, 'v', 0 FROM n")
                  .ok());
  EXPECT_FALSE(agents::KVSet(h_, 9, "fresh", "v"));
  EXPECT_TRUE(agents::KVSet(h_, 9, "one-more", "v").Is(agents::ErrInvalidInput));
  EXPECT_FALSE(agents::KVSet(h_, 9, "k1", "replaced"));
  auto v = agents::KVGet(h_, 9, "k1");
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, "replaced");
  auto missing = agents::KVGet(h_, 9, "one-more");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(AgentToolPaths, WorkspaceRelativeRefusesClimbingOut) {
  struct Case {
    const char* path;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},         {"/ws/a.txt", "a.txt"},     {"sub/../a.txt", "a.txt"}, {"", "."},
      {"/ws", "."},               {"../x", nullptr},          {"/etc/passwd", nullptr},  {"sub/../../x", nullptr},
      {"/ws/../ws2/a", nullptr},  {"/wsx/a", nullptr},        {"..", nullptr},
  };
  for (const auto& c : cases) {
    auto got = agents::WorkspaceRelative("/ws", c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.path << " -> " << *got;
      EXPECT_EQ(got.error().Text(), "path escapes the workspace root");
    } else {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST_P(AgentToolHost, FileReadsStayInsideTheWorkspace) {
  WriteAll(ws_dir_ / "a.txt", "alpha");
  WriteAll(ws_dir_ / "sub" / "b.txt", "beta");
  WriteAll(outside_ / "secret.txt", "outside");
  fs::create_symlink("/etc", ws_dir_ / "etc");
  fs::create_symlink(outside_ / "secret.txt", ws_dir_ / "link.txt");
  auto f = Functions(7, ws_dir_.string());
  const std::string abs_inside = (ws_dir_ / "sub" / "b.txt").string();
  const std::string abs_outside = (outside_ / "secret.txt").string();
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"a.txt", "alpha"},
      {abs_inside, "beta"},
      {"sub/../a.txt", "alpha"},
      {"../outside/secret.txt", "<no answer>"},
      {abs_outside, "<no answer>"},
      {"/etc/hostname", "<no answer>"},
      {"etc/hostname", "<no answer>"},
      {"link.txt", "<no answer>"},
      {"missing.txt", "<no answer>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_.Call(f["fs_read"], c.path.c_str()), c.want) << c.path;

  // A long file is cut at 4 MiB.
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  WriteAll(ws_dir_ / "big.bin", big);
  const std::string got = mem_.Call(f["fs_read"], "big.bin");
  EXPECT_EQ(got.size(), agents::kPluginFsReadMax);
  EXPECT_TRUE(got == big.substr(0, agents::kPluginFsReadMax));

  // Without a workspace nothing is read, not even from the working directory.
  auto bare = Functions(7, "");
  EXPECT_EQ(mem_.Call(bare["fs_read"], abs_inside.c_str()), "<no answer>");
  EXPECT_EQ(mem_.Call(bare["fs_list"], ""), "<no answer>");
}

TEST_P(AgentToolHost, FileWritesCreateParentsReplaceAndStayInside) {
  auto f = Functions(7, ws_dir_.string());
  mem_.Call(f["fs_write"], R"({"path":"d1/d2/note.txt","content":"a long first text"})");
  EXPECT_EQ(ReadAll(ws_dir_ / "d1" / "d2" / "note.txt"), "a long first text");
  EXPECT_EQ(fs::status(ws_dir_ / "d1").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  mem_.Call(f["fs_write"], R"({"path":"d1/d2/note.txt","content":"short"})");
  EXPECT_EQ(ReadAll(ws_dir_ / "d1" / "d2" / "note.txt"), "short");

  fs::create_symlink(outside_, ws_dir_ / "out");
  const std::string escape_abs = R"({"path":")" + (outside_ / "x.txt").string() + R"(","content":"x"})";
  for (const std::string& req : {std::string(R"({"path":"../outside/x.txt","content":"x"})"), escape_abs,
                                 std::string(R"({"path":"out/x.txt","content":"x"})"),
                                 std::string(R"({"path":"out/deeper/x.txt","content":"x"})"),
                                 std::string(R"({"path":"","content":"x"})")}) {
    EXPECT_EQ(mem_.Call(f["fs_write"], req.c_str()), "<no answer>");
  }
  EXPECT_TRUE(fs::is_empty(outside_));

  // The listing: top level only, sorted, whatever the input.
  WriteAll(ws_dir_ / "b.txt", "b");
  WriteAll(ws_dir_ / "a.txt", "a");
  EXPECT_EQ(mem_.Call(f["fs_list"], "ignored"), R"(["a.txt","b.txt","d1","out"])");
}

TEST_P(AgentToolHost, SecretsAnswerOnlyGrantedFieldsOfTheUsersOwnConnection) {
  auto conn_of = [&](std::uint64_t user, const std::string& field, const std::string& value) {
    datasrc::core::Connection c;
    c.UserID = user;
    c.Type = "plugin";
    c.Service = "venue";
    c.Category = "cex";
    c.CreatedAt = global::Time::Now();
    auto sealed = enc::ForUser(user)->Encrypt(value);
    EXPECT_TRUE(sealed.ok());
    c.Configuration = {{field, *sealed}, {"empty", ""}};
    EXPECT_FALSE(h_.Insert(c));
    return c.ID;
  };
  const std::uint64_t mine = conn_of(7, "apiKey", "s3cret"), theirs = conn_of(8, "apiKey", "not-yours");
  ptypes::PluginInfo record;
  record.Resources.SecretGrants = {{.ConnectionID = mine, .Field = "apiKey"},
                                   {.ConnectionID = mine, .Field = "empty"},
                                   {.ConnectionID = theirs, .Field = "apiKey"}};
  auto f = Functions(7, ws_dir_.string(), record);
  EXPECT_EQ(names_, (std::vector<std::string>{"kv_get", "kv_set", "notify", "fs_read", "fs_write", "fs_list",
                                              "secret_get"}));
  const std::string m = std::to_string(mine), t = std::to_string(theirs);
  struct Case {
    std::string request, want;
  };
  const std::vector<Case> cases = {
      {R"({"connectionId":)" + m + R"(,"field":"apiKey"})", R"({"value":"s3cret"})"},
      {R"({"connectionId":)" + m + R"(,"field":"secret"})",
       R"({"error":"secret_get: no grant for connection )" + m + R"( field \"secret\""})"},
      {R"({"connectionId":)" + t + R"(,"field":"apiKey"})",
       R"({"error":"secret_get: connection )" + t + R"( not found"})"},
      {R"({"connectionId":)" + m + R"(,"field":"empty"})",
       R"({"error":"secret_get: connection )" + m + R"( has no field \"empty\""})"},
      {R"({"connectionId":)" + m + "}", R"({"error":"secret_get: connectionId and field are required"})"},
      {"][", R"({"error":"secret_get: connectionId and field are required"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_.Call(f["secret_get"], c.request.c_str()), c.want) << c.request;

  // A description probe is bound to no one: it reaches no secret and stores nothing.
  auto probe = Functions(0, ws_dir_.string(), record, /*meta=*/true);
  EXPECT_EQ(names_, (std::vector<std::string>{"kv_get", "kv_set", "notify", "fs_read", "fs_write", "fs_list",
                                              "secret_get"}));
  const std::string granted = R"({"connectionId":)" + m + R"(,"field":"apiKey"})";
  EXPECT_EQ(mem_.Call(probe["secret_get"], granted.c_str()).find("s3cret"), std::string::npos);
  mem_.Call(probe["kv_set"], R"({"key":"k","value":"v"})");
  mem_.Call(probe["fs_write"], R"({"path":"probe.txt","content":"x"})");
  EXPECT_FALSE(fs::exists(ws_dir_ / "probe.txt"));
  auto rows = h_.Query("SELECT COUNT(*) FROM agent_kv");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 0);
}

TEST_P(AgentToolHost, MarketDataNeedsASymbolAndAConnection) {
  ptypes::PluginInfo record;
  record.Resources.MarketData = true;
  auto f = Functions(7, ws_dir_.string(), record);
  ASSERT_EQ(names_.back(), "market_data");
  EXPECT_EQ(mem_.Call(f["market_data"], R"({"market":""})"), R"({"error":"market_data: market symbol is required"})");
  EXPECT_EQ(mem_.Call(f["market_data"], R"({"market":"BTCUSDT"})"),
            R"({"error":"market_data: no exchange connection configured"})");
  EXPECT_EQ(mem_.Call(f["market_data"], R"({"market":"BTCUSDT","connectionId":41})"),
            R"({"error":"market_data: connection 41 not found"})");
  // Without the manifest's asks neither function exists.
  Functions(7, ws_dir_.string());
  EXPECT_EQ(names_, (std::vector<std::string>{"kv_get", "kv_set", "notify", "fs_read", "fs_write", "fs_list"}));
}

TEST(AgentToolRecipe, RegistersOnceForTheApp) {
  auto state = pluginmgr::InstallState();
  ASSERT_FALSE(agents::RegisterAgentToolRecipe("brimel_agents", {}));
  auto r = pluginmgr::GlobalRecipes().GetRecipe("brimel_agents", "agent_tool");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Description, "Agent tools: sandboxed WASM tools callable in agent runs");
  EXPECT_EQ(r->Dependencies, (std::vector<std::string>{"userID", "workspacePath"}));
  EXPECT_TRUE(agents::RegisterAgentToolRecipe("brimel_agents", {}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, AgentToolHost, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
