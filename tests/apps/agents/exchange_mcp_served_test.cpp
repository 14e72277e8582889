// The exchange tools on the running test edition's MCP endpoint, as a new
// user's MCP clients meet them with bearer keys made through the key
// routes: the npm MCP inspector lists the six with their derived schemas,
// and the npm SDK client reads and trades at once with the right scopes,
// is refused without them, and never reaches another user's connection.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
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

const std::vector<std::string> kTools = {"exchange_connections", "exchange_positions",   "exchange_balances",
                                         "exchange_orders",      "exchange_place_order", "exchange_cancel_orders"};

class ExchangeMcpServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override {
    script_->account_script = true;
    script_->balances["spot"] = {{"USDT", {{"total", "250"}}}, {"BTC", {{"total", "0.5"}}}};
    script_->scoped_orders["spot"] = json::array({{{"order_id", "o-1"}, {"status", "open"}}});
    script_->past_orders["spot"] = json::array({{{"order_id", "o-0"}, {"status", "filled"}}});
    change_program_ = [s = script_](server::Program program) {
      program.slot_fillers.push_back([s] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, s); });
      return program;
    };
    StartAgents("agents_exchange_mcp");
    if (IsSkipped() || HasFatalFailure()) return;
    // The administrator holds the keys (the key routes ask them for a
    // one-time code); Ann's connection is someone else's.
    mine_ = AddConnection(root_, "Main venue");
    theirs_ = AddConnection(ann_, "Ann's venue");
    totp_ = EnableTotp(root_);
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

  // A key made with the key routes, as the settings page makes one.
  std::string Key(std::vector<std::string> scopes) {
    const std::string code = testsupport::RunProcess({"/usr/bin/oathtool", "--totp", "-b", totp_}).out;
    const json body = {{"name", "mcp-" + std::to_string(keys_++)}, {"scopes", std::move(scopes)},
                       {"enabled", true}, {"code", code}};
    auto r = admin_->Send("POST", "/api/mcp/keys/save", body.dump());
    const json reply = json::parse(r.body, nullptr, false);
    EXPECT_EQ(reply.value("code", -1), 0) << r.status << " " << r.body;
    if (!reply.contains("data") || !reply["data"].contains("key")) return "";
    return reply["data"]["key"];
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  // The inspector's JSON answer to one method.
  json Inspect(const std::string& token, std::vector<std::string> args) {
    const std::string dir = std::filesystem::path(MCP_INSPECTOR_INDEX).parent_path().string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1", dir, "/usr/bin/node",
                                     MCP_INSPECTOR_INDEX, Base() + "/mcp", "--transport", "http", "--header",
                                     "Authorization: Bearer " + token};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::RunProcess(argv);
    const auto begin = r.out.find('{');
    if (begin == std::string::npos) return {{"failed", r.out}, {"status", r.status}};
    return json::parse(r.out.substr(begin), nullptr, false);
  }

  // The SDK client's answers to the calls, one per call.
  std::vector<json> Sdk(const json& calls) {
    const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-mcp/node_modules";
    EXPECT_TRUE(std::filesystem::exists(modules + "/@modelcontextprotocol/sdk")) << modules;
    auto r = testsupport::RunProcess(
        {"/usr/bin/env", "MCP_BASE=" + Base(), "MCP_MODULES=" + modules, "/usr/bin/timeout", "-k", "5", "90",
         "/usr/bin/node", TERMINAL_SOURCE_DIR "/tests/apps/agents/exchange/mcp_sdk_client.cjs", calls.dump()});
    std::vector<json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("tool")) out.push_back(std::move(j));
    }
    EXPECT_EQ(out.size(), calls.size()) << r.out;
    out.resize(calls.size(), json{{"text", ""}, {"isError", true}});
    return out;
  }

  static json Order(std::uint64_t connection) {
    return {{"connectionId", connection},
            {"order",
             {{"market", {{"symbol", " BTCUSDT"}, {"assetType", "perpetual"}}},
              {"side", "buy "},
              {"type", "limit"},
              {"quantity", "1"},
              {"price", "100"}}}};
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::uint64_t mine_ = 0, theirs_ = 0;
  std::string totp_;
  int keys_ = 0;
};

TEST_P(ExchangeMcpServed, TheInspectorListsTheSixToolsWithSchemasDerivedFromTheirRecords) {
  const json listed = Inspect(Key({"agents.*"}), {"--method", "tools/list"});
  ASSERT_TRUE(listed.contains("tools")) << listed;
  std::map<std::string, json> by_base;
  for (const auto& t : listed["tools"]) {
    for (const auto& base : kTools) {
      const std::string name = t["name"];
      if (name.size() >= base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0 &&
          (name.size() == base.size() || name[name.size() - base.size() - 1] == '_')) {
        by_base[base] = t;
      }
    }
  }
  ASSERT_EQ(by_base.size(), kTools.size()) << listed;
  for (const auto& base : kTools) {
    SCOPED_TRACE(base);
    const json& schema = by_base[base]["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
  }
  // Reads take an optional connection; trades name theirs.
  const json& read = by_base["exchange_balances"]["inputSchema"];
  EXPECT_EQ(read["properties"]["connectionId"]["description"],
            "optional connection id from exchange_connections; omit for all exchange connections");
  EXPECT_FALSE(read.contains("required") && !read["required"].empty()) << read;
  EXPECT_TRUE(by_base["exchange_orders"]["inputSchema"]["properties"].contains("openOnly"));
  const json& place = by_base["exchange_place_order"]["inputSchema"];
  EXPECT_EQ(place["required"], json::array({"connectionId", "order"})) << place;
  const json& order = place["properties"]["order"];
  EXPECT_NE(order.dump().find("bare symbols are rejected"), std::string::npos) << order;
  std::string order_required = order.dump();
  for (const char* key : {"\"market\"", "\"side\"", "\"type\"", "\"clientOrderId\"", "\"symbol\"", "\"assetType\""}) {
    EXPECT_NE(order_required.find(key), std::string::npos) << key << " " << order;
  }
  const json& cancel = by_base["exchange_cancel_orders"]["inputSchema"];
  EXPECT_EQ(cancel["required"], json::array({"connectionId", "market"})) << cancel;
  EXPECT_EQ(cancel["properties"]["ids"]["description"],
            "order ids to cancel (from exchange_orders); omit to cancel ALL open orders on the market");
  EXPECT_NE(by_base["exchange_place_order"]["description"].get<std::string>().find("Executes IMMEDIATELY"),
            std::string::npos);
}

TEST_P(ExchangeMcpServed, KeysReadAndTradeAtOnceOnlyWithTheirScopesAndOnlyTheOwnersConnections) {
  const std::string read = Key({"agents.exchange.read"});
  const std::string wildcard = Key({"agents.*"});
  const std::string trade = Key({"agents.exchange.trade"});
  const std::string mine = std::to_string(mine_);
  const json calls = json::array({
      {{"key", read}, {"tool", "exchange_place_order"}, {"args", Order(mine_)}},
      {{"key", read}, {"tool", "exchange_connections"}},
      {{"key", read}, {"tool", "exchange_balances"}, {"args", {{"connectionId", mine_}}}},
      {{"key", read}, {"tool", "exchange_orders"}, {"args", {{"connectionId", mine_}}}},
      {{"key", read}, {"tool", "exchange_orders"}, {"args", {{"connectionId", mine_}, {"openOnly", false}}}},
      {{"key", wildcard}, {"tool", "exchange_place_order"}, {"args", Order(mine_)}},
      {{"key", trade}, {"tool", "exchange_place_order"}, {"args", Order(theirs_)}},
      {{"key", trade}, {"tool", "exchange_place_order"}, {"args", Order(0)}},
      {{"key", trade},
       {"tool", "exchange_cancel_orders"},
       {"args", {{"connectionId", mine_}, {"market", {{"symbol", "BTCUSDT"}, {"assetType", "perpetual"}}},
                 {"ids", {"o-1"}}}}},
      {{"key", read}, {"tool", "exchange_balances"}, {"args", {{"connectionId", theirs_}}}},
  });
  const std::vector<json> got = Sdk(calls);

  // A read key may not trade; nothing was sent for it.
  EXPECT_TRUE(got[0]["isError"]) << got[0];
  EXPECT_NE(got[0]["text"].get<std::string>().find("Insufficient permissions for tool: "), std::string::npos)
      << got[0];
  EXPECT_NE(got[0]["text"].get<std::string>().find("exchange_place_order"), std::string::npos) << got[0];

  // The listing is the owner's only, indented as the JSON result is.
  const std::string listing = got[1]["text"];
  EXPECT_FALSE(got[1]["isError"]) << got[1];
  EXPECT_NE(listing.find("\n  {"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"Main venue\""), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Ann's venue"), std::string::npos) << listing;

  const json balances = json::parse(got[2]["text"].get<std::string>(), nullptr, false);
  ASSERT_EQ(balances["balances"].size(), 2u) << got[2];
  EXPECT_EQ(balances["balances"][0]["asset"], "BTC");
  EXPECT_EQ(balances["balances"][1]["asset"], "USDT");
  EXPECT_EQ(json::parse(got[3]["text"].get<std::string>(), nullptr, false)["orders"].size(), 1u) << got[3];
  EXPECT_EQ(json::parse(got[4]["text"].get<std::string>(), nullptr, false)["orders"].size(), 2u) << got[4];

  // "agents.*" trades at once, with trimmed values, on the named connection.
  EXPECT_FALSE(got[5]["isError"]) << got[5];
  EXPECT_NE(got[5]["text"].get<std::string>().find("fake-1-0"), std::string::npos) << got[5];
  // Another user's connection and no connection at all send nothing.
  EXPECT_TRUE(got[6]["isError"]);
  EXPECT_NE(got[6]["text"].get<std::string>().find("connection " + std::to_string(theirs_) + " not found"),
            std::string::npos)
      << got[6];
  EXPECT_TRUE(got[7]["isError"]);
  EXPECT_NE(got[7]["text"].get<std::string>().find("connection 0 not found"), std::string::npos) << got[7];
  EXPECT_FALSE(got[8]["isError"]) << got[8];
  EXPECT_NE(got[9]["text"].get<std::string>().find("connection " + std::to_string(theirs_) + " not found"),
            std::string::npos)
      << got[9];

  std::lock_guard lock(script_->mu);
  std::vector<std::string> trades;
  for (const auto& line : script_->command_log) {
    if (line.ends_with(" createOrders") || line.ends_with(" cancelOrders")) trades.push_back(line);
  }
  EXPECT_EQ(trades, (std::vector<std::string>{mine + " createOrders", mine + " cancelOrders"}));
  ASSERT_EQ(script_->created.size(), 1u);
  EXPECT_EQ(script_->created[0][0]["market"]["symbol"], "BTCUSDT");
  EXPECT_EQ(script_->created[0][0]["side"], "buy");
  ASSERT_EQ(script_->cancelled.size(), 1u);
  EXPECT_EQ(script_->cancelled[0]["ids"], json::array({"o-1"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ExchangeMcpServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

}  // namespace
