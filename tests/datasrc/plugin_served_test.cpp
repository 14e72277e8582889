// Plugin-backed connections on a running server, over HTTP as the web
// client meets them, on SQLite and PostgreSQL: an administrator installs the
// exchange test plugin through the data sources' plugin routes and the "cex"
// list shows it with its fields, read from the plugin itself.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "conf/config.hpp"
#include "datasrc/datasrc.hpp"
#include "db/store.hpp"
#include "server/running_server.hpp"
#include "support/loopback_http_server.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using servertest::RawClient;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PluginServed : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    server_.emplace(servertest::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dialect = GetParam()});
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady()) << "server did not start";
    admin_.emplace(server_->Port());
    admin_->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    fs::create_directories(server_->Dir() / "picker" / "incoming");
    ASSERT_FALSE(
        conf::Instance(conf::kCoreAppID).SetString(0, "filepicker.root", (server_->Dir() / "picker").string()));
  }

  json Post(const std::string& route, const json& body) {
    auto res = admin_->Send("POST", route, body.dump());
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // The plugin in the picker with its network target on `port`, installed.
  void Install(const std::string& variant, int port) {
    std::string bytes = ReadFile(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".wasm");
    const std::string p = std::to_string(port);
    ASSERT_EQ(p.size(), 5u);
    for (auto at = bytes.find("65535"); at != std::string::npos; at = bytes.find("65535", at + 5)) {
      bytes.replace(at, 5, p);
    }
    std::ofstream(server_->Dir() / "picker" / "incoming" / (variant + ".wasm"), std::ios::binary) << bytes;
    json prepared = Post("/api/datasrc/plugins/install", {{"path", "/incoming/" + variant + ".wasm"}});
    ASSERT_EQ(prepared["result"], true) << prepared;
    json confirmed = Post("/api/datasrc/plugins/install/confirm", prepared["data"]["newPlugin"]);
    ASSERT_EQ(confirmed["result"], true) << confirmed;
  }

  std::optional<servertest::RunningServer> server_;
  std::optional<RawClient> admin_;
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

INSTANTIATE_TEST_SUITE_P(Engines, PluginServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
