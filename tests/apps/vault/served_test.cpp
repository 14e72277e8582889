// The vault app in the running test edition, on SQLite and PostgreSQL: the
// browser path and signed API-key requests on the same data, client texts
// kept byte for byte, the access rule for owners and members, revision
// conflicts, the trash, the sync and poll replies, the second factor on
// vault deletion and the change events on the participants' sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "apps/vault/types/records.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/vault.hpp"
#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/rec.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "user/twofa.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;
namespace fs = std::filesystem;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// Texts a client makes: a 16-byte salt, Argon2id parameters, sealed values.
constexpr const char* kSalt = "q83vEjRWeJCrze8SNFZ4kA==";
constexpr const char* kParams = R"({"m":65536,"p":1,"t":3})";
constexpr const char* kVerifier = "AAECAwQFBgcICQoLzGk2b2l4dGVlbmJ5dGVzdGFn+/8=";

class VaultServed : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()}, .dialect = GetParam()};
    static std::atomic<int> dirs{0};
    dir_ = fs::temp_directory_path() / ("vault-served-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    o.dir = dir_;
    if (GetParam() == db::Dialect::kPostgres) {
      if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
      own_db_.emplace("vault");
      ASSERT_TRUE(own_db_->ok()) << own_db_->Why();
      o.configure = [dsn = own_db_->DSN()](cmd::Context& c) {
        c.serve.db_type = "postgres";
        c.serve.db_dsn = dsn;
      };
    }
    server_.emplace(std::move(o));
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady());
    const char* names[] = {"owner", "memberone", "membertwo", "stranger"};
    for (int i = 0; i < 4; ++i) {
      users_[i].emplace(server_->Port());
      const std::string email = std::string(names[i]) + "@example.com";
      users_[i]->SignUpAndIn(email, names[i], "Secret-pass-1");
      auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
      ASSERT_TRUE(rows.ok() && rows->size() == 1);
      ids_[i] = static_cast<std::uint64_t>(rows->rows[0][0].Int());
      // Every account gets the administrators' role, so the app guard lets
      // each of them in; the vault's own rule is what these tests check.
      if (i > 0) {
        ASSERT_TRUE(db::MainDB()
                        .Exec("UPDATE users SET role_id = (SELECT role_id FROM users WHERE id = ?) WHERE id = ?",
                              {ids_[0], ids_[i]})
                        .ok());
        accessctl::ForgetUserStanding(ids_[i]);
      }
      ASSERT_EQ(Body(users_[i]->Send("POST", "/api/apps/enable", R"({"appId":"brimel_vault"})"))["result"], true)
          << names[i];
    }
  }

  void TearDown() override {
    for (auto& u : users_) u.reset();
    server_.reset();
    own_db_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  json Post(int who, const std::string& route, const json& body) {
    return Body(users_[who]->Send("POST", "/api/vault" + route, body.dump()));
  }

  // A signed request as a paired client holding `key` sends it.
  json Signed(const externalapi::APIKey& key, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& query = "") {
    static std::atomic<int> later{0};
    // A retried request carries a new time; the gateway refuses one it saw.
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        (later++ % 20));
    const std::string sig = global::SignHMAC(key.Secret, ts, method, path, body);
    const RawResponse res = RawClient(server_->Port())
                                .Send(method, path + query, body, "application/json",
                                      "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig +
                                          "\r\n");
    if (res.status == 0) return nullptr;
    return json::parse(res.body, nullptr, false);
  }

  externalapi::APIKey Key(int who, std::vector<std::string> scopes) {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = "phone", .scopes = std::move(scopes), .user_id = ids_[who]});
    EXPECT_TRUE(key.ok()) << key.error().Text();
    return key.ok() ? *key : externalapi::APIKey{};
  }

  json PersonalVault(const std::string& name = "Main") {
    return {{"name", name},
            {"icon", "vault"},
            {"kdfSalt", kSalt},
            {"kdfParams", json::parse(kParams)},
            {"verifier", kVerifier},
            {"recoveryVerifier", "rv-sealed"},
            {"wrappedMasterByRecovery", "wm-sealed"},
            {"sensitiveKdfSalt", "AAAAAAAAAAAAAAAAAAAAAA=="},
            {"sensitiveVerifier", "sv-sealed"},
            {"wrappedSensitiveByRecovery", "ws-sealed"}};
  }

  std::uint64_t CreateVault(int who, json body) {
    json r = Post(who, "/vaults/create", body);
    EXPECT_EQ(r["result"], true) << r;
    return r["data"].value("id", std::uint64_t{0});
  }

  // A shared vault of the owner with the two members active; `extra` adds
  // the stranger with that status.
  std::uint64_t SharedVault(const std::string& extra = "") {
    json body = PersonalVault("Team");
    body["isShared"] = true;
    body["wrappedVaultKey"] = "wvk-owner";
    body["wrappedVaultKeyByRecovery"] = "wvkr-owner";
    const std::uint64_t vid = CreateVault(0, body);
    AddMember(vid, 1, "active");
    AddMember(vid, 2, "active");
    if (!extra.empty()) AddMember(vid, 3, extra);
    return vid;
  }

  // Membership comes with the sharing routes; here its rows are written as
  // an accepted invitation leaves them.
  void AddMember(std::uint64_t vid, int who, const std::string& status) {
    vault::types::VaultMember m{.VaultID = vid,
                                .UserID = ids_[who],
                                .Role = "member",
                                .Status = status,
                                .KdfSalt = "bWVtYmVyLXNhbHQtMTIzNA==",
                                .KdfParams = {R"({"m":1024,"p":1,"t":2})"},
                                .Verifier = "member-verifier-" + std::to_string(who),
                                .WrappedVaultKey = "wvk-" + std::to_string(who),
                                .InviteCodeHash = "hash-of-invite",
                                .WrappedVaultKeyInvite = "invite-wrapped",
                                .CreatedAt = global::Time::Now().UTC()};
    ASSERT_FALSE(db::MainDB().Insert(m));
  }

  json Entry(std::uint64_t vid, const std::string& text = "c1", const std::string& type = "login") {
    return {{"vaultId", vid}, {"type", type}, {"wrappedDek", "dek-" + text}, {"ciphertext", "ct-" + text}};
  }

  std::uint64_t CreateEntry(int who, std::uint64_t vid, const std::string& text = "c1") {
    json r = Post(who, "/entries/create", Entry(vid, text));
    EXPECT_EQ(r["result"], true) << r;
    return r["data"].value("id", std::uint64_t{0});
  }

  std::int64_t Count(const std::string& table, std::uint64_t vid) {
    auto rows = db::MainDB().Query("SELECT COUNT(*) FROM " + table + " WHERE vault_id = ?", {vid});
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  json StoredEntry(std::uint64_t id) {
    auto e = db::MainDB().First<vault::types::VaultEntry>("id = ?", {id});
    return e.ok() ? json::parse(rec::ToJSON(*e)) : json();
  }

  json Lookup(int who, const std::string& email) {
    return Body(users_[who]->Send("GET", "/api/vault/shared/lookup?email=" + email, ""));
  }

  // The stored member row of the vault and user, as its JSON form.
  json Member(std::uint64_t vid, int who) {
    auto m = db::MainDB().First<vault::types::VaultMember>("vault_id = ? AND user_id = ?", {vid, ids_[who]});
    return m.ok() ? json::parse(rec::ToJSON(*m)) : json();
  }

  std::optional<testsupport::RunningServer> server_;
  std::optional<RawClient> users_[4];
  std::uint64_t ids_[4] = {};
  std::optional<testsupport::OwnPgDatabase> own_db_;
  fs::path dir_;
};

TEST_P(VaultServed, BothPathsSeeTheSameVaultWithTheClientsTextsUnchanged) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  ASSERT_NE(vid, 0u);
  const auto key = Key(0, {"vault.read", "vault.write"});
  json ext_entry = Signed(key, "POST", "/extapi/vault/v1/entries/create", Entry(vid, "from-phone").dump());
  ASSERT_EQ(ext_entry["result"], true) << ext_entry;
  CreateEntry(0, vid, "from-browser");

  json web = Post(0, "/sync", {{"vaultId", vid}});
  json ext = Signed(key, "POST", "/extapi/vault/v1/sync", json{{"vaultId", vid}}.dump());
  ASSERT_EQ(web["result"], true) << web;
  EXPECT_EQ(web["data"], ext["data"]);
  const json& v = web["data"]["vault"];
  EXPECT_EQ(v["kdfSalt"], kSalt);
  EXPECT_EQ(v["kdfParams"].dump(), kParams);
  EXPECT_EQ(v["verifier"], kVerifier);
  EXPECT_EQ(v["sensitiveKdfSalt"], "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(v["wrappedSensitiveByRecovery"], "ws-sealed");
  EXPECT_EQ(v["userId"], ids_[0]);
  EXPECT_FALSE(v.contains("deletedAt"));
  EXPECT_FALSE(web["data"].contains("member")) << "a personal vault has no member rows";
  EXPECT_FALSE(web["data"].contains("members"));
  ASSERT_EQ(web["data"]["entries"].size(), 2u);
  EXPECT_EQ(web["data"]["entries"][1]["ciphertext"], "ct-from-phone");
  EXPECT_EQ(web["data"]["folders"], json::array());

  // The same list on both paths, with the role and the attachment limit.
  json lists[] = {Post(0, "/vaults/list", json::object()),
                  Signed(key, "POST", "/extapi/vault/v1/vaults/list", "{}")};
  for (const json& l : lists) {
    ASSERT_EQ(l["data"].size(), 1u) << l;
    EXPECT_EQ(l["data"][0]["role"], "owner");
    EXPECT_EQ(l["data"][0]["memberCount"], 0);
    EXPECT_EQ(l["data"][0]["attachmentMaxKB"], 10240);
    EXPECT_EQ(l["data"][0]["kdfSalt"], kSalt);
  }

  // A vault created without salts writes them as null.
  json bare = Post(0, "/vaults/create", {{"name", "Bare"}, {"verifier", "v"}});
  EXPECT_TRUE(bare["data"]["kdfSalt"].is_null()) << bare;
  EXPECT_TRUE(bare["data"]["sensitiveKdfSalt"].is_null()) << bare;
  EXPECT_EQ(Post(0, "/vaults/create", {{"name", "No verifier"}})["code"], 1009);
  EXPECT_EQ(Post(0, "/vaults/create", {{"name", std::string(101, 'n')}, {"verifier", "v"}})["code"], 1009);
}

TEST_P(VaultServed, ApiKeyScopesGateReadingAndWriting) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  const auto reader = Key(0, {"vault.read"});
  const auto writer = Key(0, {"vault.write"});
  json refused = Signed(reader, "POST", "/extapi/vault/v1/entries/create", Entry(vid).dump());
  EXPECT_NE(refused["result"], true) << refused;
  EXPECT_EQ(Count("vault_entries", vid), 0);
  EXPECT_NE(Signed(writer, "POST", "/extapi/vault/v1/sync", json{{"vaultId", vid}}.dump())["result"], true);
  EXPECT_EQ(Signed(reader, "POST", "/extapi/vault/v1/sync", json{{"vaultId", vid}}.dump())["result"], true);
  EXPECT_EQ(Signed(writer, "POST", "/extapi/vault/v1/entries/create", Entry(vid).dump())["result"], true);
  // Another user's key reaches nothing of this vault.
  const auto strangers = Key(3, {"vault.read", "vault.write"});
  EXPECT_EQ(Signed(strangers, "POST", "/extapi/vault/v1/sync", json{{"vaultId", vid}}.dump())["code"], 1018);
  EXPECT_EQ(Signed(strangers, "POST", "/extapi/vault/v1/entries/create", Entry(vid).dump())["code"], 1018);
  // An endpoint whose handler is still to come answers 1000.
  EXPECT_EQ(Signed(writer, "POST", "/extapi/vault/v1/backups/run", json{{"vaultId", vid}}.dump())["code"], 1000);
}

TEST_P(VaultServed, RevisionDatesDecideWhetherAnUpdatePasses) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> offset;  // none: no known date sent
    bool passes;
  };
  const Case cases[] = {
      {"equal", 0ms, true},         {"0.9 s later", 900ms, true}, {"exactly 1 s later", 1000ms, true},
      {"1 s earlier", -1000ms, true}, {"1.5 s later", 1500ms, false}, {"1.5 s earlier", -1500ms, false},
      {"no known date", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t id = CreateEntry(0, vid, "before");
    const json before = StoredEntry(id);
    json body = {{"id", id}, {"type", "note"}, {"wrappedDek", "dek-after"}, {"ciphertext", "ct-after"}};
    if (c.offset) {
      auto stored = global::ParseRFC3339(before["revisionDate"].get<std::string>());
      ASSERT_TRUE(stored.ok());
      body["lastKnownRevisionDate"] = stored->Add(*c.offset).String();
    }
    json r = Post(0, "/entries/update", body);
    if (c.passes) {
      EXPECT_EQ(r["result"], true) << r;
      EXPECT_EQ(StoredEntry(id)["ciphertext"], "ct-after");
      EXPECT_EQ(r["data"], StoredEntry(id)) << "the reply is the stored row";
    } else {
      EXPECT_EQ(r["code"], 1028) << r;
      EXPECT_EQ(r["data"]["message"],
                "Record has been modified on the server since your last sync. Please sync and try again.");
      EXPECT_EQ(r["data"]["currentRevisionDate"], before["revisionDate"]);
      EXPECT_EQ(StoredEntry(id), before) << "nothing written";
    }
  }

  // A batch whose third element conflicts leaves the first two as stored,
  // and names the stored date of the conflicting entry.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(CreateEntry(0, vid, "b" + std::to_string(i)));
  json third = StoredEntry(ids[2]);
  json batch = json::array();
  for (std::uint64_t id : ids) {
    batch.push_back({{"id", id}, {"type", "login"}, {"wrappedDek", "moved"}, {"ciphertext", "moved"}});
  }
  auto stored = global::ParseRFC3339(third["revisionDate"].get<std::string>());
  ASSERT_TRUE(stored.ok());
  batch[2]["lastKnownRevisionDate"] = stored->Add(-1500ms).String();
  json r = Post(0, "/entries/update-batch", {{"entries", batch}});
  EXPECT_EQ(r["code"], 1028) << r;
  EXPECT_EQ(r["data"]["currentRevisionDate"], third["revisionDate"]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StoredEntry(ids[i])["ciphertext"], "ct-b" + std::to_string(i)) << i;
  batch[2].erase("lastKnownRevisionDate");
  r = Post(0, "/entries/update-batch", {{"entries", batch}});
  ASSERT_EQ(r["result"], true) << r;
  ASSERT_EQ(r["data"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r["data"][i]["id"], ids[i]) << "body order";
}

TEST_P(VaultServed, BatchCreateTakesUpTo500ValidEntriesOrNone) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  auto batch = [&](int n, const std::string& odd_type = "") {
    json entries = json::array();
    for (int i = 0; i < n; ++i) {
      entries.push_back({{"type", "apiKey"}, {"wrappedDek", "d"}, {"ciphertext", std::string(900, 'x')}});
    }
    if (!odd_type.empty()) entries[n / 2]["type"] = odd_type;
    return json{{"vaultId", vid}, {"entries", entries}};
  };
  struct Case {
    const char* name;
    json body;
    int code;
  };
  const Case cases[] = {
      {"501 entries", batch(501), 1009},
      {"an unknown type", batch(3, "password"), 1009},
      {"no entries", batch(0), 1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(0, "/entries/create-batch", c.body)["code"], c.code);
    EXPECT_EQ(Count("vault_entries", vid), 0);
  }
  // 500 entries of this size pass the default 1 MiB body cap.
  json ok = Post(0, "/entries/create-batch", batch(500, "sshKey"));
  ASSERT_EQ(ok["result"], true) << ok.dump().substr(0, 300);
  ASSERT_EQ(ok["data"].size(), 500u);
  EXPECT_EQ(ok["data"][250]["type"], "sshKey");
  for (std::size_t i = 1; i < 500; ++i) ASSERT_GT(ok["data"][i]["id"], ok["data"][i - 1]["id"]);
  EXPECT_EQ(Count("vault_entries", vid), 500);
  // The stranger may not import into it.
  EXPECT_EQ(Post(3, "/entries/create-batch", batch(2))["data"], "Vault not found.");
}

TEST_P(VaultServed, TrashRestorePurgeAndTouchFollowTheirStates) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  const std::uint64_t id = CreateEntry(0, vid);
  EXPECT_FALSE(StoredEntry(id).contains("deletedAt"));
  json live_purge = Post(0, "/entries/purge", {{"id", id}});
  EXPECT_EQ(live_purge["code"], 1009);
  EXPECT_EQ(live_purge["data"], "Entry must be in the trash before purging.");

  // Restoring a live entry only moves its dates.
  json restored = Post(0, "/entries/restore", {{"id", id}});
  ASSERT_EQ(restored["result"], true) << restored;
  EXPECT_EQ(restored["data"]["ciphertext"], "ct-c1");

  ASSERT_EQ(Post(0, "/entries/delete", {{"id", id}})["result"], true);
  json trashed = StoredEntry(id);
  EXPECT_TRUE(trashed.contains("deletedAt"));
  EXPECT_EQ(Post(0, "/entries/list", {{"vaultId", vid}})["data"], json::array());
  json with_trash = Post(0, "/entries/list", {{"vaultId", vid}, {"includeDeleted", true}});
  ASSERT_EQ(with_trash["data"].size(), 1u);
  EXPECT_EQ(with_trash["data"][0]["deletedAt"], trashed["deletedAt"]);
  // A reachable list of another user's vault is empty, not an error.
  json other = Post(3, "/entries/list", {{"vaultId", vid}, {"includeDeleted", true}});
  EXPECT_EQ(other["result"], true);
  EXPECT_EQ(other["data"], json::array());

  // Touching twice counts two and leaves every revision date.
  const std::uint64_t kept = CreateEntry(0, vid, "kept");
  const auto key = Key(0, {"vault.read"});
  const json poll_before = Signed(key, "GET", "/extapi/vault/v1/revision-date", "", "?vaultId=" + std::to_string(vid));
  ASSERT_EQ(poll_before["result"], true) << poll_before;
  const json before = StoredEntry(kept);
  ASSERT_EQ(Post(0, "/entries/touch", {{"id", kept}})["result"], true);
  ASSERT_EQ(Post(0, "/entries/touch", {{"id", kept}})["result"], true);
  const json after = StoredEntry(kept);
  EXPECT_EQ(after["accessCount"], 2);
  EXPECT_EQ(after["revisionDate"], before["revisionDate"]);
  EXPECT_NE(after["lastAccessed"], before["lastAccessed"]);
  EXPECT_NE(after["updatedAt"], before["updatedAt"]);
  EXPECT_EQ(Signed(key, "GET", "/extapi/vault/v1/revision-date", "", "?vaultId=" + std::to_string(vid))["data"],
            poll_before["data"]);

  ASSERT_EQ(Post(0, "/entries/purge", {{"id", id}})["result"], true);
  EXPECT_TRUE(StoredEntry(id).is_null());
  EXPECT_EQ(Post(0, "/entries/purge", {{"id", id}})["data"], "Entry not found.");

  // Folders the same way.
  json f = Post(0, "/folders/create", {{"vaultId", vid}, {"wrappedDek", "fd"}, {"ciphertext", "fc"}});
  ASSERT_EQ(f["result"], true) << f;
  const std::uint64_t fid = f["data"]["id"];
  EXPECT_EQ(Post(0, "/folders/purge", {{"id", fid}})["data"], "Folder must be in the trash before purging.");
  ASSERT_EQ(Post(0, "/folders/delete", {{"id", fid}})["result"], true);
  EXPECT_EQ(Post(0, "/folders/list", {{"vaultId", vid}})["data"], json::array());
  ASSERT_EQ(Post(0, "/folders/restore", {{"id", fid}})["result"], true);
  EXPECT_EQ(Post(0, "/folders/list", {{"vaultId", vid}})["data"].size(), 1u);
  EXPECT_EQ(Post(3, "/folders/delete", {{"id", fid}})["data"], "Folder not found.");
}

TEST_P(VaultServed, ThePollTakesTheLatestRevisionAndRefusesBadIDs) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  const auto key = Key(0, {"vault.read", "vault.write"});
  auto poll = [&](const std::string& query) { return Signed(key, "GET", "/extapi/vault/v1/revision-date", "", query); };
  json empty = poll("?vaultId=" + std::to_string(vid));
  json synced = Post(0, "/sync", {{"vaultId", vid}});
  EXPECT_EQ(empty["data"]["revisionDate"], synced["data"]["vault"]["revisionDate"]);

  struct Case {
    std::string query;
    int code;
    const char* data;
  };
  const Case cases[] = {
      {"?vaultId=12ab", 1009, "vaultId must be a number."},
      {"?vaultId=-1", 1009, "vaultId must be a number."},
      {"", 1009, "vaultId query parameter is required."},
      {"?vaultId=999999", 1018, "Vault not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json r = poll(c.query);
    EXPECT_EQ(r["code"], c.code) << r;
    EXPECT_EQ(r["data"], c.data);
  }

  const std::uint64_t id = CreateEntry(0, vid);
  json updated = Post(0, "/entries/update", {{"id", id}, {"type", "note"}, {"wrappedDek", "d"}, {"ciphertext", "c"}});
  ASSERT_EQ(updated["result"], true);
  // The vault's own date moves with every change too, so the poll shows
  // at least the entry's update time.
  const json later = poll("?vaultId=" + std::to_string(vid));
  auto polled = global::ParseRFC3339(later["data"]["revisionDate"].get<std::string>());
  auto entry_time = global::ParseRFC3339(updated["data"]["revisionDate"].get<std::string>());
  ASSERT_TRUE(polled.ok() && entry_time.ok());
  EXPECT_FALSE(polled->Before(*entry_time));
  EXPECT_TRUE(polled->After(global::ParseRFC3339(empty["data"]["revisionDate"].get<std::string>()).value()));
}

TEST_P(VaultServed, MembersSyncTheirOwnKeysAndEndedAccessIsNamed) {
  const std::uint64_t vid = SharedVault();
  // The owner's member row holds what was sent; the vault row is blank.
  json owner_sync = Post(0, "/sync", {{"vaultId", vid}});
  ASSERT_EQ(owner_sync["result"], true) << owner_sync;
  EXPECT_EQ(owner_sync["data"]["member"]["role"], "owner");
  EXPECT_EQ(owner_sync["data"]["member"]["kdfSalt"], kSalt);
  EXPECT_EQ(owner_sync["data"]["member"]["wrappedVaultKey"], "wvk-owner");
  EXPECT_EQ(owner_sync["data"]["member"]["wrappedVaultKeyByRecovery"], "wvkr-owner");
  EXPECT_TRUE(owner_sync["data"]["member"].contains("acceptedAt"));

  AddMember(vid, 3, "pending");
  json sync = Post(1, "/sync", {{"vaultId", vid}});
  ASSERT_EQ(sync["result"], true) << sync;
  const json& v = sync["data"]["vault"];
  EXPECT_TRUE(v["kdfSalt"].is_null());
  EXPECT_EQ(v["verifier"], "");
  EXPECT_EQ(v["recoveryVerifier"], "");
  EXPECT_EQ(v["kdfParams"].dump(), kParams) << "the parameters stay";
  EXPECT_EQ(sync["data"]["member"]["verifier"], "member-verifier-1");
  EXPECT_EQ(sync["data"]["member"]["kdfParams"].dump(), R"({"m":1024,"p":1,"t":2})");
  EXPECT_FALSE(sync["data"]["member"].contains("inviteCodeHash"));
  EXPECT_EQ(sync["data"]["member"].dump().find("invite"), std::string::npos) << sync["data"]["member"];
  json want_members = json::array();
  const char* names[] = {"owner", "memberone", "membertwo", "stranger"};
  for (int i = 0; i < 4; ++i) {
    want_members.push_back(
        {{"userId", ids_[i]}, {"username", names[i]}, {"role", i == 0 ? "owner" : "member"},
         {"status", i == 3 ? "pending" : "active"}});
  }
  EXPECT_EQ(sync["data"]["members"], want_members);

  // The list counts the active rows and shows the vault once per user.
  json owner_list = Post(0, "/vaults/list", json::object());
  ASSERT_EQ(owner_list["data"].size(), 1u);
  EXPECT_EQ(owner_list["data"][0]["memberCount"], 3);
  json member_list = Post(1, "/vaults/list", json::object());
  ASSERT_EQ(member_list["data"].size(), 1u);
  EXPECT_EQ(member_list["data"][0]["role"], "member");
  EXPECT_EQ(Post(3, "/vaults/list", json::object())["data"], json::array());

  // The navigation lists the same vaults, oldest first; an empty icon shows
  // the app's.
  json plain = PersonalVault("Plain");
  plain["icon"] = "";
  const std::uint64_t second = CreateVault(1, plain);
  vault::VaultApp app;
  const auto nav = app.AppNav(ids_[1]);
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[0].Label, "Team");
  EXPECT_EQ(nav[0].Path, "/vault/" + std::to_string(vid));
  EXPECT_EQ(nav[1].Path, "/vault/" + std::to_string(second));
  EXPECT_EQ(nav[1].Icon, "vault");
  EXPECT_TRUE(app.AppNav(ids_[3]).empty()) << "a pending member has no vault to open";

  // A member writes entries of the vault but cannot change the vault.
  const std::uint64_t id = CreateEntry(1, vid, "by-member");
  EXPECT_EQ(Post(2, "/entries/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(Post(2, "/entries/restore", {{"id", id}})["result"], true);
  json theirs = PersonalVault("Mine");
  theirs["id"] = vid;
  EXPECT_EQ(Post(1, "/vaults/update", theirs)["code"], 1018);

  struct Case {
    const char* name;
    int who;
    const char* status;  // the row's status set first; null: none changed
    int code;
  };
  const Case cases[] = {
      {"pending member", 3, nullptr, 1018},
      {"revoked member", 2, "revoked", 1031},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      ASSERT_TRUE(db::MainDB()
                      .Exec("UPDATE vault_members SET status = ? WHERE vault_id = ? AND user_id = ?",
                            {c.status, vid, ids_[c.who]})
                      .ok());
    }
    json r = Post(c.who, "/sync", {{"vaultId", vid}});
    EXPECT_EQ(r["code"], c.code) << r;
    json upd = Post(c.who, "/entries/update", {{"id", id}, {"type", "note"}, {"wrappedDek", "x"}, {"ciphertext", "x"}});
    EXPECT_EQ(upd["data"], "Entry not found.");
  }
  json stranger = Post(3, "/sync", {{"vaultId", vid + 100}});
  EXPECT_EQ(stranger["code"], 1018);
  EXPECT_EQ(stranger["data"], "Vault not found.");
  json revoked = Post(2, "/sync", {{"vaultId", vid}});
  EXPECT_EQ(revoked["data"], "You no longer have access to this vault.");
}

TEST_P(VaultServed, AnEntryChangeReachesEveryParticipantOnce) {
  const std::uint64_t vid = SharedVault("revoked");
  std::unique_ptr<web::WsClient> socks[4];
  for (int i = 0; i < 4; ++i) {
    socks[i] = testsupport::BrowserSocket(server_->Port(), *users_[i]);
    ASSERT_TRUE(socks[i]);
  }
  CreateEntry(2, vid);
  const std::string want = json{{"vaultId", vid}}.dump();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testsupport::NextPush(*socks[i], "secrets-vault-changed"), want);
    EXPECT_EQ(testsupport::NextPush(*socks[i], "secrets-vault-changed", 300ms), "") << "once";
  }
  EXPECT_EQ(testsupport::NextPush(*socks[3], "secrets-vault-changed", 300ms), "") << "a revoked member hears nothing";

  // A batch update over two vaults tells the participants of each.
  const std::uint64_t own = CreateVault(2, PersonalVault("Own"));
  const std::uint64_t a = CreateEntry(2, vid, "a");
  const std::uint64_t b = CreateEntry(2, own, "b");
  for (int i = 0; i < 3; ++i) (void)testsupport::NextPush(*socks[i], "secrets-vault-changed", 300ms);
  (void)testsupport::NextPush(*socks[2], "secrets-vault-changed", 300ms);
  json batch = {{"entries",
                 {{{"id", a}, {"type", "note"}, {"wrappedDek", "m"}, {"ciphertext", "m"}},
                  {{"id", b}, {"type", "note"}, {"wrappedDek", "m"}, {"ciphertext", "m"}}}}};
  ASSERT_EQ(Post(2, "/entries/update-batch", batch)["result"], true);
  EXPECT_EQ(testsupport::NextPush(*socks[0], "secrets-vault-changed"), want);
  std::vector<std::string> seen;
  for (std::string s; !(s = testsupport::NextPush(*socks[2], "secrets-vault-changed", 500ms)).empty();) {
    seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{want, json{{"vaultId", own}}.dump()}));

  // One entry of an unreachable vault fails the whole batch.
  const std::uint64_t strangers = CreateEntry(3, CreateVault(3, PersonalVault("Theirs")), "s");
  batch["entries"][1]["id"] = strangers;
  batch["entries"][0]["ciphertext"] = "not stored";
  json r = Post(2, "/entries/update-batch", batch);
  EXPECT_EQ(r["code"], 1018);
  EXPECT_EQ(r["data"], "One or more entries not found.");
  EXPECT_EQ(StoredEntry(a)["ciphertext"], "m");
}

TEST_P(VaultServed, DeletingAVaultAsksTheSecondFactorAndLeavesNothingBehind) {
  const std::uint64_t vid = SharedVault();
  CreateEntry(1, vid);
  ASSERT_EQ(Post(0, "/folders/create", {{"vaultId", vid}, {"wrappedDek", "d"}, {"ciphertext", "c"}})["result"], true);
  vault::types::VaultDeviceKey device{.UserID = ids_[0], .VaultID = vid, .DeviceName = "phone", .State = "active"};
  ASSERT_FALSE(db::MainDB().Insert(device));
  vault::types::VaultDeviceEnrollToken token{.Token = "tok", .UserID = ids_[0], .VaultID = vid, .State = "pending"};
  ASSERT_FALSE(db::MainDB().Insert(token));
  vault::types::VaultUnlockChallenge challenge{.ID = "ch", .KeyID = device.ID, .UserID = ids_[0], .VaultID = vid,
                                               .State = "pending"};
  ASSERT_FALSE(db::MainDB().Insert(challenge));

  // The owner turns the second factor on.
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  auto sealed = user::SealSecret(ids_[0], secret);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE users SET totp_secret = ?, totp_enabled = ? WHERE id = ?", {*sealed, true, ids_[0]})
                  .ok());
  std::unique_ptr<web::WsClient> socks[3];
  for (int i = 0; i < 3; ++i) {
    socks[i] = testsupport::BrowserSocket(server_->Port(), *users_[i]);
    ASSERT_TRUE(socks[i]);
  }
  const std::uint64_t step = static_cast<std::uint64_t>(global::Time::Now().Unix() / 30);
  const std::string right = user::TotpCodeAt(secret, step).value();
  const std::string wrong = right == "000000" ? "111111" : "000000";
  struct Case {
    const char* name;
    json body;
  };
  const Case refused[] = {{"no code", {{"id", vid}}}, {"wrong code", {{"id", vid}, {"code", wrong}}}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    json r = Post(0, "/vaults/delete", c.body);
    EXPECT_EQ(r["code"], 1010) << r;
    EXPECT_EQ(r["data"], "Invalid verification code.");
    EXPECT_EQ(Post(0, "/vaults/list", json::object())["data"].size(), 1u);
  }
  json ok = Post(0, "/vaults/delete", {{"id", vid}, {"code", right}});
  ASSERT_EQ(ok.dump(), R"({"code":0,"data":null,"result":true})");
  const std::string revoked = json{{"revoked", true}, {"vaultId", vid}}.dump();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json::parse(testsupport::NextPush(*socks[i], "secrets-vault-member-changed")).dump(), revoked);
    EXPECT_EQ(testsupport::NextPush(*socks[i], "secrets-vault-member-changed", 300ms), "") << "once";
  }
  for (const char* table : {"vault_entries", "vault_folders", "vault_members", "vault_device_keys",
                            "vault_device_enroll_tokens", "vault_unlock_challenges"}) {
    EXPECT_EQ(Count(table, vid), 0) << table;
  }
  EXPECT_EQ(Post(0, "/vaults/list", json::object())["data"], json::array());
  // Gone for the members too, and a second delete finds nothing.
  EXPECT_EQ(Post(1, "/sync", {{"vaultId", vid}})["code"], 1018);
  EXPECT_EQ(Post(0, "/vaults/delete", {{"id", vid}, {"code", right}})["code"], 1018);
}

TEST_P(VaultServed, UpdatingAVaultWritesItsKeyMaterialWhereItLives) {
  const std::uint64_t personal = CreateVault(0, PersonalVault());
  json body = PersonalVault("Renamed");
  body["id"] = personal;
  body.erase("kdfSalt");
  body["sensitiveKdfSalt"] = "";
  body["sensitiveVerifier"] = "";
  body["clearSensitiveTier"] = true;
  body["isShared"] = true;
  json r = Post(0, "/vaults/update", body);
  ASSERT_EQ(r["result"], true) << r;
  EXPECT_EQ(r["data"]["name"], "Renamed");
  EXPECT_EQ(r["data"]["kdfSalt"], kSalt) << "a salt left out stays";
  EXPECT_TRUE(r["data"]["sensitiveKdfSalt"].is_null());
  EXPECT_EQ(r["data"]["sensitiveVerifier"], "");
  EXPECT_EQ(r["data"]["isShared"], false) << "sharing is fixed at creation";

  const std::uint64_t shared = SharedVault();
  json upd = PersonalVault("Team 2");
  upd["id"] = shared;
  upd["verifier"] = "new-owner-verifier";
  upd["wrappedVaultKey"] = "new-wvk";
  r = Post(0, "/vaults/update", upd);
  ASSERT_EQ(r["result"], true) << r;
  EXPECT_EQ(r["data"]["verifier"], "") << "the vault row stays blank";
  json sync = Post(0, "/sync", {{"vaultId", shared}});
  EXPECT_EQ(sync["data"]["member"]["verifier"], "new-owner-verifier");
  EXPECT_EQ(sync["data"]["member"]["wrappedVaultKey"], "new-wvk");
  EXPECT_EQ(sync["data"]["vault"]["name"], "Team 2");
}

TEST_P(VaultServed, AnInvitationIsTakenInTwoStepsByItsInviteeOnly) {
  json body = PersonalVault("Team");
  body["isShared"] = true;
  body["wrappedVaultKey"] = "wvk-owner";
  const std::uint64_t vid = CreateVault(0, body);
  std::unique_ptr<web::WsClient> owner_sock = testsupport::BrowserSocket(server_->Port(), *users_[0]);
  std::unique_ptr<web::WsClient> member_sock = testsupport::BrowserSocket(server_->Port(), *users_[1]);
  ASSERT_TRUE(owner_sock && member_sock);
  const std::string changed = json{{"vaultId", vid}}.dump();

  // The owner finds the invitee by address, exactly as stored.
  json found = Lookup(0, "memberone@example.com");
  ASSERT_EQ(found["result"], true) << found;
  EXPECT_EQ(found["data"], json({{"userId", ids_[1]}, {"username", "memberone"}}));
  EXPECT_EQ(Lookup(0, "MemberOne@example.com")["code"], 1018);
  EXPECT_EQ(Lookup(0, "")["code"], 1009);

  const std::string code = "correct horse battery staple";
  json invite = {{"vaultId", vid},
                 {"inviteeUserId", ids_[1]},
                 {"inviteCodeHash", crypto::Sha256Hex(code)},
                 {"wrappedVaultKeyInvite", "wvk-under-code"}};
  json r = Post(0, "/shared/invite", invite);
  ASSERT_EQ(r["data"], json({{"vaultId", vid}, {"userId", ids_[1]}, {"status", "pending"}})) << r;
  EXPECT_EQ(testsupport::NextPush(*owner_sock, "secrets-vault-member-changed"), changed);
  EXPECT_EQ(testsupport::NextPush(*member_sock, "secrets-vault-member-changed", 300ms), "") << "not yet a participant";
  EXPECT_EQ(Post(0, "/shared/invite", invite)["data"], "User is already a member or has a pending invite.");
  invite["inviteeUserId"] = ids_[0];
  EXPECT_EQ(Post(0, "/shared/invite", invite)["data"], "User is already a member or has a pending invite.");
  invite["inviteeUserId"] = ids_[1];
  EXPECT_EQ(Post(1, "/shared/invite", invite)["code"], 1018) << "only the owner invites";
  json personal = invite;
  personal["vaultId"] = CreateVault(0, PersonalVault("Mine"));
  EXPECT_EQ(Post(0, "/shared/invite", personal)["data"], "Only shared vaults support invitations.");

  // Step one hands out the wrapped key and changes nothing; the code is the
  // invitee's alone.
  EXPECT_EQ(Post(3, "/shared/accept", {{"vaultId", vid}, {"inviteCode", code}})["code"], 1018);
  const json step_one = {{"vaultId", vid}, {"vaultName", "Team"}, {"wrappedVaultKeyInvite", "wvk-under-code"}};
  EXPECT_EQ(Post(1, "/shared/accept", {{"vaultId", vid}, {"inviteCode", code}})["data"], step_one);
  EXPECT_EQ(Post(1, "/shared/accept", {{"vaultId", 0}, {"inviteCode", code}})["data"], step_one) << "any vault";
  EXPECT_EQ(Post(1, "/shared/accept", {{"vaultId", vid}, {"inviteCode", code + "!"}})["code"], 1018);
  EXPECT_EQ(Member(vid, 1)["status"], "pending");

  json accept = {{"vaultId", vid},
                 {"inviteCode", code},
                 {"kdfSalt", kSalt},
                 {"kdfParams", json::parse(kParams)},
                 {"verifier", "member-verifier"},
                 {"wrappedVaultKey", "wvk-member"},
                 {"recoveryVerifier", "rv-member"},
                 {"wrappedVaultKeyByRecovery", "wvkr-member"}};
  EXPECT_EQ(Post(3, "/shared/accept", accept)["code"], 1018) << "another user's step two";
  r = Post(1, "/shared/accept", accept);
  ASSERT_EQ(r["data"], json({{"vaultId", vid}, {"status", "active"}})) << r;
  EXPECT_EQ(Post(1, "/shared/accept", accept)["code"], 1018) << "the code is spent";
  EXPECT_EQ(testsupport::NextPush(*owner_sock, "secrets-vault-member-changed"), changed);
  EXPECT_EQ(testsupport::NextPush(*member_sock, "secrets-vault-member-changed"), changed);
  auto stored = db::MainDB().First<vault::types::VaultMember>("vault_id = ? AND user_id = ?", {vid, ids_[1]});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->InviteCodeHash, "");
  EXPECT_EQ(stored->WrappedVaultKeyInvite, "");
  const std::uint64_t member_id = stored->ID;
  json sync = Post(1, "/sync", {{"vaultId", vid}});
  EXPECT_EQ(sync["data"]["member"]["verifier"], "member-verifier");
  EXPECT_EQ(sync["data"]["member"]["wrappedVaultKeyByRecovery"], "wvkr-member");
  EXPECT_EQ(sync["data"]["member"]["kdfParams"], json::parse(kParams));
  EXPECT_FALSE(sync["data"]["member"].contains("inviteCodeHash"));
  EXPECT_EQ(Post(1, "/shared/members/list", {{"vaultId", vid}})["code"], 1018) << "members do not list";
  json list = Post(0, "/shared/members/list", {{"vaultId", vid}})["data"];
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[1], json({{"userId", ids_[1]}, {"username", "memberone"}, {"role", "member"}, {"status", "active"}}));

  // Revocation: the member is told, keeps its key material, loses access;
  // a new invitation reuses the row and keeps the earlier acceptance time.
  EXPECT_EQ(Post(0, "/shared/revoke", {{"vaultId", vid}, {"userId", ids_[0]}})["data"],
            "Cannot revoke the vault owner.");
  EXPECT_EQ(Post(0, "/shared/revoke", {{"vaultId", vid}, {"userId", ids_[3]}})["data"],
            "Active member or pending invite not found.");
  EXPECT_EQ(Post(1, "/shared/revoke", {{"vaultId", vid}, {"userId", ids_[1]}})["code"], 1018);
  ASSERT_EQ(Post(0, "/shared/revoke", {{"vaultId", vid}, {"userId", ids_[1]}})["result"], true);
  EXPECT_EQ(testsupport::NextPush(*member_sock, "secrets-vault-member-changed"),
            json({{"revoked", true}, {"vaultId", vid}}).dump());
  EXPECT_EQ(testsupport::NextPush(*owner_sock, "secrets-vault-member-changed"), changed);
  EXPECT_EQ(Member(vid, 1)["verifier"], "member-verifier");
  EXPECT_EQ(Post(1, "/sync", {{"vaultId", vid}})["code"], 1031);
  EXPECT_EQ(Post(0, "/shared/revoke", {{"vaultId", vid}, {"userId", ids_[1]}})["code"], 1018) << "already revoked";
  const std::string second = "second code";
  invite["inviteCodeHash"] = crypto::Sha256Hex(second);
  ASSERT_EQ(Post(0, "/shared/invite", invite)["result"], true);
  json again = Member(vid, 1);
  EXPECT_EQ(again["id"], member_id);
  EXPECT_EQ(again["status"], "pending");
  EXPECT_TRUE(again.contains("acceptedAt"));
  EXPECT_FALSE(again.contains("revokedAt"));
  EXPECT_EQ(Post(1, "/shared/accept", {{"vaultId", vid}, {"inviteCode", code}})["code"], 1018) << "the old code";

  // Revoking a pending invitation spends its code.
  ASSERT_EQ(Post(0, "/shared/revoke", {{"vaultId", vid}, {"userId", ids_[1]}})["result"], true);
  EXPECT_EQ(Post(1, "/shared/accept", {{"vaultId", vid}, {"inviteCode", second}})["code"], 1018);

  // Declining is leaving a pending invitation; the owner never leaves.
  ASSERT_EQ(Post(0, "/shared/invite", invite)["result"], true);
  ASSERT_EQ(Post(1, "/shared/leave", {{"vaultId", vid}})["result"], true);
  EXPECT_EQ(Member(vid, 1)["status"], "revoked");
  EXPECT_EQ(Post(1, "/shared/accept", {{"vaultId", vid}, {"inviteCode", second}})["code"], 1018);
  ASSERT_EQ(Post(0, "/shared/invite", invite)["result"], true);
  accept["inviteCode"] = second;
  ASSERT_EQ(Post(1, "/shared/accept", accept)["result"], true);
  ASSERT_EQ(Post(1, "/shared/leave", {{"vaultId", vid}})["result"], true);
  EXPECT_EQ(Post(1, "/sync", {{"vaultId", vid}})["code"], 1031);
  EXPECT_EQ(Post(0, "/shared/leave", {{"vaultId", vid}})["data"],
            "Owner cannot leave. Transfer ownership or delete the vault.");
  EXPECT_EQ(Post(3, "/shared/leave", {{"vaultId", vid}})["data"], "Membership not found.");
  EXPECT_EQ(Member(vid, 1)["id"], member_id);
}

TEST_P(VaultServed, TheSensitiveTierIsSetOnceAndMembersNeedThePolicy) {
  const std::uint64_t vid = SharedVault();
  const json tier = {{"vaultId", vid},
                     {"sensitiveKdfSalt", "AAAAAAAAAAAAAAAAAAAAAA=="},
                     {"sensitiveVerifier", "sv-member"},
                     {"wrappedSensitiveByRecovery", "ws-member"}};
  EXPECT_EQ(Post(1, "/shared/sensitive/setup", tier)["data"],
            "The vault owner has not enabled member-sensitive entries for this "
            "vault.");
  EXPECT_EQ(Post(3, "/shared/sensitive/setup", tier)["data"], "No active membership found.");
  ASSERT_EQ(Post(0, "/shared/sensitive/setup", tier)["result"], true) << "the owner needs no policy";
  EXPECT_EQ(Post(0, "/shared/sensitive/setup", tier)["data"], "Sensitive tier is already enabled for this member.");

  EXPECT_EQ(Post(1, "/shared/policy", {{"vaultId", vid}, {"allowMemberSensitive", true}})["code"], 1018);
  const std::uint64_t personal = CreateVault(0, PersonalVault("Mine"));
  EXPECT_EQ(Post(0, "/shared/policy", {{"vaultId", personal}, {"allowMemberSensitive", true}})["data"],
            "Policy only applies to shared vaults.");
  json tier_personal = tier;
  tier_personal["vaultId"] = personal;
  EXPECT_EQ(Post(0, "/shared/sensitive/setup", tier_personal)["data"],
            "Sensitive tier setup is for shared vaults only.");
  json r = Post(0, "/shared/policy", {{"vaultId", vid}, {"allowMemberSensitive", true}});
  EXPECT_EQ(r["data"], json({{"allowMemberSensitive", true}})) << r;
  ASSERT_EQ(Post(1, "/shared/sensitive/setup", tier)["result"], true);
  EXPECT_EQ(Member(vid, 1)["sensitiveVerifier"], "sv-member");
  EXPECT_EQ(Post(1, "/shared/sensitive/setup", tier)["code"], 1009);
  // Turning the policy off keeps what is set up.
  ASSERT_EQ(Post(0, "/shared/policy", {{"vaultId", vid}, {"allowMemberSensitive", false}})["result"], true);
  EXPECT_EQ(Member(vid, 1)["wrappedSensitiveByRecovery"], "ws-member");
  EXPECT_EQ(Post(2, "/shared/sensitive/setup", tier)["code"], 1009);
}

TEST_P(VaultServed, GuessingCodesAndProbingAddressesAreBounded) {
  const std::uint64_t vid = SharedVault();
  const std::string code = "the real code";
  ASSERT_EQ(Post(0, "/shared/invite",
                 {{"vaultId", vid},
                  {"inviteeUserId", ids_[3]},
                  {"inviteCodeHash", crypto::Sha256Hex(code)},
                  {"wrappedVaultKeyInvite", "w"}})["result"],
            true);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Post(3, "/shared/accept", {{"inviteCode", "guess " + std::to_string(i)}})["code"], 1018) << i;
  }
  EXPECT_EQ(Post(3, "/shared/accept", {{"inviteCode", code}})["code"], 1028) << "refused even with the right code";
  EXPECT_EQ(Post(2, "/shared/accept", {{"inviteCode", "guess"}})["code"], 1018) << "other users are not held";

  // Lookups over a signed key count against the same user as the browser's.
  externalapi::APIKey reader = Key(1, {"vault.read"});
  json r = Signed(reader, "GET", "/extapi/vault/v1/shared/lookup", "", "?email=owner@example.com");
  ASSERT_EQ(r["data"], json({{"userId", ids_[0]}, {"username", "owner"}})) << r;
  for (int i = 1; i < 30; ++i) ASSERT_EQ(Lookup(1, "nobody@example.com")["code"], 1018) << i;
  EXPECT_EQ(Lookup(1, "owner@example.com")["code"], 1028);
  EXPECT_EQ(Lookup(2, "owner@example.com")["result"], true);
}

TEST_P(VaultServed, APhoneIsPairedOnceThroughItsTokenAndRevokedKeysStayListed) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  externalapi::APIKey computer = Key(0, {"vault.devicekeys", "vault.read"});
  externalapi::APIKey phone = Key(0, {"vault.write", "vault.read"});
  externalapi::APIKey other_phone = Key(3, {"vault.write", "vault.read"});
  auto start = [&](std::uint64_t vault_id) {
    return Signed(computer, "POST", "/extapi/vault/v1/device-keys/enroll-start", json{{"vaultId", vault_id}}.dump());
  };
  auto status = [&](const std::string& token) {
    return Signed(computer, "POST", "/extapi/vault/v1/device-keys/enroll-status", json{{"token", token}}.dump());
  };
  auto enrol = [&](const externalapi::APIKey& key, const std::string& token) {
    return Signed(key, "POST", "/extapi/vault/v1/device-keys/register",
                  json{{"token", token}, {"publicKey", "BASE64-X25519-PUBLIC"}, {"deviceName", "Pixel"}}.dump());
  };
  auto seal = [&](std::uint64_t key_id) {
    return Signed(computer, "POST", "/extapi/vault/v1/device-keys/seal",
                  json{{"keyId", key_id}, {"sealedKey", "sealed-vault-key"}}.dump());
  };

  json r = start(vid);
  ASSERT_EQ(r["result"], true) << r;
  const std::string token = r["data"]["token"];
  EXPECT_EQ(r["data"]["vaultName"], "Main");
  EXPECT_EQ(token.size(), 35u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << token;
  EXPECT_NE(start(vid)["data"]["token"], token) << "fresh each time";
  EXPECT_EQ(start(CreateVault(3, PersonalVault("Theirs")))["code"], 1018);
  EXPECT_EQ(status(token)["data"], json({{"state", "pending"}}));
  EXPECT_EQ(Post(3, "/device-keys/enroll-status", {{"token", token}})["data"], json({{"state", "expired"}}));

  // Another user's phone cannot claim it; the owner's phone claims it once.
  EXPECT_EQ(enrol(other_phone, token)["data"], "Enroll token is invalid or expired.");
  EXPECT_EQ(status(token)["data"]["state"], "pending");
  r = enrol(phone, token);
  ASSERT_EQ(r["result"], true) << r;
  const std::uint64_t key_id = r["data"]["keyId"];
  EXPECT_EQ(enrol(phone, token)["code"], 1018) << "a token registers one key";
  EXPECT_EQ(status(token)["data"], json({{"state", "registered"},
                                         {"keyId", key_id},
                                         {"publicKey", "BASE64-X25519-PUBLIC"},
                                         {"deviceName", "Pixel"}}));
  auto stored = db::MainDB().First<vault::types::VaultDeviceKey>("id = ?", {key_id});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->APIKeyID, phone.ID);
  EXPECT_EQ(stored->State, "pending");

  ASSERT_EQ(seal(key_id)["result"], true);
  EXPECT_EQ(seal(key_id)["data"], "Device key is not awaiting a seal.");
  json list = Post(0, "/device-keys/list", {{"vaultId", vid}})["data"];
  ASSERT_EQ(list["keys"].size(), 1u) << list;
  EXPECT_EQ(list["keys"][0]["state"], "active");
  EXPECT_FALSE(list["keys"][0].contains("publicKey"));
  EXPECT_FALSE(list["keys"][0].contains("sealedKey"));
  EXPECT_EQ(Post(3, "/device-keys/list", {{"vaultId", vid}})["data"], json({{"keys", json::array()}}));

  // Revocation keeps the row, drops only the key's pending challenges.
  for (const char* state : {"pending", "approved"}) {
    vault::types::VaultUnlockChallenge ch{.ID = std::string("challenge-") + state,
                                          .KeyID = key_id,
                                          .UserID = ids_[0],
                                          .VaultID = vid,
                                          .State = state,
                                          .CreatedAt = global::Time::Now().UTC(),
                                          .ExpiresAt = global::Time::Now().UTC().Add(120s)};
    ASSERT_FALSE(db::MainDB().Insert(ch));
  }
  EXPECT_EQ(Post(3, "/device-keys/delete", {{"keyId", key_id}})["data"], "Device key not found.");
  ASSERT_EQ(Post(0, "/device-keys/delete", {{"keyId", key_id}})["result"], true);
  auto left = db::MainDB().Query("SELECT id FROM vault_unlock_challenges WHERE key_id = ?", {key_id});
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->rows[0][0].Text(), "challenge-approved");
  stored = db::MainDB().First<vault::types::VaultDeviceKey>("id = ?", {key_id});
  EXPECT_EQ(stored->State, "revoked");
  EXPECT_EQ(stored->SealedKey, "");
  EXPECT_EQ(seal(key_id)["code"], 1028);
  EXPECT_EQ(status(token)["data"], json({{"state", "pending"}})) << "its key is gone";

  // Ten minutes on, a token registers nothing and is gone.
  const std::string late = start(vid)["data"]["token"];
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE vault_device_enroll_tokens SET expires_at = ? "
                        "WHERE token = ?",
                        {global::Time::Now().UTC().Add(-1s), late})
                  .ok());
  EXPECT_EQ(enrol(phone, late)["code"], 1018);
  auto kept = db::MainDB().Count<vault::types::VaultDeviceEnrollToken>("token = ?", {late});
  EXPECT_TRUE(kept.ok() && *kept == 0);
  EXPECT_EQ(status(late)["data"]["state"], "expired");
}

TEST_P(VaultServed, OnlyThePairedPhoneAnswersAnUnlockChallengeAndOnlyOnce) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  externalapi::APIKey computer = Key(0, {"vault.devicekeys", "vault.read"});
  externalapi::APIKey phone = Key(0, {"vault.write", "vault.read"});
  externalapi::APIKey leaked = Key(0, {"vault.write", "vault.read"});
  externalapi::APIKey other = Key(3, {"vault.write", "vault.read", "vault.devicekeys"});
  auto enrol = [&]() -> std::uint64_t {
    const std::string token = Signed(computer, "POST", "/extapi/vault/v1/device-keys/enroll-start",
                                     json{{"vaultId", vid}}.dump())["data"]["token"];
    return Signed(phone, "POST", "/extapi/vault/v1/device-keys/register",
                  json{{"token", token}, {"publicKey", "phone-pub"}, {"deviceName", "Pixel"}}.dump())["data"]["keyId"];
  };
  const std::uint64_t key_id = enrol();
  ASSERT_NE(key_id, 0u);
  // A fresh computer key each time, as a client makes one per unlock.
  int unlocks = 0;
  auto challenge = [&](std::uint64_t key, std::string pc = "") {
    if (pc.empty()) pc = "pc-pub-" + std::to_string(++unlocks);
    return Signed(computer, "POST", "/extapi/vault/v1/device-unlock/challenge",
                  json{{"keyId", key}, {"vaultId", vid}, {"pcPubKey", pc}}.dump());
  };
  EXPECT_EQ(challenge(key_id)["data"], "Device key is not active.") << "not sealed yet";
  ASSERT_EQ(Signed(computer, "POST", "/extapi/vault/v1/device-keys/seal",
                   json{{"keyId", key_id}, {"sealedKey", "sealed-vault-key"}}.dump())["result"],
            true);
  auto status = [&](const std::string& id) {
    return Signed(computer, "GET", "/extapi/vault/v1/device-unlock/challenge/" + id)["data"];
  };
  auto respond = [&](const externalapi::APIKey& key, const std::string& id) {
    return Signed(key, "POST", "/extapi/vault/v1/device-unlock/challenge/" + id + "/respond",
                  json{{"ephemeralPub", "eph-pub"}, {"ciphertext", "vault-key-for-pc"}}.dump());
  };
  auto deny = [&](const externalapi::APIKey& key, const std::string& id) {
    return Signed(key, "POST", "/extapi/vault/v1/device-unlock/challenge/" + id + "/deny", "");
  };

  json r = challenge(key_id, "pc-pub");
  ASSERT_EQ(r["result"], true) << r;
  const std::string id = r["data"]["challengeId"];
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(challenge(key_id + 1000)["data"], "Device key not found.");
  json pending = Signed(phone, "GET", "/extapi/vault/v1/device-keys/pending-challenges")["data"]["challenges"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["challengeId"], id);
  EXPECT_EQ(pending[0]["sealedKey"], "sealed-vault-key");
  EXPECT_EQ(pending[0]["pcPubKey"], "pc-pub");
  EXPECT_EQ(pending[0]["vaultName"], "Main");
  EXPECT_EQ(Signed(other, "GET", "/extapi/vault/v1/device-keys/pending-challenges")["data"],
            json({{"challenges", json::array()}}));

  // Another key of the same user, or another user, cannot answer it.
  EXPECT_EQ(respond(leaked, id)["data"], "Challenge not found or expired.");
  EXPECT_EQ(respond(other, id)["code"], 1018);
  EXPECT_EQ(deny(leaked, id)["code"], 1018);
  EXPECT_EQ(status(id), json({{"state", "pending"}}));
  EXPECT_EQ(Signed(other, "GET", "/extapi/vault/v1/device-unlock/challenge/" + id)["data"],
            json({{"state", "expired"}}));
  ASSERT_EQ(respond(phone, id)["result"], true);
  const json approved = {{"state", "approved"}, {"ephemeralPub", "eph-pub"}, {"ciphertext", "vault-key-for-pc"}};
  EXPECT_EQ(status(id), approved);
  EXPECT_EQ(status(id), approved) << "reading does not consume it";
  EXPECT_EQ(respond(phone, id)["data"], "Challenge already answered.");
  EXPECT_EQ(deny(phone, id)["code"], 1028);

  const std::string denied = challenge(key_id)["data"]["challengeId"];
  ASSERT_EQ(deny(phone, denied)["result"], true) << "an empty body is fine";
  EXPECT_EQ(deny(phone, denied)["code"], 1028);
  EXPECT_EQ(status(denied), json({{"state", "denied"}}));

  // Five pending at most; an expired one makes room and reads "expired".
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    json c = challenge(key_id);
    ASSERT_EQ(c["result"], true) << i << c;
    ids.push_back(c["data"]["challengeId"]);
  }
  EXPECT_EQ(challenge(key_id)["data"], "Too many pending unlock challenges. Wait for them to expire.");
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE vault_unlock_challenges SET expires_at = ? WHERE id = ?",
                        {global::Time::Now().UTC().Add(-1s), ids[0]})
                  .ok());
  EXPECT_EQ(respond(phone, ids[0])["code"], 1018);
  EXPECT_EQ(status(ids[0]), json({{"state", "expired"}}));
  EXPECT_EQ(challenge(key_id)["result"], true);

  // A respond and a deny that race: exactly one wins.
  for (int round = 1; round < 3; ++round) {
    json a, b;
    std::thread t1([&] { a = respond(phone, ids[round]); });
    std::thread t2([&] { b = deny(phone, ids[round]); });
    t1.join();
    t2.join();
    EXPECT_NE(a["result"], b["result"]) << a << b;
    EXPECT_EQ((a["result"] == true ? b : a)["code"], 1028) << a << b;
    EXPECT_EQ(status(ids[round])["state"], a["result"] == true ? "approved" : "denied");
  }
}

TEST_P(VaultServed, AttachmentsKeepTheirLimitsAndTheirFiles) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  const std::uint64_t entry = CreateEntry(0, vid);
  auto upload = [&](std::uint64_t entry_id, std::size_t bytes, char fill = 'x') {
    return Post(0, "/attachments/upload",
                {{"entryId", entry_id},
                 {"wrappedDek", "dek"},
                 {"ciphertext", codec::Base64Encode(std::string(bytes, fill), codec::kStdEncoding)}});
  };
  json r = upload(entry, 10485760);
  ASSERT_EQ(r["result"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r["data"]["sizeBytes"], 10485760);
  EXPECT_FALSE(r["data"].contains("diskFilename"));
  EXPECT_EQ(upload(entry, 10485761)["data"], "attachment exceeds the size limit");
  EXPECT_EQ(
      Post(0, "/attachments/upload", {{"entryId", entry}, {"wrappedDek", "d"}, {"ciphertext", "no base64!"}})["data"],
      "Ciphertext must be base64.");
  EXPECT_EQ(Post(3, "/attachments/upload", {{"entryId", entry}, {"wrappedDek", "d"}, {"ciphertext", "AAAA"}})["data"],
            "Entry not found.");
  for (int i = 2; i <= 10; ++i) ASSERT_EQ(upload(entry, 16, 'a' + i)["result"], true) << i;
  EXPECT_EQ(upload(entry, 16)["data"], "attachment limit reached") << "the eleventh";

  // The stored file: the ciphertext's bytes, 0600, read back whole.
  json list = Post(0, "/attachments/list", {{"entryId", entry}})["data"];
  ASSERT_EQ(list.size(), 10u);
  const std::uint64_t small = list[1]["id"];
  auto row = db::MainDB().First<vault::types::Attachment>("id = ?", {small});
  ASSERT_TRUE(row.ok());
  const fs::path file = fs::path(vault::AttachmentRoot()) / std::to_string(vid) / row->DiskFilename;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  json got = Post(0, "/attachments/get", {{"id", small}})["data"];
  EXPECT_EQ(got, json({{"id", small},
                       {"entryId", entry},
                       {"wrappedDek", "dek"},
                       {"sizeBytes", 16},
                       {"ciphertext", codec::Base64Encode(std::string(16, 'c'), codec::kStdEncoding)}}));
  EXPECT_EQ(Post(3, "/attachments/get", {{"id", small}})["data"], "Attachment not found.");
  EXPECT_EQ(Post(3, "/attachments/list", {{"entryId", entry}})["data"], "Entry not found.");
  EXPECT_EQ(Post(3, "/attachments/delete", {{"id", small}})["code"], 1018);
  ASSERT_TRUE(fs::remove(file));
  EXPECT_EQ(Post(0, "/attachments/get", {{"id", small}})["code"], 1025);
  EXPECT_EQ(Post(0, "/attachments/list", {{"entryId", entry}})["data"].size(), 10u) << "the row stays listed";

  // A vault cap of 1 MiB with 900 KiB stored.
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(0, vault::kAttachmentTotalCapMb, 1));
  const std::uint64_t capped = CreateVault(0, PersonalVault("Capped"));
  const std::uint64_t capped_entry = CreateEntry(0, capped);
  ASSERT_EQ(upload(capped_entry, 900 * 1024)["result"], true);
  EXPECT_EQ(upload(capped_entry, 200 * 1024)["data"], "attachment limit reached");
  EXPECT_EQ(upload(capped_entry, 124 * 1024)["result"], true);
  // A declared body above the file limit's Base64 form plus 64 KiB is
  // refused before anything else is looked at.
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(0, vault::kAttachmentMaxKB, 1));
  const std::uint64_t theirs = CreateEntry(3, CreateVault(3, PersonalVault("Theirs")));
  EXPECT_EQ(upload(theirs, 70 * 1024)["data"], "attachment exceeds the size limit");
  EXPECT_EQ(upload(theirs, 1024)["data"], "Entry not found.");
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(0, vault::kAttachmentMaxKB, vault::kAttachmentMaxKB.fallback));
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(0, vault::kAttachmentTotalCapMb, 0));

  // A purged entry takes its rows and files along; so does a deleted vault.
  ASSERT_EQ(Post(0, "/entries/delete", {{"id", entry}})["result"], true);
  ASSERT_EQ(Post(0, "/entries/purge", {{"id", entry}})["result"], true);
  EXPECT_EQ(Count("vault_attachments", vid), 0);
  EXPECT_TRUE(fs::is_empty(fs::path(vault::AttachmentRoot()) / std::to_string(vid)));
  ASSERT_EQ(Post(0, "/vaults/delete", {{"id", capped}})["result"], true);
  EXPECT_EQ(Count("vault_attachments", capped), 0);
  EXPECT_TRUE(fs::is_empty(fs::path(vault::AttachmentRoot()) / std::to_string(capped)));
}

INSTANTIATE_TEST_SUITE_P(Engines, VaultServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
