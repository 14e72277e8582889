// Channel envelopes on a member instance, on both databases: the key checks
// before an envelope is opened, the current, fetched and previous key
// generations, each local member's own copy of a channel key, the sender the
// host names against the one who signed, one row per envelope, the stored
// envelope's acknowledgement and the browser preview's cut.

#include <gtest/gtest.h>

#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/member_envelopes.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/records.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"

namespace {

using namespace chat;

constexpr std::uint64_t kUser = 5;

std::string Key(char fill) { return std::string(32, fill); }

TEST(ChatEnvelopeKeyRetry, ChecksThreeTimesOneSecondApartAndReportsTheLastProblem) {
  struct Case {
    const char* name;
    int usable_on_check;  // 0: never
    bool fetch_fails;
    int want_fetches, want_sleeps;
    std::string want_error;
  };
  const Case cases[] = {
      {"usable at once", 1, false, 0, 0, ""},
      {"usable after one fetch", 2, false, 1, 1, ""},
      {"never usable, host refuses", 0, true, 3, 2, "host refused channel key"},
      {"never usable, fetches succeed", 0, false, 3, 2, "local key version 2 is behind envelope generation 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int checks = 0, fetches = 0;
    std::vector<clk::Duration> sleeps;
    global::Error err = EnsureEnvelopeKey({
        .usable = [&]() -> global::Error {
          ++checks;
          if (c.usable_on_check != 0 && checks >= c.usable_on_check) return {};
          return global::Error::New("local key version 2 is behind envelope generation 3");
        },
        .fetch = [&]() -> global::Error {
          ++fetches;
          return c.fetch_fails ? global::Error::New("host refused channel key") : global::Error{};
        },
        .sleep = [&](clk::Duration d) { sleeps.push_back(d); },
    });
    EXPECT_EQ(fetches, c.want_fetches);
    ASSERT_EQ(static_cast<int>(sleeps.size()), c.want_sleeps);
    for (clk::Duration d : sleeps) EXPECT_EQ(d, std::chrono::seconds(1));
    EXPECT_EQ(err ? err.Text() : "", c.want_error);
  }
}

TEST(ChatEnvelopePreview, EightyCodePointsStayWholeEightyOneAreCutToSeventyNineAndAnEllipsis) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";  // é, two bytes each
  EXPECT_EQ(PreviewText(eighty), eighty);
  const std::string cut = PreviewText(eighty + "x");
  EXPECT_EQ(cut, eighty.substr(0, 79 * 2) + "\xe2\x80\xa6");
  EXPECT_EQ(PreviewText(""), "");
}

class ChatMemberEnvelopes : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    auto me = CreateIdentityForUser(h_, kUser, "me");
    ASSERT_TRUE(me.ok());
    me_ = *me;
    auto alice = GenerateIdentityKeys();
    auto mallory = GenerateIdentityKeys();
    ASSERT_TRUE(alice.ok() && mallory.ok());
    alice_ = alice->keys;
    mallory_ = mallory->keys;
    ChatServer s{.ID = "srv", .Name = "Traders", .HostURL = "https://host.example", .OwnerPubkey = "ed25519_owner"};
    ASSERT_FALSE(h_.Insert(s));
    const global::Time now = global::Time::Now();
    ChatMember m{.ServerID = "srv", .Pubkey = Ed25519PubkeyText(alice_.ed25519_public), .Handle = "alice",
                 .AddedAt = now};
    ASSERT_FALSE(h_.Insert(m));
    // The channel as a join leaves it: generation 2 sealed to this user.
    StoreWrappedChannelKey(h_, kUser, "srv", "ch", "general", Wrapped(Key('2')), 2);
    ASSERT_EQ(h_.First<ChatChannel>("id = ?", {"ch"})->KeyVersion, 2);
  }

  // A key as the host hands it to a user (this one unless named): sealed
  // to its X25519 key.
  std::string Wrapped(const std::string& key) { return Wrapped(key, me_); }
  std::string Wrapped(const std::string& key, const ChatIdentity& to) {
    auto box = SealedBox(key, to.X25519PublicKey.size() > 7 ? crypto::HexDecode(to.X25519PublicKey.substr(7)).value()
                                                             : "");
    EXPECT_TRUE(box.ok());
    return codec::Base64Encode(*box);
  }

  json::Value Envelope(const std::string& key, const KeySet& signer, std::int64_t seq, std::int64_t host_seq,
                       std::int64_t key_version, const std::string& text = "hello") {
    const std::string sender = Ed25519PubkeyText(signer.ed25519_public);
    auto payload = SignAndEncrypt("message", json::Dump(json::Value{{"text", text}}), sender, seq,
                                  signer.ed25519_private, key);
    EXPECT_TRUE(payload.ok());
    return json::Value{{"type", "route"},      {"serverId", "srv"},   {"channelId", "ch"},
                       {"kind", "message"},    {"payload", *payload}, {"hostSeq", host_seq},
                       {"keyVersion", key_version}, {"senderPubkey", sender}};
  }

  EnvelopeProcessor Processor(std::uint64_t user = kUser) {
    return EnvelopeProcessor(EnvelopeSink{
        .h = h_,
        .store_locks = &locks_,
        .server_id = "srv",
        .user_id = user,
        .fetch_key = [this](const std::string&) -> global::Error {
          ++fetches_;
          if (!host_key_) return global::Error::New("key request failed: host unreachable");
          StoreWrappedChannelKey(h_, kUser, "srv", "ch", "general", Wrapped(host_key_->first), host_key_->second);
          return {};
        },
        .write_to_host = [this](const json::Value& f) { to_host_.push_back(f); },
        .push = [this](std::string_view event, json::Value data) { pushes_.push_back({std::string(event), data}); },
        .sleep = [this](clk::Duration) { ++sleeps_; },
    });
  }

  std::int64_t Rows(const std::string& where = "1 = 1", const db::Args& args = {}) {
    auto n = h_.Count<ChatMessage>(where, args);
    return n.ok() ? *n : -1;
  }

  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  ChatIdentity me_;
  KeySet alice_, mallory_;
  KeyedMutexes locks_;
  std::optional<std::pair<std::string, std::int64_t>> host_key_;  // what the host hands out
  int fetches_ = 0, sleeps_ = 0;
  std::vector<json::Value> to_host_;
  std::vector<std::pair<std::string, json::Value>> pushes_;
};

TEST_P(ChatMemberEnvelopes, AnEnvelopeOfANewerGenerationFetchesTheKeyBeforeItIsOpened) {
  host_key_ = {Key('3'), 3};
  Processor().ProcessWithKeyRetry(Envelope(Key('3'), alice_, 4, 11, 3));
  EXPECT_EQ(fetches_, 1) << "one fetch brings generation 3";
  EXPECT_EQ(sleeps_, 1) << "the second check, a second later, passes";
  auto row = h_.First<ChatMessage>("host_seq = ?", {11});
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->SenderPubkey, Ed25519PubkeyText(alice_.ed25519_public));
  EXPECT_EQ(row->Seq, 4);
  EXPECT_EQ(row->Status, "delivered");
  EXPECT_EQ(h_.First<ChatChannel>("id = ?", {"ch"})->KeyVersion, 3);
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].first, "chat-message-received");
  EXPECT_EQ(pushes_[0].second["preview"], "hello");
  EXPECT_EQ(pushes_[0].second["senderHandle"], "alice");
  EXPECT_TRUE(to_host_.empty()) << "a live envelope is not acknowledged";
}

TEST_P(ChatMemberEnvelopes, ThePreviousGenerationOpensAnEnvelopeSealedJustBeforeARotation) {
  // Generation 3 arrived; an envelope of generation 2 is stored and its
  // stored copy acknowledged, while the host cannot be reached.
  StoreWrappedChannelKey(h_, kUser, "srv", "ch", "general", Wrapped(Key('3')), 3);
  json::Value f = Envelope(Key('2'), alice_, 5, 12, 2);
  f["type"] = "pending_blob";
  f["blobId"] = 77;
  Processor().ProcessWithKeyRetry(f);
  EXPECT_EQ(Rows("host_seq = ?", {12}), 1);
  ASSERT_EQ(to_host_.size(), 1u);
  EXPECT_EQ(to_host_[0], (json::Value{{"type", "ack_blob"}, {"blobId", 77}}));
  EXPECT_EQ(fetches_, 1) << "a failed opening asks the host once before the previous key";
}

TEST_P(ChatMemberEnvelopes, WithoutAUsableKeyThreeChecksRunAndTheEnvelopeIsStillTried) {
  host_key_ = {Key('2'), 2};  // the host keeps handing out generation 2
  Processor().ProcessWithKeyRetry(Envelope(Key('3'), alice_, 6, 13, 3));
  EXPECT_EQ(sleeps_, 2);
  EXPECT_GE(fetches_, 3);
  EXPECT_EQ(Rows(), 0) << "generation 3 never arrived, so nothing opens";
  EXPECT_TRUE(pushes_.empty());
}

TEST_P(ChatMemberEnvelopes, RefusedEnvelopesStoreAcknowledgeAndPushNothing) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  const std::string mallory = Ed25519PubkeyText(mallory_.ed25519_public);
  const Case cases[] = {
      {"no payload", [](json::Value& f) { f.erase("payload"); }},
      {"no channel", [](json::Value& f) { f.erase("channelId"); }},
      {"a direct message", [](json::Value& f) { f["isDM"] = true; }},
      {"signed by another member than the host names", [&](json::Value& f) { f["senderPubkey"] = mallory; }},
      {"not a payload of this channel", [](json::Value& f) { f["payload"] = "bm90IGEgcGF5bG9hZA=="; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value f = Envelope(Key('2'), alice_, 7, 14, 2);
    f["blobId"] = 5;
    c.change(f);
    Processor().Process(f);
    EXPECT_EQ(Rows(), 0);
    EXPECT_TRUE(to_host_.empty());
    EXPECT_TRUE(pushes_.empty());
  }
}

TEST_P(ChatMemberEnvelopes, ASecondCopyOfOneEnvelopeUpdatesTheRowTheFirstInserted) {
  const json::Value f = Envelope(Key('2'), alice_, 8, 15, 2, "same");
  Processor().Process(f);
  Processor().Process(f);
  EXPECT_EQ(Rows(), 1);
  // A copy stored before the host's number was known is found by the
  // author's number and gets it.
  json::Value early = Envelope(Key('2'), alice_, 9, 0, 2, "early");
  Processor().Process(early);
  Processor().Process(Envelope(Key('2'), alice_, 9, 16, 2, "early"));
  EXPECT_EQ(Rows("seq = ?", {9}), 1);
  EXPECT_EQ(Rows("seq = ? AND host_seq = ?", {9, 16}), 1);
}

TEST_P(ChatMemberEnvelopes, AWhisperIsStoredForItsAudienceAndPushedWithoutPreview) {
  json::Value f = Envelope(Key('2'), alice_, 10, 17, 2);
  f["recipients"] = json::Value::array({me_.PublicKey});
  Processor().Process(f);
  auto row = h_.First<ChatMessage>("host_seq = ?", {17});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->AudiencePubkey, me_.PublicKey);
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].second["preview"], "");
}

// Two local users of this instance joined the same server: each holds its
// own copy of every channel key, sealed for it alone.
TEST_P(ChatMemberEnvelopes, TwoLocalMembersKeepTheirOwnKeysOfOneChannel) {
  constexpr std::uint64_t kOther = 6;
  auto other = CreateIdentityForUser(h_, kOther, "other");
  ASSERT_TRUE(other.ok());
  // The other user's join stores the same generation sealed for it.
  StoreWrappedChannelKey(h_, kOther, "srv", "ch", "general", Wrapped(Key('2'), *other), 2);
  for (std::uint64_t uid : {kUser, kOther}) {
    SCOPED_TRACE(uid);
    auto key = ChannelKeyForUser(h_, uid, "srv", "ch");
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ(*key, Key('2'));
    EXPECT_EQ(ChannelKeyVersionForUser(h_, uid, "srv", "ch"), 2);
  }
  // Each user's relay connection opens an envelope of the generation with
  // that user's key, without asking the host.
  Processor(kUser).ProcessWithKeyRetry(Envelope(Key('2'), alice_, 1, 21, 2, "to both"));
  Processor(kOther).ProcessWithKeyRetry(Envelope(Key('2'), alice_, 2, 22, 2, "to both"));
  EXPECT_EQ(Rows("host_seq IN (?, ?)", {21, 22}), 2);
  EXPECT_EQ(fetches_, 0);

  // The other user's rotation frame of generation 3 arrives, then a late
  // one of generation 2: the late one rolls nothing back, generation 2
  // stays that user's previous key, and this user's key is untouched.
  StoreWrappedChannelKey(h_, kOther, "srv", "ch", "general", Wrapped(Key('3'), *other), 3);
  StoreWrappedChannelKey(h_, kOther, "srv", "ch", "general", Wrapped(Key('9'), *other), 2);
  EXPECT_EQ(ChannelKeyForUser(h_, kOther, "srv", "ch").value(), Key('3'));
  EXPECT_EQ(ChannelKeyVersionForUser(h_, kOther, "srv", "ch"), 3);
  EXPECT_EQ(Processor(kOther).PreviousKey("ch").value(), Key('2'));
  EXPECT_EQ(ChannelKeyForUser(h_, kUser, "srv", "ch").value(), Key('2'));
  EXPECT_EQ(ChannelKeyVersionForUser(h_, kUser, "srv", "ch"), 2);
  EXPECT_EQ(h_.First<ChatChannel>("id = ?", {"ch"})->KeyVersion, 3) << "the newest generation heard of";
  // An envelope sealed just before the rotation opens with the previous key.
  Processor(kOther).ProcessWithKeyRetry(Envelope(Key('2'), alice_, 3, 23, 2, "just before"));
  EXPECT_EQ(Rows("host_seq = ?", {23}), 1);
}

// A key the channel row holds from before members kept their own (sealed
// for one local user) still opens for that user, current and previous, and
// another user's store leaves it there.
TEST_P(ChatMemberEnvelopes, AKeyStoredInTheChannelRowEarlierStillOpensForItsUser) {
  constexpr std::uint64_t kEarlier = 7, kLater = 8;
  auto earlier = CreateIdentityForUser(h_, kEarlier, "earlier");
  auto later = CreateIdentityForUser(h_, kLater, "later");
  ASSERT_TRUE(earlier.ok() && later.ok());
  const global::Time now = global::Time::Now();
  const auto sealed = [&](char fill) { return enc::ForUser(kEarlier)->Encrypt(Wrapped(Key(fill), *earlier)).value(); };
  ChatChannel old{.ID = "old", .ServerID = "srv", .Name = "old", .ChannelKeyEnc = sealed('5'), .KeyVersion = 5,
                  .PrevChannelKeyEnc = sealed('4'), .PrevKeyVersion = 4, .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(old));
  StoreWrappedChannelKey(h_, kLater, "srv", "old", "old", Wrapped(Key('6'), *later), 6);
  EXPECT_EQ(ChannelKeyForUser(h_, kLater, "srv", "old").value(), Key('6'));
  auto key = ChannelKeyForUser(h_, kEarlier, "srv", "old");
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(*key, Key('5'));
  auto prev = Processor(kEarlier).PreviousKey("old");
  ASSERT_TRUE(prev.ok()) << prev.error().Text();
  EXPECT_EQ(*prev, Key('4'));
  EXPECT_FALSE(ChannelKeyForUser(h_, kUser, "srv", "old").ok()) << "nothing was ever sealed for this user";
}

// Leaving, a kick or a ban on a joined server takes the leaver's keys of
// that server, and only those.
TEST_P(ChatMemberEnvelopes, APurgeTakesOnlyTheLeaversKeysOfThatServer) {
  constexpr std::uint64_t kOther = 6;
  auto other = CreateIdentityForUser(h_, kOther, "other");
  ASSERT_TRUE(other.ok());
  ChatServer elsewhere{.ID = "srv2", .Name = "Elsewhere", .HostURL = "https://other.example",
                       .OwnerPubkey = "ed25519_o"};
  ASSERT_FALSE(h_.Insert(elsewhere));
  StoreWrappedChannelKey(h_, kUser, "srv", "ch2", "second", Wrapped(Key('a')), 1);
  StoreWrappedChannelKey(h_, kUser, "srv2", "far", "far", Wrapped(Key('b')), 1);
  StoreWrappedChannelKey(h_, kOther, "srv", "ch", "general", Wrapped(Key('2'), *other), 2);

  auto purged = PurgeUserChannelKeys(h_, kUser, "srv");
  ASSERT_TRUE(purged.ok()) << purged.error().Text();
  EXPECT_EQ(*purged, 2) << "this user's keys of both channels of the server";
  struct Case {
    std::uint64_t user;
    const char* server;
    const char* channel;
    std::string want;  // empty: no key opens
  };
  const Case cases[] = {
      {kUser, "srv", "ch", ""},
      {kUser, "srv", "ch2", ""},
      {kUser, "srv2", "far", Key('b')},
      {kOther, "srv", "ch", Key('2')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user) + " " + c.channel);
    auto key = ChannelKeyForUser(h_, c.user, c.server, c.channel);
    EXPECT_EQ(key.ok() ? *key : "", c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatMemberEnvelopes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
