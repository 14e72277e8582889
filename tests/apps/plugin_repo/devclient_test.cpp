// The python3 developer tool against the running test edition, on SQLite
// and PostgreSQL: its signed calls pass the server's check, and the release
// tickets it signs are the ones the plugin host verifies (and, once the
// author key is revoked, refuses on its update check); its canonical
// ticket form is the plugin host's byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/plugin_repo/dev_fixture.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "codec/base64.hpp"
#include "context/context.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "pluginmgr/repo/ticket.hpp"
#include "pluginmgr/update/update.hpp"
#include "testedition/plugins_app.hpp"

namespace {

using namespace plugin_repo_test;
using nlohmann::json;

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the tool with /usr/bin/python3; `input` goes to a file read as stdin.
ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
  std::string cmd = "/usr/bin/python3 '" PLUGIN_REPO_DEVCLIENT "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  if (!input.empty()) {
    const std::string path = ::testing::TempDir() + "/devclient-input.json";
    std::ofstream(path, std::ios::binary) << input;
    cmd += " < '" + path + "'";
  }
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(PluginRepoDevClient, CanonicalTicketsMatchThePluginHost) {
  const std::string cases[] = {
      R"({"v":1,"pluginId":"p","version":"1.0.0","sha256":"ab","keyId":"ed25519:x","keyVersion":2,"issuedAt":"t"})",
      R"({"z":"<script>&amp;</script>","a":"tab\there\nnew\rline\b\f","m":"\u0001\u001f\u007f"})",
      R"({"é":"ünïcode ✓","e":"\u2028\u2029","E":"quote \" back \\ slash /"})",
      R"({"nested":{"b":[1,-2,3,{"y":true,"x":null}],"a":false},"n":9007199254740993})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = ::json::Parse(text);
    ASSERT_TRUE(parsed.ok());
    ToolRun r = Tool({"canonical"}, text);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, pluginmgr::CanonicalJSON(*parsed));
  }
}

class DevClientServed : public DevServed {
 protected:
  void SetUp() override {
    // The test edition's plugin host too, to install what the tool publishes.
    change_program_ = [](server::Program p) { return testedition::WithPluginsApp(std::move(p)); };
    StartRepoEdition("plugin_repo_devclient");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LiftDeveloperRateLimits());
  }
  json Dev(const json& key, std::vector<std::string> args) {
    std::vector<std::string> all = {"--url", "http://127.0.0.1:" + std::to_string(server_->Port()), "--key",
                                    key["key"], "--secret", key["secret"]};
    all.insert(all.end(), args.begin(), args.end());
    ToolRun r = Tool(all);
    json out = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.out;
    return out;
  }
};

TEST_P(DevClientServed, ToolPublishesAReleaseThePluginHostAccepts) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  json who = Dev(key, {"whoami"});
  EXPECT_EQ(who["result"], true) << who.dump();
  EXPECT_EQ(who["data"]["id"], repo);

  // A wrong secret is refused as any other bad signature.
  json forged = key;
  forged["secret"] = std::string(64, '0');
  EXPECT_EQ(Dev(forged, {"whoami"}), Refused("Invalid signature"));

  const std::string seed(64, '7');
  ASSERT_EQ(Dev(key, {"register-key", "--seed-hex", seed, "--key-version", "2"})["result"], true);
  auto author = db::MainDB().First<plugin_repo::RepoAuthorKey>("plugin_repo_id = ?", {repo});
  ASSERT_TRUE(author.ok());
  EXPECT_EQ(author->KeyVersion, 2);

  const std::string file = std::string(TEST_PLUGIN_DIR) + "/installable_v1.wasm";
  json pub = Dev(key, {"publish", file, "--plugin-id", "testplug", "--version", "1.0.0", "--seed-hex", seed,
                       "--key-version", "2", "--changelog", "first <release> & more"});
  ASSERT_EQ(pub["result"], true) << pub.dump();
  auto release = db::MainDB().First<plugin_repo::RepoPluginRelease>("id = ?", {pub["data"]["id"].get<std::uint64_t>()});
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->Changelog, "first <release> & more");

  // The ticket as the plugin host reads it: its author key, its digest.
  pluginmgr::Ticket t;
  ASSERT_FALSE(rec::FromJSON(release->Ticket, t));
  EXPECT_EQ(t.KeyID, author->KeyID);
  EXPECT_EQ(t.Sha256, release->Sha256);
  EXPECT_EQ(t.PluginID, "testplug");
  auto pub_raw = codec::Base64Decode(author->Pubkey, codec::kStdEncoding);
  ASSERT_TRUE(pub_raw.ok());
  EXPECT_FALSE(pluginmgr::VerifyTicket(*pub_raw, t, release->TicketSig));
  EXPECT_EQ(plugin_repo::KeyIDForPubkey(*pub_raw), author->KeyID);
  // A ticket changed after signing does not verify.
  pluginmgr::Ticket changed = t;
  changed.Version = "1.0.1";
  EXPECT_TRUE(pluginmgr::VerifyTicket(*pub_raw, changed, release->TicketSig));
}

// The plugin host of an instance (this one, through its own public URL)
// installs what the tool published; once the owner revokes the author key,
// the next update check blocks the plugin and a new install is refused.
TEST_P(DevClientServed, RevokedAuthorKeyIsRefusedOnTheNextUpdateCheck) {
  json created = Post("/repos/create", json{{"name", "Alpha"}, {"slug", "alpha"}, {"isPublic", true}});
  ASSERT_EQ(created["result"], true) << created.dump();
  const std::uint64_t repo = created["data"]["id"];
  const json key = NewKey(repo, "dev");
  const std::string seed(64, '5');
  ASSERT_EQ(Dev(key, {"register-key", "--seed-hex", seed, "--key-version", "1"})["result"], true);
  const std::string file = std::string(TEST_PLUGIN_DIR) + "/installable_v1.wasm";
  ASSERT_EQ(Dev(key, {"publish", file, "--plugin-id", "testplug", "--version", "1.0.0", "--seed-hex", seed})["result"],
            true);
  auto author = db::MainDB().First<plugin_repo::RepoAuthorKey>("plugin_repo_id = ?", {repo});
  ASSERT_TRUE(author.ok());

  ASSERT_NO_FATAL_FAILURE(EnableApp(*owner_, "plugins_app"));
  auto host = [&](const std::string& route, const json& body) {
    return json::parse(owner_->Send("POST", route, body.dump()).body, nullptr, false);
  };
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_->Port()) + "/pubrest/plugin_repo/v1/alpha/index";
  json added = host("/api/plugins/repos/add", {{"url", url}});
  ASSERT_EQ(added["result"], true) << added.dump();
  json listing = host("/api/plugins/repos/plugins", {{"appId", "plugins_app"}, {"repoUrl", url}});
  ASSERT_EQ(listing["result"], true) << listing.dump();
  ASSERT_EQ(listing["data"]["items"].size(), 1u) << listing.dump();
  const json latest = listing["data"]["items"][0]["latest"];
  const json install = {{"wasmInstallUrl", latest["wasmInstallUrl"]}, {"repoUrl", url},
                        {"sha256", latest["sha256"]},                 {"pluginId", "testplug"},
                        {"version", latest["version"]},               {"ticket", latest.value("ticket", "")},
                        {"ticketSig", latest.value("ticketSig", "")}};
  json prepared = host("/api/plugintest/plugins/install/fromRepo", install);
  ASSERT_EQ(prepared["result"], true) << prepared.dump();
  EXPECT_EQ(prepared["data"]["verified"], true);
  EXPECT_EQ(prepared["data"]["authorKeyId"], author->KeyID);
  ASSERT_EQ(host("/api/plugintest/plugins/install/confirm", prepared["data"]["newPlugin"])["result"], true);

  auto blocked = [] {
    auto rows = db::MainDB().Query("SELECT blocked, blocked_reason FROM plugins WHERE plugin_id = ?", {"testplug"});
    EXPECT_TRUE(rows.ok() && rows->rows.size() == 1);
    if (!rows.ok() || rows->rows.empty()) return std::make_pair(false, std::string("no record"));
    return std::make_pair(rows->rows[0][0].Int() != 0, rows->rows[0][1].String());
  };
  ASSERT_FALSE(pluginmgr::CheckForPluginUpdates(context::Background()));
  EXPECT_EQ(blocked(), std::make_pair(false, std::string()));

  ASSERT_EQ(Post("/author-keys/" + std::to_string(author->ID) + "/revoke", std::string())["result"], true);
  ASSERT_FALSE(pluginmgr::CheckForPluginUpdates(context::Background()));
  EXPECT_EQ(blocked(),
            std::make_pair(true, "Author signing key " + author->KeyID + " has been revoked by the repository."));
  json again = host("/api/plugintest/plugins/install/fromRepo", install);
  EXPECT_EQ(again["result"], false) << again.dump();
  EXPECT_EQ(again["data"], "Release ticket verification failed — refusing to install") << again.dump();
}

INSTANTIATE_TEST_SUITE_P(Dialects, DevClientServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
