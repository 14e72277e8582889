#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "codec/base64.hpp"
#include "conf/setting.hpp"
#include "enc/age.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "migration/scripts/scripts.hpp"
#include "migration_fixture.hpp"

namespace {

class ScriptsTest : public migrationtest::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto id = enc::age::X25519Identity::Generate();
    ASSERT_TRUE(id.ok());
    identity_ = std::make_unique<enc::age::X25519Identity>(*id);
    ASSERT_FALSE(enc::Init({.encryption_secret = identity_->String()}));
  }

  // A value sealed in the older format: Base64 of an age file to the master identity.
  std::string Legacy(const std::string& plain) {
    auto file = enc::age::EncryptBytes(plain, {&identity_->Recipient()});
    EXPECT_TRUE(file.ok());
    return codec::Base64Encode(*file);
  }

  std::string Cell(const std::string& sql, const db::Args& args = {}) {
    auto r = h_.Query(sql, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() && !r->empty() ? r->rows[0][0].Text() : "<none>";
  }

  std::string Serial() const { return GetParam() == db::Dialect::kPostgres ? "BIGSERIAL" : "INTEGER"; }

  std::unique_ptr<enc::age::X25519Identity> identity_;
};

TEST_P(ScriptsTest, RemovesTheObsoleteSweepTaskAndItsLogs) {
  ASSERT_FALSE(scripts::RemoveBgjobsSweepTask(h_));  // no scheduler tables: nothing to do
  Exec("CREATE TABLE tasks (id TEXT PRIMARY KEY, name TEXT)");
  Exec("CREATE TABLE task_logs (id " + Serial() + " PRIMARY KEY, task_id TEXT)");
  Exec("INSERT INTO tasks (id, name) VALUES ('bgjobs-sweep-archived', 'x'), ('keep', 'y')");
  Exec("INSERT INTO task_logs (task_id) VALUES ('bgjobs-sweep-archived'), ('bgjobs-sweep-archived'), ('keep')");
  ASSERT_FALSE(scripts::RemoveBgjobsSweepTask(h_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(Cell("SELECT id FROM tasks"), "keep");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs"), 1);
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo,
                             "[migration] removed obsolete scheduler task \"bgjobs-sweep-archived\" (1 row)"));
}

TEST_P(ScriptsTest, DropsOnlyTheUniqueDdnsNameIndex) {
  ASSERT_FALSE(scripts::RemoveDdnsAccountNameUniqueIdx(h_));  // no table, no index
  Exec("CREATE TABLE ddns_accounts (id " + Serial() + " PRIMARY KEY, name TEXT, host TEXT)");
  Exec("CREATE UNIQUE INDEX idx_ddns_accounts_name ON ddns_accounts (name)");
  Exec("CREATE INDEX idx_ddns_accounts_host ON ddns_accounts (host)");
  Exec("INSERT INTO ddns_accounts (name, host) VALUES ('acct', 'a.example')");
  EXPECT_FALSE(h_.Exec("INSERT INTO ddns_accounts (name, host) VALUES ('acct', 'b.example')").ok());
  ASSERT_FALSE(scripts::RemoveDdnsAccountNameUniqueIdx(h_));
  Exec("INSERT INTO ddns_accounts (name, host) VALUES ('acct', 'b.example')");
  ASSERT_FALSE(scripts::RemoveDdnsAccountNameUniqueIdx(h_));  // already gone
  std::string q = GetParam() == db::Dialect::kPostgres
                      ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?"
                      : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?";
  EXPECT_EQ(Count(q, {"idx_ddns_accounts_host"}), 1);
  EXPECT_EQ(Count(q, {"idx_ddns_accounts_name"}), 0);
}

TEST_P(ScriptsTest, DeletesTheWelcomePageSettings) {
  ASSERT_FALSE(scripts::RemoveWelcomeContentSettings(h_));  // no settings table
  db::EnsureTable<conf::Setting>(&h_);
  for (const char* key : {"brimel_dashboard.hideWelcomeHeader", "brimel_dashboard.hideWelcomeMessage",
                          "app.menu.welcomePage", "app.menu.welcomePage.open", "app.menu.welcomePageX"}) {
    conf::Setting s;
    s.Key = key;
    s.Label = key;
    s.Type = "bool";
    s.Value = true;
    ASSERT_FALSE(h_.Insert(s));
  }
  ASSERT_FALSE(scripts::RemoveWelcomeContentSettings(h_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(Cell("SELECT \"key\" FROM settings"), "app.menu.welcomePageX");
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "[migration] removed obsolete welcome page settings (4 rows)"));
}

TEST_P(ScriptsTest, ReSealsLegacyValuesWithTheirOwnersKeysOnce) {
  Exec("CREATE TABLE external_api_keys (id " + Serial() + " PRIMARY KEY, user_id BIGINT, secret_encrypted TEXT)");
  Exec("CREATE TABLE plugin_repo_dev_keys (id " + Serial() + " PRIMARY KEY, secret_encrypted TEXT NOT NULL)");
  Exec("CREATE TABLE datasrc_connections (id " + Serial() + " PRIMARY KEY, user_id BIGINT, configuration TEXT)");
  db::EnsureTable<conf::Setting>(&h_);

  auto current = enc::ForUser(7)->Encrypt("already-current");
  ASSERT_TRUE(current.ok());
  Exec("INSERT INTO external_api_keys (user_id, secret_encrypted) VALUES (?, ?), (?, ?), (?, ?), (?, ?)",
       {7, Legacy("api-secret"), 7, *current, 8, "", 9, "not sealed at all"});
  Exec("INSERT INTO plugin_repo_dev_keys (secret_encrypted) VALUES (?)", {Legacy("dev-key")});
  json::Value cfg = {{"token", Legacy("ds-token")}, {"port", 5432}, {"host", "db.example"}};
  Exec("INSERT INTO datasrc_connections (user_id, configuration) VALUES (?, ?)", {7, json::Dump(cfg)});

  auto setting = [&](const std::string& key, const std::string& type, std::int64_t user, const std::string& raw) {
    Exec("INSERT INTO settings (label, \"order\", user_id, is_user_specific, include_in_user_settings, category, "
         "subcategory, \"key\", \"value\", \"type\", gui_type, options, default_value, description, app_id, advanced, "
         "hide_from_settings_ui, confidential, encrypted, requires_restart, version, validation_rules, dependencies) "
         "VALUES (?, 0, ?, ?, ?, '', '', ?, ?, ?, '', '{}', 'null', '', 'app', ?, ?, ?, ?, ?, 0, '[]', '[]')",
         {key, user, user != 0, false, key, raw, type, false, false, true, true, false});
  };
  auto current_member = enc::ForSystem()->Encrypt("kept");
  ASSERT_TRUE(current_member.ok());
  setting("app.kv", "keyval", 0,
          json::Dump(json::Value{{"legacy", Legacy("kv-secret")}, {"current", *current_member}}));
  // No member in the older format: the row must not be rewritten (its
  // spacing would change if it were).
  const std::string untouched = "{\"a\": \"plain\", \"n\": 1}";
  setting("app.kv2", "keyval", 0, untouched);
  setting("app.user.s", "string", 7, json::Dump(json::Value(Legacy("user-string"))));
  setting("app.bad", "string", 0, "{not json");

  ASSERT_FALSE(scripts::MigrateEncryptionV2(h_));

  auto open_user = [](std::uint64_t uid, const std::string& sealed) {
    auto p = enc::ForUser(uid)->Decrypt(sealed);
    return p.ok() ? *p : "<" + p.error().Text() + ">";
  };
  auto open_system = [](const std::string& sealed) {
    auto p = enc::ForSystem()->Decrypt(sealed);
    return p.ok() ? *p : "<" + p.error().Text() + ">";
  };
  EXPECT_EQ(open_user(7, Cell("SELECT secret_encrypted FROM external_api_keys WHERE id = 1")), "api-secret");
  EXPECT_EQ(Cell("SELECT secret_encrypted FROM external_api_keys WHERE id = 2"), *current);
  EXPECT_EQ(Cell("SELECT secret_encrypted FROM external_api_keys WHERE id = 3"), "");
  EXPECT_EQ(Cell("SELECT secret_encrypted FROM external_api_keys WHERE id = 4"), "not sealed at all");
  EXPECT_EQ(open_system(Cell("SELECT secret_encrypted FROM plugin_repo_dev_keys")), "dev-key");

  auto ds = *json::Parse(Cell("SELECT configuration FROM datasrc_connections"));
  EXPECT_EQ(open_user(7, ds["token"].get<std::string>()), "ds-token");
  EXPECT_EQ(ds["port"], 5432);
  EXPECT_EQ(ds["host"], "db.example");

  auto kv = *json::Parse(Cell("SELECT \"value\" FROM settings WHERE \"key\" = ?", {"app.kv"}));
  EXPECT_EQ(open_system(kv["legacy"].get<std::string>()), "kv-secret");
  EXPECT_EQ(kv["current"], *current_member);
  EXPECT_EQ(Cell("SELECT \"value\" FROM settings WHERE \"key\" = ?", {"app.kv2"}), untouched);
  auto us = *json::Parse(Cell("SELECT \"value\" FROM settings WHERE \"key\" = ?", {"app.user.s"}));
  EXPECT_EQ(open_user(7, us.get<std::string>()), "user-string");
  EXPECT_EQ(Cell("SELECT \"value\" FROM settings WHERE \"key\" = ?", {"app.bad"}), "{not json");

  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "[migration] re-encrypted 1 row(s) in external_api_keys"));
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "[migration] re-encrypted 2 encrypted setting(s)"));

  // A second run finds nothing of the older format.
  auto snapshot = [&] {
    return Cell("SELECT secret_encrypted FROM external_api_keys WHERE id = 1") +
           Cell("SELECT configuration FROM datasrc_connections") +
           Cell("SELECT \"value\" FROM settings WHERE \"key\" = ?", {"app.kv"});
  };
  const std::string before = snapshot();
  log_ = std::make_unique<logging::Capture>();
  ASSERT_FALSE(scripts::MigrateEncryptionV2(h_));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(log_->Contains(logging::Level::kInfo, "re-encrypted"));
}

TEST_P(ScriptsTest, AFailingStepStopsTheRunAndNamesItsTable) {
  // The check refuses the short current form, so the rewrite fails.
  Exec("CREATE TABLE plugin_repo_dev_keys (id " + Serial() +
       " PRIMARY KEY, secret_encrypted TEXT NOT NULL CHECK (length(secret_encrypted) > 100))");
  Exec("INSERT INTO plugin_repo_dev_keys (secret_encrypted) VALUES (?)", {Legacy("dev-key")});
  Exec("CREATE TABLE datasrc_connections (id " + Serial() + " PRIMARY KEY, user_id BIGINT, configuration TEXT)");
  const std::string cfg = json::Dump(json::Value{{"token", Legacy("later")}});
  Exec("INSERT INTO datasrc_connections (user_id, configuration) VALUES (1, ?)", {cfg});
  auto err = scripts::MigrateEncryptionV2(h_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("plugin_repo_dev_keys: update plugin_repo_dev_keys id=1: ")) << err.Text();
  EXPECT_EQ(Cell("SELECT configuration FROM datasrc_connections"), cfg);
}

TEST_P(ScriptsTest, FreshSecretWarningListsTablesWithSealedRows) {
  Exec("CREATE TABLE external_api_keys (id " + Serial() + " PRIMARY KEY, user_id BIGINT, secret_encrypted TEXT)");
  Exec("CREATE TABLE notification_services (id " + Serial() + " PRIMARY KEY, user_id BIGINT, config TEXT)");
  Exec("INSERT INTO external_api_keys (user_id, secret_encrypted) VALUES (1, 'x'), (2, 'y'), (3, '')");
  Exec("INSERT INTO notification_services (user_id, config) VALUES (1, '')");
  log_ = std::make_unique<logging::Capture>();

  scripts::WarnIfFreshKeyBricksData(h_, false);
  EXPECT_TRUE(log_->Lines().empty());

  scripts::WarnIfFreshKeyBricksData(h_, true);
  std::vector<std::string> got;
  for (const auto& l : log_->Lines()) {
    EXPECT_EQ(l.level, logging::Level::kWarn);
    got.push_back(l.message);
  }
  const std::string rule(56, '=');
  EXPECT_EQ(got, (std::vector<std::string>{
                     rule,
                     "[security] NEW encryption secret generated, but existing encrypted data was found.",
                     "[security] 2 encrypted row(s) across: [external_api_keys (2 row(s))]",
                     "[security] These rows were encrypted with a PREVIOUS secret and CANNOT be decrypted now.",
                     "[security] Affected features may fail to load (git tokens, API keys, connections, settings).",
                     "[security] To recover, EITHER:",
                     "[security]   - restore the original secret to the OS credential store",
                     "             (service \"brimel\", key \"encryption-secret\"), or",
                     "[security]   - pass it via --encryption-secret, or",
                     "[security]   - re-enter the affected credentials in the UI.",
                     rule,
                 }));
}

TEST_P(ScriptsTest, MemoryProjectTokensOfAnAppStoreAreResealedAndProbed) {
  ASSERT_FALSE(scripts::MigrateAppStoreEncryptionV2(h_));  // no memory tables: nothing to do
  Exec("CREATE TABLE memory_projects (id " + Serial() + " PRIMARY KEY, \"key\" TEXT, token_encrypted TEXT)");
  auto current = enc::ForSystem()->Encrypt("current-token");
  ASSERT_TRUE(current.ok());
  Exec("INSERT INTO memory_projects (\"key\", token_encrypted) VALUES (?, ?), (?, ?), (?, ?)",
       {"old", Legacy("git-token"), "new", *current, "none", ""});
  ASSERT_FALSE(scripts::MigrateAppStoreEncryptionV2(h_));
  auto opened = enc::ForSystem()->Decrypt(Cell("SELECT token_encrypted FROM memory_projects WHERE \"key\" = 'old'"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "git-token");
  EXPECT_EQ(Cell("SELECT token_encrypted FROM memory_projects WHERE \"key\" = 'new'"), *current);
  EXPECT_EQ(Cell("SELECT token_encrypted FROM memory_projects WHERE \"key\" = 'none'"), "");
  const std::string once = Cell("SELECT token_encrypted FROM memory_projects WHERE \"key\" = 'old'");
  ASSERT_FALSE(scripts::MigrateAppStoreEncryptionV2(h_));
  EXPECT_EQ(Cell("SELECT token_encrypted FROM memory_projects WHERE \"key\" = 'old'"), once) << "a second run changes nothing";

  const auto found = scripts::ProbeFreshKeyCiphertext(h_, true);
  EXPECT_EQ(found.total, 2);
  EXPECT_EQ(found.affected, (std::vector<std::string>{"memory_projects (2 row(s))"}));
}

// The probes look into the agents' memory store only where it exists: without
// a data directory they leave the working directory (and, on PostgreSQL,
// the server's schemas) as they were; a store that exists is probed.
TEST_P(ScriptsTest, ProbesReachTheMemoryStoreOnlyWhereItExists) {
  const bool pg = GetParam() == db::Dialect::kPostgres;
  auto agents_schemas = [&] { return Count("SELECT COUNT(*) FROM pg_namespace WHERE nspname = 'agents'"); };
  const std::int64_t schemas_before = pg ? agents_schemas() : 0;
  const auto cwd = std::filesystem::current_path();
  const auto work = std::filesystem::temp_directory_path() / ("terminal-probe-cwd-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  files::SetAppDataBaseDir("");
  EXPECT_TRUE(scripts::OpenSealedAppStores().empty());
  EXPECT_EQ(scripts::ProbeFreshKeyCiphertextEverywhere(true).total, 0);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(work)) << "the probe made " << std::filesystem::directory_iterator(work)->path();
  if (pg && schemas_before == 0) EXPECT_EQ(agents_schemas(), 0);
  std::filesystem::remove_all(work);

  // The store as the agents app makes it, one sealed token in it.
  const auto base = std::filesystem::temp_directory_path() / ("terminal-probe-data-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  files::SetAppDataBaseDir(base.string());
  auto store = db::OpenAppStore("brimel_agents_memory", "agents", "agents.db");
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto sealed = enc::ForSystem()->Encrypt("git-token");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(store->Exec("CREATE TABLE memory_projects (id " + Serial() + " PRIMARY KEY, token_encrypted TEXT)").ok());
  ASSERT_TRUE(store->Exec("INSERT INTO memory_projects (token_encrypted) VALUES (?)", {*sealed}).ok());
  store->Close();
  const auto found = scripts::ProbeFreshKeyCiphertextEverywhere(true);
  EXPECT_EQ(found.total, 1);
  EXPECT_EQ(found.affected, (std::vector<std::string>{"memory_projects (1 row(s))"}));
  if (pg) Exec("DROP SCHEMA agents CASCADE");
  files::SetAppDataBaseDir("");
  std::filesystem::remove_all(base);
}

TEST_P(ScriptsTest, FreshSecretFromTheCredentialStoreTriggersTheWarning) {
  Exec("CREATE TABLE plugin_repo_dev_keys (id " + Serial() + " PRIMARY KEY, secret_encrypted TEXT NOT NULL)");
  Exec("INSERT INTO plugin_repo_dev_keys (secret_encrypted) VALUES ('sealed-earlier')");
  // The flag given: a secret was passed, nothing was generated.
  scripts::WarnIfFreshKeyBricksData();
  EXPECT_FALSE(log_->Contains(logging::Level::kWarn, "[security]"));

  auto dir = std::filesystem::temp_directory_path() / ("terminal-cred-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  enc::FileCredentialStore store(dir.string());
  ASSERT_FALSE(enc::Init({.credential_store = &store}));
  ASSERT_TRUE(enc::FreshSecretGenerated());
  scripts::WarnIfFreshKeyBricksData();
  EXPECT_TRUE(log_->Contains(logging::Level::kWarn,
                             "[security] 1 encrypted row(s) across: [plugin_repo_dev_keys (1 row(s))]"));
  std::filesystem::remove_all(dir);
}

TEST_P(ScriptsTest, SealedValuesOpenOnlyUnderTheSecretThatSealedThem) {
  auto a = enc::GenerateEncryptionSecret(), b = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  auto keys_a = enc::NewRotation(*a, *a), keys_b = enc::NewRotation(*b, *b);
  ASSERT_TRUE(keys_a.ok() && keys_b.ok());
  auto sealers = [](const enc::Rotation& r) {
    return scripts::Sealers{.ForUser = r.OldForUser,
                            .ForSystem = [s = r.OldSystem] { return s; },
                            .LegacyDecrypt = [](std::string_view) -> global::Result<std::string> {
                              return global::Error::New("not the older format");
                            }};
  };
  auto seal = [](const enc::EncryptorPtr& key, const std::string& plain) {
    auto sealed = key->Encrypt(plain);
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? *sealed : std::string();
  };
  Exec("CREATE TABLE users (id " + Serial() + " PRIMARY KEY, totp_secret TEXT)");
  Exec("CREATE TABLE settings (id " + Serial() +
       " PRIMARY KEY, user_id BIGINT, is_user_specific BOOLEAN, encrypted BOOLEAN, \"type\" TEXT, \"value\" TEXT)");
  Exec("CREATE TABLE external_api_keys (id " + Serial() + " PRIMARY KEY, user_id BIGINT, secret_encrypted TEXT)");
  // Ann's factor sealed under A; Bob's unsealed from an older release
  // (Base32, not counted); a system and a per-user setting; one API key.
  Exec("INSERT INTO users (totp_secret) VALUES (?), (?), (?)",
       {seal(keys_a->OldForUser(1), "JBSWY3DPEHPK3PXP"), std::string("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"),
        std::string("")});
  std::string system_value, user_value;
  json::AppendString(system_value, seal(keys_a->OldSystem, "jwt"));
  json::AppendString(user_value, seal(keys_a->OldForUser(1), "token"));
  Exec("INSERT INTO settings (user_id, is_user_specific, encrypted, \"type\", \"value\") VALUES "
       "(0, ?, ?, 'string', ?), (1, ?, ?, 'string', ?), (1, ?, ?, 'string', '\"plain\"')",
       {false, true, system_value, true, true, user_value, true, false});
  Exec("INSERT INTO external_api_keys (user_id, secret_encrypted) VALUES (1, ?)",
       {seal(keys_a->OldForUser(1), "key")});

  struct Case {
    const char* name;
    const enc::Rotation& keys;
    std::int64_t opened;
  } cases[] = {{"the sealing secret", *keys_a, 4}, {"another secret", *keys_b, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trial = scripts::TrySealedValues(h_, sealers(c.keys));
    ASSERT_TRUE(trial.ok()) << trial.error().Text();
    EXPECT_EQ(trial->sealed, 4);
    EXPECT_EQ(trial->opened, c.opened);
    EXPECT_EQ(trial->tried, (std::vector<std::string>{"users (1)", "settings (2)", "external_api_keys (1)"}));
  }
  // The older format opens with the master identity, whichever key is tried.
  Exec("UPDATE external_api_keys SET secret_encrypted = ?", {std::string(64, 'A')});
  auto legacy = sealers(*keys_b);
  legacy.LegacyDecrypt = [](std::string_view text) -> global::Result<std::string> {
    if (text == std::string(64, 'A')) return std::string("key");
    return global::Error::New("not the older format");
  };
  auto trial = scripts::TrySealedValues(h_, legacy);
  ASSERT_TRUE(trial.ok());
  EXPECT_EQ(trial->opened, 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ScriptsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
