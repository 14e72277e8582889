// The YouTube calls against a Python stand-in of the token endpoint and the
// Data API: the code exchange and refresh, the channel title, reusing the
// stored live stream or making a new one when it vanished, a broadcast per
// target build titled "Live" for a blank call title, and the ingest URL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/chat/broadcast/youtube_api.hpp"
#include "apps/chat/broadcast/youtube_standin.hpp"

namespace chat::broadcast {
namespace {

using namespace std::chrono_literals;

class YoutubeStandIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.ok()) << "the stand-in did not start"; }
  YoutubeClient Client(std::string secret = "sec") const {
    const std::string& base = standin_.base();
    YoutubeEndpoints e{.auth_base = base, .token_base = base, .api_base = base, .client_id = "cid",
                       .client_secret = std::move(secret)};
    return YoutubeClient(e, httpclient::NewStdHTTPClient(15s));
  }
  nlohmann::json Calls() const { return standin_.Calls(); }
  standin::YoutubeStandInProcess standin_{CHAT_BROADCAST_TEST_DIR "/youtube_standin.py",
                                          "rtmp://127.0.0.1:1935/live2/"};
};

TEST_F(YoutubeStandIn, ConnectThenTargetBuilds) {
  auto yt = Client();
  const std::string redirect = YoutubeRedirectURI("https", "box") ;
  auto tok = yt.ExchangeCode("good", redirect);
  ASSERT_TRUE(tok.ok()) << tok.error().Text();
  EXPECT_EQ(tok->refresh_token, "rt1");
  auto title = yt.ChannelTitle(tok->access_token);
  ASSERT_TRUE(title.ok()) << title.error().Text();
  EXPECT_EQ(*title, "My Channel");

  auto bad = yt.ExchangeCode("bad", redirect);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "token endpoint status 400");
  auto no_secret = Client("").ExchangeCode("good", redirect);
  ASSERT_FALSE(no_secret.ok());
  EXPECT_EQ(no_secret.error().Text(), "token endpoint status 401");

  // Every target build refreshes; the first makes a stream, the next ones
  // reuse it, a vanished one is replaced.
  auto access = yt.Refresh("rt1");
  ASSERT_TRUE(access.ok()) << access.error().Text();
  EXPECT_EQ(access->access_token, "at2");
  auto first = yt.EnsureBroadcastAndStream(access->access_token, "   ", "");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->stream.id, "s1");
  EXPECT_EQ(first->broadcast_id, "b1");
  auto again = yt.EnsureBroadcastAndStream(access->access_token, "Weekly show", "s1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->stream.id, "s1");
  EXPECT_EQ(again->broadcast_id, "b2");
  auto vanished = yt.EnsureBroadcastAndStream(access->access_token, "Weekly show", "gone id");
  ASSERT_TRUE(vanished.ok());
  EXPECT_EQ(vanished->stream.id, "s2");
  auto target = YoutubeIngest(vanished->stream);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "rtmp://127.0.0.1:1935/live2/KEY-s2");

  auto calls = Calls();
  int streams_made = 0;
  std::vector<std::string> titles;
  for (const auto& c : calls) {
    const std::string path = c["path"];
    if (path == "/token") {
      EXPECT_EQ(c["type"], "application/x-www-form-urlencoded");
      continue;
    }
    if (path.rfind("/calls", 0) == 0) continue;
    EXPECT_TRUE(c["auth"] == "Bearer at1" || c["auth"] == "Bearer at2") << path;
    if (c["method"] == "POST") {
      EXPECT_EQ(c["type"], "application/json");
      auto body = nlohmann::json::parse(std::string(c["body"]));
      titles.push_back(body["snippet"]["title"]);
      if (path.rfind("/youtube/v3/liveStreams", 0) == 0) {
        ++streams_made;
        EXPECT_EQ(body["contentDetails"]["isReusable"], true);
      } else {
        EXPECT_EQ(body["status"]["privacyStatus"], "unlisted");
        EXPECT_FALSE(std::string(body["contentDetails"]["boundStreamId"]).empty());
      }
    }
    if (path.rfind("/youtube/v3/liveStreams?part=cdn&id=", 0) == 0) {
      EXPECT_TRUE(path == "/youtube/v3/liveStreams?part=cdn&id=s1" ||
                  path == "/youtube/v3/liveStreams?part=cdn&id=gone+id")
          << path;
    }
  }
  EXPECT_EQ(streams_made, 2);
  ASSERT_GE(titles.size(), 2u);
  EXPECT_EQ(titles[0], "Live");  // the blank title, stream and broadcast alike
  EXPECT_EQ(titles[1], "Live");
}

TEST(YoutubeIngestTarget, TrailingSlashAndEmptyName) {
  EXPECT_EQ(YoutubeIngest({.id = "s", .ingestion_address = "rtmp://a.example/live2//", .stream_name = ""}).value(),
            "rtmp://a.example/live2");
  auto bad = YoutubeIngest({.id = "s", .ingestion_address = "https://a.example/live2", .stream_name = "k"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "youtube ingest rejected: scheme must be rtmp or rtmps");
}

}  // namespace
}  // namespace chat::broadcast
