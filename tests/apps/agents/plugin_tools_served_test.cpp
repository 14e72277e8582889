// Agent-tool plugins in the running test edition on SQLite and PostgreSQL:
// three C plugins installed through the agents' plugin routes join the
// tool registry at the next start, and the tool runs against a real
// workspace: the key-value round trip, confined reads (climbing paths, a
// link to /etc, the 4 MiB cut), a nested write, the listing and the market
// through the user's connection. A self-description naming a built-in tool
// loses to it; a plugin without an agent_tool_spec export takes its
// manifest's name.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "fsbrowse/keys.hpp"
#include "support/served_edition.hpp"
#include "testedition/stock.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string Fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

class AgentToolPluginsServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    change_program_ = [](server::Program) { return testedition::StockProgram(); };
    StartEdition("agenttools");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser", "Secret-123");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*admin_, "brimel_agents"));
    uid_ = UserID("root@example.org");
    ASSERT_NE(uid_, 0u);
  }

  void Install(const std::string& built) {
    const fs::path picker = dir_ / "picker";
    fs::create_directories(picker);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + built + ".wasm", picker / (built + ".wasm"),
                  fs::copy_options::overwrite_existing);
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, picker.string()));
    auto prepared = json::parse(
        admin_->Send("POST", "/api/agents/plugins/install", json{{"path", "/" + built + ".wasm"}}.dump()).body, nullptr,
        false);
    ASSERT_EQ(prepared.value("result", false), true) << prepared;
    auto confirmed = json::parse(
        admin_->Send("POST", "/api/agents/plugins/install/confirm", prepared["data"]["newPlugin"].dump()).body, nullptr,
        false);
    ASSERT_EQ(confirmed.value("result", false), true) << confirmed;
  }

  std::shared_ptr<agents::AgentsApp> App() {
    return std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  }

  testsupport::RawClient* admin_ = nullptr;
  std::uint64_t uid_ = 0;
};

TEST_P(AgentToolPluginsServed, InstalledPluginsBecomeToolsAtTheNextStartAndStayInTheWorkspace) {
  for (const char* p : {"agent_tool", "agent_tool_builtin", "agent_tool_nospec"}) {
    Install(p);
    ASSERT_FALSE(HasFailure()) << p;
  }
  // Installed plugins join at the next start only.
  ASSERT_TRUE(App());
  EXPECT_FALSE(App()->Tools().Get("workspace_probe").second);
  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  auto app = App();
  ASSERT_TRUE(app);

  auto [tool, found] = app->Tools().Get("workspace_probe");
  ASSERT_TRUE(found);
  const auto* plugin = dynamic_cast<const agents::PluginTool*>(tool.get());
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->ToolServer(), "agenttool");
  EXPECT_EQ(plugin->DefaultPolicy(), "ask");
  EXPECT_EQ(plugin->Description(), "Probes the workspace");
  EXPECT_EQ(json::parse(plugin->InputSchema())["required"], json::array({"op"}));
  // The built-in http_fetch keeps its name; the plugin without a
  // self-description is named by its manifest.
  auto [fetch, has_fetch] = app->Tools().Get("http_fetch");
  ASSERT_TRUE(has_fetch);
  EXPECT_EQ(dynamic_cast<const agents::PluginTool*>(fetch.get()), nullptr);
  auto [bare, has_bare] = app->Tools().Get("agenttoolnospec_manifest");
  ASSERT_TRUE(has_bare);
  EXPECT_EQ(bare->InputSchema(), agents::kDefaultToolSchema);
  EXPECT_EQ(bare->Description(), "From the manifest");

  const fs::path ws = dir_ / "workspace";
  fs::create_directories(ws / "sub");
  std::ofstream(ws / "a.txt") << "alpha";
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(ws / "big.bin", std::ios::binary) << big;
  fs::create_symlink("/etc", ws / "etc");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "x.txt") << "outside";

  auto call = [&](const json& args) {
    agentcore::ToolRequest req{.CallID = "c1", .SessionID = "task-1", .UserID = uid_, .Args = args.dump()};
    req.WorkspacePath = ws.string();
    auto r = tool->Execute(context::Background(), req);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r->IsError) << r->Text;
    return json::parse(r->Text, nullptr, false);
  };
  EXPECT_EQ(call({{"op", "kv"}, {"key", "color"}, {"value", "teal"}}), (json{{"found", true}, {"value", "teal"}}));
  auto kv = app->GetStore()->DB().Query("SELECT value FROM agent_kv WHERE user_id = ? AND key = 'color'", {uid_});
  ASSERT_TRUE(kv.ok() && kv->rows.size() == 1);
  EXPECT_EQ(kv->rows[0][0].String(), "teal");

  struct Read {
    std::string path;
    bool found;
    std::string bytes;
  };
  const std::vector<Read> reads = {
      {"a.txt", true, "alpha"},
      {(ws / "a.txt").string(), true, "alpha"},
      {"../outside/x.txt", false, ""},
      {(dir_ / "outside" / "x.txt").string(), false, ""},
      {"etc/passwd", false, ""},
      {"big.bin", true, big.substr(0, agents::kPluginFsReadMax)},
  };
  for (const auto& r : reads) {
    json got = call({{"op", "read"}, {"path", r.path}});
    EXPECT_EQ(got["found"], r.found) << r.path;
    if (r.found) {
      EXPECT_EQ(got["len"], r.bytes.size()) << r.path;
      EXPECT_EQ(got["fnv"], Fnv(r.bytes)) << r.path;
    }
  }

  call({{"op", "write"}, {"path", "d1/d2/note.txt"}, {"content", "nested"}});
  std::ifstream note(ws / "d1" / "d2" / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "nested");
  EXPECT_EQ(call({{"op", "list"}}), json::array({"a.txt", "big.bin", "d1", "etc", "sub"}));
  // The user's first exchange connection is the edition's market proxy,
  // which is off: its failure comes back as the function's error object.
  const json market = call({{"op", "market"}, {"market", "BTCUSDT"}});
  ASSERT_TRUE(market.contains("error")) << market;
  EXPECT_TRUE(market["error"].get<std::string>().starts_with("market_data: ")) << market;
  // A connection of the user's to the edition's fake venue (flat at 105,
  // high 106, low 104), named by id, answers its latest candle; another
  // user's connection is not found.
  datasrc::core::Connection venue{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "fake_exchange",
                                  .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), venue));
  datasrc::core::Connection theirs{.Label = "theirs", .UserID = uid_ + 1000, .Type = "builtin",
                                   .Service = "fake_exchange", .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), theirs));
  const json candle = call({{"op", "market"}, {"market", "BTCUSDT"}, {"connection", std::to_string(venue.ID)}});
  ASSERT_FALSE(candle.contains("error")) << candle;
  EXPECT_EQ(candle["open"], "105") << candle;
  EXPECT_EQ(candle["high"], "106") << candle;
  EXPECT_EQ(candle["low"], "104") << candle;
  EXPECT_EQ(candle["close"], "105") << candle;
  // The newest hour (or the one before, when the hour turned meanwhile).
  auto hour = [](std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:00:00Z", &utc);
    return std::string(text);
  };
  const auto now = std::chrono::system_clock::now();
  const std::string open_time = candle.value("openTime", "");
  EXPECT_TRUE(open_time == hour(now) || open_time == hour(now - std::chrono::hours(1))) << candle;
  const json refused = call({{"op", "market"}, {"market", "BTCUSDT"}, {"connection", std::to_string(theirs.ID)}});
  EXPECT_EQ(refused["error"], "market_data: connection " + std::to_string(theirs.ID) + " not found") << refused;

  // A failing plugin answer is the tool's error result, not a failure.
  agentcore::ToolRequest bad{.UserID = uid_, .Args = R"({"op":"nothing"})"};
  auto r = tool->Execute(context::Background(), bad);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsError);
  EXPECT_NE(r->Text.find("unknown op"), std::string::npos) << r->Text;
}

INSTANTIATE_TEST_SUITE_P(Dialects, AgentToolPluginsServed,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
