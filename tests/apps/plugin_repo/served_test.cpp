// The plugin repository in the running test edition, on SQLite and
// PostgreSQL: the owner routes with their texts and codes, the signed index
// as another instance's plugin host reads and checks it, private
// repositories behind signed external requests, key rotation, concurrent
// first key creation, the purge and the re-sealing of developer secrets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/plugin_repo/plugin_repo.hpp"
#include "apps/plugin_repo/settings.hpp"
#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "crypto/ed25519.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/rec.hpp"
#include "global/sign.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/repo/ticket.hpp"
#include "scheduler/scheduler.hpp"
#include "modules.hpp"
#include "support/served_edition.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;
namespace fs = std::filesystem;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// A release file: a module of its own content for each tag.
std::string Wasm(const std::string& tag) { return plugin_repo_test::ModuleWith(tag); }

class PluginRepoServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    StartEdition("plugin_repo", [s = secret_](cmd::Context& c) { c.serve.encryption_secret = s; });
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner");
    owner_id_ = UserID("owner@example.com");
    ASSERT_NE(owner_id_, 0u);
    ASSERT_NO_FATAL_FAILURE(EnableApp(*owner_, "brimel_plugin_repo"));
  }

  json Post(const std::string& route, const json& body) {
    return Body(owner_->Send("POST", "/api/plugin_repo" + route, body.dump()));
  }
  RawResponse Get(const std::string& path) { return RawClient(server_->Port()).Send("GET", path); }
  RawResponse Public(const std::string& slug, const std::string& doc) {
    return Get("/pubrest/plugin_repo/v1/" + slug + "/" + doc);
  }

  json Upload(const std::string& bytes, const std::string& field = "file") {
    const std::string b = "----pluginrepo7d1";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"../../evil name.wasm\"\r\nContent-Type: application/wasm\r\n\r\n" + bytes +
                       "\r\n--" + b + "--\r\n";
    return Body(owner_->Send("POST", "/api/plugin_repo/files/upload", body, "multipart/form-data; boundary=" + b));
  }

  std::uint64_t Repo(const std::string& name, const std::string& slug, bool is_public) {
    json r = Post("/repos/create", {{"name", name}, {"slug", slug}, {"isPublic", is_public}});
    EXPECT_EQ(r["result"], true) << r.dump();
    return r["data"].value("id", std::uint64_t{0});
  }

  std::uint64_t Entry(const std::string& plugin_id, const std::vector<std::uint64_t>& repos) {
    json r = Post("/plugins/create", {{"pluginId", plugin_id},
                                      {"appId", "datasrc"},
                                      {"name", plugin_id + " plugin"},
                                      {"category", "cex"},
                                      {"tags", {"spot"}},
                                      {"repoIds", repos}});
    EXPECT_EQ(r["result"], true) << r.dump();
    return r["data"].value("id", std::uint64_t{0});
  }

  // An author key registered with the repository, and tickets it signs.
  struct Author {
    crypto::Ed25519KeyPair pair;
    std::string key_id;
  };
  Author RegisterAuthor(std::uint64_t repo_id, const std::string& name) {
    Author a{.pair = *crypto::Ed25519Generate()};
    a.key_id = plugin_repo::KeyIDForPubkey(a.pair.public_key);
    plugin_repo::RepoAuthorKey k{.PluginRepoID = repo_id,
                                 .KeyID = a.key_id,
                                 .Pubkey = codec::Base64Encode(a.pair.public_key),
                                 .Name = name,
                                 .KeyVersion = 1,
                                 .CreatedAt = global::Time::Now()};
    EXPECT_FALSE(db::MainDB().Insert(k));
    return a;
  }
  json Release(std::uint64_t entry, const std::string& plugin_id, const std::string& version, const std::string& sha,
               const Author& a) {
    pluginmgr::Ticket t{.V = 1, .PluginID = plugin_id, .Version = version, .Sha256 = sha, .KeyID = a.key_id,
                        .KeyVersion = 1, .IssuedAt = "2026-01-01T00:00:00Z"};
    const std::string canonical = pluginmgr::CanonicalJSON(t);
    return Post("/releases/create", {{"pluginEntryId", entry},
                                     {"version", version},
                                     {"sha256", sha},
                                     {"channel", "stable"},
                                     {"ticket", canonical},
                                     {"ticketSig", codec::Base64Encode(crypto::Ed25519Sign(a.pair.private_key, canonical))}});
  }

  // The documents as a host fetches them, checked as its plugin host checks them.
  struct Fetched {
    std::string raw;
    std::string sig;
    pluginmgr::RepoPubDoc pub;
    pluginmgr::PluginRepoIndex index;
  };
  Fetched FetchPublic(const std::string& slug) {
    Fetched f;
    RawResponse idx = Public(slug, "index");
    RawResponse sig = Public(slug, "index.sig");
    RawResponse pub = Public(slug, "repo.pub");
    EXPECT_EQ(idx.status, 200);
    EXPECT_EQ(sig.status, 200);
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(idx.headers["content-type"].rfind("application/json", 0), 0u) << idx.headers["content-type"];
    EXPECT_EQ(sig.headers["content-type"].rfind("text/plain", 0), 0u) << sig.headers["content-type"];
    f.raw = idx.body;
    f.sig = sig.body;
    EXPECT_FALSE(rec::FromJSON(pub.body, f.pub)) << pub.body;
    EXPECT_FALSE(rec::FromJSON(idx.body, f.index)) << idx.body;
    return f;
  }

  json Signed(const externalapi::APIKey& key, const std::string& path, RawResponse* raw = nullptr) {
    static std::atomic<int> later{0};
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        (later++ % 20));
    const std::string sig = global::SignHMAC(key.Secret, ts, "GET", path, "");
    RawResponse res = RawClient(server_->Port())
                          .Send("GET", path, "", "application/json",
                                "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n");
    if (raw != nullptr) *raw = res;
    return json::parse(res.body, nullptr, false);
  }
  externalapi::APIKey Key(std::vector<std::string> scopes) {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = "host", .scopes = std::move(scopes), .user_id = owner_id_});
    EXPECT_TRUE(key.ok()) << key.error().Text();
    return key.ok() ? *key : externalapi::APIKey{};
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::string secret_;
  RawClient* owner_ = nullptr;
  std::uint64_t owner_id_ = 0;
};

TEST_P(PluginRepoServed, RepositoryRules) {
  const std::uint64_t a = Repo("Alpha", "  My Repo_1! ", true);
  json listed = Post("/repos/list", json::object());
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["slug"], "my-repo-1");
  EXPECT_EQ(listed["data"][0]["indexSeq"], 0);
  // A slug of punctuation only falls back to the name's normal form.
  json b = Post("/repos/create", {{"name", "Beta Plugins"}, {"slug", "!!!"}, {"notificationEmail", "b@x.org"}});
  ASSERT_EQ(b["result"], true) << b.dump();
  EXPECT_EQ(b["data"]["slug"], "beta-plugins");
  const std::uint64_t beta = b["data"]["id"];

  struct Case {
    const char* name;
    const char* route;
    json body;
    int code;
    json data;
  } cases[] = {
      {"duplicate slug", "/repos/create", {{"name", "X"}, {"slug", "MY REPO 1"}}, 1017,
       "A repository with this slug already exists."},
      {"missing name fails validation", "/repos/create", {{"slug", "fresh"}}, 1009, nullptr},
      {"update to another's slug", "/repos/update", {{"id", beta}, {"name", "Beta"}, {"slug", "my_repo-1"}}, 1017,
       "Slug already in use."},
      {"update of no repository", "/repos/update", {{"id", 999999}, {"name", "N"}, {"slug", "n"}}, 1018,
       "Repository not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Post(c.route, c.body);
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], c.code) << r.dump();
    if (!c.data.is_null()) EXPECT_EQ(r["data"], c.data);
  }

  // An empty-normalising slug keeps the stored one; the notification
  // address is not the update's to change; each update bumps the sequence.
  json u = Post("/repos/update",
                {{"id", beta}, {"name", "Beta Two"}, {"slug", "--"}, {"notificationEmail", "evil@x.org"}});
  ASSERT_EQ(u["result"], true) << u.dump();
  EXPECT_EQ(u["data"]["slug"], "beta-plugins");
  EXPECT_EQ(u["data"]["name"], "Beta Two");
  EXPECT_EQ(u["data"]["notificationEmail"], "b@x.org");
  EXPECT_EQ(u["data"]["indexSeq"], 1);
  u = Post("/repos/update", {{"id", beta}, {"name", "Beta Two"}, {"slug", "Beta 2"}});
  EXPECT_EQ(u["data"]["slug"], "beta-2");
  EXPECT_EQ(u["data"]["indexSeq"], 2);

  // Ordering keys of the list, and a refused one.
  listed = Post("/repos/list", {{"orderBy", "slug"}, {"orderDir", "desc"}});
  ASSERT_EQ(listed["data"].size(), 2u);
  EXPECT_EQ(listed["data"][0]["slug"], "my-repo-1");
  EXPECT_EQ(Post("/repos/list", {{"orderBy", "indexSeq"}})["data"], "Failed to list repositories.");

  // A deleted repository frees its slug; its key stays with the slug.
  const std::string key_before = Post("/repos/" + std::to_string(a) + "/repo-key", json::object())["data"]["keyId"];
  EXPECT_EQ(Post("/repos/delete", {{"id", a}})["result"], true);
  EXPECT_EQ(Post("/repos/delete", {{"id", a}})["result"], true);
  const std::uint64_t again = Repo("Alpha again", "my-repo-1", true);
  EXPECT_NE(again, a);
  EXPECT_EQ(Post("/repos/" + std::to_string(again) + "/repo-key", json::object())["data"]["keyId"], key_before);
  json gone = Post("/repos/" + std::to_string(a) + "/repo-key", json::object());
  EXPECT_EQ(gone["code"], 1018);
  EXPECT_EQ(gone["data"], "Repository not found.");
}

TEST_P(PluginRepoServed, EntryReleaseAndUploadRules) {
  const std::uint64_t repo = Repo("Main", "main", true);
  json first = Upload(Wasm("one"));
  ASSERT_EQ(first["result"], true) << first.dump();
  EXPECT_EQ(first["data"]["exists"], false);
  const std::string sha = first["data"]["sha256"];
  EXPECT_EQ(sha, crypto::Sha256Hex(Wasm("one")));
  EXPECT_EQ(first["data"]["fileSize"], Wasm("one").size());
  json second = Upload(Wasm("one"));
  EXPECT_EQ(second["data"]["exists"], true);
  EXPECT_EQ(second["data"]["sha256"], sha);
  EXPECT_EQ(second["data"]["fileSize"], Wasm("one").size());
  // One stored file, named by its digest, whatever the client called it.
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(plugin_repo::PluginRepoApp::FilesDir())) {
    stored.push_back(e.path().filename().string());
  }
  EXPECT_EQ(stored, std::vector<std::string>{sha + ".wasm"});

  // One existing and one missing repository: only the existing one links.
  json e = Post("/plugins/create",
                {{"pluginId", "acme"}, {"appId", "datasrc"}, {"name", "Acme"}, {"active", false},
                 {"repoIds", {repo, 424242}}});
  ASSERT_EQ(e["result"], true) << e.dump();
  const std::uint64_t entry = e["data"]["id"];
  EXPECT_EQ(e["data"]["active"], true);
  ASSERT_EQ(e["data"]["repos"].size(), 1u);
  EXPECT_EQ(e["data"]["repos"][0]["id"], repo);

  const std::string never = std::string(64, 'a');
  const json kBadVersion = json::parse(R"([{"field":"Version","tag":"semver"}])");
  const std::string pgp = "ticket-text";
  struct Case {
    const char* name;
    const char* route;
    json body;
    int code;
    json data;
  } cases[] = {
      {"plugin id taken", "/plugins/create", {{"pluginId", "acme"}, {"appId", "x"}, {"name", "Other"}}, 1017,
       "This plugin already exists. Use edit to add it to more repos."},
      {"entry without app id", "/plugins/create", {{"pluginId", "new"}, {"name", "New"}}, 1009, nullptr},
      {"no ticket, hash never uploaded", "/releases/create",
       {{"pluginEntryId", entry}, {"version", "1.0.0"}, {"sha256", never}}, 1009,
       "A signed ticket is required. Use brimel-cli to sign the release before publishing."},
      {"ticket without signature", "/releases/create",
       {{"pluginEntryId", entry}, {"version", "1.0.0"}, {"sha256", sha}, {"ticket", pgp}}, 1009,
       "A signed ticket is required. Use brimel-cli to sign the release before publishing."},
      {"hash never uploaded", "/releases/create",
       {{"pluginEntryId", entry}, {"version", "1.0.0"}, {"sha256", never}, {"ticket", pgp}, {"ticketSig", "s"}}, 1009,
       "The referenced file has not been uploaded. Upload the wasm binary first."},
      {"leading v", "/releases/create",
       {{"pluginEntryId", entry}, {"version", "v1.0.0"}, {"sha256", sha}, {"ticket", pgp}, {"ticketSig", "s"}}, 1009,
       kBadVersion},
      {"two parts", "/releases/create",
       {{"pluginEntryId", entry}, {"version", "1.0"}, {"sha256", sha}, {"ticket", pgp}, {"ticketSig", "s"}}, 1009,
       kBadVersion},
      {"leading zero, before the ticket check", "/releases/create",
       {{"pluginEntryId", entry}, {"version", "01.0.0"}, {"sha256", sha}}, 1009, kBadVersion},
      {"yank of no release", "/releases/yank", {{"id", 987654}, {"yanked", true}}, 1018, "Release not found."},
      {"entry list by a key it does not allow", "/plugins/list", {{"orderBy", "createdAt"}}, 1000,
       "Failed to list plugins."},
      {"entry list with a filter", "/plugins/list",
       {{"filterGroup", {{"filters", {{{"field", "name"}, {"operator", "="}, {"value", "Acme"}}}}}}}, 1000,
       "Failed to list plugins."},
      {"upload without the file field", "/files/upload", nullptr, 1009, "No file uploaded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = c.body.is_null() ? Upload(Wasm("x"), "other") : Post(c.route, c.body);
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], c.code) << r.dump();
    if (!c.data.is_null()) EXPECT_EQ(r["data"], c.data);
  }

  auto rel = [&](const char* version) {
    return json{{"pluginEntryId", entry}, {"sha256", sha}, {"ticket", pgp}, {"ticketSig", "s"}, {"version", version}};
  };
  json r2 = Post("/releases/create", rel("2.0.0"));
  ASSERT_EQ(r2["result"], true) << r2.dump();
  EXPECT_EQ(r2["data"]["fileSize"], Wasm("one").size());
  json dup = Post("/releases/create", rel("2.0.0"));
  EXPECT_EQ(dup["code"], 1017);
  EXPECT_EQ(dup["data"], "This version already exists for this plugin.");
  ASSERT_EQ(Post("/releases/create", rel("1.0.0"))["result"], true);
  // The entry takes the version created last, the index the highest.
  json plugins = Post("/plugins/list", json::object());
  ASSERT_EQ(plugins["data"].size(), 1u);
  EXPECT_EQ(plugins["data"][0]["version"], "1.0.0");
  EXPECT_EQ(plugins["data"][0]["repos"][0]["slug"], "main");
  json idx = json::parse(Public("main", "index").body);
  EXPECT_EQ(idx["plugins"][0]["meta"]["version"], "2.0.0");

  json releases = Post("/releases/list", {{"pluginEntryId", entry}, {"orderBy", "version"}});
  ASSERT_EQ(releases["data"].size(), 2u);
  EXPECT_EQ(releases["data"][0]["version"], "1.0.0");
  const std::uint64_t rel1 = releases["data"][0]["id"];
  json y = Post("/releases/yank", {{"id", rel1}, {"yanked", true}});
  EXPECT_EQ(y["data"]["yanked"], true);
  EXPECT_EQ(Post("/releases/yank", {{"id", rel1}, {"yanked", false}})["data"]["yanked"], false);
  EXPECT_EQ(Post("/releases/list", {{"pluginEntryId", 777}})["data"], json::array());

  // An empty repository list takes the entry out of every index.
  const std::uint64_t seq_before = Post("/repos/list", json::object())["data"][0]["indexSeq"];
  json upd = Post("/plugins/update", {{"id", entry}, {"pluginId", "acme"}, {"appId", "datasrc"}, {"name", "Acme 2"},
                                      {"repoIds", json::array()}});
  ASSERT_EQ(upd["result"], true) << upd.dump();
  EXPECT_EQ(json::parse(Public("main", "index").body)["plugins"], json::array());
  // The repository that lost the entry is not bumped.
  EXPECT_EQ(Post("/repos/list", json::object())["data"][0]["indexSeq"], seq_before);

  EXPECT_EQ(Post("/plugins/delete", {{"id", 5555}})["result"], true);
  EXPECT_EQ(Post("/plugins/delete", {{"id", entry}})["result"], true);
  EXPECT_EQ(Post("/plugins/list", json::object())["data"], json::array());
  auto left = db::MainDB().Count<plugin_repo::RepoPluginRelease>("plugin_entry_id = ?", {entry});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0);
  // Deleting releases and entries leaves the stored file.
  EXPECT_TRUE(fs::exists(fs::path(plugin_repo::PluginRepoApp::FilesDir()) / (sha + ".wasm")));
}

TEST_P(PluginRepoServed, SignedIndexAsAHostChecksIt) {
  const std::uint64_t repo = Repo("Empty", "empty", true);
  // An empty repository: the exact bytes, no authors, a verifying signature.
  Fetched f = FetchPublic("empty");
  EXPECT_EQ(f.raw, R"({"repoName":"Empty","seq":0,"issuedAt":"0001-01-01T00:00:00Z","plugins":[]})");
  EXPECT_FALSE(pluginmgr::VerifyRepoSignature(f.pub.Pubkey, f.raw, f.sig)) << f.sig;
  EXPECT_EQ(f.sig.size(), 88u);
  EXPECT_EQ(f.pub.KeyID.rfind("ed25519:", 0), 0u);

  const Author author = RegisterAuthor(repo, "Ann <ann>");
  const std::uint64_t with = Entry("acme", {repo});
  const std::uint64_t without = Entry("bare", {repo});
  const std::uint64_t hidden = Entry("hidden", {repo});
  (void)without;
  std::string shas[3];
  const char* versions[] = {"1.2.0", "1.10.0", "1.9.9"};
  for (int i = 0; i < 3; ++i) {
    shas[i] = Upload(Wasm(versions[i]))["data"]["sha256"];
    ASSERT_EQ(Release(with, "acme", versions[i], shas[i], author)["result"], true);
  }
  ASSERT_EQ(Release(hidden, "hidden", "1.0.0", shas[0], author)["result"], true);
  // A release marked deleted leaves the index and the latest version.
  const std::string deleted_sha = Upload(Wasm("9.0.0"))["data"]["sha256"];
  ASSERT_EQ(Release(with, "acme", "9.0.0", deleted_sha, author)["result"], true);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugin_repo_releases SET deleted_at = ? WHERE sha256 = ?",
                                {global::Time::Now(), deleted_sha}).ok());
  // A deactivated entry leaves it too.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugin_repo_entries SET active = ? WHERE id = ?", {false, hidden}).ok());

  f = FetchPublic("empty");
  EXPECT_FALSE(pluginmgr::VerifyRepoSignature(f.pub.Pubkey, f.raw, f.sig));
  EXPECT_FALSE(pluginmgr::ValidateRepoIndex(f.index));
  EXPECT_EQ(f.index.Seq, 8u);  // three entries linked, five releases
  ASSERT_TRUE(f.index.Plugins.has_value());
  ASSERT_EQ(f.index.Plugins->size(), 1u);
  const auto& p = f.index.Plugins->front();
  EXPECT_EQ(p.Meta.PluginID, "acme");
  EXPECT_EQ(p.Meta.Version, "1.10.0");
  ASSERT_EQ(p.Releases.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(versions[i]);
    EXPECT_EQ(p.Releases[i].Version, versions[i]);
    EXPECT_EQ(p.Releases[i].WasmInstallURL, "http://" + Host() + "/pubrest/plugin_repo/v1/empty/files/" + shas[i]);
    auto verified = pluginmgr::VerifyRelease(f.index, "acme", versions[i], std::nullopt, p.Releases[i]);
    ASSERT_TRUE(verified.ok()) << verified.error().Text();
    EXPECT_EQ(verified->AuthorKeyID, author.key_id);
  }
  ASSERT_TRUE(f.index.Authors.has_value());
  EXPECT_EQ(f.index.Authors->at(author.key_id).Name, "Ann <ann>");
  // Signed bytes escape <, > and &; absent lists are null; no "commands".
  EXPECT_NE(f.raw.find(R"("name":"Ann \u003cann\u003e")"), std::string::npos) << f.raw;
  EXPECT_NE(f.raw.find(R"("contacts":null)"), std::string::npos) << f.raw;
  EXPECT_NE(f.raw.find(R"("tags":["spot"])"), std::string::npos) << f.raw;
  EXPECT_EQ(f.raw.find("commands"), std::string::npos) << f.raw;
  EXPECT_NE(f.raw.find(R"("chain":""},"releases")"), std::string::npos) << f.raw;

  // The file: its bytes with the caching headers; a hash of another
  // repository's releases, a malformed one and a deleted repository: 404.
  RawResponse file = Public("empty", "files/" + shas[1]);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, Wasm("1.10.0"));
  EXPECT_EQ(file.headers["content-type"], "application/wasm");
  EXPECT_EQ(file.headers["cache-control"], "public, max-age=31536000");
  EXPECT_NE(file.headers["content-disposition"].find(shas[1] + ".wasm"), std::string::npos);
  const std::uint64_t other = Repo("Other", "other", true);
  const std::uint64_t foreign = Entry("foreign", {other});
  const std::string foreign_sha = Upload(Wasm("foreign"))["data"]["sha256"];
  ASSERT_EQ(Release(foreign, "foreign", "1.0.0", foreign_sha, RegisterAuthor(other, "F"))["result"], true);
  EXPECT_EQ(Public("empty", "files/" + foreign_sha).status, 404);
  EXPECT_EQ(Public("other", "files/" + foreign_sha).status, 200);
  EXPECT_EQ(Public("empty", "files/..%2f..%2fetc").status, 400);
  EXPECT_EQ(Public("empty", "files/" + std::string(64, 'z')).status, 404);
  EXPECT_EQ(Public("nosuch", "index").status, 404);
  EXPECT_EQ(Public("nosuch", "repo.pub").status, 404);

  // A yank shows in the next index with a higher sequence; the signature
  // fetched before no longer matches it.
  json rels = Post("/releases/list", {{"pluginEntryId", with}, {"orderBy", "version"}});
  std::uint64_t rel_id = 0;
  for (const auto& r : rels["data"]) {
    if (r["version"] == "1.2.0") rel_id = r["id"];
  }
  ASSERT_NE(rel_id, 0u);
  ASSERT_EQ(Post("/releases/yank", {{"id", rel_id}, {"yanked", true}})["result"], true);
  Fetched yanked = FetchPublic("empty");
  EXPECT_EQ(yanked.index.Seq, f.index.Seq + 1);
  EXPECT_TRUE(yanked.index.Plugins->front().Releases[0].Yanked);
  EXPECT_TRUE(pluginmgr::VerifyRepoSignature(f.pub.Pubkey, yanked.raw, f.sig));
  EXPECT_FALSE(pluginmgr::VerifyRepoSignature(f.pub.Pubkey, yanked.raw, yanked.sig));

  // Rotation: a new key id and public key, one more in the sequence, and
  // the old key no longer verifies.
  json rotated = Post("/repos/" + std::to_string(repo) + "/rotate-key", json::object());
  ASSERT_EQ(rotated["result"], true) << rotated.dump();
  Fetched after = FetchPublic("empty");
  EXPECT_EQ(after.pub.KeyID, rotated["data"]["keyId"]);
  EXPECT_NE(after.pub.KeyID, f.pub.KeyID);
  EXPECT_NE(after.pub.Pubkey, f.pub.Pubkey);
  EXPECT_EQ(after.index.Seq, yanked.index.Seq + 1);
  EXPECT_FALSE(pluginmgr::VerifyRepoSignature(after.pub.Pubkey, after.raw, after.sig));
  EXPECT_TRUE(pluginmgr::VerifyRepoSignature(f.pub.Pubkey, after.raw, after.sig));
  // A host that pinned the old key refuses the new index.
  pluginmgr::TrustedRepo pinned{.RepoKeyID = f.pub.KeyID, .RepoPubkey = f.pub.Pubkey, .LastSeq = yanked.index.Seq};
  EXPECT_TRUE(pluginmgr::EnforceRepoTrustPolicy(pinned, after.raw, after.sig, after.index.Seq));
  EXPECT_EQ(Post("/repos/424242/rotate-key", json::object())["code"], 1018);
}

TEST_P(PluginRepoServed, PrivateRepositoryServesOnlySignedRequests) {
  const std::uint64_t repo = Repo("Secret", "secret", false);
  const std::uint64_t entry = Entry("hush", {repo});
  const std::string sha = Upload(Wasm("hush"))["data"]["sha256"];
  ASSERT_EQ(Release(entry, "hush", "0.1.0", sha, RegisterAuthor(repo, "H"))["result"], true);
  for (const std::string& doc : std::vector<std::string>{"index", "index.sig", "repo.pub", "files/" + sha}) {
    SCOPED_TRACE(doc);
    RawResponse r = Public("secret", doc);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find("result"), std::string::npos) << r.body;
  }

  struct Case {
    const char* name;
    std::vector<std::string> scopes;
    bool served;
  } cases[] = {
      {"every repository", {"plugin_repo", "plugin_repo.*"}, true},
      {"this repository", {"plugin_repo", "plugin_repo.secret"}, true},
      {"another repository", {"plugin_repo", "plugin_repo.other"}, false},
      {"a prefix of the slug", {"plugin_repo", "plugin_repo.sec"}, false},
  };
  const std::string base = "/extapi/plugin_repo/v1/secret/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const externalapi::APIKey key = Key(c.scopes);
    RawResponse idx;
    RawResponse sig;
    RawResponse file;
    json body = Signed(key, base + "index", &idx);
    (void)Signed(key, base + "index.sig", &sig);
    (void)Signed(key, base + "files/" + sha, &file);
    if (!c.served) {
      EXPECT_EQ(idx.status, 200);
      EXPECT_EQ(body["code"], 1009);
      EXPECT_EQ(body["data"], "API key does not have access to this repository");
      EXPECT_NE(file.body, Wasm("hush"));
      continue;
    }
    ASSERT_EQ(idx.status, 200) << idx.body;
    ASSERT_EQ(body["seq"], 2) << idx.body;
    EXPECT_EQ(body["plugins"][0]["releases"][0]["wasmInstallUrl"],
              "http://" + Host() + "/extapi/plugin_repo/v1/secret/files/" + sha);
    json pub = Post("/repos/" + std::to_string(repo) + "/repo-key", json::object());
    EXPECT_FALSE(pluginmgr::VerifyRepoSignature(pub["data"]["pubkey"], idx.body, sig.body)) << sig.body;
    EXPECT_EQ(file.body, Wasm("hush"));
  }
}

TEST_P(PluginRepoServed, ConcurrentFirstRequestsKeepEveryKey) {
  constexpr int kRepos = 50;
  // Repositories that have no key yet, as after a change of slug.
  for (int i = 0; i < kRepos; ++i) {
    plugin_repo::RepoPluginRepo r{.Name = "R" + std::to_string(i), .Slug = "race-" + std::to_string(i), .IsPublic = true};
    ASSERT_FALSE(db::MainDB().Insert(r));
  }
  std::vector<RawResponse> idx(kRepos);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRepos; ++i) {
    threads.emplace_back([&, i] { idx[i] = Public("race-" + std::to_string(i), "index"); });
  }
  for (auto& t : threads) t.join();
  const json keys = conf::Instance(plugin_repo::kAppID).Get(0, plugin_repo::kRepoKeys);
  std::set<std::string> ids;
  for (int i = 0; i < kRepos; ++i) {
    SCOPED_TRACE(i);
    const std::string slug = "race-" + std::to_string(i);
    ASSERT_EQ(idx[i].status, 200);
    ASSERT_TRUE(keys.contains(slug));
    plugin_repo::RepoSigningKey k;
    ASSERT_FALSE(rec::FromJSON(keys[slug].get<std::string>(), k));
    Fetched f = FetchPublic(slug);
    EXPECT_EQ(f.pub.KeyID, k.KeyID);
    EXPECT_FALSE(pluginmgr::VerifyRepoSignature(f.pub.Pubkey, f.raw, f.sig));
    ids.insert(k.KeyID);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRepos));
}

TEST_P(PluginRepoServed, PurgeRemovesRowsMarkedOverFiveDaysAgo) {
  auto has = scheduler::Main()->HasTask(plugin_repo::kPurgeTaskID);
  ASSERT_TRUE(has.ok() && *has);
  clk::Fake fake(clk::Default().Now());
  const global::Time now = global::Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(fake.Now().time_since_epoch()).count());
  const global::Time edge = now.Add(-plugin_repo::kPurgeAge);
  const global::Time older = edge.Add(-std::chrono::seconds(1));
  const db::DB h = db::MainDB();
  auto repo = [&](const char* slug, std::optional<global::Time> at) {
    plugin_repo::RepoPluginRepo r{.Name = slug, .Slug = slug, .DeletedAt = at};
    EXPECT_FALSE(h.Insert(r));
    return r.ID;
  };
  auto entry = [&](const char* id, std::optional<global::Time> at, std::uint64_t link) {
    plugin_repo::RepoPluginEntry e{.PluginID = id, .AppID = "a", .Name = id, .DeletedAt = at};
    EXPECT_FALSE(h.Insert(e));
    plugin_repo::RepoAssociation a{.RepoPluginEntryID = e.ID, .RepoPluginRepoID = link};
    EXPECT_FALSE(h.Insert(a));
    return e.ID;
  };
  auto release = [&](const char* v, std::optional<global::Time> at) {
    plugin_repo::RepoPluginRelease r{.PluginEntryID = 1, .Version = v, .Sha256 = "s", .DeletedAt = at};
    EXPECT_FALSE(h.Insert(r));
    return r.ID;
  };
  const std::uint64_t live_repo = repo("live", std::nullopt);
  const std::uint64_t edge_repo = repo("edge", edge);
  const std::uint64_t old_repo = repo("old", older);
  const std::uint64_t live_entry = entry("live", std::nullopt, live_repo);
  const std::uint64_t edge_entry = entry("edge", edge, live_repo);
  const std::uint64_t old_entry = entry("old", older, live_repo);
  const std::uint64_t edge_rel = release("1.0.0", edge);
  const std::uint64_t old_rel = release("2.0.0", older);
  const std::uint64_t live_rel = release("3.0.0", std::nullopt);
  {
    clk::ScopedDefault use(fake);
    plugin_repo::PluginRepoApp::PurgeSoftDeleted(h);
  }
  struct Case {
    const char* name;
    const char* table;
    std::uint64_t id;
    bool kept;
  } cases[] = {
      {"live repository", "plugin_repo_repos", live_repo, true},
      {"repository marked exactly five days ago", "plugin_repo_repos", edge_repo, true},
      {"repository marked before that", "plugin_repo_repos", old_repo, false},
      {"live entry", "plugin_repo_entries", live_entry, true},
      {"entry at the edge", "plugin_repo_entries", edge_entry, true},
      {"old entry", "plugin_repo_entries", old_entry, false},
      {"release at the edge", "plugin_repo_releases", edge_rel, true},
      {"old release", "plugin_repo_releases", old_rel, false},
      {"live release", "plugin_repo_releases", live_rel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = h.Query(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE id = ?", {c.id});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->rows[0][0].Int(), c.kept ? 1 : 0);
  }
  auto old_links = h.Count<plugin_repo::RepoAssociation>("repo_plugin_entry_id = ?", {old_entry});
  auto edge_links = h.Count<plugin_repo::RepoAssociation>("repo_plugin_entry_id = ?", {edge_entry});
  ASSERT_TRUE(old_links.ok() && edge_links.ok());
  EXPECT_EQ(*old_links, 0);
  EXPECT_EQ(*edge_links, 1);
}

TEST_P(PluginRepoServed, RotationResealsDeveloperSecrets) {
  auto next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(next.ok());
  auto rotation = enc::NewRotation(secret_, *next);
  ASSERT_TRUE(rotation.ok()) << rotation.error().Text();
  const db::DB h = db::MainDB();
  std::vector<std::uint64_t> ids;
  for (const char* secret : {"first-secret", "second-secret"}) {
    plugin_repo::DevKey k{.PluginRepoID = 1, .Key = std::string("pk_") + secret, .Name = "Dev", .Email = "d@x.org",
                          .Secret = secret, .Scopes = {"publish"}, .CreatedAt = global::Time::Now()};
    ASSERT_FALSE(plugin_repo::SealDevKey(k));
    EXPECT_TRUE(k.Secret.empty());
    EXPECT_EQ(k.GetDecryptedSecret(), secret);
    EXPECT_EQ(rec::ToJSON(k).find("\"secret\""), std::string::npos) << rec::ToJSON(k);
    ASSERT_FALSE(h.Insert(k));
    ids.push_back(k.ID);
  }
  // A value sealed under neither key is skipped and kept.
  auto foreign = rotation->NewForUser(9)->Encrypt("foreign");
  ASSERT_TRUE(foreign.ok());
  ASSERT_TRUE(h.Exec("UPDATE plugin_repo_dev_keys SET secret_encrypted = ? WHERE id = ?", {*foreign, ids[1]}).ok());
  plugin_repo::DevKey unsealed{.PluginRepoID = 1, .Key = "pk_none", .Name = "N", .Email = "n@x.org", .Scopes = {"publish"}};
  ASSERT_FALSE(h.Insert(unsealed));

  plugin_repo::PluginRepoApp app;
  ASSERT_FALSE(app.RotateEncryption(*rotation));
  auto stored = h.Find<plugin_repo::DevKey>("", {}, {.order = "id"});
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 3u);
  auto opened = rotation->NewSystem->Decrypt((*stored)[0].SecretEncrypted);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "first-secret");
  EXPECT_FALSE(rotation->OldSystem->Decrypt((*stored)[0].SecretEncrypted).ok());
  EXPECT_EQ((*stored)[1].SecretEncrypted, *foreign);
  EXPECT_EQ((*stored)[2].SecretEncrypted, "");
  // A second run finds everything moved already.
  ASSERT_FALSE(app.RotateEncryption(*rotation));
  auto again = h.Find<plugin_repo::DevKey>("", {}, {.order = "id"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].SecretEncrypted, (*stored)[0].SecretEncrypted);
  // Reading back opens with the running system key: only the untouched
  // third row opens empty now, the first is under the new secret.
  plugin_repo::DevKey empty = (*stored)[2];
  EXPECT_FALSE(plugin_repo::OpenDevKey(empty));
  EXPECT_EQ(empty.GetDecryptedSecret(), "");
  plugin_repo::DevKey moved = (*stored)[0];
  EXPECT_TRUE(plugin_repo::OpenDevKey(moved));
}

TEST_P(PluginRepoServed, OnlyWebAssemblyModulesAreKept) {
  const std::string header("\0asm\x01\0\0\0", 8);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "not a module at all"},
      {"an ELF program", std::string("\x7f" "ELF\x02\x01\x01\0", 8) + std::string(64, '\0')},
      {"the header and stray bytes", header + "tail"},
      {"another version", std::string("\0asm\x02\0\0\0", 8)},
      {"a section longer than the file", header + std::string("\x01\x7f\x00", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Upload(c.bytes), (json{{"result", false}, {"data", "The file is not a valid WebAssembly module."},
                                     {"code", 1009}}));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_files", {}), 0);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(plugin_repo::PluginRepoApp::FilesDir(), ec) ||
              fs::is_empty(plugin_repo::PluginRepoApp::FilesDir(), ec));
  // The smallest module there is passes.
  EXPECT_EQ(Upload(header)["result"], true);
}

TEST_P(PluginRepoServed, StoredFilesKeepToTheUserAndTotalQuotasAcrossARestart) {
  RawClient& bob = SignUp("bob@example.com", "bobby");
  ASSERT_NO_FATAL_FAILURE(GrantApps(*owner_, "bob@example.com", {"brimel_plugin_repo"}));
  ASSERT_NO_FATAL_FAILURE(EnableApp(bob, "brimel_plugin_repo"));
  auto set = [&](const char* key, int mb) {
    const json entry = json::array({{{"key", key}, {"value", mb}, {"type", "int"}, {"appId", "brimel_plugin_repo"}}});
    EXPECT_EQ(Body(owner_->Send("POST", "/api/settings", entry.dump()))["result"], true);
  };
  auto upload = [&](RawClient& who, const std::string& bytes) {
    const std::string b = "----quota";
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.wasm\"\r\n\r\n" +
                             bytes + "\r\n--" + b + "--\r\n";
    const RawResponse r = who.Send("POST", "/api/plugin_repo/files/upload", body, "multipart/form-data; boundary=" + b);
    const json j = Body(r);
    EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
    return j.is_discarded() ? json::object() : j;
  };
  auto refused = [](const std::string& sentence) { return json{{"result", false}, {"data", sentence}, {"code", 1009}}; };
  const std::string a = plugin_repo_test::ModuleOfSize(600 * 1024, 'a');
  const std::string b = plugin_repo_test::ModuleOfSize(600 * 1024, 'b');
  const std::string c = plugin_repo_test::ModuleOfSize(100 * 1024, 'c');

  // The program starts again on another port: both sign in anew.
  std::optional<RawClient> bob_now, owner_now;
  auto restart = [&] {
    RestartEdition();
    for (auto [who, email] : {std::pair{&bob_now, "bob@example.com"}, std::pair{&owner_now, "owner@example.com"}}) {
      who->emplace(server_->Port());
      (*who)->RefreshCrumb();
      const json in = Body((*who)->Send("POST", "/signin/email",
                                        json{{"email", email}, {"password", "Secret-pass-1"}}.dump()));
      ASSERT_EQ(in["result"], true) << in.dump();
      (*who)->RefreshCrumb();
    }
  };
  (void)bob;

  set("storage.userQuotaMB", 1);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(upload(*bob_now, a)["result"], true);
  EXPECT_EQ(upload(*bob_now, b), refused("Upload refused: your stored plugin files would pass your quota of 1 MB."));
  // Content already stored costs nothing more.
  EXPECT_EQ(upload(*bob_now, a)["data"]["exists"], true);
  // Another user's quota is that user's own.
  EXPECT_EQ(upload(*owner_now, b)["result"], true);

  owner_ = &*owner_now;
  set("storage.totalQuotaMB", 1);
  ASSERT_NO_FATAL_FAILURE(restart());
  owner_ = &*owner_now;
  EXPECT_EQ(upload(*owner_now, c), refused("Upload refused: the stored plugin files would pass the limit of 1 MB."));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_files", {}), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_files WHERE uploaded_by = ?", {UserID("bob@example.com")}), 1);
  set("storage.totalQuotaMB", 10);
  EXPECT_EQ(upload(*owner_now, c)["result"], true);
}

TEST_P(PluginRepoServed, FilesNoReleaseOrPendingSubmissionNamesGoADayAfterTheirUpload) {
  const json released = Upload(Wasm("released"));
  const json pending = Upload(Wasm("pending"));
  const json unused = Upload(Wasm("unused"));
  const json recent = Upload(Wasm("recent"));
  for (const json* r : {&released, &pending, &unused, &recent}) ASSERT_EQ((*r)["result"], true) << r->dump();
  const db::DB h = db::MainDB();
  plugin_repo::RepoPluginRelease rel{.PluginEntryID = 1, .Version = "1.0.0", .Sha256 = released["data"]["sha256"]};
  ASSERT_FALSE(h.Insert(rel));
  plugin_repo::Submission sub{.DevKeyID = 1, .PluginRepoID = 1, .Kind = "publish", .Payload = "{}",
                              .Sha256 = pending["data"]["sha256"], .SubmittedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(sub));
  clk::Fake fake(clk::Default().Now() + std::chrono::hours(25));
  const global::Time later = global::Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(fake.Now().time_since_epoch()).count());
  ASSERT_TRUE(h.Exec("UPDATE plugin_repo_files SET created_at = ? WHERE sha256 = ?",
                     {later.Add(-std::chrono::hours(23)), recent["data"]["sha256"].get<std::string>()})
                  .ok());
  {
    clk::ScopedDefault use(fake);
    plugin_repo::PluginRepoApp::PurgeSoftDeleted(h);
  }
  const std::string dir = plugin_repo::PluginRepoApp::FilesDir();
  struct Case {
    const char* name;
    const json* upload;
    bool kept;
  } cases[] = {
      {"named by a release", &released, true},
      {"named by a pending submission", &pending, true},
      {"named by nothing for a day", &unused, false},
      {"named by nothing, uploaded an hour ago", &recent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sha = (*c.upload)["data"]["sha256"];
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_files WHERE sha256 = ?", {sha}), c.kept ? 1 : 0);
    EXPECT_EQ(fs::exists(dir + "/" + sha + ".wasm"), c.kept);
  }
  // Once its submission is decided, the pending one goes too.
  ASSERT_TRUE(h.Exec("UPDATE plugin_repo_submissions SET status = 'rejected'").ok());
  {
    clk::ScopedDefault use(fake);
    plugin_repo::PluginRepoApp::PurgeSoftDeleted(h);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_files WHERE sha256 = ?",
                  {pending["data"]["sha256"].get<std::string>()}),
            0);
}

TEST_P(PluginRepoServed, OnlyTheOwnerOrAnAdministratorChangesARepositoryAndItsKeys) {
  RawClient& bob = SignUp("bob@example.com", "bobby");
  ASSERT_NO_FATAL_FAILURE(GrantApps(*owner_, "bob@example.com", {"brimel_plugin_repo"}));
  ASSERT_NO_FATAL_FAILURE(EnableApp(bob, "brimel_plugin_repo"));
  auto as = [&](RawClient& who, const std::string& route, const json& body) {
    return Body(who.Send("POST", "/api/plugin_repo" + route, body.dump()));
  };
  const std::uint64_t mine = Repo("Owner's", "owners", true);
  const json key = as(*owner_, "/repos/" + std::to_string(mine) + "/dev-keys/create", {{"name", "dev"}, {"email", "dev@example.com"}});
  ASSERT_EQ(key["result"], true) << key.dump();
  const std::string key_id = std::to_string(key["data"]["id"].get<std::uint64_t>());
  const std::string r = "/repos/" + std::to_string(mine);
  const json not_allowed = {{"result", false},
                            {"data", "Only the repository's owner or an administrator can do this."},
                            {"code", 1028}};
  struct Case {
    const char* name;
    std::string route;
    json body;
  } cases[] = {
      {"delete", "/repos/delete", {{"id", mine}}},
      {"update", "/repos/update", {{"id", mine}, {"name", "Taken"}, {"slug", "taken"}}},
      {"new developer key", r + "/dev-keys/create", {{"name", "mole"}, {"email", "mole@example.com"}}},
      {"revoke a developer key", "/dev-keys/" + key_id + "/revoke", json::object()},
      {"rotate the signing key", r + "/rotate-key", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as(bob, c.route, c.body), not_allowed);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_repos WHERE id = ? AND name = 'Owner''s'", {mine}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_dev_keys WHERE plugin_repo_id = ?", {mine}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_dev_keys WHERE revoked_at IS NULL", {}), 1);

  // Bob manages his own; the administrator manages his too, and a
  // repository from before owners were recorded is the administrator's.
  const json bobs = as(bob, "/repos/create", {{"name", "Bob's"}, {"slug", "bobs"}});
  ASSERT_EQ(bobs["result"], true) << bobs.dump();
  const std::uint64_t bobs_id = bobs["data"]["id"];
  EXPECT_EQ(bobs["data"]["ownerId"], UserID("bob@example.com"));
  const json bobs_key = as(bob, "/repos/" + std::to_string(bobs_id) + "/dev-keys/create", {{"name", "own"}, {"email", "own@example.com"}});
  EXPECT_EQ(bobs_key["result"], true) << bobs_key.dump();
  EXPECT_EQ(as(bob, "/repos/update", {{"id", bobs_id}, {"name", "Bob's 2"}, {"slug", "bobs"}})["result"], true);
  EXPECT_EQ(Post("/repos/delete", {{"id", bobs_id}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_repo_repos WHERE id = ?", {bobs_id}), 0);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugin_repo_repos SET owner_id = 0 WHERE id = ?", {mine}).ok());
  EXPECT_EQ(as(bob, "/repos/delete", {{"id", mine}}), not_allowed);
  EXPECT_EQ(Post("/dev-keys/" + key_id + "/revoke", json::object())["result"], true);
  EXPECT_EQ(Post("/repos/delete", {{"id", mine}})["result"], true);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PluginRepoServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
