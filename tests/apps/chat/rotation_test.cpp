// Re-sealing the chat store for a new master secret: identities, channel
// keys and each local member's own keys of joined servers' channels move to
// the new key, a value no key opens is kept, counted and logged, and a
// second run changes nothing.

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"
#include "global/logging.hpp"

namespace {

using namespace chat;

class ChatRotation : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    old_secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = old_secret_}));
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  std::string old_secret_;
};

TEST_P(ChatRotation, ResealsIdentitiesAndChannelKeysAndCountsWhatNoKeyOpens) {
  auto owner = CreateIdentityForUser(h_, 7, "owner");
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  auto member = CreateIdentityForUser(h_, 8, "member");
  ASSERT_TRUE(member.ok());
  ChatServer hosted{.ID = "srv_a", .Name = "a", .OwnerPubkey = owner->PublicKey};
  ChatServer joined{.ID = "srv_b", .Name = "b", .HostURL = "https://elsewhere", .OwnerPubkey = "ed25519_remote",
                    .SystemBotKeysEnc = "not sealed by anyone"};
  ASSERT_FALSE(h_.Insert(hosted));
  ASSERT_FALSE(h_.Insert(joined));
  ChatMember m{.ServerID = "srv_b", .Pubkey = member->PublicKey};
  ASSERT_FALSE(h_.Insert(m));
  const std::string key_a(64, 'a'), key_b(64, 'b'), prev_b(64, 'c');
  ChatChannel ca{.ID = "ch_a", .ServerID = "srv_a", .Name = "general",
                 .ChannelKeyEnc = enc::ForUser(7)->Encrypt(key_a).value()};
  ChatChannel cb{.ID = "ch_b", .ServerID = "srv_b", .Name = "general",
                 .ChannelKeyEnc = enc::ForUser(8)->Encrypt(key_b).value(),
                 .PrevChannelKeyEnc = enc::ForUser(8)->Encrypt(prev_b).value()};
  ChatChannel cx{.ID = "ch_x", .ServerID = "srv_a", .Name = "lost", .ChannelKeyEnc = "garbage"};
  for (ChatChannel* c : {&ca, &cb, &cx}) ASSERT_FALSE(h_.Insert(*c));

  auto new_secret = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(new_secret.ok());
  auto rotation = enc::NewRotation(old_secret_, *new_secret);
  ASSERT_TRUE(rotation.ok()) << rotation.error().Text();
  auto counts = RotateStore(h_, *rotation);
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  // Two bundles, two current keys and one previous key; the bot keys of
  // the joined server and the garbage key open under no one's key.
  EXPECT_EQ(counts->resealed, 5);
  EXPECT_EQ(counts->unreadable, 2);

  auto open = [&](std::uint64_t uid, const std::string& sealed) {
    auto plain = rotation->NewForUser(uid)->Decrypt(sealed);
    return plain.ok() ? *plain : std::string("<unopened>");
  };
  auto a = h_.First<ChatChannel>("id = ?", {"ch_a"}).value();
  auto b = h_.First<ChatChannel>("id = ?", {"ch_b"}).value();
  EXPECT_EQ(open(7, a.ChannelKeyEnc), key_a);
  EXPECT_EQ(open(8, b.ChannelKeyEnc), key_b);
  EXPECT_EQ(open(8, b.PrevChannelKeyEnc), prev_b);
  EXPECT_EQ(h_.First<ChatChannel>("id = ?", {"ch_x"}).value().ChannelKeyEnc, "garbage");
  EXPECT_EQ(h_.First<ChatServer>("id = ?", {"srv_b"}).value().SystemBotKeysEnc, "not sealed by anyone");
  for (std::uint64_t uid : {7u, 8u}) {
    auto row = h_.First<ChatIdentity>("user_id = ?", {uid}).value();
    const std::string bundle = open(uid, row.PrivateKeysEnc);
    EXPECT_EQ(bundle.rfind("{\"ed25519\":\"", 0), 0u) << uid;
  }

  // Run again: everything is already under the new key.
  auto again = RotateStore(h_, *rotation);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->resealed, 0);
  EXPECT_EQ(again->already_new, 5);
  EXPECT_EQ(open(7, h_.First<ChatChannel>("id = ?", {"ch_a"}).value().ChannelKeyEnc), key_a);
}

TEST_P(ChatRotation, ResealsEachMembersOwnChannelKeysForThatMemberAndSkipsWhatDoesNotOpen) {
  ChatServer joined{.ID = "srv_b", .Name = "b", .HostURL = "https://elsewhere", .OwnerPubkey = "ed25519_remote"};
  ASSERT_FALSE(h_.Insert(joined));
  ChatChannel general{.ID = "ch_b", .ServerID = "srv_b", .Name = "general"};
  ASSERT_FALSE(h_.Insert(general));
  const global::Time now = global::Time::Now();
  auto sealed = [](std::uint64_t uid, const std::string& text) { return enc::ForUser(uid)->Encrypt(text).value(); };
  // Two local members' copies of one channel's key; the second one's
  // previous key and a third copy open under nobody's key.
  ChatUserChannelKey first{.ServerID = "srv_b", .ChannelID = "ch_b", .UserID = 7, .ChannelKeyEnc = sealed(7, "box 7"),
                           .KeyVersion = 2, .PrevChannelKeyEnc = sealed(7, "old box 7"), .PrevKeyVersion = 1,
                           .CreatedAt = now, .UpdatedAt = now};
  ChatUserChannelKey second{.ServerID = "srv_b", .ChannelID = "ch_b", .UserID = 8, .ChannelKeyEnc = sealed(8, "box 8"),
                            .KeyVersion = 2, .PrevChannelKeyEnc = "garbage", .PrevKeyVersion = 1, .CreatedAt = now,
                            .UpdatedAt = now};
  ChatUserChannelKey foreign{.ServerID = "srv_b", .ChannelID = "ch_c", .UserID = 8,
                             .ChannelKeyEnc = sealed(7, "sealed for 7"), .CreatedAt = now, .UpdatedAt = now};
  for (ChatUserChannelKey* k : {&first, &second, &foreign}) ASSERT_FALSE(h_.Insert(*k));
  auto stored = [&](std::uint64_t uid, const std::string& channel) {
    return h_.First<ChatUserChannelKey>("channel_id = ? AND user_id = ?", {channel, uid}).value();
  };
  const std::int64_t second_id = static_cast<std::int64_t>(stored(8, "ch_b").ID);
  const std::int64_t foreign_id = static_cast<std::int64_t>(stored(8, "ch_c").ID);

  auto new_secret = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(new_secret.ok());
  auto rotation = enc::NewRotation(old_secret_, *new_secret);
  ASSERT_TRUE(rotation.ok()) << rotation.error().Text();
  logging::Capture log;
  auto counts = RotateStore(h_, *rotation);
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  EXPECT_EQ(counts->resealed, 3);
  EXPECT_EQ(counts->unreadable, 2);
  EXPECT_TRUE(log.Contains(logging::Level::kWarn, "chat: skipping chat_user_channel_keys[prev_channel_key_enc][" +
                                                      std::to_string(second_id) + "]: "))
      << log.Text();
  EXPECT_TRUE(log.Contains(logging::Level::kWarn, "chat: skipping chat_user_channel_keys[channel_key_enc][" +
                                                      std::to_string(foreign_id) + "]: "))
      << log.Text();

  auto open = [&](std::uint64_t uid, const std::string& value) {
    auto plain = rotation->NewForUser(uid)->Decrypt(value);
    return plain.ok() ? *plain : std::string("<unopened>");
  };
  EXPECT_EQ(open(7, stored(7, "ch_b").ChannelKeyEnc), "box 7");
  EXPECT_EQ(open(7, stored(7, "ch_b").PrevChannelKeyEnc), "old box 7");
  EXPECT_EQ(open(8, stored(8, "ch_b").ChannelKeyEnc), "box 8");
  EXPECT_EQ(stored(8, "ch_b").PrevChannelKeyEnc, "garbage");
  EXPECT_EQ(stored(8, "ch_c").ChannelKeyEnc, foreign.ChannelKeyEnc) << "kept as stored";
  EXPECT_EQ(stored(7, "ch_b").KeyVersion, 2);

  auto again = RotateStore(h_, *rotation);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->resealed, 0);
  EXPECT_EQ(again->already_new, 3);
  EXPECT_EQ(again->unreadable, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatRotation, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
