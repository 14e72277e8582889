// The system bot's rows on both databases: provisioning inside a server's
// creation transaction, the repair of every lost piece with the same key,
// the start-up backfill of hosted servers, one bot under concurrent
// ensures, and the protection test moderation asks.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/system_bot.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"

namespace {

using namespace chat;

constexpr std::uint64_t kOwner = 7;

class ChatSystemBot : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    auto owner = CreateIdentityForUser(h_, kOwner, "owner");
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    owner_pubkey_ = owner->PublicKey;
  }

  ChatServer AddServer(const std::string& id, const std::string& host_url = "") {
    ChatServer s{.ID = id, .Name = id, .HostURL = host_url, .OwnerPubkey = owner_pubkey_};
    EXPECT_FALSE(h_.Insert(s));
    return s;
  }

  std::int64_t Count(const char* table, const std::string& where, const db::Args& args) {
    auto rows = h_.Query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + where, args);
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  // Every piece of a complete bot for `server`, with the keys of its
  // sealed bundle.
  void ExpectCompleteBot(const std::string& server, const std::string& pubkey) {
    SCOPED_TRACE(server);
    auto s = h_.First<ChatServer>("id = ?", {server});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->SystemBotPubkey, pubkey);
    auto keys = SystemBotKeySet(*s, kOwner);
    ASSERT_TRUE(keys.ok()) << keys.error().Text();
    EXPECT_EQ(Ed25519PubkeyText(keys->ed25519_public), pubkey);
    auto m = h_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->IsBot);
    EXPECT_EQ(m->Handle, "terminal-bot");
    EXPECT_EQ(m->X25519Pubkey, X25519PubkeyText(keys->x25519_public));
    EXPECT_TRUE(m->AccountName.empty() && m->Source.empty() && m->WebhookURL.empty() && m->WebhookSecret.empty());
    auto role = h_.First<ChatRole>("id = ?", {"role_system_" + server});
    ASSERT_TRUE(role.ok());
    EXPECT_EQ(role->Name, "@system");
    EXPECT_EQ(role->Position, 1);
    EXPECT_EQ(role->Permissions, 0);
    EXPECT_TRUE(role->IsSystem);
    EXPECT_FALSE(role->IsEveryone || role->IsOwner || role->IsGuest);
    EXPECT_EQ(Count("chat_member_roles", "member_id = ? AND role_id = ?", {m->ID, role->ID}), 1);
    auto profile = h_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(profile->DisplayName, "Terminal Bot");
    EXPECT_EQ(Count("chat_members", "server_id = ? AND is_bot = ?", {server, true}), 1);
  }

  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  std::string owner_pubkey_;
  std::mutex bot_mu_;
};

TEST_P(ChatSystemBot, ServerCreationMakesEveryPieceInItsTransactionOrNothing) {
  std::string made;
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    ChatServer s{.ID = "srv_new", .Name = "new", .OwnerPubkey = owner_pubkey_};
    if (auto e = tx.Insert(s)) return e;
    auto bot = ProvisionSystemBotTx(tx, "srv_new", kOwner);
    if (!bot.ok()) return bot.error();
    made = *bot;
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(IsCanonicalEd25519Pubkey(made)) << made;
  ExpectCompleteBot("srv_new", made);

  // A failing step takes the server row of the same transaction with it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool insert_server;
    const char* message;
  } cases[] = {
      {"the role id is taken", [&] { ChatRole r{.ID = "role_system_srv_bad", .ServerID = "other", .Name = "x"};
                                     ASSERT_FALSE(h_.Insert(r)); },
       true, "create system role: "},
      {"the server row is missing",
       [&] { ASSERT_TRUE(h_.Exec("DELETE FROM chat_roles WHERE id = ?", {"role_system_srv_bad"}).ok()); }, false,
       "stamp system bot on server: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange();
    std::string stray;
    auto failed = h_.Transaction([&](const db::DB& tx) -> global::Error {
      if (k.insert_server) {
        ChatServer s{.ID = "srv_bad", .Name = "bad", .OwnerPubkey = owner_pubkey_};
        if (auto e = tx.Insert(s)) return e;
      }
      auto bot = ProvisionSystemBotTx(tx, "srv_bad", kOwner);
      if (!bot.ok()) return bot.error();
      stray = *bot;
      return {};
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.Text().rfind(k.message, 0), 0u) << failed.Text();
    EXPECT_TRUE(stray.empty());
    EXPECT_EQ(Count("chat_servers", "id = ?", {"srv_bad"}), 0);
    EXPECT_EQ(Count("chat_members", "server_id = ?", {"srv_bad"}), 0);
    EXPECT_EQ(Count("chat_member_profiles", "server_id = ?", {"srv_bad"}), 0);
    EXPECT_EQ(Count("chat_member_roles", "server_id = ?", {"srv_bad"}), 0);
  }
}

TEST_P(ChatSystemBot, AServerWithoutABotGetsOneAndEveryLostPieceComesBackWithTheSameKey) {
  ChatServer s = AddServer("srv_a");
  auto first = EnsureSystemBot(bot_mu_, h_, s);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const std::string pubkey = first->Pubkey;
  EXPECT_EQ(s.SystemBotPubkey, pubkey) << "the caller's record is refreshed";
  ExpectCompleteBot("srv_a", pubkey);

  struct Case {
    const char* lost;
    std::string sql;
    db::Args args;
  } cases[] = {
      {"member row", "DELETE FROM chat_members WHERE pubkey = ?", {pubkey}},
      {"member row marked removed", "UPDATE chat_members SET removed_at = ? WHERE pubkey = ?",
       {global::Time::Now(), pubkey}},
      {"x25519 key of the member row", "UPDATE chat_members SET x25519_pubkey = '' WHERE pubkey = ?", {pubkey}},
      {"role", "DELETE FROM chat_roles WHERE id = ?", {"role_system_srv_a"}},
      {"role link", "DELETE FROM chat_member_roles WHERE role_id = ?", {"role_system_srv_a"}},
      {"profile", "DELETE FROM chat_member_profiles WHERE pubkey = ?", {pubkey}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lost);
    auto broke = h_.Exec(k.sql, k.args);
    ASSERT_TRUE(broke.ok()) << broke.error().Text();
    ASSERT_GE(*broke, 1);
    ChatServer stale{.ID = "srv_a"};
    auto again = EnsureSystemBot(bot_mu_, h_, stale);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again->Pubkey, pubkey);
    EXPECT_FALSE(again->X25519Pubkey.empty());
    ExpectCompleteBot("srv_a", pubkey);
  }
}

TEST_P(ChatSystemBot, TheBackfillProvisionsHostedServersOnlyAndConcurrentEnsuresMakeOneBot) {
  AddServer("srv_h1");
  AddServer("srv_h2");
  AddServer("srv_joined", "https://host.example");
  BackfillSystemBots(bot_mu_, h_);
  for (const char* id : {"srv_h1", "srv_h2"}) {
    auto s = h_.First<ChatServer>("id = ?", {std::string(id)});
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(s->SystemBotPubkey.empty()) << id;
    ExpectCompleteBot(id, s->SystemBotPubkey);
  }
  auto joined = h_.First<ChatServer>("id = ?", {"srv_joined"});
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE(joined->SystemBotPubkey.empty());
  EXPECT_EQ(Count("chat_members", "server_id = ?", {"srv_joined"}), 0);
  EXPECT_FALSE(EnsureSystemBot(bot_mu_, h_, *joined).ok()) << "a joined server's bot lives on its host";
  EXPECT_EQ(Count("chat_members", "server_id = ?", {"srv_joined"}), 0);

  AddServer("srv_race");
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      ChatServer s{.ID = "srv_race"};
      auto m = EnsureSystemBot(bot_mu_, h_, s);
      got[i] = m.ok() ? m->Pubkey : "error: " + m.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& p : got) EXPECT_EQ(p, got[0]);
  ExpectCompleteBot("srv_race", got[0]);
}

TEST_P(ChatSystemBot, OnlyTheServersOwnBotRowIsProtected) {
  ChatServer s = AddServer("srv_p");
  auto bot = EnsureSystemBot(bot_mu_, h_, s);
  ASSERT_TRUE(bot.ok());
  AddServer("srv_none");
  ChatMember other_bot{.ServerID = "srv_p", .Pubkey = "ed25519_" + std::string(64, 'b'), .IsBot = true};
  ChatMember not_flagged = *bot;
  not_flagged.IsBot = false;
  ChatMember elsewhere = *bot;
  elsewhere.ServerID = "srv_none";
  struct Case {
    const char* name;
    std::string server;
    ChatMember m;
    bool want;
  } cases[] = {
      {"the bot", "srv_p", *bot, true},
      {"its pubkey without the bot flag", "srv_p", not_flagged, false},
      {"another bot", "srv_p", other_bot, false},
      {"a server without a bot", "srv_none", elsewhere, false},
      {"an unknown server", "srv_gone", *bot, false},
  };
  for (const Case& k : cases) EXPECT_EQ(SystemBotProtected(h_, k.server, k.m), k.want) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatSystemBot, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
