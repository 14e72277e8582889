// The python3 developer tool against the running test edition, on SQLite
// and PostgreSQL: its signed calls pass the server's check, and the release
// tickets it signs are the ones the plugin host verifies; its canonical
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
#include "db/store.hpp"
#include "global/json.hpp"
#include "pluginmgr/repo/ticket.hpp"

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

INSTANTIATE_TEST_SUITE_P(Dialects, DevClientServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
