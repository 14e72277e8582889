// Plugin repositories on a running server, over HTTP as the web client
// meets them, on SQLite and on PostgreSQL. The repository is written by a
// Python script on Debian's python3-cryptography (index and tickets signed
// with Ed25519 over their canonical form) and served on loopback: add,
// preview, list and remove; the default repositories of the edition; the
// listing and installs from a repository with every refusal of the chain;
// a private repository that checks the request signature against openssl;
// parallel listings that keep every sequence number; data releases; and
// required-plugin resolution.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bgjobs/bgjobs.hpp"

#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/update/update.hpp"
#include "scheduler/scheduler.hpp"
#include "shell.hpp"
#include "support/loopback_http_server.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/temp_dir.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RawClient;

const std::string kRepoSeed(64, '1');
const std::string kAliceSeed(64, '2');
const std::string kSeededSeed(64, '3');

using pluginmgrtest::Shell;
using testsupport::ReadFile;

std::string OpensslHmac(const std::string& secret, const std::string& message) {
  std::string out = Shell("printf '%s' '" + message + "' | openssl dgst -sha256 -hmac '" + secret + "' -r");
  return out.substr(0, out.find(' '));
}

std::string PubkeyOf(const std::string& seed_hex) {
  return codec::Base64Encode(crypto::Ed25519FromSeed(crypto::HexDecode(seed_hex).value())->public_key);
}

json TestPlugMeta() {
  return {{"pluginId", "testplug"}, {"name", "Test Plug"}, {"appId", "plugins_app"}, {"category", "probe"},
          {"version", "1.0.0"}};
}

class PluginRepoServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    if (Shell("/usr/bin/python3 -c 'import cryptography' && echo ok") != "ok\n") {
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
    change_program_ = [this](server::Program program) {
      program = testedition::WithPluginsApp(std::move(program));
      program.edition->DefaultPluginRepos = {
          {.URL = SeededURL(), .RepoKeyID = "ed25519:seeded", .RepoPubkey = PubkeyOf(kSeededSeed)},
          {.URL = "", .RepoKeyID = "ignored", .RepoPubkey = "x"}};
      return program;
    };
    StartEdition("pluginrepo");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser", "Secret-123");
    member_ = &SignUp("ann@example.org", "annsmith", "Secret-456");
    admin_id_ = UserID("root@example.org");
    ASSERT_NE(admin_id_, 0U);
    auto on = admin_->Send("POST", "/api/apps/enable", R"({"appId":"plugins_app"})");
    ASSERT_EQ(on.body, R"({"result":true,"data":null,"code":0})");
    fs::create_directories(repo_dir_.Path() + "/files");
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/installable_v1.wasm", Files() / "testplug-1.0.0.wasm");
  }

  std::string SeededURL() const { return repo_.URL() + "/seeded/index"; }
  fs::path Files() const { return fs::path(repo_dir_.Path()) / "files"; }
  std::string URL(const std::string& name) const { return repo_.URL() + "/" + name + "/index"; }

  // The standard repository layout: testplug 1.0.0 signed by alice, seq `seq`.
  json Layout(std::uint64_t seq = 5) const {
    return {{"repoSeed", kRepoSeed},
            {"repoKeyId", "ed25519:fixture"},
            {"repoName", "Fixture"},
            {"seq", seq},
            {"authors", {{"alice", {{"seed", kAliceSeed}, {"name", "Alice"}}}}},
            {"plugins",
             {{{"meta", TestPlugMeta()},
               {"releases",
                {{{"version", "1.0.0"},
                  {"file", (Files() / "testplug-1.0.0.wasm").string()},
                  {"url", repo_.URL() + "/files/testplug-1.0.0.wasm"},
                  {"releaseDate", "2026-12-01"},
                  {"changelog", "First <release> & more"},
                  {"signWith", "alice"}}}}}}}};
  }

  // Writes repository `name` from `layout` with the Python tool.
  void Publish(const std::string& name, const json& layout) {
    const std::string layout_path = repo_dir_.Write(name + ".layout.json", layout.dump());
    const std::string out = repo_dir_ / name;
    const auto made = testsupport::RunProcess(
        {"/usr/bin/python3", TERMINAL_SOURCE_DIR "/tests/pluginmgr/testdata/make_repo.py", layout_path, out});
    ASSERT_EQ(made.status, 0) << made.out;
  }

  json Api(RawClient& who, const std::string& route, const json& body = json::object()) {
    auto res = who.Send("POST", route, body.dump());
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    return json::parse(res.body, nullptr, false);
  }
  json Admin(const std::string& route, const json& body = json::object()) { return Api(*admin_, route, body); }
  json Fail(int code, const std::string& text) { return {{"result", false}, {"data", text}, {"code", code}}; }

  json Listing(const std::string& repo_url = "") {
    json body = {{"appId", "plugins_app"}};
    if (!repo_url.empty()) body["repoUrl"] = repo_url;
    json r = Admin("/api/plugins/repos/plugins", body);
    EXPECT_EQ(r["result"], true) << r;
    return r["data"];
  }

  // The install request the web client builds from a listed release.
  json InstallBody(const std::string& repo, const json& release) {
    return {{"wasmInstallUrl", release["wasmInstallUrl"]}, {"repoUrl", URL(repo)},
            {"sha256", release["sha256"]},                 {"pluginId", "testplug"},
            {"version", release["version"]},               {"ticket", release.value("ticket", "")},
            {"ticketSig", release.value("ticketSig", "")}};
  }

  // Serves the files below the directory; "/private/..." only to requests
  // whose signature openssl recomputes.
  testsupport::Reply Serve(const testsupport::Request& r) {
    repo_hits_.fetch_add(1);
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path.rfind("/private/", 0) == 0) {
      const std::string ts = r.Header("X-Timestamp");
      const bool ok = r.Header("X-API-Key") == "key-1" && !ts.empty() &&
                      r.Header("X-Signature") == OpensslHmac("s3cret", ts + r.method + path);
      {
        std::lock_guard lock(mu_);
        private_seen_.push_back(ok);
      }
      if (!ok) return {.status = 401, .reason = "Unauthorized"};
      path = "/private-files/" + path.substr(9);
    }
    const fs::path file = fs::path(repo_dir_.Path()) / path.substr(1);
    if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
      return {.status = 404, .reason = "Not Found"};
    }
    return {.body = ReadFile(file.string())};
  }

  bool signals_blocked_ = (testsupport::BlockStopSignals(), true);
  testsupport::TempDir repo_dir_;
  std::mutex mu_;
  std::vector<bool> private_seen_;
  std::atomic<int> repo_hits_{0};
  testsupport::LoopbackHTTPServer repo_{[this](const testsupport::Request& r) { return Serve(r); }};
  RawClient* admin_ = nullptr;
  RawClient* member_ = nullptr;
  std::uint64_t admin_id_ = 0;
};

TEST_P(PluginRepoServed, AddPreviewListAndRemoveRepositories) {
  Publish("fix", Layout());
  // The edition's default repository was pinned and listed at sign-in.
  json listed = Admin("/api/plugins/repos/list");
  EXPECT_EQ(listed["data"], json({{SeededURL(), ""}})) << listed;
  auto seeded = pluginmgr::GetTrustedRepo(admin_id_, SeededURL());
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->RepoKeyID, "ed25519:seeded");
  EXPECT_EQ(seeded->RepoPubkey, PubkeyOf(kSeededSeed));

  json preview = Admin("/api/plugins/repos/preview", {{"url", URL("fix")}});
  EXPECT_EQ(preview["data"], json({{"repoName", "Fixture"},
                                   {"keyId", "ed25519:fixture"},
                                   {"pubkey", PubkeyOf(kRepoSeed)},
                                   {"trusted", false}}))
      << preview;
  EXPECT_FALSE(pluginmgr::GetTrustedRepo(admin_id_, URL("fix"))) << "preview stores nothing";

  json added = Admin("/api/plugins/repos/add", {{"url", URL("fix")}});
  EXPECT_EQ(added, json({{"result", true}, {"data", {{"url", URL("fix")}, {"label", "Fixture"}}}, {"code", 0}}));
  auto pinned = pluginmgr::GetTrustedRepo(admin_id_, URL("fix"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->RepoPubkey, PubkeyOf(kRepoSeed));
  EXPECT_EQ(pinned->LastSeq, 0u);
  EXPECT_EQ(pinned->AddedAt.size(), 20u);
  EXPECT_TRUE(pinned->AddedAt.ends_with("Z"));
  EXPECT_EQ(Admin("/api/plugins/repos/list")["data"], json({{SeededURL(), ""}, {URL("fix"), "Fixture"}}));
  EXPECT_EQ(Admin("/api/plugins/repos/preview", {{"url", URL("fix")}})["data"]["trusted"], true);

  // Refusals.
  Publish("nopub", Layout());
  fs::remove(repo_dir_ / "nopub/repo.pub");
  struct Case {
    const char* name;
    std::string route;
    json body;
    json want;
  } cases[] = {
      {"listed twice", "/api/plugins/repos/add", {{"url", URL("fix")}}, Fail(1017, "Repository already exists")},
      {"not a URL", "/api/plugins/repos/add", {{"url", "not a url"}}, Fail(1009, "Invalid repository URL")},
      {"no URL", "/api/plugins/repos/preview", json::object(), Fail(1009, "Invalid repository URL")},
      {"unreachable", "/api/plugins/repos/add", {{"url", URL("missing")}},
       Fail(1009, "Repository URL is not reachable or invalid")},
      {"no key document", "/api/plugins/repos/add", {{"url", URL("nopub")}},
       Fail(1009, "This repository does not support signed indexes. Signing is required.")},
      {"remove unlisted", "/api/plugins/repos/remove", {{"url", URL("nopub")}}, Fail(1018, "Repository not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Admin(c.route, c.body), c.want);
  }
  EXPECT_FALSE(pluginmgr::GetTrustedRepo(admin_id_, URL("nopub")));

  // A full list refuses the next URL before fetching anything; removing one
  // makes room again.
  {
    json full = Admin("/api/plugins/repos/list")["data"];
    ASSERT_EQ(full.size(), 2u) << full;
    for (std::size_t i = full.size(); i < pluginmgr::kMaxReposPerUser; ++i) {
      full["https://filler.invalid/" + std::to_string(i) + "/index.json"] = "";
    }
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(admin_id_, pluginmgr::kRepositories, full));
    const auto hits = repo_hits_.load();
    EXPECT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("nopub")}}), Fail(1009, "Too many repositories"));
    EXPECT_EQ(repo_hits_.load(), hits) << "the refused URL was fetched";
    EXPECT_EQ(Admin("/api/plugins/repos/remove", {{"url", "https://filler.invalid/2/index.json"}})["result"], true);
    EXPECT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("nopub")}}),
              Fail(1009, "This repository does not support signed indexes. Signing is required."));
    for (std::size_t i = 3; i < pluginmgr::kMaxReposPerUser; ++i) {
      (void)Admin("/api/plugins/repos/remove", {{"url", "https://filler.invalid/" + std::to_string(i) + "/index.json"}});
    }
  }
  // The statistics route of the global start-up.
  json stats = Admin("/api/plugins/stats");
  EXPECT_EQ(stats["result"], true) << stats;
  EXPECT_TRUE(stats["data"].contains("summary")) << stats;
  // Not for roles that lack full access.
  EXPECT_EQ(member_->Send("POST", "/api/plugins/stats", "{}").status, 403);
  EXPECT_EQ(member_->Send("POST", "/api/plugins/repos/list", "{}").status, 403);
  EXPECT_EQ(member_->Send("POST", "/api/plugins/repos/add", json{{"url", URL("fix")}}.dump()).status, 403);

  EXPECT_EQ(Admin("/api/plugins/repos/remove", {{"url", URL("fix")}}),
            json({{"result", true}, {"data", true}, {"code", 0}}));
  EXPECT_FALSE(pluginmgr::GetTrustedRepo(admin_id_, URL("fix")));
  EXPECT_EQ(Admin("/api/plugins/repos/list")["data"], json({{SeededURL(), ""}}));
}

TEST_P(PluginRepoServed, ListsAndInstallsASignedRelease) {
  Publish("fix", Layout());
  ASSERT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("fix")}})["result"], true);
  json listing = Listing();
  ASSERT_EQ(listing["items"].size(), 1u) << listing;
  // The seeded repository serves nothing: it is reported, the rest listed.
  ASSERT_EQ(listing["errors"].size(), 1u);
  EXPECT_EQ(listing["errors"][0], json({{"repoUrl", SeededURL()}, {"repoName", ""},
                                        {"error", "unexpected status code 404"}}));
  const json& item = listing["items"][0];
  EXPECT_EQ(item["repoUrl"], URL("fix"));
  EXPECT_EQ(item["repoName"], "Fixture");
  EXPECT_EQ(item["meta"]["pluginId"], "testplug");
  EXPECT_EQ(item["latest"]["version"], "1.0.0");
  EXPECT_EQ(item["latest"]["releaseDate"], "2026-12-01");
  EXPECT_EQ(item["releases"], json::array({item["latest"]}));
  EXPECT_EQ(pluginmgr::GetTrustedRepo(admin_id_, URL("fix"))->LastSeq, 5u) << "the listing records the seq";
  EXPECT_EQ(Listing(URL("fix"))["errors"], json::array()) << "a repoUrl lists only that repository";
  EXPECT_EQ(Listing("http://127.0.0.1:1/unlisted"), json({{"items", json::array()}, {"errors", json::array()}}));

  json prepared = Admin("/api/plugintest/plugins/install/fromRepo", InstallBody("fix", item["latest"]));
  ASSERT_EQ(prepared["result"], true) << prepared;
  EXPECT_EQ(prepared["data"]["verified"], true);
  EXPECT_EQ(prepared["data"]["authorName"], "Alice");
  EXPECT_EQ(prepared["data"]["authorKeyId"], "alice");
  const json record = prepared["data"]["newPlugin"];
  EXPECT_EQ(record["pluginId"], "testplug");
  EXPECT_EQ(record["installSource"], "registry");
  EXPECT_EQ(record["sourceRepoUrl"], URL("fix"));
  EXPECT_EQ(Admin("/api/plugintest/plugins/install/confirm", record),
            json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  auto stored = db::MainDB().Query("SELECT install_source, source_repo_url FROM plugins WHERE plugin_id = ?",
                                   {"testplug"});
  ASSERT_TRUE(stored.ok() && stored->rows.size() == 1);
  EXPECT_EQ(stored->rows[0][0].String(), "registry");
  EXPECT_EQ(stored->rows[0][1].String(), URL("fix"));
  EXPECT_FALSE(fs::exists(record["path"].get<std::string>())) << "the confirmed download is cleaned up";

  // The installing route is for administrators only.
  EXPECT_EQ(member_->Send("POST", "/api/plugintest/plugins/install/fromRepo", InstallBody("fix", item["latest"]).dump())
                .status,
            403);
}

TEST_P(PluginRepoServed, RefusesEveryBrokenLinkOfTheChain) {
  Publish("fix", Layout());
  ASSERT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("fix")}})["result"], true);
  const json good = Listing(URL("fix"))["items"][0]["latest"];  // records seq 5
  const std::string refused = "repository signature is required but missing or invalid: ";
  const json index_refused = Fail(1009, "Repository index verification failed");
  const json ticket_refused = Fail(1009, "Release ticket verification failed — refusing to install");

  struct Case {
    const char* name;
    std::function<void()> publish;
    std::function<void(json&)> edit;  // of the install request
    std::string listing_error;        // empty: the listing shows the plugin
    json want;
  } cases[] = {
      {"flipped byte in the index",
       [&] {
         Publish("fix", Layout());
         std::string raw = ReadFile(repo_dir_ / "fix/index");
         raw[raw.find("Fixture") + 6] = 'f';
         testsupport::WriteFile(repo_dir_ / "fix/index", raw);
       },
       nullptr, refused + "index signature verification failed (repo key may have changed — re-confirm fingerprint)",
       index_refused},
      {"no index.sig",
       [&] {
         json s = Layout();
         s["noSig"] = true;
         Publish("fix", s);
       },
       nullptr, refused + "no index.sig served", index_refused},
      {"lower seq", [&] { Publish("fix", Layout(4)); }, nullptr,
       refused + "index seq 4 is older than last-seen 5 (possible rollback)", index_refused},
      {"revoked author key",
       [&] {
         json s = Layout();
         s["authors"]["alice"]["revoked"] = true;
         Publish("fix", s);
       },
       nullptr, "", ticket_refused},
      {"another plugin's ticket", [&] { Publish("fix", Layout()); },
       [](json& body) { body["pluginId"] = "otherplug"; }, "", ticket_refused},
      {"wrong digest", [&] { Publish("fix", Layout()); },
       [](json& body) { body["sha256"] = std::string(64, '0'); }, "", Fail(1000, "Failed to download the release.")},
      {"unsigned release", [&] { Publish("fix", Layout()); }, [](json& body) { body["ticketSig"] = ""; }, "",
       Fail(1009, "This release is unsigned — refusing to install")},
      {"no repository", [&] { Publish("fix", Layout()); }, [](json& body) { body["repoUrl"] = ""; }, "",
       Fail(1009, "Missing repository URL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    json listing = Listing(URL("fix"));
    if (c.listing_error.empty()) {
      EXPECT_EQ(listing["errors"], json::array());
    } else {
      EXPECT_EQ(listing["items"], json::array());
      EXPECT_EQ(listing["errors"],
                json::array({{{"repoUrl", URL("fix")}, {"repoName", "Fixture"}, {"error", c.listing_error}}}));
    }
    json body = InstallBody("fix", good);
    if (c.edit) c.edit(body);
    EXPECT_EQ(Admin("/api/plugintest/plugins/install/fromRepo", body), c.want);
  }
  EXPECT_EQ(pluginmgr::GetTrustedRepo(admin_id_, URL("fix"))->LastSeq, 5u) << "refusals leave the entry alone";
  auto rows = db::MainDB().Query("SELECT COUNT(*) FROM plugins");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 0);
}

TEST_P(PluginRepoServed, PrivateRepositoryRequestsCarryTheSignature) {
  json layout = Layout();
  Publish("private-files", layout);
  const std::string url = repo_.URL() + "/private/index";
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID)
                   .Set(admin_id_, pluginmgr::kRepoCredentials,
                              {{url, json{{"apiKey", "key-1"}, {"apiSecret", "s3cret"}}.dump()}}));
  // Preview sends no credentials.
  EXPECT_EQ(Admin("/api/plugins/repos/preview", {{"url", url}}),
            Fail(1009, "Repository URL is not reachable or invalid"));
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(private_seen_.empty());
    EXPECT_FALSE(private_seen_.back());
    private_seen_.clear();
  }
  json added = Admin("/api/plugins/repos/add", {{"url", url}});
  EXPECT_EQ(added["result"], true) << added;
  json listing = Listing(url);
  EXPECT_EQ(listing["errors"], json::array()) << listing;
  EXPECT_EQ(listing["items"].size(), 1u);
  std::lock_guard lock(mu_);
  // Index, key document, then index and signature of the listing.
  EXPECT_EQ(private_seen_, std::vector<bool>(private_seen_.size(), true));
  EXPECT_GE(private_seen_.size(), 5u);
}

TEST_P(PluginRepoServed, ParallelListingsKeepEverySequenceNumber) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "par" + std::to_string(i);
    json layout = Layout(10 + i);
    layout["repoName"] = "Repo " + std::to_string(i);
    Publish(name, layout);
    ASSERT_EQ(Admin("/api/plugins/repos/add", {{"url", URL(name)}})["result"], true);
    names.push_back(name);
  }
  std::thread other([&] {
    RawClient second = *admin_;
    (void)second.Send("POST", "/api/plugins/repos/plugins", R"({"appId":"plugins_app"})");
  });
  json listing = Listing();
  other.join();
  EXPECT_EQ(listing["items"].size(), 6u);
  // Ordered by plugin name and ID, then repository label.
  for (std::size_t i = 0; i < listing["items"].size(); ++i) {
    EXPECT_EQ(listing["items"][i]["repoName"], "Repo " + std::to_string(i));
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(pluginmgr::GetTrustedRepo(admin_id_, URL(names[i]))->LastSeq, 10u + i) << names[i];
  }
}

TEST_P(PluginRepoServed, InstallsDataReleasesThroughTheCategoryHook) {
  std::mutex mu;
  std::vector<std::string> applied;
  // The agents app registered its own "skill" hook at set-up; a recorder
  // takes its place here.
  pluginmgr::ClearDataArtifacts();
  ASSERT_FALSE(pluginmgr::RegisterDataArtifact(
      "skill", "plugins_app", [&](const context::Context&, std::uint64_t uid, const std::string& path) {
        auto payload = pluginmgr::ValidateDataArtifactZip(path);
        std::lock_guard lock(mu);
        applied.push_back(std::to_string(uid) + ":" + (payload.ok() ? payload->Name : payload.error().Text()));
        return global::Error();
      }));
  ASSERT_EQ(Shell("/usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('" + (Files() / "skill.zip").string() +
                "','w'); z.writestr('skill.json', '{\\\"name\\\":\\\"Research\\\",\\\"prompt\\\":\\\"Dig.\\\"}'); "
                "z.close()\" && echo ok"),
            "ok\n");
  json layout = Layout();
  layout["plugins"].push_back(
      {{"meta", {{"pluginId", "research"}, {"name", "Research"}, {"appId", "plugins_app"}, {"category", "skill"},
                 {"version", "1.0.0"}}},
       {"releases",
        {{{"version", "1.0.0"},
          {"file", (Files() / "skill.zip").string()},
          {"dataUrl", repo_.URL() + "/files/skill.zip"},
          {"signWith", "alice"}}}}});
  Publish("fix", layout);
  ASSERT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("fix")}})["result"], true);
  json listing = Listing(URL("fix"));
  ASSERT_EQ(listing["items"].size(), 2u) << listing;
  const json& rel = listing["items"][0]["latest"];  // "Research" sorts first
  ASSERT_EQ(rel["dataInstallUrl"], repo_.URL() + "/files/skill.zip");
  json body = {{"dataInstallUrl", rel["dataInstallUrl"]}, {"repoUrl", URL("fix")}, {"sha256", rel["sha256"]},
               {"pluginId", "research"}, {"version", "1.0.0"}, {"ticket", rel["ticket"]},
               {"ticketSig", rel["ticketSig"]}};
  json prepared = Admin("/api/plugintest/plugins/install/fromRepo", body);
  ASSERT_EQ(prepared["result"], true) << prepared;
  EXPECT_FALSE(prepared["data"].contains("oldPlugin"));
  EXPECT_EQ(prepared["data"]["newPlugin"]["category"], "skill");
  EXPECT_EQ(Admin("/api/plugintest/plugins/install/confirm", prepared["data"]["newPlugin"]),
            json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(applied, std::vector<std::string>{std::to_string(admin_id_) + ":Research"});
  }
  auto rows = db::MainDB().Query("SELECT COUNT(*) FROM plugins");
  EXPECT_EQ(rows->rows[0][0].Int(), 0) << "a data artifact leaves no plugin record";
  pluginmgr::ClearDataArtifacts();
}

TEST_P(PluginRepoServed, ResolvesRequiredPluginsFromTrustedRepositories) {
  Publish("fix", Layout());
  ASSERT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("fix")}})["result"], true);
  const std::string route = "/api/plugintest/plugins/install/resolveRequired";
  json found = Admin(route, {{"plugins", {{{"pluginId", "testplug"}, {"minVersion", "1.0.0"}}}}});
  ASSERT_EQ(found["result"], true) << found;
  ASSERT_EQ(found["data"].size(), 1u);
  const json& r = found["data"][0];
  EXPECT_EQ(r["found"], true);
  EXPECT_EQ(r["repoUrl"], URL("fix"));
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_FALSE(r.contains("authorName"));
  EXPECT_FALSE(r.contains("reason"));
  EXPECT_EQ(Admin(route, {{"plugins", {{{"pluginId", "testplug"}}, {{"pluginId", "missing"}}}}}),
            Fail(1018, "Required plugin missing is not available from your trusted repositories."));
  EXPECT_EQ(Admin(route, {{"plugins", json::array()}}), json({{"result", true}, {"data", json::array()}, {"code", 0}}));
  EXPECT_EQ(Admin(route, json::object())["code"], 1009);
  // Each entry reads every repository index: a list past 64 is refused.
  json many = json::array();
  for (int i = 0; i < 65; ++i) many.push_back({{"pluginId", "testplug"}});
  EXPECT_EQ(Admin(route, {{"plugins", many}})["code"], 1009);
  many.erase(many.size() - 1);
  EXPECT_EQ(Admin(route, {{"plugins", many}})["result"], true);
  // Without a trust entry the repository is not consulted.
  ASSERT_FALSE(pluginmgr::RemoveTrustedRepo(admin_id_, URL("fix")));
  EXPECT_EQ(Admin(route, {{"plugins", {{{"pluginId", "testplug"}}}}})["code"], 1018);
}


// The update tests start from testplug 1.0.0 installed from repository
// "fix"; Offer publishes a newer release signed by alice.
class PluginUpdateServed : public PluginRepoServed {
 protected:
  void SetUp() override {
    PluginRepoServed::SetUp();
    if (IsSkipped()) return;
    Publish("fix", Layout());
    ASSERT_EQ(Admin("/api/plugins/repos/add", {{"url", URL("fix")}})["result"], true);
    json latest = Listing(URL("fix"))["items"][0]["latest"];
    json prepared = Admin("/api/plugintest/plugins/install/fromRepo", InstallBody("fix", latest));
    ASSERT_EQ(prepared["result"], true) << prepared;
    ASSERT_EQ(Admin("/api/plugintest/plugins/install/confirm", prepared["data"]["newPlugin"])["result"], true);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/installable_v2.wasm", Files() / "testplug-2.0.0.wasm");
  }

  // Publishes 1.0.0 and `version` (the 2.0.0 file) with `changes` applied to the repository layout.
  void Offer(const std::string& version, const std::function<void(json&)>& changes = nullptr) {
    json layout = Layout(6);
    layout["plugins"][0]["releases"].push_back({{"version", version},
                                              {"file", (Files() / "testplug-2.0.0.wasm").string()},
                                              {"url", repo_.URL() + "/files/testplug-2.0.0.wasm"},
                                              {"changelog", "Faster."},
                                              {"signWith", "alice"}});
    if (changes) changes(layout);
    Publish("fix", layout);
  }

  void Check() { ASSERT_FALSE(pluginmgr::CheckForPluginUpdates(context::Background())); }

  std::optional<bgjobs::Job> Card() {
    auto job = bgjobs::GetManager()->Get("plugin-update:testplug");
    if (!job.ok()) return std::nullopt;
    return *job;
  }

  json Click(const std::string& action, const std::string& data = "") {
    return Admin("/api/bgjobs/action", {{"id", "plugin-update:testplug"}, {"action", action}, {"data", data}});
  }

  json Record() {
    auto rows = db::MainDB().Query(
        "SELECT version, blocked, blocked_reason, last_checked_at FROM plugins WHERE plugin_id = ?", {"testplug"});
    EXPECT_TRUE(rows.ok() && rows->rows.size() == 1);
    if (!rows.ok() || rows->rows.empty()) return {};
    const auto& r = rows->rows[0];
    return {{"version", r[0].String()}, {"blocked", r[1].Int() != 0}, {"reason", r[2].String()},
            {"checked", !r[3].IsNull()}};
  }
};

TEST_P(PluginUpdateServed, OfferReachesAdministratorsAndInstallUpdates) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists(modules + "/ws/package.json")) GTEST_SKIP() << "npm ws is missing (scripts/install-deps.sh)";
  Offer("2.0.0");
  // An administrator's socket on the npm ws client sees the new card.
  const std::string cmd = "NODE_PATH='" + modules + "' node '" + std::string(TERMINAL_SOURCE_DIR) +
                          "/tests/pluginmgr/testdata/admin_listener.js' 'http://127.0.0.1:" +
                          std::to_string(server_->Port()) + "' '" + admin_->CookieHeader() +
                          "' bgjob-created plugin-update:testplug";
  FILE* listener = ::popen(cmd.c_str(), "r");
  ASSERT_NE(listener, nullptr);
  char line[8192];
  ASSERT_NE(std::fgets(line, sizeof line, listener), nullptr);
  ASSERT_EQ(std::string(line), "JOINED\n");
  Check();
  ASSERT_NE(std::fgets(line, sizeof line, listener), nullptr);
  EXPECT_EQ(::pclose(listener), 0);
  json pushed = json::parse(line, nullptr, false);
  EXPECT_EQ(pushed["id"], "plugin-update:testplug");
  EXPECT_EQ(pushed["title"], "Plugin Update: Test Plug");
  EXPECT_EQ(pushed["subject"], "2.0.0");
  EXPECT_EQ(pushed["icon"], "download");
  EXPECT_EQ(pushed["persistent"], true);
  EXPECT_EQ(pushed["needsAttention"], true);
  EXPECT_NE(pushed["description"].get<std::string>().find("1.0.0 → 2.0.0. Faster."), std::string::npos)
      << pushed["description"];
  std::vector<std::string> labels;
  for (const auto& a : pushed["actions"]) labels.push_back(a["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Install Update", "Skip This Update", "Dismiss"}));
  EXPECT_EQ(Record()["checked"], true);

  // A member's click is refused before any handler runs.
  EXPECT_EQ(member_->Send("POST", "/api/bgjobs/action",
                          json{{"id", "plugin-update:testplug"}, {"action", "install"}}.dump())
                .status,
            403);
  // The click's data is not where the release comes from.
  EXPECT_EQ(Click("install", R"({"url":"http://127.0.0.1:1/evil.wasm","sha256":""})"),
            json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  auto card = Card();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Status, "completed");
  EXPECT_EQ(card->Description, "Updated to 2.0.0.");
  EXPECT_TRUE(card->Actions.empty());
  EXPECT_EQ(Record()["version"], "2.0.0");
  // Installed: the next run offers nothing new.
  Check();
  EXPECT_EQ(Card()->Status, "completed");
}

TEST_P(PluginUpdateServed, SkippedVersionStaysSilentUntilANewerOneAndDismissOffersAgain) {
  Offer("2.0.0");
  Check();
  ASSERT_TRUE(Card());
  EXPECT_EQ(Click("skip", "2.0.0")["result"], true);
  EXPECT_EQ(Card()->Status, "cancelled");
  EXPECT_EQ(Card()->Description,
            "Update to 2.0.0 skipped — you will not be notified again for this version. A newer release will notify "
            "again.");
  Check();
  EXPECT_EQ(Card()->Status, "cancelled") << "the skipped version stays silent";
  Offer("2.0.1");
  Check();
  auto card = Card();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Status, "running");
  EXPECT_EQ(card->Subject, "2.0.1");
  EXPECT_TRUE(card->NeedsAttention);
  EXPECT_EQ(card->Actions.size(), 3u);
  // Dismiss removes the card; nothing is acknowledged, so it comes back.
  EXPECT_EQ(Click("dismiss")["result"], true);
  EXPECT_FALSE(Card());
  Check();
  ASSERT_TRUE(Card());
  EXPECT_EQ(Card()->Subject, "2.0.1");
  // Cancel while nothing runs puts the offer back as it was.
  EXPECT_EQ(Click("cancel")["result"], true);
  EXPECT_EQ(Card()->Progress, 0);
  EXPECT_TRUE(Card()->NeedsAttention);
}

TEST_P(PluginUpdateServed, RevokedAuthorKeyBlocksThePluginAndItsWithdrawalUnblocks) {
  Offer("2.0.0", [](json& layout) { layout["authors"]["alice"]["revoked"] = true; });
  Check();
  EXPECT_EQ(Record()["blocked"], true);
  EXPECT_EQ(Record()["reason"], "Author signing key alice has been revoked by the repository.");
  EXPECT_FALSE(Card()) << "a release by a revoked key is not offered";
  Offer("2.0.0");
  Check();
  EXPECT_EQ(Record()["blocked"], false);
  EXPECT_EQ(Record()["reason"], "");
  EXPECT_TRUE(Card());
}

TEST_P(PluginUpdateServed, DownloadFailureShowsOnTheCardAndRefusedIndexesOfferNothing) {
  Offer("2.0.0", [](json& layout) { layout["plugins"][0]["releases"][1]["sha256"] = std::string(64, 'a'); });
  // The ticket signs the same wrong digest, so the offer is made.
  Check();
  ASSERT_TRUE(Card());
  json clicked = Click("install");
  EXPECT_EQ(clicked["result"], false) << clicked;
  auto card = Card();
  EXPECT_EQ(card->Status, "error");
  EXPECT_EQ(card->Title, "Download Failed");
  EXPECT_EQ(card->Description.rfind("Failed to download: sha256 mismatch: expected " + std::string(64, 'a'), 0), 0u)
      << card->Description;
  EXPECT_EQ(card->Actions.size(), 3u);
  EXPECT_EQ(Record()["version"], "1.0.0");

  ASSERT_FALSE(bgjobs::GetManager()->Remove("plugin-update:testplug"));
  Offer("2.0.0", [](json& layout) { layout["seq"] = 1; });  // below the seq 6 recorded by the last run
  Check();
  EXPECT_FALSE(Card()) << "a rolled-back index offers nothing";
}

// The scheduled check reads its interval at each run: 0 stops it without a
// restart, and a number of hours brings it back.
TEST_P(PluginUpdateServed, ScheduledCheckOffersNothingWhileTheIntervalIsZero) {
  Offer("2.0.0");
  scheduler::Scheduler* s = scheduler::Main();
  ASSERT_NE(s, nullptr);
  s->WaitIdle();  // the run at start has run
  (void)bgjobs::GetManager()->Remove("plugin-update:testplug");  // a card it may have made
  ASSERT_FALSE(Card());
  struct Case {
    const char* name;
    std::int64_t hours;
    bool offered;
  };
  const Case cases[] = {{"interval 0", 0, false}, {"interval 6 h", 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, pluginmgr::kUpdateCheckIntervalHours, c.hours));
    ASSERT_FALSE(s->RunTaskNow(pluginmgr::kUpdateCheckTaskID));
    s->WaitIdle();
    EXPECT_EQ(Card().has_value(), c.offered);
  }
}

TEST_P(PluginUpdateServed, RestartDuringADownloadReclaimsTheCard) {
  if (GetParam() != db::Dialect::kSQLite) GTEST_SKIP() << "restarts keep the SQLite files";
  Offer("2.0.0");
  Check();
  ASSERT_TRUE(Card());
  // The card as an installation leaves it while downloading.
  auto actions = Card()->Actions;
  actions.push_back({.Label = "Cancel Install", .ActionName = "cancel"});
  ASSERT_FALSE(bgjobs::Update("plugin-update:testplug")
                   .Actions(actions)
                   .Description("Downloading x...")
                   .Progress(-1)
                   .NeedsAttention(false)
                   .Apply());
  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  RawClient fresh(server_->Port());
  admin_ = &fresh;
  admin_->RefreshCrumb();
  auto signed_in = admin_->Send("POST", "/signin/email", R"({"email":"root@example.org","password":"Secret-123"})");
  ASSERT_NE(signed_in.body.find(R"("result":true)"), std::string::npos) << signed_in.body;
  admin_->RefreshCrumb();
  auto card = Card();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Description, "1.0.0 → 2.0.0.");
  EXPECT_EQ(card->Progress, 0);
  EXPECT_TRUE(card->NeedsAttention);
  EXPECT_EQ(card->Actions.size(), 3u);
  // The reclaimed handler installs.
  EXPECT_EQ(Click("install")["result"], true);
  EXPECT_EQ(Card()->Description, "Updated to 2.0.0.");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PluginUpdateServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

INSTANTIATE_TEST_SUITE_P(Dialects, PluginRepoServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
