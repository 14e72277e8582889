// The offline parts of connecting a YouTube channel: connect flows on a
// fake clock (ten minutes, used once, bound to the user, bounded), the
// redirect address behind a proxy, the consent URL, the token answer and
// the result page.
#include <gtest/gtest.h>

#include <set>

#include "apps/chat/broadcast/youtube.hpp"
#include "clk/clock.hpp"

namespace chat::broadcast {
namespace {

using namespace std::chrono_literals;

TEST(YoutubeFlows, UsedOnceWithinTenMinutes) {
  clk::Fake clock(clk::FromUnix(1'800'000'000));
  YoutubeFlows flows(clock);
  auto a = flows.New(7);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(flows.Take(*a), 7u);
  EXPECT_EQ(flows.Take(*a), std::nullopt);  // once only

  auto late = flows.New(7);
  ASSERT_TRUE(late.ok());
  clock.Advance(10min);
  auto in_time = flows.New(8);
  EXPECT_EQ(flows.Take(*late), 7u);  // exactly ten minutes still counts
  auto later = flows.New(7);
  clock.Advance(10min + 1s);
  EXPECT_EQ(flows.Take(*later), std::nullopt);
  EXPECT_EQ(flows.Take(*later), std::nullopt);
  EXPECT_EQ(flows.Take("not-a-state"), std::nullopt);
  EXPECT_EQ(flows.Take(""), std::nullopt);
  // Expired ones are dropped when the next flow is made.
  (void)flows.New(9);
  EXPECT_EQ(flows.Pending(), 1u);
  (void)in_time;
}

TEST(YoutubeFlows, StatesAreDistinctAndBoundedPerUser) {
  clk::Fake clock;
  YoutubeFlows flows(clock);
  std::set<std::string> seen;
  std::string first;
  for (std::size_t i = 0; i < kYoutubeFlowsPerUser + 3; ++i) {
    auto s = flows.New(1);
    ASSERT_TRUE(s.ok());
    if (i == 0) first = *s;
    EXPECT_TRUE(seen.insert(*s).second);
    clock.Advance(1s);
  }
  EXPECT_EQ(flows.Pending(), kYoutubeFlowsPerUser);
  EXPECT_EQ(flows.Take(first), std::nullopt);  // the oldest made room
  auto other = flows.New(2);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(flows.Take(*other), 2u);
}

TEST(YoutubeConnect, RedirectAndConsentUrl) {
  EXPECT_EQ(YoutubeRedirectURI("http", "box:8080"), "http://box:8080/api/chat/broadcast/youtube/callback");
  EXPECT_EQ(YoutubeRedirectURI("https", "box"), "https://box/api/chat/broadcast/youtube/callback");
  EXPECT_EQ(YoutubeRedirectURI("", "box"), "https://box/api/chat/broadcast/youtube/callback");
  EXPECT_EQ(YoutubeRedirectURI("HTTP", "box"), "https://box/api/chat/broadcast/youtube/callback");
  EXPECT_EQ(YoutubeRedirectURI("ftp", "box"), "https://box/api/chat/broadcast/youtube/callback");
  EXPECT_EQ(YoutubeAuthURL("http://127.0.0.1:9/", "id 1", "https://box/api/chat/broadcast/youtube/callback", "ab12"),
            "http://127.0.0.1:9/o/oauth2/v2/auth?access_type=offline&client_id=id+1&prompt=consent&redirect_uri="
            "https%3A%2F%2Fbox%2Fapi%2Fchat%2Fbroadcast%2Fyoutube%2Fcallback&response_type=code&scope=https%3A%2F%2F"
            "www.googleapis.com%2Fauth%2Fyoutube&state=ab12");
}

TEST(YoutubeConnect, TokenAnswers) {
  auto ok = ParseTokenAnswer(200, R"({"access_token":"at","refresh_token":"rt"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->access_token, "at");
  EXPECT_EQ(ok->refresh_token, "rt");
  struct Case {
    int status;
    std::string body, error;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","access_token":"x"})", "token endpoint status 400"},
      {200, R"({"refresh_token":"rt"})", "token endpoint status 200"},
      {200, "<html>", "token response: not a JSON object"},
      // An answer past the cap is cut, so it no longer decodes.
      {200, R"({"access_token":")" + std::string(kTokenAnswerMax, 'a') + R"("})", "token response: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = ParseTokenAnswer(c.status, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(YoutubeConnect, ResultPage) {
  auto ok = CloseWindowHTML(true, "My <Channel> & 'co'");
  EXPECT_NE(ok.find("\"source\":\"terminal-youtube\""), std::string::npos);
  EXPECT_NE(ok.find("\"ok\":true"), std::string::npos);
  EXPECT_NE(ok.find("\"name\":\"My \\u003cChannel> & 'co'\""), std::string::npos) << ok;
  EXPECT_NE(ok.find("YouTube connected: My &lt;Channel&gt; &amp; &#39;co&#39;</noscript>"), std::string::npos);
  EXPECT_EQ(ok.find("<Channel>"), std::string::npos);
  auto bad = CloseWindowHTML(false, "Invalid connect session");
  EXPECT_NE(bad.find("\"error\":\"Invalid connect session\""), std::string::npos);
  EXPECT_NE(bad.find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(bad.find("\"name\""), std::string::npos);
  EXPECT_NE(bad.find("YouTube failed: Invalid connect session"), std::string::npos);
}

}  // namespace
}  // namespace chat::broadcast
