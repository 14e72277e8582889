// Broadcast destinations on both databases: the ingest URL rules as the
// user meets them, the per-user limit, key hints and sealed keys, updates
// that keep the key, ownership of ids, deletes, and the selection a
// broadcast makes by the owner's chat identity; connecting and
// disconnecting a YouTube channel against the Python stand-in.
#include <gtest/gtest.h>

#include "apps/chat/broadcast_destinations.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"
#include "apps/chat/broadcast/youtube_standin.hpp"

namespace chat {
namespace {

constexpr std::uint64_t kAlice = 7, kBob = 8;
const std::string kBullets = "\u2022\u2022\u2022\u2022";

class BroadcastDestinations : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }
  global::Result<BroadcastDestinationView> Save(std::uint64_t user, std::uint64_t id, const std::string& name,
                                                const std::string& url, const std::string& key, int limit = 8) {
    return SaveBroadcastDestination(h_, user, id, name, kPlatformX, url, key, limit);
  }
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
};

TEST_P(BroadcastDestinations, UrlRulesReachTheUser) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"  rtmp://live.example.com/app  ", ""},
      {"rtmp://live.example.com", "invalid RTMP ingest URL: path is required"},
      {"rtmp://live.example.com?k=1", "invalid RTMP ingest URL: path is required"},
      {"rtmp://live.example.com/app?k=1", "invalid RTMP ingest URL: query and fragment are not allowed"},
      {"rtmp://u:p@live.example.com/app", "invalid RTMP ingest URL: userinfo is not allowed"},
      {"http://live.example.com/app", "invalid RTMP ingest URL: scheme must be rtmp or rtmps"},
      {"   ", "name and RTMP URL are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto v = Save(kAlice, 0, "X", c.url, "k");
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ(v->RtmpURL, "rtmp://live.example.com/app");  // stored trimmed
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
  EXPECT_EQ(h_.Count<ChatBroadcastDestination>().value(), 1);
  auto yt = SaveBroadcastDestination(h_, kAlice, 0, "Y", "youtube", "rtmp://h/a", "k", 8);
  ASSERT_FALSE(yt.ok());
  EXPECT_EQ(yt.error().Text(), "platform must be \"x\"");
  auto blank = Save(kAlice, 0, "  ", "rtmp://h/a", "k");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "name and RTMP URL are required");
}

TEST_P(BroadcastDestinations, LimitPerUser) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Save(kAlice, 0, "d" + std::to_string(i), "rtmp://h/a", "k").ok());
  auto ninth = Save(kAlice, 0, "d9", "rtmp://h/a", "k");
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().Text(), "destination limit reached (8)");
  // Another user's rows do not count; a limit of 1 stops the second one.
  ASSERT_TRUE(Save(kBob, 0, "b1", "rtmp://h/a", "k", 1).ok());
  auto second = Save(kBob, 0, "b2", "rtmp://h/a", "k", 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "destination limit reached (1)");
  // Updates are not limited.
  auto list = ListBroadcastDestinations(h_, kBob);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(Save(kBob, (*list)[0].ID, "renamed", "rtmp://h/b", "", 1).ok());
}

TEST_P(BroadcastDestinations, KeysAreSealedHintedAndKeptOnEmptyUpdate) {
  auto eight = Save(kAlice, 0, "eight", "rtmp://h/live", "abcd1234");
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(eight->KeyHint, kBullets + "1234");
  auto three = Save(kAlice, 0, "three", "rtmp://h/live", "abc");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->KeyHint, kBullets);
  auto none = Save(kAlice, 0, "none", "rtmp://h/live", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->KeyHint, "");

  // The column holds a sealed value, never the key.
  auto row = BroadcastDestinationRow(h_, kAlice, eight->ID);
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->StreamKeyEnc.empty());
  EXPECT_EQ(row->StreamKeyEnc.find("abcd1234"), std::string::npos);
  EXPECT_EQ(DecryptDestinationSecret(*row).value(), "abcd1234");

  // An edit without a key keeps it; the view never serialises it.
  auto edited = Save(kAlice, eight->ID, "renamed", "rtmp://h/other", "");
  ASSERT_TRUE(edited.ok()) << edited.error().Text();
  EXPECT_EQ(edited->KeyHint, kBullets + "1234");
  EXPECT_EQ(DecryptDestinationSecret(BroadcastDestinationRow(h_, kAlice, eight->ID).value()).value(), "abcd1234");
  auto json = rec::ToJSON(*edited);
  EXPECT_EQ(json.find("abcd1234"), std::string::npos);
  EXPECT_EQ(json.find("streamKey"), std::string::npos);
  EXPECT_EQ(json.find("youtubeError"), std::string::npos);

  // A key that can no longer be unsealed still lists, without a hint.
  ASSERT_TRUE(h_.Exec("UPDATE chat_broadcast_destinations SET stream_key_enc = ? WHERE id = ?",
                      {std::string("garbage"), eight->ID})
                  .ok());
  auto list = ListBroadcastDestinations(h_, kAlice);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "renamed");  // oldest first
  EXPECT_EQ((*list)[0].KeyHint, "");
}

TEST_P(BroadcastDestinations, IdsBelongToTheirOwner) {
  auto mine = Save(kAlice, 0, "mine", "rtmp://h/live", "alicekey");
  ASSERT_TRUE(mine.ok());
  // Bob can neither update, read nor delete Alice's row.
  auto upd = Save(kBob, mine->ID, "taken", "rtmp://evil/live", "bobkey");
  ASSERT_FALSE(upd.ok());
  EXPECT_EQ(upd.error().Text(), "destination not found");
  auto row = BroadcastDestinationRow(h_, kBob, mine->ID);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().Text(), "destination " + std::to_string(mine->ID) + " not found");
  EXPECT_FALSE(DeleteBroadcastDestination(h_, kBob, mine->ID));
  EXPECT_EQ(BroadcastDestinationRow(h_, kAlice, mine->ID).value().Name, "mine");
  // Create with an existing id of the same user updates that row.
  auto again = Save(kAlice, mine->ID, "updated", "rtmp://h/live", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, mine->ID);
  EXPECT_EQ(h_.Count<ChatBroadcastDestination>().value(), 1);
  // Deleting a missing id succeeds; deleting one's own removes it.
  EXPECT_FALSE(DeleteBroadcastDestination(h_, kAlice, 999999));
  EXPECT_FALSE(DeleteBroadcastDestination(h_, kAlice, mine->ID));
  EXPECT_EQ(h_.Count<ChatBroadcastDestination>().value(), 0);
}

TEST_P(BroadcastDestinations, SelectionByTheOwnersIdentity) {
  auto alice = CreateIdentityForUser(h_, kAlice, "alice");
  ASSERT_TRUE(alice.ok()) << alice.error().Text();
  auto a = Save(kAlice, 0, "a", "rtmp://h/live", "k1");
  auto b = Save(kAlice, 0, "b", "rtmp://h/live", "k2");
  ASSERT_TRUE(a.ok() && b.ok());
  ChatBroadcastDestination yt{.UserID = kAlice, .Name = "Channel", .Platform = kPlatformYoutube};
  ASSERT_FALSE(h_.Insert(yt));
  ASSERT_TRUE(Save(kBob, 0, "bob", "rtmp://h/live", "k3").ok());

  auto all = BroadcastDestinationsFor(h_, alice->PublicKey, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[2].YoutubeConnected);
  for (const auto& v : all) EXPECT_EQ(v.KeyHint, "");
  auto some = BroadcastDestinationsFor(h_, alice->PublicKey, {b->ID, 424242});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].Name, "b");
  // A key without a local identity finds nothing, also with ids of rows.
  EXPECT_TRUE(BroadcastDestinationsFor(h_, "not-a-local-key", {a->ID}).empty());
  EXPECT_TRUE(BroadcastDestinationsFor(h_, "", {}).empty());
}

TEST_P(BroadcastDestinations, YoutubeConnectReplacesTheChannelWithinItsOwnLimit) {
  broadcast::standin::YoutubeStandInProcess standin(CHAT_TEST_DIR "/broadcast/youtube_standin.py",
                                                     "rtmp://127.0.0.1:1935/live2/");
  ASSERT_TRUE(standin.ok()) << "the stand-in did not start";
  auto client = [&](std::string secret) {
    return broadcast::YoutubeClient({.auth_base = standin.base(), .token_base = standin.base(),
                                     .api_base = standin.base(), .client_id = "cid",
                                     .client_secret = std::move(secret)},
                                    httpclient::NewStdHTTPClient(std::chrono::seconds(15)));
  };
  const std::string redirect = "https://box/api/chat/broadcast/youtube/callback";
  // Manual destinations do not count toward the connect's limit of 1.
  ASSERT_TRUE(Save(kAlice, 0, "manual", "rtmp://h/live", "k").ok());
  auto name = FinishYoutubeConnect(h_, client("sec"), kAlice, "good", redirect, 1);
  ASSERT_TRUE(name.ok()) << name.error().Text();
  EXPECT_EQ(*name, "My Channel");
  auto first = h_.Find<ChatBroadcastDestination>("user_id = ? AND platform = ?", {kAlice, kPlatformYoutube});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Name, "My Channel");
  EXPECT_EQ((*first)[0].StreamKeyEnc.find("rt1"), std::string::npos);  // sealed
  EXPECT_EQ(DecryptDestinationSecret((*first)[0]).value(), "rt1");

  // With the one allowed channel stored, a new connect is refused and
  // leaves the row; with room it replaces the row under a new id.
  auto full = FinishYoutubeConnect(h_, client("sec"), kAlice, "good", redirect, 1);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "destination limit reached (1)");
  auto again = FinishYoutubeConnect(h_, client("sec"), kAlice, "good", redirect, 8);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto second = h_.Find<ChatBroadcastDestination>("user_id = ? AND platform = ?", {kAlice, kPlatformYoutube});
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_NE((*second)[0].ID, (*first)[0].ID);
  EXPECT_EQ(h_.Count<ChatBroadcastDestination>("user_id = ?", {kAlice}).value(), 2);

  // A refused code and a wrong client secret store nothing.
  struct Case {
    std::string code, secret, error;
  };
  const Case failures[] = {
      {"bad", "sec", "token exchange: token endpoint status 400"},
      {"good", "wrong", "token exchange: token endpoint status 401"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    auto r = FinishYoutubeConnect(h_, client(c.secret), kBob, c.code, redirect, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(h_.Count<ChatBroadcastDestination>("user_id = ?", {kBob}).value(), 0);
  // The code went to the token endpoint with the redirect address.
  bool exchanged = false;
  for (const auto& call : standin.Calls()) {
    if (call["path"] == "/token" && std::string(call["body"]).find("grant_type=authorization_code") == 0) {
      exchanged = std::string(call["body"]).find("redirect_uri=https%3A%2F%2Fbox%2Fapi%2Fchat") != std::string::npos;
    }
  }
  EXPECT_TRUE(exchanged);
}

TEST_P(BroadcastDestinations, DisconnectRemovesOnlyTheOwnersYoutubeRow) {
  auto manual = Save(kAlice, 0, "manual", "rtmp://h/live", "k");
  ASSERT_TRUE(manual.ok());
  ChatBroadcastDestination yt{.UserID = kAlice, .Name = "Channel", .Platform = kPlatformYoutube};
  ASSERT_FALSE(h_.Insert(yt));
  ASSERT_NE(yt.ID, 0u);
  // A manual id, another user's channel and a missing id are all "not a
  // YouTube destination of this user", and delete nothing.
  EXPECT_TRUE(DisconnectYoutube(h_, kAlice, manual->ID).Is(kErrNotYoutube));
  EXPECT_TRUE(DisconnectYoutube(h_, kBob, yt.ID).Is(kErrNotYoutube));
  EXPECT_TRUE(DisconnectYoutube(h_, kAlice, 987654).Is(kErrNotYoutube));
  EXPECT_EQ(h_.Count<ChatBroadcastDestination>().value(), 2);
  EXPECT_FALSE(DisconnectYoutube(h_, kAlice, yt.ID));
  auto left = ListBroadcastDestinations(h_, kAlice);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, manual->ID);
}

TEST(YoutubeCallbackURI, ForwardedProtoCountsOnlyFromATrustedProxy) {
  struct Case {
    std::string peer, proto, want;
  };
  const Case cases[] = {
      {"127.0.0.1", "http", "http://box:8080/api/chat/broadcast/youtube/callback"},
      {"::1", "http", "http://box:8080/api/chat/broadcast/youtube/callback"},
      {"127.0.0.1", "https", "https://box:8080/api/chat/broadcast/youtube/callback"},
      {"127.0.0.1", "", "https://box:8080/api/chat/broadcast/youtube/callback"},
      {"127.0.0.1", "HTTP", "https://box:8080/api/chat/broadcast/youtube/callback"},
      {"127.0.0.1", "ftp", "https://box:8080/api/chat/broadcast/youtube/callback"},
      {"203.0.113.9", "http", "https://box:8080/api/chat/broadcast/youtube/callback"},
      {"10.0.0.2", "http", "https://box:8080/api/chat/broadcast/youtube/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.proto);
    EXPECT_EQ(YoutubeCallbackURI(c.peer, c.proto, "box:8080"), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, BroadcastDestinations,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace chat
