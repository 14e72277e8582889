// The analysis tools on the running test edition's MCP endpoint, as a new
// user's MCP client meets them with a bearer key from the key routes: the
// npm MCP inspector lists the seven with their derived schemas and calls
// them; the key's scope, the key owner's connections and the replies that
// differ from the AI chat's. On a market-proxy connection the tools read
// the key owner's own proxies, candles imported with curl through the
// proxy's save route.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/agents/served_agents.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "global/time.hpp"
#include "types/types.hpp"
#include "user/twofa.hpp"
#include "support/run_process.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

using json = nlohmann::json;

class TAMcpServed : public agentstest::AgentsServedTest {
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
    change_program_ = [s = script_](server::Program program) {
      program.slot_fillers.push_back([s] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, s); });
      return program;
    };
    StartAgents("agents_ta_mcp");
    if (IsSkipped() || HasFatalFailure()) return;
    // The administrator holds the keys (the key routes are theirs and ask
    // for a one-time code); the ordinary user's connection is someone
    // else's. The program makes connections of its own for the
    // administrator, so the calls name theirs.
    mine_ = AddConnection(root_, "Main venue");
    theirs_ = AddConnection(ann_, "Ann's venue");
    totp_ = EnableTotp(root_);
  }

  std::uint64_t AddConnection(std::uint64_t user, const std::string& label, const std::string& service = "venue") {
    datasrc::core::Connection c{.Label = label, .UserID = user, .Type = "builtin", .Service = service,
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

  // The output of `cmd` run by sh, standard error joined.
  static std::string Sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
  }
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // Saves a proxy configuration `symbol` of `client`'s user with a CSV of
  // one-minute candles, as the proxy page uploads one.
  json ImportCandles(testsupport::RawClient& client, const std::string& symbol,
                     const std::vector<std::array<int, 5>>& rows, std::int64_t first) {
    const std::filesystem::path csv = server_->Dir() / (symbol + ".csv");
    {
      std::ofstream f(csv);
      f << "openTime,open,high,low,close,volume\n";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        f << global::Time::FromUnix(first + static_cast<std::int64_t>(i) * 60).UTC().Format("2006-01-02 15:04:05+00");
        for (int v : rows[i]) f << ",\"" << v << "\"";
        f << "\n";
      }
    }
    const auto crumb = json::parse(client.Send("GET", "/crumb").body, nullptr, false);
    const json cfg = {{"symbol", symbol}, {"connectionId", 0}, {"startDate", "2024-01-01T00:00:00Z"},
                      {"enabled", true}};
    const std::string out =
        Sh("curl -s -H " + Quote("Cookie: " + client.CookieHeader()) + " -H " +
           Quote("X-CSRF-Token: " + crumb["data"].value("crumb", "")) + " -F " + Quote("config=" + cfg.dump()) +
           " -F " + Quote("importFile=@" + csv.string()) + " " +
           Quote("http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/market_proxy/config/save"));
    return json::parse(out, nullptr, false);
  }

  static std::uint64_t ProxyConnection(std::uint64_t user) {
    auto rows = db::MainDB().Query("SELECT id FROM datasrc_connections WHERE user_id = ? AND service = ?",
                                   {user, std::string("market_proxy")});
    if (!rows.ok() || rows->size() != 1) return 0;
    return static_cast<std::uint64_t>(rows->rows[0][0].Int());
  }

  static json Reply(const json& result) {
    if (!result.contains("content") || result["content"].empty()) return result;
    return json::parse(result["content"][0].value("text", ""), nullptr, false);
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::uint64_t mine_ = 0, theirs_ = 0;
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

// A key owner whose market-proxy connection holds imported candles: the
// tools read them by the proxy's own name, also while no proxy records
// anywhere; another user's connection and another user's proxy are
// refused, and a connection without the app names the app.
TEST_P(TAMcpServed, TheToolsReadTheKeyOwnersOwnMarketProxyCandles) {
  const std::string token = Key({"agents.marketdata.read"});
  const json tools = Inspect(token, {"--method", "tools/list"});
  ASSERT_TRUE(tools.contains("tools")) << tools;
  auto call = [&](const std::string& tool, std::uint64_t conn, const std::string& symbol,
                  std::vector<std::string> args) {
    std::vector<std::string> argv = {"--method", "tools/call", "--tool-name", Named(tools, tool), "--tool-arg",
                                     "market=" + json{{"symbol", symbol}, {"assetType", "spot"}}.dump(),
                                     "connectionId=" + std::to_string(conn)};
    for (auto& a : args) argv.push_back(a);
    return Inspect(token, argv);
  };

  auto send = [](testsupport::RawClient& c, const std::string& route) {
    const auto r = c.Send("POST", route, R"({"appId":"market_proxy"})");
    return json::parse(r.body, nullptr, false).value("result", false);
  };
  // A market-proxy connection of the key owner while the app is off for
  // them (the program may have switched it on for the administrator).
  if (ProxyConnection(root_) != 0) ASSERT_TRUE(send(*admin_, "/api/apps/disable"));
  ASSERT_EQ(ProxyConnection(root_), 0u);
  const std::uint64_t stale = AddConnection(root_, "Old proxy", "market_proxy");
  const json off = call("ta_indicator", stale, "ROOTCSV", {"timeframe=1m", "indicator=sma"});
  EXPECT_NE(off.dump().find("the Market Proxy app (market_proxy) is disabled for you"), std::string::npos) << off;
  ASSERT_TRUE(db::MainDB().DeleteWhere<datasrc::core::Connection>("id = ?", {stale}).ok());

  auto enable = [&](testsupport::RawClient& c) { return send(c, "/api/apps/enable"); };
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE id = ?", {ann_});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  const json grant = {{"roleId", static_cast<std::int64_t>(role->rows[0][0].Int())},
                      {"appIds", {"brimel_agents", "market_proxy"}}};
  const auto granted = admin_->Send("POST", "/api/roles/apps/set", grant.dump());
  ASSERT_EQ(json::parse(granted.body, nullptr, false).value("result", false), true) << granted.body;
  ASSERT_TRUE(enable(*admin_));
  ASSERT_TRUE(enable(*user_));
  const std::uint64_t mine = ProxyConnection(root_), hers = ProxyConnection(ann_);
  ASSERT_NE(mine, 0u);
  ASSERT_NE(hers, 0u);

  // Forty minutes of January 2024: open, high, low, close, volume.
  constexpr std::int64_t k2024 = 1'704'067'200;
  std::vector<std::array<int, 5>> rows;
  for (int i = 0; i < 40; ++i) {
    const int close = 100 + (i * 7) % 13 + i / 3;
    rows.push_back({close - 1, close + 3, close - 4, close, 10 + i % 6});
  }
  const json saved = ImportCandles(*admin_, "ROOTCSV", rows, k2024);
  ASSERT_EQ(saved.value("result", false), true) << saved;
  std::vector<std::array<int, 5>> other = rows;
  for (auto& r : other) r = {5000, 5000, 5000, 5000, 1};
  const json hers_saved = ImportCandles(*user_, "ANNCSV", other, k2024);
  ASSERT_EQ(hers_saved.value("result", false), true) << hers_saved;

  // The simple average of the closes ending at row `last`.
  auto sma = [&](std::size_t last, std::size_t n) {
    double sum = 0;
    for (std::size_t i = last + 1 - n; i <= last; ++i) sum += rows[i][3];
    return sum / static_cast<double>(n);
  };
  const json ind_call = call("ta_indicator", mine, "ROOTCSV", {"timeframe=1m", "indicator=sma", "period=5", "tail=3"});
  const json ind = Reply(ind_call);
  ASSERT_TRUE(ind.contains("result")) << ind_call;
  EXPECT_EQ(ind["connection"], "Market Proxy");
  EXPECT_NEAR(std::stod(ind["result"]["current"]["sma"].get<std::string>()), sma(39, 5), 1e-9) << ind;
  ASSERT_EQ(ind["result"]["series"]["sma"].size(), 3u) << ind;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(std::stod(ind["result"]["series"]["sma"][k].get<std::string>()), sma(37 + k, 5), 1e-9) << ind;
  }

  // Five-minute candles: the newest four buckets of the forty minutes.
  const json candles_call = call("market_candles", mine, "rootcsv", {"timeframe=5m", "limit=4"});
  const json candles = Reply(candles_call);
  ASSERT_TRUE(candles.contains("candles")) << candles_call;
  ASSERT_EQ(candles["candles"].size(), 4u) << candles;
  for (std::size_t b = 0; b < 4; ++b) {
    const std::size_t from = 20 + 5 * b;
    int high = rows[from][1], low = rows[from][2], volume = 0;
    for (std::size_t i = from; i < from + 5; ++i) {
      high = std::max(high, rows[i][1]);
      low = std::min(low, rows[i][2]);
      volume += rows[i][4];
    }
    const json& c = candles["candles"][b];
    EXPECT_EQ(c["time"], k2024 + static_cast<std::int64_t>(from) * 60) << c;
    EXPECT_EQ(std::stod(c["open"].get<std::string>()), rows[from][0]) << c;
    EXPECT_EQ(std::stod(c["high"].get<std::string>()), high) << c;
    EXPECT_EQ(std::stod(c["low"].get<std::string>()), low) << c;
    EXPECT_EQ(std::stod(c["close"].get<std::string>()), rows[from + 4][3]) << c;
    EXPECT_EQ(std::stod(c["volume"].get<std::string>()), volume) << c;
  }

  // Ann's connection, and Ann's proxy on the key owner's own connection.
  const json theirs = call("ta_indicator", hers, "ANNCSV", {"timeframe=1m", "indicator=sma"});
  EXPECT_NE(theirs.dump().find("connection " + std::to_string(hers) + " not found"), std::string::npos) << theirs;
  EXPECT_EQ(theirs.dump().find("5000"), std::string::npos) << theirs;
  const json named = call("ta_overview", mine, "ANNCSV", {});
  EXPECT_NE(named.dump().find("no market \\\"ANNCSV\\\" among your market proxies (ROOTCSV)"), std::string::npos)
      << named;
  EXPECT_EQ(named.dump().find("5000"), std::string::npos) << named;
}

INSTANTIATE_TEST_SUITE_P(Engines, TAMcpServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

}  // namespace
