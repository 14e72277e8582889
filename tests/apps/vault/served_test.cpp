// The vault app in the running test edition, on SQLite and PostgreSQL: the
// browser path and signed API-key requests on the same data, client texts
// kept byte for byte, the access rule for owners and members, revision
// conflicts, the trash, the sync and poll replies, the second factor on
// vault deletion and the change events on the participants' sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "appcore/registry.hpp"
#include "apps/vault/types/records.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/vault.hpp"
#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "bgjobs/bgjobs.hpp"
#include "externalapi/manager.hpp"
#include "global/rec.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "httpclient/keys.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "scheduler/scheduler.hpp"
#include "support/loopback_http_server.hpp"
#include "support/served_edition.hpp"
#include "user/twofa.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;
namespace fs = std::filesystem;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// One member of a tar archive as its header states it.
struct TarMember {
  std::string name;
  long mode = 0;
  long uid = -1;
  long gid = -1;
  std::string uname;
  std::string gname;
  char type = 0;
  std::string magic;
  long long mtime = 0;
  std::string data;
};

long long Octal(std::string_view field) {
  long long v = 0;
  for (char ch : field) {
    if (ch == '\0' || ch == ' ') break;
    if (ch < '0' || ch > '7') return -1;
    v = v * 8 + (ch - '0');
  }
  return v;
}

std::string Field(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view f = block.substr(at, len);
  return std::string(f.substr(0, f.find('\0')));
}

// The members of a ustar archive; empty with `why` set when it is not one:
// every header's checksum holds, data is padded to 512 bytes and the file
// ends right after the two zero blocks.
std::vector<TarMember> ParseUstar(const std::string& tar, std::string& why) {
  std::vector<TarMember> out;
  std::size_t at = 0;
  const std::string zero(512, '\0');
  while (at + 512 <= tar.size()) {
    std::string_view h(tar.data() + at, 512);
    if (h == zero) {
      if (tar.size() != at + 1024 || tar.compare(at + 512, 512, zero) != 0) why = "not two zero blocks at the end";
      return why.empty() ? out : std::vector<TarMember>{};
    }
    long long sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (sum != Octal(h.substr(148, 8))) {
      why = "bad checksum at " + std::to_string(at);
      return {};
    }
    TarMember m{.name = Field(h, 0, 100),
                .mode = static_cast<long>(Octal(h.substr(100, 8))),
                .uid = static_cast<long>(Octal(h.substr(108, 8))),
                .gid = static_cast<long>(Octal(h.substr(116, 8))),
                .uname = Field(h, 265, 32),
                .gname = Field(h, 297, 32),
                .type = h[156],
                .magic = Field(h, 257, 6),
                .mtime = Octal(h.substr(136, 12))};
    const auto size = static_cast<std::size_t>(Octal(h.substr(124, 12)));
    if (at + 512 + size > tar.size()) {
      why = "member runs past the end";
      return {};
    }
    m.data = tar.substr(at + 512, size);
    out.push_back(std::move(m));
    at += 512 + (size + 511) / 512 * 512;
  }
  why = "no end blocks";
  return {};
}

// The standard output of a command, or "" when it failed.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  return ::pclose(p) == 0 ? out : std::string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A channel that keeps what it was asked to send.
class RecordingChannel : public notifications::Service {
 public:
  RecordingChannel(std::uint64_t id, std::uint64_t user_id) : id_(id), user_id_(user_id) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return user_id_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "recorder"; }
  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    std::lock_guard lock(mu_);
    sent_.push_back({title, message, rcpt});
    return {};
  }
  global::Error Shutdown() override { return {}; }
  std::vector<std::array<std::string, 3>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::uint64_t id_;
  std::uint64_t user_id_;
  mutable std::mutex mu_;
  std::vector<std::array<std::string, 3>> sent_;
};

// Texts a client makes: a 16-byte salt, Argon2id parameters, sealed values.
constexpr const char* kSalt = "q83vEjRWeJCrze8SNFZ4kA==";
constexpr const char* kParams = R"({"m":65536,"p":1,"t":3})";
constexpr const char* kVerifier = "AAECAwQFBgcICQoLzGk2b2l4dGVlbmJ5dGVzdGFn+/8=";

class VaultServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("vault");
    if (IsSkipped() || HasFatalFailure()) return;
    const char* names[] = {"owner", "memberone", "membertwo", "stranger"};
    for (int i = 0; i < 4; ++i) {
      const std::string email = std::string(names[i]) + "@example.com";
      users_[i] = &SignUp(email, names[i]);
      ids_[i] = UserID(email);
      ASSERT_NE(ids_[i], 0u) << email;
      // Every account gets the administrators' role, so the app guard lets
      // each of them in; the vault's own rule is what these tests check.
      if (i > 0) {
        ASSERT_TRUE(db::MainDB()
                        .Exec("UPDATE users SET role_id = (SELECT role_id FROM users WHERE id = ?) WHERE id = ?",
                              {ids_[0], ids_[i]})
                        .ok());
        accessctl::ForgetUserStanding(ids_[i]);
      }
      ASSERT_NO_FATAL_FAILURE(EnableApp(*users_[i], "brimel_vault")) << names[i];
    }
  }

  // Stops the program and starts it again on the same files and database.
  void Restart() { RestartEdition(); }

  std::shared_ptr<vault::VaultApp> App() {
    return std::dynamic_pointer_cast<vault::VaultApp>(apps::Get()->Find("brimel_vault"));
  }

  json Upload(int who, std::uint64_t entry_id, const std::string& bytes) {
    return Post(who, "/attachments/upload",
                {{"entryId", entry_id},
                 {"wrappedDek", "dek-" + bytes.substr(0, 4)},
                 {"ciphertext", codec::Base64Encode(bytes, codec::kStdEncoding)}});
  }

  RawResponse Download(int who, const std::string& id) {
    return users_[who]->Send("GET", "/api/vault/backups/download?id=" + id);
  }

  std::vector<vault::types::VaultBackup> Backups(std::uint64_t vid) {
    auto rows = db::MainDB().Find<vault::types::VaultBackup>("vault_id = ?", {vid}, {.order = "\"id\" ASC"});
    return rows.ok() ? *rows : std::vector<vault::types::VaultBackup>{};
  }

  fs::path ArchivePath(const vault::types::VaultBackup& b) {
    return fs::path(vault::BackupRoot()) / std::to_string(b.VaultID) / b.Filename;
  }

  json Post(int who, const std::string& route, const json& body) {
    return Body(users_[who]->Send("POST", "/api/vault" + route, body.dump()));
  }

  // A signed request holding `key`, sent by `client` (with whatever cookies
  // it holds).
  RawResponse SignedBy(RawClient& client, const externalapi::APIKey& key, const std::string& method,
                       const std::string& path, const std::string& body = "", const std::string& query = "") {
    static std::atomic<int> later{0};
    // A retried request carries a new time; the gateway refuses one it saw.
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        (later++ % 20));
    const std::string sig = global::SignHMAC(key.Secret, ts, method, path, body);
    return client.Send(method, path + query, body, "application/json",
                       "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n");
  }

  // A signed request as a paired client holding `key` sends it.
  json Signed(const externalapi::APIKey& key, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& query = "") {
    RawClient client(server_->Port());
    const RawResponse res = SignedBy(client, key, method, path, body, query);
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

  RawClient* users_[4] = {};
  std::uint64_t ids_[4] = {};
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

TEST_P(VaultServed, ASignedRequestActsForTheKeysOwnerAndIsGivenNoCookie) {
  const std::uint64_t vid = CreateVault(0, PersonalVault("Owner's"));
  ASSERT_NE(vid, 0u);
  CreateVault(3, PersonalVault("Stranger's"));
  const auto key = Key(0, {"vault.read"});
  // A program with no cookie, and one whose request carries the stranger's
  // signed-in cookie along: both act for the key's owner, and neither is
  // handed a session.
  RawClient program(server_->Port());
  struct Case {
    const char* name;
    RawClient* client;
  };
  const Case cases[] = {{"no cookie", &program}, {"another user's cookie", users_[3]}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const RawResponse r = SignedBy(*tc.client, key, "POST", "/extapi/vault/v1/vaults/list", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << r.headers.at("set-cookie");
    const json list = json::parse(r.body, nullptr, false);
    ASSERT_EQ(list["data"].size(), 1u) << list;
    EXPECT_EQ(list["data"][0]["id"], vid);
    EXPECT_EQ(list["data"][0]["name"], "Owner's");
  }
  // The stranger's own session still sees only the stranger's vault.
  const json own = Post(3, "/vaults/list", json::object());
  ASSERT_EQ(own["data"].size(), 1u) << own;
  EXPECT_EQ(own["data"][0]["name"], "Stranger's");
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
  // A backup run writes: the reader's key is refused, the writer's runs it.
  EXPECT_NE(Signed(reader, "POST", "/extapi/vault/v1/backups/run", json{{"vaultId", vid}}.dump())["result"], true);
  EXPECT_EQ(Signed(writer, "POST", "/extapi/vault/v1/backups/run", json{{"vaultId", vid}}.dump())["data"]["status"],
            "success");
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

TEST_P(VaultServed, DeletingAVaultAsksTheSecondFactorAndTellsTheMembersTheyWereRemoved) {
  const std::uint64_t vid = SharedVault("pending");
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
  for (const char* table : {"vault_entries", "vault_folders", "vault_device_keys", "vault_device_enroll_tokens",
                            "vault_unlock_challenges"}) {
    EXPECT_EQ(Count(table, vid), 0) << table;
  }
  EXPECT_EQ(Post(0, "/vaults/list", json::object())["data"], json::array());
  // The members were removed, not left guessing: their sync says so. The
  // owner, who deleted it, and the invitee who never joined, find nothing.
  for (int member : {1, 2}) {
    SCOPED_TRACE(member);
    json r = Post(member, "/sync", {{"vaultId", vid}});
    EXPECT_EQ(r["code"], 1031) << r;
    EXPECT_EQ(r["data"], "You no longer have access to this vault.");
    EXPECT_EQ(Post(member, "/entries/create", Entry(vid))["result"], false) << "nothing is written into it";
  }
  EXPECT_EQ(Post(0, "/sync", {{"vaultId", vid}})["code"], 1018);
  EXPECT_EQ(Post(3, "/sync", {{"vaultId", vid}})["code"], 1018);
  EXPECT_EQ(Post(0, "/vaults/delete", {{"id", vid}, {"code", right}})["code"], 1018);
  // What is kept of them holds no key material, and goes after 90 days.
  auto kept = db::MainDB().Query(
      "SELECT status, wrapped_vault_key, verifier, invite_code_hash FROM vault_members WHERE vault_id = ? ORDER BY id",
      {vid});
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 2u);
  for (const auto& row : kept->rows) {
    EXPECT_EQ(row[0].Text(), "revoked");
    EXPECT_EQ(row[1].Text() + row[2].Text() + row[3].Text(), "");
  }
  auto app = App();
  ASSERT_TRUE(app);
  const global::Time now = global::Time::Now().UTC();
  ASSERT_FALSE(app->SweepBackups(db::MainDB(), now.Add(std::chrono::hours(24 * 89))));
  EXPECT_EQ(Count("vault_members", vid), 2);
  ASSERT_FALSE(app->SweepBackups(db::MainDB(), now.Add(std::chrono::hours(24 * 91))));
  EXPECT_EQ(Count("vault_members", vid), 0);
  EXPECT_EQ(Post(1, "/sync", {{"vaultId", vid}})["code"], 1018);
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

TEST_P(VaultServed, ABackupIsAHashedUstarArchiveOfTheVaultsRows) {
  const std::uint64_t vid = SharedVault("pending");
  const std::uint64_t entry = CreateEntry(0, vid, "kept");
  const std::uint64_t trashed = CreateEntry(1, vid, "trashed");
  ASSERT_EQ(Post(0, "/entries/delete", {{"id", trashed}})["result"], true);
  ASSERT_EQ(Post(0, "/folders/create", {{"vaultId", vid}, {"wrappedDek", "d"}, {"ciphertext", "ct-folder"}})["result"],
            true);
  const std::string blob(70000, 'q');
  ASSERT_EQ(Upload(0, entry, blob)["result"], true);
  json missing = Upload(0, entry, "gone-gone");
  ASSERT_EQ(missing["result"], true);
  auto gone = db::MainDB().First<vault::types::Attachment>("id = ?", {missing["data"]["id"].get<std::uint64_t>()});
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(fs::remove(fs::path(vault::AttachmentRoot()) / std::to_string(vid) / gone->DiskFilename));
  auto present = db::MainDB().First<vault::types::Attachment>("vault_id = ? AND id <> ?", {vid, gone->ID});
  ASSERT_TRUE(present.ok());

  json r = Post(0, "/backups/run", {{"vaultId", vid}});
  ASSERT_EQ(r["result"], true) << r;
  const json row = r["data"];
  EXPECT_EQ(row["status"], "success");
  EXPECT_EQ(row["entryCount"], 2);
  EXPECT_EQ(row["folderCount"], 1);
  EXPECT_EQ(row["attachmentCount"], 1) << "the missing file is not counted";
  EXPECT_EQ(row["attachmentBytes"], 70000);
  EXPECT_FALSE(row.contains("lastError"));
  const std::string skipped_reason = "file missing on disk";
  EXPECT_EQ(row["warnings"], json::array({"attachment " + std::to_string(gone->ID) + " (entry " +
                                          std::to_string(entry) + ") skipped: " + skipped_reason}));
  auto stored = db::MainDB().First<vault::types::VaultBackup>("id = ?", {row["id"].get<std::uint64_t>()});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Filename, "vault-backup-" + std::to_string(vid) + "-" +
                                  std::to_string(stored->CreatedAt.UnixMilli()) + ".tar");
  const fs::path file = ArchivePath(*stored);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file stays";

  // The download is the row's file, its hash the recorded one.
  const RawResponse dl = Download(0, std::to_string(stored->ID));
  ASSERT_EQ(dl.status, 200) << dl.body.substr(0, 200);
  EXPECT_EQ(dl.headers.at("content-disposition"),
            "attachment; filename=\"" + stored->Filename + "\"; filename*=UTF-8''" + stored->Filename);
  EXPECT_EQ(static_cast<std::int64_t>(dl.body.size()), stored->SizeBytes);
  EXPECT_EQ(crypto::Sha256Hex(dl.body), stored->Sha256);
  const fs::path saved = dir_ / "downloaded.tar";
  std::ofstream(saved, std::ios::binary) << dl.body;
  EXPECT_EQ(Output("sha256sum " + saved.string()).substr(0, 64), stored->Sha256);

  // The members: the manifest, then the present attachment, each 0600 and
  // owned by 0 with empty names, in the ustar layout without record padding.
  std::string why;
  const std::vector<TarMember> members = ParseUstar(dl.body, why);
  ASSERT_EQ(members.size(), 2u) << why;
  EXPECT_EQ(members[0].name, "manifest.json");
  EXPECT_EQ(members[1].name, "attachments/" + present->DiskFilename);
  EXPECT_EQ(members[1].data, blob);
  for (const auto& m : members) {
    EXPECT_EQ(m.mode, 0600) << m.name;
    EXPECT_EQ(m.uid, 0) << m.name;
    EXPECT_EQ(m.gid, 0) << m.name;
    EXPECT_EQ(m.uname, "") << m.name;
    EXPECT_EQ(m.gname, "") << m.name;
    EXPECT_EQ(m.type, '0') << m.name;
    EXPECT_EQ(m.magic, "ustar") << m.name;
  }
  EXPECT_EQ(members[0].mtime, (stored->CreatedAt.UnixMilli() + 500) / 1000);

  // Both common tar programs and Python's tarfile read it the same way.
  for (const std::string tool : {"bsdtar", "tar"}) {
    const std::vector<std::string> listed = Lines(Output(tool + " -tvf " + saved.string()));
    ASSERT_EQ(listed.size(), 2u) << tool;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_TRUE(listed[i].starts_with("-rw------- ")) << tool << ": " << listed[i];
      EXPECT_TRUE(listed[i].ends_with(" " + members[i].name)) << tool << ": " << listed[i];
      EXPECT_NE(listed[i].find(tool == "tar" ? " 0/0 " : " 0      0 "), std::string::npos) << tool << ": " << listed[i];
    }
  }
  EXPECT_EQ(json::parse(Output("python3 -c \"import json,sys,tarfile; t=tarfile.open(sys.argv[1]); "
                            "m=json.load(t.extractfile('manifest.json')); "
                            "print(json.dumps([t.getnames()[0], m['format'], m['vault']['id']]))\" " +
                            saved.string()),
                        nullptr, false),
            json({"manifest.json", "brimel-vault-backup", vid}));

  // The manifest: two-space indentation, keys in their order, every row.
  const std::string& text = members[0].data;
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"brimel-vault-backup\",\n  \"version\": 2,\n  \"createdAt\": "))
      << text.substr(0, 120);
  EXPECT_TRUE(text.ends_with("\n}")) << "no newline after the closing brace";
  std::size_t last = 0;
  for (const char* key : {"\"vault\": {", "\"entries\": [", "\"folders\": [", "\"members\": [", "\"attachments\": [",
                          "\"skippedAttachments\": [", "\"attachmentsIncluded\": true"}) {
    const std::size_t at = text.find(std::string("\n  ") + key);
    EXPECT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  const json m = json::parse(text);
  auto vault_row = db::MainDB().First<vault::types::Vault>("id = ?", {vid});
  ASSERT_TRUE(vault_row.ok());
  EXPECT_EQ(m["vault"], json::parse(rec::ToJSON(*vault_row)));
  ASSERT_EQ(m["entries"].size(), 2u);
  EXPECT_EQ(m["entries"][1]["ciphertext"], "ct-trashed");
  EXPECT_FALSE(m["entries"][1]["deletedAt"].is_null()) << "trashed entries are kept";
  ASSERT_EQ(m["members"].size(), 4u) << "the owner's row and every member's";
  EXPECT_EQ(m["members"][3]["status"], "pending");
  EXPECT_EQ(m["members"][3]["userId"], ids_[3]);
  EXPECT_EQ(m["members"].dump().find("invite"), std::string::npos) << m["members"];
  EXPECT_EQ(m["attachments"], json::array({{{"id", present->ID},
                                            {"entryId", entry},
                                            {"wrappedDek", "dek-qqqq"},
                                            {"sizeBytes", 70000},
                                            {"file", members[1].name}}}));
  EXPECT_EQ(m["skippedAttachments"],
            json::array({{{"id", gone->ID}, {"entryId", entry}, {"sizeBytes", 9}, {"reason", skipped_reason}}}));

  // Attachments off, a personal vault without rows: only the manifest.
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(ids_[0], vault::kBackupIncludeAttachments, false));
  const std::uint64_t empty = CreateVault(0, PersonalVault("Empty"));
  json bare = Post(0, "/backups/run", {{"vaultId", empty}})["data"];
  const std::vector<TarMember> only = ParseUstar(Download(0, std::to_string(bare.value("id", 0))).body, why);
  ASSERT_EQ(only.size(), 1u) << why;
  const json mb = json::parse(only[0].data);
  EXPECT_EQ(mb["entries"], json::array());
  EXPECT_EQ(mb["folders"], json::array());
  EXPECT_FALSE(mb.contains("members"));
  EXPECT_FALSE(mb.contains("skippedAttachments"));
  EXPECT_TRUE(mb["attachments"].is_null());
  EXPECT_EQ(mb["attachmentsIncluded"], false);
  const std::vector<TarMember> shared_off =
      ParseUstar(Download(0, std::to_string(Post(0, "/backups/run", {{"vaultId", vid}})["data"].value("id", 0))).body,
                 why);
  ASSERT_EQ(shared_off.size(), 1u) << why;
  EXPECT_TRUE(json::parse(shared_off[0].data)["attachments"].is_null());
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(ids_[0], vault::kBackupIncludeAttachments, true));

  // Only the owner: a member and a stranger reach none of it.
  const std::string id = std::to_string(stored->ID);
  for (int who : {1, 3}) {
    EXPECT_EQ(Post(who, "/backups/run", {{"vaultId", vid}})["data"], "Vault not found.") << who;
    EXPECT_EQ(Post(who, "/backups/list", {{"vaultId", vid}})["data"], "Vault not found.") << who;
    EXPECT_EQ(Body(Download(who, id))["data"], "Backup not found.") << who;
    EXPECT_EQ(Post(who, "/backups/delete", {{"id", stored->ID}})["data"], "Backup not found.") << who;
  }
  for (const std::string bad : {"", "abc", "0", "-3", "12x"}) {
    EXPECT_EQ(Body(Download(0, bad))["data"], "Backup id is required.") << bad;
  }
  json listed = Post(0, "/backups/list", {{"vaultId", vid}})["data"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_GT(listed[0]["id"], listed[1]["id"]) << "newest first";
  EXPECT_EQ(Post(0, "/backups/list", {{"vaultId", CreateVault(0, PersonalVault("None"))}})["data"], json::array());

  // The same operations for a paired client, by scope.
  const externalapi::APIKey reader = Key(0, {"vault.read"});
  const externalapi::APIKey writer = Key(0, {"vault.read", "vault.write"});
  EXPECT_EQ(Signed(reader, "POST", "/extapi/vault/v1/backups/list", json({{"vaultId", vid}}).dump())["data"].size(),
            2u);
  EXPECT_NE(Signed(reader, "POST", "/extapi/vault/v1/backups/run", json({{"vaultId", vid}}).dump())["result"], true);
  json ext = Signed(writer, "POST", "/extapi/vault/v1/backups/run", json({{"vaultId", vid}}).dump());
  EXPECT_EQ(ext["data"]["status"], "success") << ext;
  EXPECT_EQ(Signed(Key(3, {"vault.read"}), "GET", "/extapi/vault/v1/backups/download", "", "?id=" + id)["data"],
            "Backup not found.");

  // A run while another holds the vault answers at once.
  {
    auto app = App();
    ASSERT_TRUE(app);
    auto held = app->TryLockBackup(vid);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(Post(0, "/backups/run", {{"vaultId", vid}})["data"], "A backup of this vault is already running.");
    EXPECT_EQ(Post(0, "/backups/run", {{"vaultId", empty}})["result"], true) << "other vaults run";
  }
  EXPECT_EQ(Post(0, "/backups/run", {{"vaultId", vid}})["result"], true);
}

TEST_P(VaultServed, OldArchivesArePrunedAndFailedRunsLeaveOnlyTheirRows) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  CreateEntry(0, vid);
  auto run = [&] { return Post(0, "/backups/run", {{"vaultId", vid}}); };
  for (int i = 0; i < 7; ++i) ASSERT_EQ(run()["result"], true) << i;
  const std::vector<vault::types::VaultBackup> seven = Backups(vid);
  ASSERT_EQ(seven.size(), 7u);
  ASSERT_TRUE(fs::exists(ArchivePath(seven[0])));
  ASSERT_EQ(run()["result"], true) << "the eighth";
  std::vector<vault::types::VaultBackup> now = Backups(vid);
  ASSERT_EQ(now.size(), 7u);
  EXPECT_EQ(now[0].ID, seven[1].ID) << "the oldest went";
  EXPECT_FALSE(fs::exists(ArchivePath(seven[0])));
  for (const auto& b : now) EXPECT_TRUE(fs::exists(ArchivePath(b))) << b.Filename;

  // A run that cannot make its directory fails, keeps its error and no
  // file; three failed rows at most, the successful ones untouched.
  const fs::path dir = fs::path(vault::BackupRoot()) / std::to_string(vid);
  fs::rename(dir, dir_ / "moved-away");
  std::ofstream(dir) << "in the way";
  for (int i = 0; i < 5; ++i) {
    json r = run();
    EXPECT_EQ(r["code"], 1000) << r;
    EXPECT_EQ(r["data"], "Backup failed.");
  }
  now = Backups(vid);
  ASSERT_EQ(now.size(), 10u);
  for (std::size_t i = 7; i < 10; ++i) {
    EXPECT_EQ(now[i].Status, "failed");
    EXPECT_EQ(now[i].Filename, "");
    EXPECT_FALSE(now[i].LastError.empty());
    EXPECT_LE(now[i].LastError.size(), 500u);
    EXPECT_EQ(Body(Download(0, std::to_string(now[i].ID)))["data"], "Backup file not found.");
  }
  EXPECT_EQ(now[6].ID, seven.back().ID + 1) << "successful rows stay";
  fs::remove(dir);
  fs::rename(dir_ / "moved-away", dir);

  // A keep count of 0 keeps every archive.
  ASSERT_FALSE(conf::Instance("brimel_vault").Set(ids_[0], vault::kBackupKeepLastN, 0));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run()["result"], true) << i;
  EXPECT_EQ(Backups(vid).size(), 13u);
  // Two runs stamped with the same millisecond keep an archive each.
  const global::Time same = global::Time::Now().UTC();
  auto a = vault::RunBackupDB(db::MainDB(), vid, {.keep_last = 0}, same);
  auto b = vault::RunBackupDB(db::MainDB(), vid, {.keep_last = 0}, same);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->Filename, b->Filename);
  for (const auto* r : {&*a, &*b}) {
    EXPECT_EQ(crypto::Sha256Hex(Download(0, std::to_string(r->ID)).body), r->Sha256) << r->Filename;
  }

  // Deleting one takes its file; deleting the vault takes the rest.
  const vault::types::VaultBackup first = Backups(vid).front();
  ASSERT_EQ(Post(0, "/backups/delete", {{"id", first.ID}})["result"], true);
  EXPECT_FALSE(fs::exists(ArchivePath(first)));
  EXPECT_EQ(Body(Download(0, std::to_string(first.ID)))["data"], "Backup not found.");
  EXPECT_EQ(Post(0, "/backups/delete", {{"id", first.ID}})["data"], "Backup not found.");
  const vault::types::VaultBackup kept = Backups(vid).back();
  ASSERT_TRUE(fs::remove(ArchivePath(kept)));
  EXPECT_EQ(Body(Download(0, std::to_string(kept.ID)))["data"], "Backup file not found.");
  ASSERT_TRUE(
      db::MainDB().Exec("UPDATE vault_backups SET filename = ? WHERE id = ?", {"../../../etc/passwd", kept.ID}).ok());
  EXPECT_EQ(Body(Download(0, std::to_string(kept.ID)))["data"], "Backup file not found.") << "only its own file";
  ASSERT_EQ(Post(0, "/vaults/delete", {{"id", vid}})["result"], true);
  EXPECT_EQ(Count("vault_backups", vid), 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_P(VaultServed, TheHourlySweepBacksUpDueVaultsWithCardsAndNotices) {
  auto tasks = scheduler::Main()->ListTasks();
  ASSERT_TRUE(tasks.ok());
  int sweeps = 0;
  for (const auto& t : *tasks) {
    if (t.ID != vault::kBackupSweepTaskID) continue;
    ++sweeps;
    EXPECT_EQ(t.Name, "Vault Backup Sweep");
    EXPECT_EQ(t.CronPattern, "0 * * * *");
    EXPECT_TRUE(t.UseLocking);
    EXPECT_EQ(t.TimeoutSec, 300);
  }
  EXPECT_EQ(sweeps, 1);
  auto app = App();
  ASSERT_TRUE(app);
  conf::Config& cfg = conf::Instance("brimel_vault");
  const db::DB h = db::MainDB();
  const std::uint64_t vid = CreateVault(0, PersonalVault("Daily"));
  const std::uint64_t off = CreateVault(3, PersonalVault("Off"));
  ASSERT_FALSE(cfg.Set(ids_[3], vault::kBackupIntervalHours, 0));
  auto at = [](int hour, int min, int sec) {
    return global::Time::Date(2026, 1, 5, hour, min, sec, 0, global::Location::UTC());
  };
  auto cards = [&] { return bgjobs::GetManager()->ListByPrefix("vault-backup:" + std::to_string(vid) + ":"); };
  // Sweeps at `now` and gives the cards it made (finished cards are
  // archived after ten seconds, so older ones may be gone).
  auto sweep = [&](global::Time now) {
    std::set<std::string> before;
    for (const auto& j : cards()) before.insert(j.ID);
    EXPECT_FALSE(app->SweepBackups(h, now));
    std::vector<bgjobs::Job> made = cards();
    std::erase_if(made, [&](const bgjobs::Job& j) { return before.contains(j.ID); });
    return made;
  };

  // Nothing while the owner has automatic backups off.
  EXPECT_TRUE(sweep(at(12, 0, 0)).empty());
  EXPECT_EQ(Backups(vid).size(), 0u);

  // Interval 2 h and a run recorded at 10:00:30: not at 12:00:00, at 13:00:00.
  ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupsEnabled, true));
  ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupIntervalHours, 2));
  vault::types::VaultBackup earlier{.VaultID = vid, .UserID = ids_[0], .Status = "success", .CreatedAt = at(10, 0, 30)};
  ASSERT_FALSE(h.Insert(earlier));
  EXPECT_TRUE(sweep(at(12, 0, 0)).empty());
  EXPECT_EQ(Backups(vid).size(), 1u);
  std::vector<bgjobs::Job> jobs = sweep(at(13, 0, 0));
  std::vector<vault::types::VaultBackup> rows = Backups(vid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Status, "success");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Title, "Vault backup: Daily");
  EXPECT_EQ(jobs[0].Icon, "vault");
  EXPECT_EQ(jobs[0].Status, bgjobs::kStatusCompleted);
  EXPECT_EQ(jobs[0].Description, "Backup saved (0 entries, 0 folders, 0 attachments).");
  EXPECT_FALSE(jobs[0].LazyCleanup);
  EXPECT_EQ(Backups(off).size(), 0u) << "another user's settings are their own";

  // Interval 0: every sweep runs it; skipped files complete the card with
  // the warning and send nothing.
  auto channel = std::make_shared<RecordingChannel>(900001, ids_[0]);
  auto theirs = std::make_shared<RecordingChannel>(900002, ids_[3]);
  notifications::DefaultRegistry().Set(channel->GetID(), channel);
  notifications::DefaultRegistry().Set(theirs->GetID(), theirs);
  auto notify_through = [&](std::uint64_t id) {
    json c = {{"id", id},
              {"name", "hook"},
              {"type", "webhook"},
              {"config",
               {{"title", "Brimel: Vault Backup Failed"},
                {"message", "An automated backup of vault {{.vault}} failed.\n\nError\n{{.error}}"},
                {"rcpt", "ops"}}}};
    ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupNotifyService, c.dump()));
  };
  notify_through(channel->GetID());
  ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupIntervalHours, 0));
  const std::uint64_t entry = CreateEntry(0, vid);
  json up = Upload(0, entry, "lost-file");
  ASSERT_EQ(up["result"], true);
  auto att = db::MainDB().First<vault::types::Attachment>("id = ?", {up["data"]["id"].get<std::uint64_t>()});
  ASSERT_TRUE(att.ok());
  ASSERT_TRUE(fs::remove(fs::path(vault::AttachmentRoot()) / std::to_string(vid) / att->DiskFilename));
  jobs = sweep(global::Time::Now().UTC().Add(1s));
  ASSERT_EQ(Backups(vid).size(), 3u);
  ASSERT_EQ(jobs.size(), 1u);
  const bgjobs::Job& warned = jobs[0];
  EXPECT_EQ(warned.Status, bgjobs::kStatusCompleted);
  EXPECT_EQ(warned.Description, "Backup saved with 1 warning(s) (1 entries, 0 folders, 0 attachments): attachment " +
                                    std::to_string(att->ID) + " (entry " + std::to_string(entry) +
                                    ") skipped: file missing on disk");
  EXPECT_TRUE(warned.LazyCleanup);
  EXPECT_TRUE(channel->Sent().empty());

  // A failed run: its card fails and the owner's own channel hears of it.
  struct Case {
    const char* name;
    std::uint64_t channel_id;  // 0: "{}"
    std::size_t mine_after;
  };
  const Case cases[] = {{"own channel", channel->GetID(), 1}, {"another user's channel", theirs->GetID(), 1},
                        {"none", 0, 1}};
  const fs::path dir = fs::path(vault::BackupRoot()) / std::to_string(vid);
  fs::remove_all(dir);
  std::ofstream(dir) << "in the way";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.channel_id == 0) {
      ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupNotifyService, std::string("{}")));
    } else {
      notify_through(c.channel_id);
    }
    jobs = sweep(global::Time::Now().UTC().Add(1s));
    ASSERT_EQ(jobs.size(), 1u) << "one new card";
    EXPECT_EQ(jobs[0].Status, bgjobs::kStatusFailed);
    EXPECT_TRUE(jobs[0].Description.starts_with("Backup failed: ")) << jobs[0].Description;
    EXPECT_EQ(Backups(vid).back().Status, "failed");
    EXPECT_EQ(channel->Sent().size(), c.mine_after);
    EXPECT_TRUE(theirs->Sent().empty()) << "a channel of another user is never used";
  }
  ASSERT_EQ(channel->Sent().size(), 1u);
  const auto sent = channel->Sent()[0];
  EXPECT_EQ(sent[0], "Brimel: Vault Backup Failed");
  std::string first_error;
  for (const auto& b : Backups(vid)) {
    if (b.Status == "failed" && first_error.empty()) first_error = b.LastError;
  }
  EXPECT_FALSE(first_error.empty());
  EXPECT_EQ(sent[1], "An automated backup of vault Daily failed.\n\nError\n" + first_error);
  EXPECT_EQ(sent[2], "ops");
  fs::remove(dir);

  // A run refused by the vault's lock is a failure too, and leaves no row.
  notify_through(channel->GetID());
  {
    auto held = app->TryLockBackup(vid);
    ASSERT_TRUE(held.owns_lock());
    const std::size_t before = Backups(vid).size();
    jobs = sweep(global::Time::Now().UTC().Add(1s));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Status, bgjobs::kStatusFailed);
    EXPECT_EQ(jobs[0].Description, "Backup failed: a backup of this vault is already running");
    EXPECT_EQ(Backups(vid).size(), before);
  }
  ASSERT_EQ(channel->Sent().size(), 2u);
  EXPECT_EQ(channel->Sent()[1][1].substr(channel->Sent()[1][1].rfind('\n') + 1),
            "a backup of this vault is already running");
  notifications::DefaultRegistry().Remove(channel->GetID());
  notifications::DefaultRegistry().Remove(theirs->GetID());
}

TEST_P(VaultServed, AStartRemovesAttachmentsWithoutEntriesAndFilesWithoutRows) {
  const std::uint64_t vid = CreateVault(0, PersonalVault());
  const std::uint64_t kept = CreateEntry(0, vid, "kept");
  const std::uint64_t lost = CreateEntry(0, vid, "lost");
  json a = Upload(0, kept, "stays");
  json b = Upload(0, lost, "entry-gone");
  ASSERT_EQ(a["result"], true);
  ASSERT_EQ(b["result"], true);
  auto row = [](const json& r) {
    auto x = db::MainDB().First<vault::types::Attachment>("id = ?", {r["data"]["id"].get<std::uint64_t>()});
    return x.ok() ? *x : vault::types::Attachment{};
  };
  const vault::types::Attachment stays = row(a), orphan = row(b);
  const fs::path dir = fs::path(vault::AttachmentRoot()) / std::to_string(vid);
  // The entry goes outside the app; an upload was cut short twice.
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM vault_entries WHERE id = ?", {lost}).ok());
  std::ofstream(dir / "3f0c1b52-9a43-4d21-8f5e-0a1b2c3d4e5f") << "no row";
  std::ofstream(dir / "3f0c1b52-9a43-4d21-8f5e-0a1b2c3d4e60.part") << "half";
  ASSERT_TRUE(fs::exists(dir / orphan.DiskFilename));
  Restart();
  EXPECT_EQ(Count("vault_attachments", vid), 1);
  EXPECT_TRUE(db::MainDB().First<vault::types::Attachment>("id = ?", {stays.ID}).ok());
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(dir)) left.push_back(f.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{stays.DiskFilename});
  // The stored sweep task stays the one task.
  auto tasks = scheduler::Main()->ListTasks();
  ASSERT_TRUE(tasks.ok());
  EXPECT_EQ(
      std::count_if(tasks->begin(), tasks->end(), [](const auto& t) { return t.ID == vault::kBackupSweepTaskID; }), 1);
}

TEST_P(VaultServed, AFailedAutomaticRunReachesTheOwnersWebhook) {
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request&) { return testsupport::Reply{.body = "{}"}; });
  // The administrator lets the server reach the loopback peer.
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const json saved = Body(users_[0]->Send(
      "POST", "/api/notification/service/save/webhook",
      json({{"label", "Hook"}, {"config", {{"url", peer.URL() + "/hook"}, {"method", "POST"}}}}).dump()));
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t hook = saved["data"]["id"];
  conf::Config& cfg = conf::Instance("brimel_vault");
  ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupsEnabled, true));
  ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupIntervalHours, 0));
  ASSERT_FALSE(cfg.Set(ids_[0], vault::kBackupNotifyService,
                       json({{"id", hook},
                             {"name", "Hook"},
                             {"type", "webhook"},
                             {"config",
                              {{"title", "Brimel: Vault Backup Failed"},
                               {"message", R"({"vault": "{{.vault}}", "error": "{{.error}}"})"},
                               {"rcpt", ""}}}})
                           .dump()));
  const std::uint64_t vid = CreateVault(0, PersonalVault("Hooked"));
  const fs::path dir = fs::path(vault::BackupRoot()) / std::to_string(vid);
  fs::create_directories(dir.parent_path());
  std::ofstream(dir) << "in the way";
  auto app = App();
  ASSERT_TRUE(app);
  ASSERT_FALSE(app->SweepBackups(db::MainDB(), global::Time::Now().UTC().Add(1s)));
  const std::vector<testsupport::Request> got = peer.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook");
  const json notice = json::parse(got[0].body, nullptr, false);
  EXPECT_EQ(notice["vault"], "Hooked") << got[0].body;
  EXPECT_EQ(notice["error"], Backups(vid).back().LastError) << got[0].body;
}

INSTANTIATE_TEST_SUITE_P(Engines, VaultServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
