// The analysis tools on the running test edition's MCP endpoint, as a new
// user's MCP client meets them with a bearer key from the key routes: the
// npm MCP inspector lists the seven with their derived schemas and calls
// them; the key's scope, the key owner's connections and the replies that
// differ from the AI chat's.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/agents/served_agents.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "types/types.hpp"
#include "user/twofa.hpp"
#include "support/run_process.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

using json = nlohmann::json;

class TAMcpServed : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    script_->record = false;
    json candles = json::array();
    for (int i = 0; i < 300; ++i) {
      const int c = 1000 + (i % 11) * 7 - (i % 5) * 3 + i / 4;
      candles.push_back({{"openTime", 1700000000 + 3600 * i}, {"open", std::to_string(c - 2)},
                         {"high", std::to_string(c + 4 + i % 3)}, {"low", std::to_string(c - 5 - i % 4)},
                         {"close", std::to_string(c)}, {"volume", std::to_string(3 + i % 17)}});
    }
    script_->candle_files["SOLUSDT"] = candles;
    script_->markets = json::array({{{"symbol", "SOLUSDT"}, {"assetType", "perpetual"}, {"quantityTick", "0.01"}}});
    server::Program program = testedition::MakeProgram();
    program.slot_fillers.push_back(
        [s = script_] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, s); });
    server_.emplace(testsupport::ServerOptions{.hooks = {.program = std::move(program)}, .dialect = GetParam()});
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady());
    admin_.emplace(server_->Port());
    admin_->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    user_.emplace(server_->Port());
    user_->SignUpAndIn("ann@example.org", "annsmith", "Secret-456");
    ann_ = static_cast<std::uint64_t>(agentstest::EnableAgents(*admin_, *user_, "ann@example.org"));
    ASSERT_FALSE(HasFailure());
    auto root = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"root@example.org"});
    ASSERT_TRUE(root.ok() && root->size() == 1);
    root_ = static_cast<std::uint64_t>(root->rows[0][0].Int());
    // The administrator holds the keys (the key routes are theirs and ask
    // for a one-time code); the ordinary user's connection is someone
    // else's. The program makes connections of its own for the
    // administrator, so the calls name theirs.
    mine_ = AddConnection(root_, "Main venue");
    theirs_ = AddConnection(ann_, "Ann's venue");
    totp_ = EnableTotp(root_);
  }
  void TearDown() override {
    user_.reset();
    admin_.reset();
    server_.reset();
  }

  std::uint64_t AddConnection(std::uint64_t user, const std::string& label) {
    datasrc::core::Connection c{.Label = label, .UserID = user, .Type = "builtin", .Service = "venue",
                                .Category = "cex"};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  static std::string EnableTotp(std::uint64_t uid) {
    auto key = user::GenerateSecret("Terminal", "root");
    EXPECT_TRUE(key.ok());
    auto sealed = user::SealSecret(uid, key->secret);
    EXPECT_TRUE(sealed.ok());
    auto u = db::MainDB().First<types::User>("id = ?", {uid});
    EXPECT_TRUE(u.ok());
    u->TotpSecret = *sealed;
    u->TotpEnabled = true;
    EXPECT_FALSE(db::MainDB().Save(*u));
    return key->secret;
  }

  // The current one-time code of `base32`, from oathtool.
  static std::string Code(const std::string& base32) {
    auto r = testsupport::RunProcess({"/usr/bin/oathtool", "--totp", "-b", base32});
    return r.out;
  }

  // A key made with the key routes, as the settings page makes one.
  std::string Key(std::vector<std::string> scopes) {
    const json body = {{"name", "mcp-" + std::to_string(keys_++)}, {"scopes", std::move(scopes)},
                       {"enabled", true}, {"code", Code(totp_)}};
    auto r = admin_->Send("POST", "/api/mcp/keys/save", body.dump());
    const json reply = json::parse(r.body, nullptr, false);
    EXPECT_EQ(reply.value("code", -1), 0) << r.status << " " << r.body;
    if (!reply.contains("data") || !reply["data"].contains("key")) return "";
    return reply["data"]["key"];
  }

  // The inspector's JSON answer to one method.
  json Inspect(const std::string& token, std::vector<std::string> args) {
    // Through sh: the inspector finds its package.json from its build
    // directory, and its complaints on stderr reach the failure text.
    const std::string dir = std::filesystem::path(MCP_INSPECTOR_INDEX).parent_path().string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1", dir, "/usr/bin/node",
                                     MCP_INSPECTOR_INDEX,
                                     "http://127.0.0.1:" + std::to_string(server_->Port()) + "/mcp", "--transport",
                                     "http", "--header", "Authorization: Bearer " + token};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::RunProcess(argv);
    const auto begin = r.out.find('{');
    if (begin == std::string::npos) return {{"failed", r.out}, {"status", r.status}};
    return json::parse(r.out.substr(begin), nullptr, false);
  }

  // The served name of `base` (the tool prefix may stand in front).
  static std::string Named(const json& tools, const std::string& base) {
    for (const auto& t : tools["tools"]) {
      const std::string name = t["name"];
      if (name.size() >= base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0) return name;
    }
    return base;
  }

  static json Reply(const json& result) {
    if (!result.contains("content") || result["content"].empty()) return result;
    return json::parse(result["content"][0].value("text", ""), nullptr, false);
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::optional<testsupport::RunningServer> server_;
  std::optional<testsupport::RawClient> admin_, user_;
  std::uint64_t ann_ = 0, root_ = 0, mine_ = 0, theirs_ = 0;
  std::string totp_;
  int keys_ = 0;
};

TEST_P(TAMcpServed, AnInspectorWithABearerKeyListsAndCallsTheSevenTools) {
  const std::string token = Key({"agents.marketdata.read"});
  const json tools = Inspect(token, {"--method", "tools/list"});
  ASSERT_TRUE(tools.contains("tools")) << tools;
  for (const char* base : {"market_candles", "ta_indicator", "ta_pivots", "ta_overview", "ta_divergence",
                           "volume_profile", "position_size"}) {
    bool found = false;
    for (const auto& t : tools["tools"]) {
      if (t["name"] != Named(tools, base)) continue;
      found = true;
      EXPECT_EQ(t["inputSchema"]["type"], "object") << base;
      EXPECT_TRUE(t["inputSchema"]["properties"].contains("market")) << base;
    }
    EXPECT_TRUE(found) << base << " " << tools;
  }
  const std::string market = R"(market={"symbol":"SOLUSDT","assetType":"perpetual"})";
  const std::string mine = "connectionId=" + std::to_string(mine_);

  const json piv_call = Inspect(token, {"--method", "tools/call", "--tool-name", Named(tools, "ta_pivots"),
                                        "--tool-arg", market, "timeframe=1h", mine});
  const json piv = Reply(piv_call);
  ASSERT_TRUE(piv.contains("levels")) << piv_call;
  EXPECT_TRUE(piv.contains("lastClose"));
  EXPECT_TRUE(piv.contains("pivotCount"));
  EXPECT_FALSE(piv.contains("nearestResistance"));
  EXPECT_FALSE(piv.contains("nearestSupport"));
  EXPECT_EQ(piv["connection"], "Main venue");

  const json six = Reply(Inspect(token, {"--method", "tools/call", "--tool-name", Named(tools, "ta_overview"),
                                         "--tool-arg", market,
                                         R"(timeframes=["15m","30m","1h","4h","1d","1w"])", mine}));
  EXPECT_EQ(six["timeframes"].size(), 6u) << six;
  EXPECT_EQ(six["timeframe"], "15m/30m/1h/4h/1d/1w");

  const json theirs = Inspect(token, {"--method", "tools/call", "--tool-name", Named(tools, "market_candles"),
                                      "--tool-arg", market, "timeframe=1h",
                                      "connectionId=" + std::to_string(theirs_)});
  EXPECT_NE(theirs.dump().find("connection " + std::to_string(theirs_) + " not found"), std::string::npos) << theirs;

  const std::string other = Key({"agents.read"});
  const json refused = Inspect(other, {"--method", "tools/call", "--tool-name", Named(tools, "market_candles"),
                                       "--tool-arg", market, "timeframe=1h", mine});
  EXPECT_NE(refused.dump().find("Insufficient permissions for tool: " + Named(tools, "market_candles")),
            std::string::npos)
      << refused;
}

INSTANTIATE_TEST_SUITE_P(Engines, TAMcpServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

}  // namespace
