// Plugin-backed connections on a running server, over HTTP as the web
// client meets them, on SQLite and PostgreSQL: an administrator installs the
// exchange test plugin through the data sources' plugin routes and the "cex"
// list shows it with its fields, read from the plugin itself; a saved
// connection's plugin sees the opened key while the row keeps ciphertext,
// serves candles fetched from a loopback venue, shares one upstream socket
// (an npm ws peer) between two candle subscribers and survives a trap.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "db/store.hpp"
#include "fsbrowse/keys.hpp"
#include "support/loopback_http_server.hpp"
#include "support/served_edition.hpp"
#include "support/ws_peer.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RawClient;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PluginServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("datasrc_plugin");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser", "Secret-123");
    fs::create_directories(server_->Dir() / "picker" / "incoming");
    ASSERT_FALSE(
        conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, (server_->Dir() / "picker").string()));
  }

  json Post(const std::string& route, const json& body) {
    auto res = admin_->Send("POST", route, body.dump());
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // The plugin in the picker with its network targets on `port` (HTTP) and
  // `ws_port` (streams), installed.
  void Install(const std::string& variant, int port, int ws_port = 65534) {
    std::string bytes = ReadFile(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".wasm");
    for (const auto& [placeholder, value] : {std::pair{std::string("65535"), std::to_string(port)},
                                             std::pair{std::string("65534"), std::to_string(ws_port)}}) {
      ASSERT_EQ(value.size(), 5u);
      for (auto at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at + 5)) {
        bytes.replace(at, 5, value);
      }
    }
    std::ofstream(server_->Dir() / "picker" / "incoming" / (variant + ".wasm"), std::ios::binary) << bytes;
    json prepared = Post("/api/datasrc/plugins/install", {{"path", "/incoming/" + variant + ".wasm"}});
    ASSERT_EQ(prepared["result"], true) << prepared;
    json confirmed = Post("/api/datasrc/plugins/install/confirm", prepared["data"]["newPlugin"]);
    ASSERT_EQ(confirmed["result"], true) << confirmed;
  }

  RawClient* admin_ = nullptr;
};

TEST_P(PluginServed, InstalledExchangeJoinsTheSupportedList) {
  testsupport::LoopbackHTTPServer rest([](const testsupport::Request&) { return testsupport::Reply{.body = "[]"}; });
  if (std::to_string(rest.Port()).size() != 5) GTEST_SKIP() << "the placeholder port has five digits";
  Install("exchange", rest.Port());

  auto supported = json::parse(admin_->Send("GET", "/api/datasrc/supported/cex").body, nullptr, false);
  json entry;
  for (const auto& s : supported["data"]) {
    if (s["service"] == "exchange") entry = s;
  }
  ASSERT_FALSE(entry.is_null()) << supported;
  EXPECT_EQ(entry["type"], "plugin");
  EXPECT_EQ(entry["configFields"][0]["name"], "apiKey");
  EXPECT_EQ(entry["configFields"][0]["encrypt"], true);

  // The data sources' plugin specs and routes are the manager's.
  auto specs = json::parse(admin_->Send("GET", "/api/datasrc/plugins/specs").body, nullptr, false);
  std::vector<std::string> categories;
  for (const auto& s : specs["data"]) categories.push_back(s["category"]);
  EXPECT_EQ(categories, (std::vector<std::string>{"cex", "dex", "file", "chain"})) << specs;
}

// FNV-1a as the test plugin computes it over its init data.
std::string Fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

TEST_P(PluginServed, SavedConnectionServesCandlesSharesItsStreamAndSurvivesATrap) {
  testsupport::WsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  testsupport::LoopbackHTTPServer rest([](const testsupport::Request& r) {
    testsupport::Reply reply;
    reply.body = r.target.find("timeframe=1m&limit=3") != std::string::npos
                     ? R"([[1000,"1","2","0.5","1.5","10"],[2000,"1.5","2","1","1.8","11"],[3000,"1.8","2.2","1.7","2","12"]])"
                     : "[]";
    return reply;
  });
  if (std::to_string(rest.Port()).size() != 5 || std::to_string(peer.Port()).size() != 5) {
    GTEST_SKIP() << "the placeholder ports have five digits";
  }
  Install("exchange", rest.Port(), peer.Port());

  // Saved as the web client saves it; the row holds the key sealed.
  const json config{{"apiKey", "k-served-secret"},
                    {"restBase", rest.URL()},
                    {"wsBase", "ws://127.0.0.1:" + std::to_string(peer.Port())}};
  json saved = Post("/api/datasrc/connection/save",
                    {{"label", "venue"}, {"category", "cex"}, {"service", "exchange"}, {"pluginId", "exchange"}, {"configuration", config}});
  ASSERT_EQ(saved["result"], true) << saved;
  auto rows = db::MainDB().Query("SELECT id, configuration FROM datasrc_connections WHERE service = ?", {"exchange"});
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  const auto id = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  EXPECT_EQ(rows->rows[0][1].Text().find("k-served-secret"), std::string::npos) << rows->rows[0][1].Text();
  const std::string route = "/api/datasrc/connections/" + std::to_string(id) + "/command";
  auto command = [&](const json& cmd, int status = 200) {
    auto res = admin_->Send("POST", route, cmd.dump());
    EXPECT_EQ(res.status, status) << res.body;
    return json::parse(res.body, nullptr, false);
  };

  // `init` was given the opened configuration: its hash is the plain text's.
  json hash = command({{"name", "configHash"}, {"forceRefresh", true}});
  ASSERT_EQ(hash["result"], true) << hash;
  EXPECT_EQ(hash["data"]["hash"], Fnv(config.dump()));

  const json market{{"symbol", "BTC/USDT"}, {"assetType", "spot"}};
  json candles = command({{"name", "getOHLCV"},
                          {"params", {{"market", market}, {"timeframe", "1m"}, {"limit", 3}}},
                          {"forceRefresh", true}});
  ASSERT_EQ(candles["result"], true) << candles;
  ASSERT_EQ(candles["data"].size(), 3u) << candles;
  for (std::size_t i = 1; i < candles["data"].size(); ++i) {
    EXPECT_LT(candles["data"][i - 1][0], candles["data"][i][0]) << candles;
  }
  EXPECT_EQ(candles.dump().find("k-served-secret"), std::string::npos);
  json refused = command({{"name", "getOHLCV"}, {"params", {{"market", market}}}}, 400);
  EXPECT_EQ(refused["result"], false) << refused;
  EXPECT_NE(refused["error"].get<std::string>().find("Timeframe"), std::string::npos) << refused;

  // Two candle subscribers of the typed client: one upstream, one socket.
  auto owner = db::MainDB().Query("SELECT user_id FROM datasrc_connections WHERE id = ?", {id});
  ASSERT_TRUE(owner.ok() && owner->rows.size() == 1);
  const datasrc::helpers::exchange::ExchangeDataSrc ex(
      {.UserID = static_cast<std::uint64_t>(owner->rows[0][0].Int()), .ConnectionID = id});
  datasrc::helpers::exchange::Market m;
  m.Symbol = "BTC/USDT";
  m.AssetType = "spot";
  auto [sc, stop] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  auto a = ex.OHLCVStream(sc, {.Market = m, .Timeframe = "1m"});
  auto b = ex.OHLCVStream(sc, {.Market = m, .Timeframe = "1m"});
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  for (auto* q : {&*a, &*b}) {
    auto item = (*q)->Receive(sc);
    ASSERT_TRUE(item.ok()) << "no candle came";
    EXPECT_GE(item->Data["openTime"].get<std::int64_t>(), 1700000000);
    EXPECT_FALSE(item->Data["close"].get<std::string>().empty());
  }
  auto stats = json::parse(testsupport::RawClient(static_cast<std::uint16_t>(peer.Port())).Send("GET", "/stats").body,
                           nullptr, false);
  EXPECT_EQ(stats["paths"]["/candles"], 1) << stats;
  EXPECT_EQ(datasrc::Manager()->Actors().StreamCount(id), 1u);
  stop();

  // A trap on the used instance is answered by a rebuilt one; a trap of the
  // rebuilt one as well is reported, and the connection serves on.
  json recovered = command({{"name", "__trapUsed"}, {"forceRefresh", true}});
  EXPECT_EQ(recovered["result"], true) << recovered;
  json trapped = command({{"name", "__trap"}, {"forceRefresh", true}}, 400);
  EXPECT_EQ(trapped["result"], false) << trapped;
  EXPECT_NE(trapped.dump().find("wasm error: unreachable"), std::string::npos) << trapped;
  json after = command({{"name", "configHash"}, {"forceRefresh", true}});
  EXPECT_EQ(after["data"]["hash"], hash["data"]["hash"]) << after;
}

// A plugin connection saved with a wrong port, then with the right one,
// works at once: the save reaches the running plugin instance, which is
// built again with the saved settings (its init data hashes to them).
TEST_P(PluginServed, ASavedPluginConnectionTakesItsNewSettingsWithoutARestart) {
  testsupport::LoopbackHTTPServer rest([](const testsupport::Request&) {
    return testsupport::Reply{.body = R"([[1000,"1","2","0.5","1.5","10"]])"};
  });
  if (std::to_string(rest.Port()).size() != 5) GTEST_SKIP() << "the placeholder port has five digits";
  Install("exchange", rest.Port());
  // A port nothing listens on, and one the plugin may not reach.
  testsupport::LoopbackHTTPServer closed([](const testsupport::Request&) { return testsupport::Reply{}; });
  const std::string wrong = closed.URL();
  closed.Stop();

  auto save = [&](const json& body) {
    json saved = Post("/api/datasrc/connection/save", body);
    EXPECT_EQ(saved["result"], true) << saved;
  };
  const json first{{"apiKey", "k-port"}, {"restBase", wrong}};
  save({{"label", "venue"}, {"category", "cex"}, {"service", "exchange"}, {"pluginId", "exchange"},
        {"configuration", first}});
  auto rows = db::MainDB().Query("SELECT id FROM datasrc_connections WHERE service = ?", {"exchange"});
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  const auto id = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  const std::string route = "/api/datasrc/connections/" + std::to_string(id) + "/command";
  auto command = [&](const json& cmd) { return json::parse(admin_->Send("POST", route, cmd.dump()).body, nullptr, false); };
  const json candles{{"name", "getOHLCV"},
                     {"params", {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}}, {"timeframe", "1m"}, {"limit", 1}}},
                     {"forceRefresh", true}};
  EXPECT_EQ(command(candles)["result"], false) << "the wrong port answered";
  EXPECT_EQ(command({{"name", "configHash"}, {"forceRefresh", true}})["data"]["hash"], Fnv(first.dump()));

  save({{"id", id}, {"label", "venue"}, {"category", "cex"}, {"service", "exchange"}, {"pluginId", "exchange"},
        {"configuration", {{"apiKey", "********"}, {"restBase", rest.URL()}}}});
  json fixed = command(candles);
  ASSERT_EQ(fixed["result"], true) << fixed;
  EXPECT_EQ(fixed["data"].size(), 1u) << fixed;
  const json second{{"apiKey", "k-port"}, {"restBase", rest.URL()}};
  EXPECT_EQ(command({{"name", "configHash"}, {"forceRefresh", true}})["data"]["hash"], Fnv(second.dump()));
}

INSTANTIATE_TEST_SUITE_P(Engines, PluginServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
