#include <gtest/gtest.h>

#include <mutex>

#include "enc/enc.hpp"
#include "extapi_fixture.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"

namespace extapitest {
namespace {

using externalapi::APIKey;

class KeyTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount();  // creates the tables
  }

  std::string StoredSealed(std::uint64_t id) {
    auto rows = db::MainDB().Query("SELECT secret_encrypted FROM external_api_keys WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && !rows->empty() ? rows->rows[0][0].Text() : "";
  }
};

TEST_P(KeyTest, SecretIsSealedAtRestAndOpensOnRead) {
  APIKey k = NewKey({"chat.read"});
  ASSERT_EQ(k.Secret.size(), 64u);
  EXPECT_EQ(k.Key.size(), 64u);
  EXPECT_NE(k.Key, k.Secret);
  std::string sealed = StoredSealed(k.ID);
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find(k.Secret), std::string::npos);
  // Sealed with the owner's encryptor: another user's key cannot open it.
  EXPECT_TRUE(enc::ForUser(7)->Decrypt(sealed).ok());
  EXPECT_FALSE(enc::ForUser(8)->Decrypt(sealed).ok());

  auto back = m_->Keys().GetAPIKey(k.Key);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->GetDecryptedSecret(), k.Secret);
  EXPECT_TRUE(back->Secret.empty());
  EXPECT_EQ(back->Scopes, std::vector<std::string>{"chat.read"});

  // A save without a plaintext keeps the stored secret; one with it re-seals.
  back->Name = "renamed";
  ASSERT_FALSE(m_->Keys().SaveAPIKey(*back));
  EXPECT_EQ(StoredSealed(k.ID), sealed);
  back->Secret = std::string(64, 'f');
  ASSERT_FALSE(m_->Keys().SaveAPIKey(*back));
  EXPECT_TRUE(back->Secret.empty());
  EXPECT_NE(StoredSealed(k.ID), sealed);
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(k.ID)->GetDecryptedSecret(), std::string(64, 'f'));
}

TEST_P(KeyTest, McpKeysCarryNoSecret) {
  APIKey k = NewKey({}, 7, "mcp");
  EXPECT_TRUE(k.Secret.empty());
  EXPECT_EQ(StoredSealed(k.ID), "");
  EXPECT_EQ(rec::ToJSON(k).find("\"secret\""), std::string::npos);
}

TEST_P(KeyTest, AccessCheckOrder) {
  APIKey k = NewKey({"chat.*"});
  auto code_and_text = [&](const APIKey& key, const char* scope) -> std::pair<int, std::string> {
    auto err = m_->Keys().ValidateAPIKeyAccess(key, scope);
    if (!err) return {0, ""};
    auto* e = global::AsExtError(err);
    return e ? std::make_pair(e->Code, e->UserMessage) : std::make_pair(-1, err.Text());
  };
  EXPECT_EQ(code_and_text(k, "chat.read"), std::make_pair(0, std::string()));
  EXPECT_EQ(code_and_text(k, "agents.read"), std::make_pair(1009, std::string("Insufficient permissions")));
  APIKey expired = k;
  expired.ExpiresAt = global::Time::Now().Add(std::chrono::seconds(-1));
  EXPECT_EQ(code_and_text(expired, "chat.read"), std::make_pair(1009, std::string("API key has expired")));
  expired.Enabled = false;
  EXPECT_EQ(code_and_text(expired, "chat.read"), std::make_pair(1009, std::string("API key is disabled")));
}

TEST_P(KeyTest, UserScopedOperationsRefuseOtherOwnersAndHiddenKeys) {
  APIKey mine = NewKey({}, 7);
  EXPECT_TRUE(m_->Keys().DeleteAPIKeyForUser(mine.ID, 8).Is(global::errs::kNotFound));
  EXPECT_TRUE(m_->Keys().GetAPIKeyByID(mine.ID).ok());
  auto hidden = m_->Keys().CreateAPIKey({.name = "chat-relay-1", .user_id = 7, .hidden = true});
  ASSERT_TRUE(hidden.ok());
  EXPECT_TRUE(m_->Keys().RegenerateSecretForUser(hidden->ID, 7).error().Is(global::errs::kNotFound));

  auto fresh = m_->Keys().RegenerateSecretForUser(mine.ID, 7);
  ASSERT_TRUE(fresh.ok());
  auto back = m_->Keys().GetAPIKeyByID(mine.ID);
  EXPECT_EQ(back->GetDecryptedSecret(), *fresh);
  EXPECT_EQ(back->Key, mine.Key);

  EXPECT_EQ(m_->Keys().DeleteAPIKey(987654).Text(), "API key not found");
  EXPECT_FALSE(m_->Keys().DeleteAPIKeyForUser(mine.ID, 7));
  EXPECT_FALSE(m_->Keys().GetAPIKeyByID(mine.ID).ok());

  auto list = m_->Keys().ListAPIKeys({.user_id = 7, .source = std::string("extapi"), .hidden = false});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_P(KeyTest, NonAdminScopeRules) {
  externalapi::RegisterAdminOnlyScope("logging.read");
  // Chat endpoints belong to the chat app; no endpoint serves the vault family.
  ASSERT_FALSE(externalapi::Register()
                   .AppWithIDs("brimel_chat", "chat")
                   .GET("/rooms")
                   .Scope("chat.read")
                   .Handler([](web::Ctx&) {})
                   .RateLimit(1, 1, "api_key")
                   .Build());
  EXPECT_EQ(m_->Keys().RefusedNonAdminScopes({"chat.*", "agents.read", "logging.read", "logging.*",
                                               "meta.endpoints.read", "taxes.trades.create", "chat"}),
            (std::vector<std::string>{"logging.read", "logging.*", "meta.endpoints.read", "taxes.trades.create"}));
  EXPECT_FALSE(m_->Keys().CoversAdminOnlyScope("logging.write"));

  // Without the gate every family is usable.
  EXPECT_TRUE(m_->Keys().UnusableFamilyScopes({"chat.*"}, 7).empty());
  externalapi::RegisterAppGate([](std::string_view app, std::uint64_t) { return app != "brimel_chat"; });
  EXPECT_EQ(m_->Keys().UnusableFamilyScopes({"chat.*", "vault.read"}, 7), std::vector<std::string>{"chat.*"});
}

TEST_P(KeyTest, PairedMobileKeysFollowEnabledAppsAndRole) {
  EXPECT_FALSE(m_->Keys().PairedMobileWantedScopes(7).has_value());
  std::vector<std::string> apps = {"brimel_chat", "zelk5_yqv", "unknown"};
  bool admin = true;
  externalapi::RegisterEnabledAppsLister([&](std::uint64_t) { return apps; });
  externalapi::RegisterUserIsAdminGate([&](std::uint64_t) { return admin; });
  EXPECT_EQ(*m_->Keys().PairedMobileWantedScopes(7),
            (std::vector<std::string>{"chat.*", "logging.read", "yqv.read", "yqv.write"}));

  APIKey paired = NewKey({"agents.read"});
  ASSERT_FALSE(m_->Keys().SetAPIKeyPairedApp(paired.ID, "mobile"));
  APIKey plain = NewKey({"agents.read"});
  m_->Keys().SyncAllPairedMobileKeys();
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(paired.ID)->Scopes,
            (std::vector<std::string>{"chat.*", "logging.read", "yqv.read", "yqv.write"}));
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(plain.ID)->Scopes, std::vector<std::string>{"agents.read"});

  apps.clear();
  admin = false;
  logging::Capture cap;
  ASSERT_FALSE(m_->Keys().SyncPairedMobileKeys(7));
  EXPECT_TRUE(m_->Keys().GetAPIKeyByID(paired.ID)->Scopes.empty());
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "lost scope(s) [chat.* logging.read yqv.read yqv.write]"));
}

TEST_P(KeyTest, AppEventsResyncPairedKeysInTheBackground) {
  std::mutex mu;
  std::vector<std::string> apps;
  externalapi::RegisterEnabledAppsLister([&](std::uint64_t) {
    std::lock_guard lock(mu);
    return apps;
  });
  APIKey paired = NewKey({});
  ASSERT_FALSE(m_->Keys().SetAPIKeyPairedApp(paired.ID, "mobile"));
  {
    std::lock_guard lock(mu);
    apps = {"brimel_agents"};
  }
  events::Default().Publish(events::AppEnabled{.AppID = "brimel_agents", .UserID = 7});
  m_->FlushBackground();
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(paired.ID)->Scopes, (std::vector<std::string>{"agents.read", "agents.write"}));
}

TEST_P(KeyTest, RotationReSealsAndSkipsForeignSecrets) {
  APIKey a = NewKey({}, 7);
  APIKey b = NewKey({}, 8);
  APIKey foreign = NewKey({}, 9);
  auto other = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(other.ok());
  auto stranger = *enc::DeriveEncryptor(*other, 9, enc::kUserKeyLabel);
  std::string alien = *stranger->Encrypt("not ours");
  ASSERT_TRUE(db::MainDB().Exec("UPDATE external_api_keys SET secret_encrypted = ? WHERE id = ?", {alien, foreign.ID}).ok());

  auto next = enc::GenerateEncryptionSecret();
  auto rot = enc::NewRotation(MasterSecret(), *next);
  ASSERT_TRUE(rot.ok());
  ASSERT_TRUE(m_->Keys().LookupAPIKey(a.Key).ok());
  logging::Capture cap;
  ASSERT_FALSE(externalapi::RotateEncryption(*rot));
  EXPECT_EQ(m_->Keys().CachedKeyCount(), 0u);  // cached rows held the old sealing
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "[rotation] externalapi: re-encrypted 2 value(s), skipped 1 undecryptable"));
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, global::Sprintf("skipping external_api_keys[%d]", foreign.ID)));

  auto rows = db::MainDB().Query("SELECT id, secret_encrypted FROM external_api_keys ORDER BY id");
  ASSERT_TRUE(rows.ok());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto id = static_cast<std::uint64_t>(rows->rows[i][0].Int());
    const std::string& sealed = rows->rows[i][1].Text();
    if (id == foreign.ID) {
      EXPECT_EQ(sealed, alien);
      continue;
    }
    const APIKey& k = id == a.ID ? a : b;
    auto opened = rot->NewForUser(k.UserID)->Decrypt(sealed);
    ASSERT_TRUE(opened.ok()) << id;
    EXPECT_EQ(*opened, k.Secret);
  }
}

// Keys minted before the gateway knew hidden and paired keys are marked when
// it starts.
class BackfillTest : public GatewayTest {};

TEST_P(BackfillTest, StartMarksAppMintedAndAssistantMintedKeys) {
  db::EnsureTable<APIKey>();
  auto make = [&](std::string name, std::string description, std::string source = "extapi") {
    auto k = m_->Keys().CreateAPIKey(
        {.name = std::move(name), .description = std::move(description), .user_id = 7, .source = std::move(source)});
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->ID : 0;
  };
  auto relay = make("chat-relay-7", "");
  auto bot = make("chat-bot-2", "");
  auto subject = make("owned", "");
  ASSERT_FALSE(m_->Keys().SetAPIKeySubject(subject, "room:4"));
  auto mcp_relay = make("chat-relay-9", "", "mcp");
  auto phone = make("p", "Ann's mobile app connection");
  auto vault = make("v", "Laptop Vault connection");
  auto plain = make("plain", "my mobile app connection notes");

  Mount();
  auto get = [&](std::uint64_t id) { return *m_->Keys().GetAPIKeyByID(id); };
  EXPECT_TRUE(get(relay).Hidden);
  EXPECT_TRUE(get(bot).Hidden);
  EXPECT_TRUE(get(subject).Hidden);
  EXPECT_FALSE(get(mcp_relay).Hidden);
  EXPECT_EQ(get(phone).PairedApp, "mobile");
  EXPECT_EQ(get(vault).PairedApp, "vault");
  EXPECT_EQ(get(plain).PairedApp, "");
  EXPECT_FALSE(get(plain).Hidden);
}

INSTANTIATE_TEST_SUITE_P(Engines, BackfillTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Engines, KeyTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace extapitest
