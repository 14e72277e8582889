// The developer endpoints in the running test edition, on SQLite and
// PostgreSQL: uploads stored by digest, publishing from the file's own
// metadata (directly or as a review submission), the developer's entries,
// releases, author keys and e-mail, and the owner notification.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/plugin_repo/dev_fixture.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "httpclient/keys.hpp"
#include "notifications/registry.hpp"

namespace {

using namespace plugin_repo_test;
using nlohmann::json;
namespace fs = std::filesystem;

std::string ReadPlugin(const std::string& name) {
  std::ifstream in(std::string(TEST_PLUGIN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Multipart(const std::string& bytes, const std::string& filename = "plugin.wasm",
                      const std::string& field = "file") {
  return "--devb0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/wasm\r\n\r\n" + bytes + "\r\n--devb0undary--\r\n";
}
constexpr const char* kFormType = "multipart/form-data; boundary=devb0undary";

std::string Sha(const std::string& bytes) {
  crypto::Sha256Stream h;
  h.Update(bytes);
  return h.FinishHex();
}

// A channel that keeps what it was asked to send.
class RecordingChannel : public notifications::Service {
 public:
  RecordingChannel(std::uint64_t id, std::uint64_t user) : id_(id), user_(user) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "ntfy"; }
  std::uint64_t GetUserID() const override { return user_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "recording"; }
  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    std::lock_guard lock(mu_);
    sent_.push_back({title, message, rcpt});
    return {};
  }
  global::Error Shutdown() override { return {}; }
  std::vector<std::vector<std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::uint64_t id_;
  std::uint64_t user_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> sent_;
};

class DevAPIServed : public DevServed {
 protected:
  void SetUp() override {
    StartRepoEdition("plugin_repo_devapi");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LiftDeveloperRateLimits());
  }

  json Upload(const json& key, const std::string& bytes, const std::string& filename = "plugin.wasm") {
    return Call(key, "/files/upload", Multipart(bytes, filename), kFormType);
  }
  // Each publish has a changelog of its own, so that two publishes within
  // one second are two requests, not a replay of one.
  json Publish(const json& key, const std::string& sha, const std::string& channel = "stable") {
    const std::string changelog = "release " + std::to_string(++publishes_);
    return Call(key, "/releases/publish",
                json{{"sha256", sha}, {"channel", channel}, {"changelog", changelog}, {"ticket", "t"}, {"ticketSig", "s"}});
  }
  int publishes_ = 0;
  static std::int64_t Seq(std::uint64_t repo_id) {
    return Count("SELECT index_seq FROM plugin_repo_repos WHERE id = ?", {repo_id});
  }
  static void SetSetting(const std::string& key, const std::string& value) {
    ASSERT_FALSE(conf::Instance(plugin_repo::PluginRepoApp::kID).SetString(0, key, value));
  }
  static void SetMB(std::int64_t mb) {
    ASSERT_FALSE(conf::Instance(plugin_repo::PluginRepoApp::kID).SetInt(0, "upload.maxFileSizeMB", mb));
  }
};

TEST_P(DevAPIServed, UploadsAreStoredOncePerContent) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  const std::string wasm = ReadPlugin("installable_v1.wasm");
  ASSERT_FALSE(wasm.empty());
  const std::string sha = Sha(wasm);
  const std::string stored = plugin_repo::PluginRepoApp::FilesDir() + "/" + sha + ".wasm";

  // A hostile file name changes nothing: the file is named by its digest.
  json first = Upload(key, wasm, "../../escape.wasm");
  ASSERT_EQ(first["result"], true) << first.dump();
  EXPECT_EQ(first["data"], json({{"sha256", sha}, {"fileSize", wasm.size()}, {"exists", false}}));
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), wasm.size());
  EXPECT_FALSE(fs::exists(plugin_repo::PluginRepoApp::FilesDir() + "/../../escape.wasm"));

  // Known content: nothing written, the stored size answered.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugin_repo_files SET file_size = 7 WHERE sha256 = ?", {sha}).ok());
  EXPECT_EQ(Upload(key, wasm)["data"], json({{"sha256", sha}, {"fileSize", 7}, {"exists", true}}));
  // Its file gone from disk: stored again, with a fresh row.
  fs::remove(stored);
  EXPECT_EQ(Upload(key, wasm)["data"], json({{"sha256", sha}, {"fileSize", wasm.size()}, {"exists", false}}));
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_files WHERE sha256 = ?", {sha}), 1);
  EXPECT_EQ(Count("SELECT file_size FROM plugin_repo_files WHERE sha256 = ?", {sha}),
            static_cast<std::int64_t>(wasm.size()));

  // The temporary files were the app's own and are gone.
  const std::string tmp = files::AppDataDir(plugin_repo::PluginRepoApp::kID, {"uploads"});
  struct stat st{};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(tmp));

  // Two uploads of one file name at once, different content: two files.
  std::vector<std::string> contents = {ModuleWith(std::string(100, 'a')), ModuleWith(std::string(100, 'b'))};
  std::vector<json> replies(2);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&, i] { replies[i] = Upload(key, contents[i], "same.wasm"); });
    }
    for (auto& t : ts) t.join();
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(replies[i]["data"]["sha256"], Sha(contents[i])) << replies[i].dump();
    std::ifstream in(plugin_repo::PluginRepoApp::FilesDir() + "/" + Sha(contents[i]) + ".wasm", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), contents[i]);
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_P(DevAPIServed, UploadSizeIsCheckedFromTheDeclaredLength) {
  const json key = NewKey(Repo("Alpha", "alpha"), "dev");
  ASSERT_NO_FATAL_FAILURE(SetMB(1));
  const std::string empty_form = Multipart("");
  struct Case {
    const char* name;
    std::size_t body_bytes;
    json expected;
  };
  const std::string too_large = "File too large: 1048577 bytes exceeds the 1 MB limit. Ask the repo owner to increase "
                                "upload.maxFileSizeMB.";
  const Case cases[] = {
      {"exactly the limit", 1'048'576, {}},
      {"one byte more", 1'048'577, Refused(too_large)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ModuleOfSize(c.body_bytes - empty_form.size());
    const std::string body = Multipart(bytes);
    ASSERT_EQ(body.size(), c.body_bytes);
    json r = Call(key, "/files/upload", body, kFormType);
    if (c.expected.is_null()) {
      EXPECT_EQ(r["result"], true) << r.dump();
      EXPECT_EQ(r["data"]["sha256"], Sha(bytes));
    } else {
      EXPECT_EQ(r, c.expected);
    }
  }
  // No file field, and a body that is no form.
  EXPECT_EQ(Call(key, "/files/upload", Multipart("abc", "x.wasm", "other"), kFormType), Refused("No file uploaded."));
  EXPECT_EQ(Call(key, "/files/upload", std::string("{}")), Refused("No file uploaded."));
}

TEST_P(DevAPIServed, PublishBuildsTheEntryFromTheFile) {
  const std::uint64_t alpha = Repo("Alpha", "alpha");
  const std::uint64_t beta = Repo("Beta", "beta");
  const json key = NewKey(alpha, "dev");
  const json beta_key = NewKey(beta, "other");
  const std::string v1 = ReadPlugin("installable_v1.wasm");
  ASSERT_EQ(Upload(key, v1)["result"], true);
  const std::int64_t seq = Seq(alpha);

  json r = Publish(key, Sha(v1));
  ASSERT_EQ(r["result"], true) << r.dump();
  EXPECT_EQ(r["data"]["version"], "1.0.0");
  EXPECT_EQ(r["data"]["sha256"], Sha(v1));
  EXPECT_EQ(r["data"]["fileSize"], v1.size());
  EXPECT_EQ(r["data"]["channel"], "stable");
  EXPECT_EQ(r["data"]["ticket"], "t");
  EXPECT_EQ(Seq(alpha), seq + 1);

  json list = Call(key, "/plugins/list", std::string());
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  const json& entry = list["data"][0];
  EXPECT_EQ(entry["pluginId"], "testplug");
  EXPECT_EQ(entry["appId"], "plugins_app");
  EXPECT_EQ(entry["category"], "probe");
  EXPECT_EQ(entry["version"], "1.0.0");
  EXPECT_EQ(entry["features"], json({"alpha", "beta"}));
  EXPECT_EQ(entry["devKeyId"], key["id"]);
  EXPECT_EQ(entry["active"], true);
  // Only the patterns of the targets travel.
  EXPECT_EQ(entry["resources"]["allowedNetworkTargets"], json::parse(R"([{"pattern":"http://127.0.0.1:65535/*"}])"));
  // Write paths as the plugin declares them, not this server's directories.
  EXPECT_EQ(entry["resources"]["fsWriteAccess"], json({{"/data", "/data"}}));
  EXPECT_FALSE(entry.contains("repos"));

  // The same version again, until its release is deleted.
  EXPECT_EQ(Publish(key, Sha(v1)), Refused("Version 1.0.0 already exists for this plugin.", 1017));
  EXPECT_EQ(Call(key, "/releases/delete", json{{"pluginId", "testplug"}, {"version", "1.0.0"}})["result"], true);
  EXPECT_EQ(Call(key, "/releases/delete", json{{"pluginId", "testplug"}, {"version", "1.0.0"}}),
            Refused("Release not found.", 1018));
  EXPECT_EQ(Publish(key, Sha(v1))["result"], true);

  // Another repository's key cannot take over the entry.
  ASSERT_EQ(Upload(beta_key, v1)["data"]["exists"], true);
  EXPECT_EQ(Publish(beta_key, Sha(v1)), Refused("Failed to create or update plugin entry.", 1000));

  const std::string not_plugin = ModuleWith("not a plugin");
  ASSERT_EQ(Upload(key, not_plugin)["result"], true);
  struct Case {
    const char* name;
    json body;
    json expected;
  };
  const Case cases[] = {
      {"never uploaded", {{"sha256", std::string(64, 'a')}, {"ticket", "t"}, {"ticketSig", "s"}},
       Refused("The referenced file has not been uploaded.")},
      {"not a plugin", {{"sha256", Sha(not_plugin)}, {"ticket", "t"}, {"ticketSig", "s"}},
       Refused("Failed to read plugin metadata from WASM — the binary may be invalid.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(key, "/releases/publish", c.body), c.expected);
  }
  // Missing ticket fields are listed.
  json missing = Call(key, "/releases/publish", json{{"sha256", Sha(v1)}});
  EXPECT_EQ(missing["result"], false);
  EXPECT_EQ(missing["code"], 1009);
  EXPECT_NE(missing.dump().find("Ticket"), std::string::npos) << missing.dump();
  EXPECT_NE(missing.dump().find("TicketSig"), std::string::npos) << missing.dump();
}

TEST_P(DevAPIServed, MetadataThatNeverReturnsIsCutOff) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  const std::string spin = ReadPlugin("meta_spin.wasm");
  ASSERT_FALSE(spin.empty());
  ASSERT_EQ(Upload(key, spin)["result"], true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Publish(key, Sha(spin)), Refused("Failed to read plugin metadata from WASM — the binary may be invalid."));
  const auto took = std::chrono::steady_clock::now() - start;
  // The module's own call limit is 30 s; the publish's is 10 s.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(16));
  EXPECT_EQ(Call(key, "/whoami", std::string())["data"]["id"], repo);
}

TEST_P(DevAPIServed, ReviewTurnsPublishesIntoSubmissions) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  const json other = NewKey(repo, "other");
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugin_repo_repos SET requires_review = ? WHERE id = ?", {true, repo}).ok());
  auto channel = std::make_shared<RecordingChannel>(9001, owner_id_);
  auto strangers = std::make_shared<RecordingChannel>(9002, owner_id_ + 1000);
  notifications::DefaultRegistry().Set(9001, channel);
  notifications::DefaultRegistry().Set(9002, strangers);
  ASSERT_NO_FATAL_FAILURE(SetSetting(
      "submissionNotification",
      R"({"id":9001,"name":"n","type":"ntfy","config":{"title":"New {{.kind}}","message":"m {{.kind}}","rcpt":"r"}})"));

  const std::string v1 = ReadPlugin("installable_v1.wasm");
  ASSERT_EQ(Upload(key, v1)["result"], true);
  const std::int64_t seq = Seq(repo);
  json r = Publish(key, Sha(v1));
  ASSERT_EQ(r["result"], true) << r.dump();
  const std::uint64_t sub_id = r["data"]["submissionId"];
  EXPECT_EQ(r["data"], json({{"submissionId", sub_id}, {"status", "pending"}, {"review", true}}));
  EXPECT_EQ(Seq(repo), seq);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_entries", {}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_releases", {}), 0);
  EXPECT_EQ(channel->Sent(), (std::vector<std::vector<std::string>>{{"New publish", "m publish", "r"}}));

  // The payload keeps what approval needs, in its order.
  auto stored = db::MainDB().First<plugin_repo::Submission>("id = ?", {sub_id});
  ASSERT_TRUE(stored.ok());
  json payload = json::parse(stored->Payload);
  EXPECT_EQ(stored->Payload.find("\"changelog\""), 1u) << stored->Payload;
  EXPECT_EQ(payload["sha256"], Sha(v1));
  EXPECT_EQ(payload["meta"]["pluginId"], "testplug");
  EXPECT_EQ(payload["ticketSig"], "s");

  // A channel of another user is never used.
  ASSERT_NO_FATAL_FAILURE(SetSetting(
      "submissionNotification", R"({"id":9002,"name":"n","type":"ntfy","config":{"title":"t","message":"m","rcpt":"r"}})"));
  ASSERT_EQ(Publish(key, Sha(v1))["result"], true);
  EXPECT_TRUE(strangers->Sent().empty());

  // The developer's list, narrowed; another key sees none of them.
  struct Case {
    const char* name;
    const json* key;
    std::string body;
    std::size_t count;
  };
  const Case lists[] = {
      {"no body", &key, "", 2},
      {"not JSON", &key, "{", 2},
      {"pending publishes", &key, R"({"status":"pending","kind":"publish"})", 2},
      {"other kind", &key, R"({"kind":"release"})", 0},
      {"another key", &other, "", 0},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.name);
    json l = Call(*c.key, "/submissions/list", c.body);
    ASSERT_EQ(l["result"], true) << l.dump();
    EXPECT_EQ(l["data"].size(), c.count);
  }
  json newest = Call(key, "/submissions/list", std::string());
  EXPECT_GT(newest["data"][0]["id"].get<std::uint64_t>(), newest["data"][1]["id"].get<std::uint64_t>());

  // Cancel: only one's own, only while pending.
  EXPECT_EQ(Call(other, "/submissions/cancel", json{{"submissionId", sub_id}}), Refused("Submission not found.", 1018));
  EXPECT_EQ(Call(key, "/submissions/cancel", json{{"submissionId", sub_id}})["result"], true);
  EXPECT_EQ(Call(key, "/submissions/cancel", json{{"submissionId", sub_id}}),
            Refused("Only pending submissions can be cancelled."));
  json cancelled = Call(key, "/submissions/list", json{{"status", "cancelled"}});
  ASSERT_EQ(cancelled["data"].size(), 1u);
  EXPECT_TRUE(cancelled["data"][0].contains("decidedAt"));
  EXPECT_FALSE(cancelled["data"][0].contains("decidedBy"));
  notifications::DefaultRegistry().Remove(9001);
  notifications::DefaultRegistry().Remove(9002);
}

// The owner's own webhook channel, pointed at a python3 http.server on
// loopback that the administrator allowed, receives the publish.
TEST_P(DevAPIServed, ReviewNotifiesTheOwnersWebhook) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugin_repo_repos SET requires_review = ? WHERE id = ?", {true, repo}).ok());

  FILE* peer = ::popen("/usr/bin/python3 '" PLUGIN_REPO_WEBHOOK_PEER "' 30", "r");
  ASSERT_NE(peer, nullptr);
  auto line = [peer] {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, peer) == nullptr) return std::string();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  const std::string port = line();
  ASSERT_FALSE(port.empty());
  ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {"127.0.0.0/8"}));
  json saved = json::parse(owner_->Send("POST", "/api/notification/service/save/webhook",
                                        json{{"label", "Hook"},
                                             {"config", {{"url", "http://127.0.0.1:" + port + "/hook"},
                                                         {"method", "POST"}}}}
                                            .dump())
                               .body,
                           nullptr, false);
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t channel = saved["data"]["id"];
  ASSERT_NO_FATAL_FAILURE(SetSetting(
      "submissionNotification",
      json{{"id", channel},
           {"name", "Hook"},
           {"type", "webhook"},
           {"config", {{"title", "t"}, {"message", R"({"kind":"{{.kind}}","repo":"alpha"})"}, {"rcpt", ""}}}}
          .dump()));

  const std::string v1 = ReadPlugin("installable_v1.wasm");
  ASSERT_EQ(Upload(key, v1)["result"], true);
  json r = Publish(key, Sha(v1));
  EXPECT_EQ(r["result"], true) << r.dump();
  EXPECT_EQ(r["data"]["status"], "pending") << r.dump();

  const std::string path = line();
  const std::string body = line();
  EXPECT_EQ(::pclose(peer), 0);
  EXPECT_EQ(path, "/hook");
  EXPECT_EQ(json::parse(body, nullptr, false), json({{"kind", "publish"}, {"repo", "alpha"}})) << body;
  ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {}));
}

TEST_P(DevAPIServed, EntriesAndReleasesChangeThroughTheKeysRepository) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  const std::string v1 = ReadPlugin("installable_v1.wasm");
  ASSERT_EQ(Upload(key, v1)["result"], true);
  ASSERT_EQ(Publish(key, Sha(v1))["result"], true);
  const std::uint64_t entry_id = Call(key, "/plugins/list", std::string())["data"][0]["id"];
  for (const char* v : {"1.1.9", "0.9.0", "1.2.0", "1.2.0-beta"}) {
    ASSERT_TRUE(db::MainDB()
                    .Exec("INSERT INTO plugin_repo_releases (plugin_entry_id, version, sha256, channel, yanked, "
                          "changelog, release_date, created_at, file_size, ticket, ticket_sig) VALUES (?, ?, ?, '', "
                          "?, '', ?, ?, 1, 't', 's')",
                          {entry_id, std::string(v), Sha(v1), false, global::Time::Now().UTC(),
                           global::Time::Now().UTC()})
                    .ok());
  }
  const auto live = [&] {
    return Count("SELECT COUNT(*) FROM plugin_repo_releases WHERE plugin_entry_id = ? AND deleted_at IS NULL",
                 {entry_id});
  };
  ASSERT_EQ(live(), 5);

  // Prune below 1.2.0: 1.1.9, 0.9.0 and 1.0.0 go; 1.2.0-beta reads as 1.2.0.
  std::int64_t seq = Seq(repo);
  EXPECT_EQ(Call(key, "/releases/prune", json{{"pluginId", "testplug"}, {"olderThan", "1.2.0"}})["data"],
            json({{"pruned", 3}}));
  EXPECT_EQ(live(), 2);
  EXPECT_EQ(Seq(repo), seq + 1);
  EXPECT_EQ(Call(key, "/releases/prune", json{{"pluginId", "testplug"}, {"olderThan", ""}})["data"],
            json({{"pruned", 0}}));
  EXPECT_EQ(Seq(repo), seq + 1);

  seq = Seq(repo);
  EXPECT_EQ(Call(key, "/plugins/set-active", json{{"pluginId", "testplug"}, {"active", false}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_entries WHERE id = ? AND active = ?", {entry_id, false}), 1);
  EXPECT_EQ(Seq(repo), seq + 1);

  // Unknown plugins, and plugins of another repository, are not found.
  const json stranger = NewKey(Repo("Beta", "beta"), "stranger");
  struct Case {
    const char* endpoint;
    json body;
  };
  const Case unknown[] = {
      {"/plugins/set-active", {{"pluginId", "nope"}, {"active", true}}},
      {"/plugins/delete", {{"pluginId", "nope"}}},
      {"/releases/delete", {{"pluginId", "nope"}, {"version", "1.2.0"}}},
      {"/releases/prune", {{"pluginId", "nope"}, {"olderThan", "9.0.0"}}},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(Call(key, c.endpoint, c.body), Refused("Plugin not found.", 1018));
    json theirs = c.body;
    theirs["pluginId"] = "testplug";
    EXPECT_EQ(Call(stranger, c.endpoint, theirs), Refused("Plugin not found.", 1018));
  }

  EXPECT_EQ(Call(key, "/plugins/delete", json{{"pluginId", "testplug"}})["result"], true);
  EXPECT_TRUE(Call(key, "/plugins/list", std::string())["data"].empty());
  EXPECT_EQ(live(), 2);  // the releases stay as they are

  // A repository that went away answers for every endpoint.
  ASSERT_NO_FATAL_FAILURE(MarkDeleted(repo));
  EXPECT_EQ(Call(key, "/plugins/list", std::string()), Refused("Repository not found.", 1018));
  EXPECT_EQ(Publish(key, Sha(v1)), Refused("Repository not found.", 1018));
}

TEST_P(DevAPIServed, AuthorKeysAndEmailBelongToTheDeveloperKey) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const std::uint64_t beta = Repo("Beta", "beta");
  const json key = NewKey(repo, "dev");
  const json beta_key = NewKey(beta, "other");
  auto channel = std::make_shared<RecordingChannel>(9101, owner_id_);
  notifications::DefaultRegistry().Set(9101, channel);
  ASSERT_NO_FATAL_FAILURE(SetSetting(
      "authorKeyNotification",
      R"({"id":9101,"name":"n","type":"ntfy","config":{"title":"{{.devName}}","message":"{{.keyId}} on {{.repo}}","rcpt":""}})"));

  const auto author = [&](const std::string& key_id) {
    auto a = db::MainDB().First<plugin_repo::RepoAuthorKey>("key_id = ? AND plugin_repo_id = ?", {key_id, repo});
    EXPECT_TRUE(a.ok()) << key_id;
    return a.ok() ? *a : plugin_repo::RepoAuthorKey{};
  };
  std::int64_t seq = Seq(repo);
  EXPECT_EQ(Call(key, "/keys/register", json{{"keyId", "ed25519:abc"}, {"pubkey", "P1"}, {"keyVersion", 2}})["result"],
            true);
  EXPECT_EQ(Seq(repo), seq + 1);
  plugin_repo::RepoAuthorKey a = author("ed25519:abc");
  EXPECT_EQ(a.Pubkey, "P1");
  EXPECT_EQ(a.KeyVersion, 2);
  EXPECT_EQ(a.MinKeyVersion, 2);
  EXPECT_EQ(a.DevKeyID, key["id"].get<std::uint64_t>());
  EXPECT_EQ(channel->Sent(), (std::vector<std::vector<std::string>>{{"dev", "ed25519:abc on alpha", ""}}));

  struct Step {
    std::int64_t version;
    std::int64_t want_version;
    std::int64_t want_min;
  };
  const Step steps[] = {{5, 5, 5}, {3, 3, 5}};  // raised, then lowered with the minimum kept
  for (const Step& s : steps) {
    SCOPED_TRACE(s.version);
    EXPECT_EQ(Call(key, "/keys/register",
                   json{{"keyId", "ed25519:abc"}, {"pubkey", "P" + std::to_string(s.version)}, {"keyVersion", s.version}})
                  ["result"],
              true);
    a = author("ed25519:abc");
    EXPECT_EQ(a.KeyVersion, s.want_version);
    EXPECT_EQ(a.MinKeyVersion, s.want_min);
    EXPECT_EQ(a.Pubkey, "P" + std::to_string(s.version));
  }
  EXPECT_EQ(Seq(repo), seq + 3);
  EXPECT_EQ(channel->Sent().size(), 1u);  // only the first registration notifies

  // Key IDs are unique across repositories; bad bodies are listed.
  EXPECT_EQ(Call(beta_key, "/keys/register", json{{"keyId", "ed25519:abc"}, {"pubkey", "Q"}, {"keyVersion", 1}}),
            Refused("Failed to register author key.", 1000));
  for (const json& bad : {json{{"keyId", "k"}, {"pubkey", "p"}, {"keyVersion", 0}}, json{{"pubkey", "p"}, {"keyVersion", 1}}}) {
    json r = Call(key, "/keys/register", bad);
    EXPECT_EQ(r["result"], false) << bad.dump();
    EXPECT_EQ(r["code"], 1009) << r.dump();
  }

  // The e-mail changes at once; a bad address is refused.
  EXPECT_EQ(Call(key, "/keys/update-email", json{{"email", "new@dev.example"}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_dev_keys WHERE id = ? AND email = ?",
                  {key["id"].get<std::uint64_t>(), std::string("new@dev.example")}),
            1);
  EXPECT_EQ(Call(key, "/keys/update-email", json{{"email", "not an address"}})["code"], 1009);
  notifications::DefaultRegistry().Remove(9101);
}

// ---------------------------------------------------------------- the owner's review

TEST_P(DevAPIServed, ApprovalAppliesASubmissionOnce) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  const std::string route = "/repos/" + std::to_string(repo);
  const std::int64_t seq0 = Seq(repo);
  json saved = Post(route + "/settings", json{{"requiresReview", true}, {"notificationEmail", "o@example.com"}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  EXPECT_EQ(saved["data"]["requiresReview"], true);
  EXPECT_EQ(saved["data"]["notificationEmail"], "o@example.com");
  EXPECT_EQ(Seq(repo), seq0);
  EXPECT_EQ(Post("/repos/999999/settings", json{{"requiresReview", true}}), Refused("Repository not found.", 1018));

  const std::string v1 = ReadPlugin("installable_v1.wasm");
  ASSERT_EQ(Upload(key, v1)["result"], true);
  const auto submit = [&] {
    json r = Publish(key, Sha(v1));
    EXPECT_EQ(r["data"]["status"], "pending") << r.dump();
    return r["data"]["submissionId"].get<std::uint64_t>();
  };
  const std::uint64_t first = submit();
  const auto sub = [&](std::uint64_t id) { return "/submissions/" + std::to_string(id); };

  json all = Post("/submissions/list", json{{"status", "pending"}, {"kind", "publish"}});
  ASSERT_EQ(all["data"].size(), 1u) << all.dump();
  EXPECT_EQ(all["data"][0]["id"], first);
  EXPECT_EQ(all["data"][0]["repoName"], "Alpha");
  EXPECT_EQ(all["data"][0]["repoSlug"], "alpha");
  EXPECT_EQ(Post(route + "/submissions/list", json::object())["data"].size(), 1u);
  EXPECT_TRUE(Post("/repos/999999/submissions/list", json::object())["data"].empty());
  EXPECT_EQ(owner_->Send("POST", "/api/plugin_repo/submissions/list", "{").status, 400);

  // Approval: entry, release and sequence at once.
  const std::int64_t seq = Seq(repo);
  ASSERT_EQ(Post(sub(first) + "/approve", std::string())["result"], true);
  EXPECT_EQ(Seq(repo), seq + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_releases WHERE version = '1.0.0' AND deleted_at IS NULL", {}), 1);
  json listed = Call(key, "/plugins/list", std::string());
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["version"], "1.0.0");
  auto decided = db::MainDB().First<plugin_repo::Submission>("id = ?", {first});
  ASSERT_TRUE(decided.ok());
  EXPECT_EQ(decided->Status, "approved");
  EXPECT_EQ(decided->DecidedBy, owner_id_);
  EXPECT_TRUE(decided->DecidedAt.has_value());

  // Decided is final.
  EXPECT_EQ(Post(sub(first) + "/approve", std::string()), Refused("Only pending submissions can be approved."));
  EXPECT_EQ(Post(sub(first) + "/reject", json{{"reason", "x"}}), Refused("Only pending submissions can be rejected."));
  EXPECT_EQ(Post("/submissions/424242/approve", std::string()), Refused("Submission not found.", 1018));
  EXPECT_EQ(owner_->Send("POST", "/api/plugin_repo/submissions/" + std::to_string(first) + "/reject", "{").status, 400);

  // The same version again is refused and left pending; rejecting it keeps the reason.
  const std::uint64_t again = submit();
  EXPECT_EQ(Post(sub(again) + "/approve", std::string()),
            Refused("Version 1.0.0 already exists for this plugin.", 1017));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_releases", {}), 1);
  EXPECT_EQ(Seq(repo), seq + 1);
  ASSERT_EQ(Post(sub(again) + "/reject", json{{"reason", "duplicate"}})["result"], true);
  auto rejected = db::MainDB().First<plugin_repo::Submission>("id = ?", {again});
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->Status, "rejected");
  EXPECT_EQ(rejected->RejectionReason, "duplicate");
  EXPECT_EQ(Seq(repo), seq + 1);

  // A file gone from disk cannot be applied; the submission waits.
  const std::string v2 = ReadPlugin("installable_v2.wasm");
  ASSERT_EQ(Upload(key, v2)["result"], true);
  json r2 = Publish(key, Sha(v2));
  const std::uint64_t lost = r2["data"]["submissionId"];
  const std::string v2_path = plugin_repo::PluginRepoApp::FilesDir() + "/" + Sha(v2) + ".wasm";
  fs::rename(v2_path, v2_path + ".away");
  EXPECT_EQ(Post(sub(lost) + "/approve", std::string()), Refused("Failed to apply submission.", 1000));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_submissions WHERE id = ? AND status = 'pending'", {lost}), 1);
  fs::rename(v2_path + ".away", v2_path);

  // The developer's key revoked meanwhile: still approvable, and of two
  // approvals at once exactly one applies.
  ASSERT_EQ(Post("/dev-keys/" + key["id"].dump() + "/revoke", json::object())["result"], true);
  std::vector<json> replies(4);
  {
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      ts.emplace_back([&, i] {
        RawClient client = *owner_;
        replies[i] = json::parse(
            client.Send("POST", "/api/plugin_repo/submissions/" + std::to_string(lost) + "/approve", "").body,
            nullptr, false);
      });
    }
    for (auto& t : ts) t.join();
  }
  int ok = 0;
  for (const json& r : replies) ok += r["result"] == true ? 1 : 0;
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_releases WHERE version = '2.0.0'", {}), 1);
  EXPECT_EQ(Seq(repo), seq + 2);
}

// The owner reaches an author key through the developer-key list alone: the
// row names the number that the revoke and raise-min-version routes take.
TEST_P(DevAPIServed, TheKeyListLeadsTheOwnerToEachAuthorKey) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json first = NewKey(repo, "first");
  const json second = NewKey(repo, "second");
  const json bare = NewKey(repo, "bare");
  // Registered in the opposite order of the keys, so that no record number
  // coincides with its developer key's.
  ASSERT_EQ(Call(second, "/keys/register", json{{"keyId", "ed25519:second"}, {"pubkey", "P2"}, {"keyVersion", 1}})
                ["result"],
            true);
  ASSERT_EQ(Call(first, "/keys/register", json{{"keyId", "ed25519:first"}, {"pubkey", "P1"}, {"keyVersion", 3}})
                ["result"],
            true);
  const auto row_of = [&](const json& key) {
    json r = Post("/dev-keys/list", json{{"repoId", repo}});
    for (const json& row : r["data"]) {
      if (row["id"] == key["id"]) return row;
    }
    ADD_FAILURE() << "no row for key " << key["id"] << ": " << r.dump();
    return json::object();
  };
  const auto state_of = [&](const char* key_id) {
    auto a = db::MainDB().First<plugin_repo::RepoAuthorKey>("key_id = ?", {std::string(key_id)});
    EXPECT_TRUE(a.ok()) << key_id;
    return a.ok() ? std::make_pair(a->MinKeyVersion, a->Revoked) : std::make_pair(std::int64_t{-1}, false);
  };

  json row = row_of(first);
  ASSERT_EQ(row["authorKeyId"], "ed25519:first") << row.dump();
  EXPECT_EQ(row["authorKeyVersion"], 3);
  EXPECT_EQ(row["authorMinKeyVersion"], 3);
  ASSERT_TRUE(row["authorKeyRecordId"].is_number_unsigned()) << row.dump();
  EXPECT_EQ(row["authorKeyRecordId"],
            Count("SELECT id FROM plugin_repo_author_keys WHERE key_id = 'ed25519:first'", {}));
  const std::string author = "/author-keys/" + row["authorKeyRecordId"].dump();

  const std::int64_t seq = Seq(repo);
  ASSERT_EQ(Post(author + "/raise-min-version", json{{"minKeyVersion", 5}})["result"], true);
  ASSERT_EQ(Post(author + "/revoke", std::string())["result"], true);
  EXPECT_EQ(Seq(repo), seq + 2);
  EXPECT_EQ(state_of("ed25519:first"), std::make_pair(std::int64_t{5}, true));
  EXPECT_EQ(state_of("ed25519:second"), std::make_pair(std::int64_t{1}, false));

  // The list shows what the owner did; a key without an author key shows none.
  row = row_of(first);
  EXPECT_EQ(row["authorMinKeyVersion"], 5) << row.dump();
  EXPECT_EQ(row["authorRevoked"], true) << row.dump();
  EXPECT_EQ(row_of(second)["authorMinKeyVersion"], 1);
  json none = row_of(bare);
  for (const char* field : {"authorKeyId", "authorKeyRecordId", "authorKeyVersion", "authorMinKeyVersion"}) {
    EXPECT_FALSE(none.contains(field)) << field << ": " << none.dump();
  }
}

TEST_P(DevAPIServed, AuthorKeysAndEntriesAreModerated) {
  const std::uint64_t repo = Repo("Alpha", "alpha");
  const json key = NewKey(repo, "dev");
  ASSERT_EQ(Call(key, "/keys/register", json{{"keyId", "ed25519:k"}, {"pubkey", "P"}, {"keyVersion", 2}})["result"],
            true);
  const std::int64_t author_id = Count("SELECT id FROM plugin_repo_author_keys WHERE key_id = 'ed25519:k'", {});
  const std::string author = "/author-keys/" + std::to_string(author_id);
  const auto min_version = [&] {
    return Count("SELECT min_key_version FROM plugin_repo_author_keys WHERE id = ?", {author_id});
  };

  struct Raise {
    json body;
    json expected;  // null: success
    std::int64_t min_after;
    int seq_step;
  };
  const Raise raises[] = {
      {{{"minKeyVersion", 2}}, nullptr, 2, 1},  // equal is a raise
      {{{"minKeyVersion", 3}}, nullptr, 3, 1},
      {{{"minKeyVersion", 7}}, nullptr, 7, 1},  // above the key's version too
      {{{"minKeyVersion", 2}}, Refused("minKeyVersion can only be raised, not lowered."), 7, 0},
  };
  for (const Raise& r : raises) {
    SCOPED_TRACE(r.body.dump());
    const std::int64_t seq = Seq(repo);
    json got = Post(author + "/raise-min-version", r.body);
    if (r.expected.is_null()) {
      EXPECT_EQ(got["result"], true) << got.dump();
    } else {
      EXPECT_EQ(got, r.expected);
    }
    EXPECT_EQ(min_version(), r.min_after);
    EXPECT_EQ(Seq(repo), seq + r.seq_step);
  }
  for (const json& bad : {json::object(), json{{"minKeyVersion", 0}}, json{{"minKeyVersion", -1}}}) {
    EXPECT_EQ(Post(author + "/raise-min-version", bad)["code"], 1009) << bad.dump();
  }
  EXPECT_EQ(Post("/author-keys/99999/raise-min-version", json{{"minKeyVersion", 9}}),
            Refused("Author key not found.", 1018));
  EXPECT_EQ(Post("/author-keys/99999/revoke", std::string()), Refused("Author key not found.", 1018));

  // Revoke once raises the sequence; again changes nothing.
  std::int64_t seq = Seq(repo);
  ASSERT_EQ(Post(author + "/revoke", std::string())["result"], true);
  EXPECT_EQ(Seq(repo), seq + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_author_keys WHERE id = ? AND revoked = ?", {author_id, true}), 1);
  ASSERT_EQ(Post(author + "/revoke", std::string())["result"], true);
  EXPECT_EQ(Seq(repo), seq + 1);

  // An entry linked to two repositories, with two live releases and one deleted earlier.
  const std::string v1 = ReadPlugin("installable_v1.wasm");
  ASSERT_EQ(Upload(key, v1)["result"], true);
  ASSERT_EQ(Publish(key, Sha(v1))["result"], true);
  const std::int64_t entry = Count("SELECT id FROM plugin_repo_entries WHERE plugin_id = 'testplug'", {});
  const std::uint64_t beta = Repo("Beta", "beta");
  ASSERT_TRUE(db::MainDB()
                  .Exec("INSERT INTO plugin_repo_associations (repo_plugin_entry_id, repo_plugin_repo_id) VALUES (?, ?)",
                        {entry, beta})
                  .ok());
  const global::Time earlier = global::Time::Now().UTC().Add(-std::chrono::hours(24));
  for (const char* v : {"1.1.0", "0.1.0"}) {
    ASSERT_TRUE(db::MainDB()
                    .Exec("INSERT INTO plugin_repo_releases (plugin_entry_id, version, sha256, channel, yanked, "
                          "changelog, release_date, created_at, file_size, ticket, ticket_sig) VALUES (?, ?, ?, '', "
                          "?, '', ?, ?, 1, 't', 's')",
                          {entry, std::string(v), Sha(v1), false, earlier, earlier})
                    .ok());
  }
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE plugin_repo_releases SET deleted_at = ? WHERE version = '0.1.0'", {earlier})
                  .ok());
  const std::string route = "/entries/" + std::to_string(entry);
  const auto active = [&] { return Count("SELECT COUNT(*) FROM plugin_repo_entries WHERE id = ? AND active = ?", {entry, true}); };
  struct Step {
    const char* action;
    std::int64_t active_after;
  };
  for (const Step& s : {Step{"/block", 0}, Step{"/unblock", 1}, Step{"/purge", 0}, Step{"/unblock", 1},
                        Step{"/block", 0}}) {
    SCOPED_TRACE(s.action);
    const std::int64_t a = Seq(repo), b = Seq(beta);
    ASSERT_EQ(Post(route + s.action, std::string())["result"], true);
    EXPECT_EQ(active(), s.active_after);
    EXPECT_EQ(Seq(repo), a + 1);
    EXPECT_EQ(Seq(beta), b + 1);
  }
  // The purge marked the entry and its two live releases with one time,
  // and left the earlier deletion as it was.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_entries WHERE id = ? AND deleted_at IS NOT NULL", {entry}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_releases WHERE plugin_entry_id = ? AND deleted_at = "
                  "(SELECT deleted_at FROM plugin_repo_entries WHERE id = ?)",
                  {entry, entry}),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_releases WHERE version = '0.1.0' AND deleted_at = ?", {earlier}), 1);
  for (const char* action : {"/block", "/unblock", "/purge"}) {
    EXPECT_EQ(Post(std::string("/entries/99999") + action, std::string()), Refused("Entry not found.", 1018));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DevAPIServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
