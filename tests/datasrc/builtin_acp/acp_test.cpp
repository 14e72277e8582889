#include "datasrc/builtin/acp/acp.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace datasrc::builtin::acp {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Replaces the overrides' storage and the owner check for one test.
class AcpSourceTest : public testing::Test {
 protected:
  std::string setting;
  bool allowed = true;
  testsupport::TempDir home;
  std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";

  void SetUp() override {
    ReadAgentsSetting() = [this]() -> global::Result<std::string> { return setting; };
    WriteAgentsSetting() = [this](const std::string& t) {
      setting = t;
      return global::Error();
    };
    OwnerAllowedFunc() = [this](std::uint64_t) { return allowed; };
    setenv("HOME", home.Path().c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", saved_home.c_str(), 1);
    setenv("PATH", saved_path.c_str(), 1);
  }
  std::string Exe(const std::string& rel) {
    std::string p = home.Write(rel, "#!/bin/sh\n");
    chmod(p.c_str(), 0755);
    return p;
  }
  core::Connection Conn(json::Value cfg) {
    core::Connection c;
    c.ID = 7;
    c.UserID = 2;
    c.Service = "acp";
    c.Configuration = std::move(cfg);
    return c;
  }
};

TEST_F(AcpSourceTest, CatalogueFormAndChoices) {
  struct Case {
    const char* name;
    std::string setting;
    std::vector<std::string> values;
    std::string default_option;
  } cases[] = {
      {"built-ins", "", {"claude-code", "gemini"}, ""},
      {"disabled gemini leaves one default", R"({"gemini": {"disabled": true}})", {"claude-code"}, "claude-code"},
      {"a custom agent", R"({"codex": {"command": "codex-acp-h41"}})", {"claude-code", "codex", "gemini"}, ""},
  };
  for (const auto& c : cases) {
    setting = c.setting;
    auto fields = GetConfigFields();
    ASSERT_EQ(fields.size(), 2u) << c.name;
    EXPECT_EQ(fields[0].Type, "select") << c.name;
    std::vector<std::string> values;
    for (const auto& o : fields[0].Options) values.push_back(o.Value);
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(fields[0].DefaultOption, c.default_option) << c.name;
    EXPECT_EQ(fields[1].Name, "envJSON");
    EXPECT_TRUE(fields[1].Encrypt && fields[1].Mask);
  }
  setting = R"({"codex": {"command": "codex-acp-h41"}})";
  auto fields = GetConfigFields();
  EXPECT_EQ(fields[0].Options[1].Label, "codex (not installed)");
  auto err = NewDataSource(Conn({{"agent", "nope"}})).error();
  EXPECT_EQ(err.Text(), "coding agent \"nope\" is not offered on this server \u2014 edit the connection and pick one "
                        "of: Claude Agent (claude-code), codex, Gemini CLI (gemini)");
  EXPECT_THAT(NewDataSource(Conn({{"agent", " claude-code"}})).error().Text(), HasSubstr("is not offered"))
      << "the lookup does not trim";
  EXPECT_EQ(NewDataSource(Conn(json::Value::object())).error().Text(),
            "no coding agent selected \u2014 pick one in the connection settings");
  EXPECT_THAT(NewDataSource(Conn({{"agent", "codex"}})).error().Text(),
              StartsWith("coding agent \"codex\": the command \"codex-acp-h41\" was not found on this server"));

  setting = "{not json";
  fields = GetConfigFields();
  EXPECT_EQ(fields[0].Type, "text") << "an unreadable catalogue gives a text field";
  EXPECT_THAT(NewDataSource(Conn({{"agent", "claude-code"}})).error().Text(),
              StartsWith("agents-app setting \"acp.agents\" is not valid JSON: "));

  // Overrides round-trip with keys sorted.
  ASSERT_FALSE(SaveOverrides({{"z", {.Command = "z"}}, {"a", {.Command = "a", .Args = {"x"}, .Disabled = true}}}));
  EXPECT_EQ(setting, R"({"a":{"args":["x"],"command":"a","disabled":true},"z":{"command":"z"}})");
}

TEST_F(AcpSourceTest, ResolveFindsTheNewestNodeVersion) {
  Exe(".nvm/versions/node/v18.19.0/bin/h41-agent");
  std::string v20 = Exe(".nvm/versions/node/v20.11.1/bin/h41-agent");
  setenv("PATH", "/nonexistent-h41", 1);
  auto [path, found] = ResolveCommand("h41-agent");
  ASSERT_TRUE(found);
  EXPECT_EQ(path, v20);
  EXPECT_FALSE(ResolveCommand("h41-missing").second);
  EXPECT_FALSE(ResolveCommand("sub/h41-agent").second) << "a name with a slash is only tried as a path";
  EXPECT_TRUE(ResolveCommand(v20).second);

  struct VCase {
    std::string path;
    std::int64_t want;
  } vcases[] = {{"/h/.nvm/versions/node/v20.11.1/bin", 20011001},
                {"/h/v18.19.0/bin", 18019000},
                {"/h/v1.2/bin", -1},
                {"/h/v1.2.3.4/v2.0.1", 2000001},
                {"/h/vx.1.2", -1}};
  for (const auto& c : vcases) EXPECT_EQ(VersionKey(c.path), c.want) << c.path;

  // The resolved directory goes in front of the child's PATH once.
  EXPECT_EQ(WithPathDir({"A=1", "Path=/usr/bin"}, "/d"), (std::vector<std::string>{"A=1", "Path=/d:/usr/bin"}));
  EXPECT_EQ(WithPathDir({"PATH=/x:/d"}, "/d"), (std::vector<std::string>{"PATH=/x:/d"}));
  EXPECT_EQ(WithPathDir({"A=1"}, "/d"), (std::vector<std::string>{"A=1", "PATH=/d"}));
  // A variable given again later wins, as the child reads the first.
  EXPECT_EQ(DedupEnv({"PATH=/d:/usr/bin", "IS_SANDBOX=yes", "A=1", "PATH=/mine", "IS_SANDBOX=1"}),
            (std::vector<std::string>{"A=1", "PATH=/mine", "IS_SANDBOX=1"}));
}

TEST_F(AcpSourceTest, EnvironmentLeavesSecretsBehind) {
  std::vector<std::string> server = {"HOME=/h",       "OPENAI_API_KEY=k", "GH_TOKEN=t", "db_Password=p",
                                     "MY_SECRET=s",   "CLAUDECODE=1",     "KVT_DB_URL=postgres://x",
                                     "KVT_MASTER=m",  "NOEQUALS",         "PATH=/usr/bin"};
  CatalogAgent agent{.Command = "x", .Env = {{"A", "agent"}, {"B", "agent"}}};
  struct Case {
    const char* name;
    std::string env_json;
    std::vector<std::string> want_tail;
  } cases[] = {
      {"no connection vars", "", {"A=agent", "B=agent"}},
      {"a pair whose value holds =", "B=x=y", {"A=agent", "B=x=y"}},
      {"a JSON object", R"({"C": "c", "A": "conn"})", {"A=conn", "B=agent", "C=c"}},
  };
  for (const auto& c : cases) {
    auto env = EnvFor(agent, {{"envJSON", c.env_json}}, server);
    ASSERT_TRUE(env.ok()) << c.name << ": " << env.error().Text();
    std::vector<std::string> want = {"HOME=/h", "PATH=/usr/bin"};
    want.insert(want.end(), c.want_tail.begin(), c.want_tail.end());
    EXPECT_EQ(*env, want) << c.name;
  }
  for (const char* bad : {"A B=1", "=x", "noequals", "{\"A\": 1}x"}) {
    auto env = EnvFor(agent, {{"envJSON", bad}}, server);
    ASSERT_FALSE(env.ok()) << bad;
    EXPECT_EQ(env.error().Text(),
              "environment variables: expected NAME=value or a JSON object like {\"NAME\": \"value\"}")
        << bad;
  }
}

TEST_F(AcpSourceTest, InstanceListsTheAgentsModelsAndOffersItsHandle) {
  testsupport::TempDir logs;
  setting = json::Value{{"fake", {{"command", FAKE_AGENT}, {"args", {"runtime", logs / "log"}}}},
                        {"plain", {{"command", FAKE_AGENT}, {"args", {"normal", logs / "log2"}}}}}
                .dump();
  allowed = false;
  EXPECT_EQ(NewDataSource(Conn({{"agent", "fake"}})).error(), ErrAdminOnly);
  allowed = true;
  auto src = NewDataSource(Conn({{"agent", "fake"}, {"envJSON", "FAKE_NAME=Fake Agent"}}));
  ASSERT_TRUE(src.ok()) << src.error().Text();
  auto r = (*src)->HandleCommand(context::Background(), {.Name = "getModels"});
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(r.Data["models"][0]["name"], "fake:opus");
  EXPECT_EQ(r.Data["models"][0]["displayName"], "Fake Agent \u00b7 Opus");
  EXPECT_EQ(r.Data["models"][1]["name"], "fake:haiku");
  EXPECT_EQ(r.CacheForSeconds, 3600);
  EXPECT_EQ((*src)->HandleCommand(context::Background(), {.Name = "x"}).Error, "unknown command: x");
  auto* provider = dynamic_cast<core::RuntimeHandleProvider*>(src->get());
  ASSERT_NE(provider, nullptr);
  auto rt = acpruntime::New(provider->GetRuntimeHandles());
  EXPECT_TRUE(rt.ok());
  EXPECT_FALSE((*src)->Shutdown());

  auto plain = NewDataSource(Conn({{"agent", "plain"}}));
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  r = (*plain)->HandleCommand(context::Background(), {.Name = "getModels"});
  ASSERT_TRUE(r.Result) << r.Error;
  ASSERT_EQ(r.Data["models"].size(), 1u);
  EXPECT_EQ(r.Data["models"][0]["name"], "plain:default");
  EXPECT_EQ(r.Data["models"][0]["displayName"], "fake-agent");
  EXPECT_FALSE((*plain)->Shutdown());
}

TEST_F(AcpSourceTest, RealClaudeAgentListsItsModels) {
  ASSERT_TRUE(std::filesystem::exists(CLAUDE_AGENT_ACP)) << "run scripts/install-deps.sh";
  // The override points the built-in entry at the pinned package; the
  // service address comes from the entry's env, the key from the connection.
  setting = json::Value{{"claude-code",
                         {{"command", CLAUDE_AGENT_ACP}, {"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}}}}}}
                .dump();
  auto src = NewDataSource(
      Conn({{"agent", "claude-code"}, {"envJSON", R"({"ANTHROPIC_API_KEY": "sk-ant-test", "IS_SANDBOX": "1"})"}}));
  ASSERT_TRUE(src.ok()) << src.error().Text();
  auto r = (*src)->HandleCommand(context::Background(), {.Name = "getModels"});
  ASSERT_TRUE(r.Result) << r.Error;
  ASSERT_FALSE(r.Data["models"].empty());
  for (const auto& m : r.Data["models"]) {
    EXPECT_THAT(m["name"].get<std::string>(), StartsWith("claude-code:"));
    EXPECT_THAT(m["displayName"].get<std::string>(), StartsWith("Claude Agent \u00b7 "));
  }
  EXPECT_FALSE((*src)->Shutdown());
}

}  // namespace
}  // namespace datasrc::builtin::acp
