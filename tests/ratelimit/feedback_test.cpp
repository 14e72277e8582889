#include <gtest/gtest.h>

#include "ratelimit/fixture.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimittest {
namespace {

using httpclient::HTTPHeader;

HTTPHeader Headers(std::vector<std::pair<std::string, std::string>> entries) {
  HTTPHeader h;
  for (auto& [k, v] : entries) h.Add(k, v);
  return h;
}

class FeedbackTest : public RegistryTest {
 protected:
  // Admits one request to "h" and reports the answer; the pause it leaves.
  std::chrono::milliseconds Answer(int status, const HTTPHeader& header = {}) {
    auto permit = reg_.Acquire({}, {.Host = "h", .MaxWait = -1ns});
    EXPECT_TRUE(permit.ok()) << permit.error().Text();
    if (!permit.ok()) return {};
    (*permit)->Done({.Status = status, .Header = &header, .Latency = 30ms});
    return PauseLeft();
  }
  std::chrono::milliseconds PauseLeft() {
    auto snap = reg_.SnapshotHost("h");
    return std::chrono::milliseconds(std::max<std::int64_t>(snap->PausedUntil - NowMs(), 0));
  }
  // Lets the pause run out.
  void WaitOut() { fake_.Advance(PauseLeft()); }
};

TEST_F(FeedbackTest, BackOffDoublesFromFiveSecondsAndTeapotsWaitTwoMinutes) {
  struct Case {
    int status;
    std::vector<std::chrono::seconds> want;
  } cases[] = {
      {429, {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {418, {120s, 120s, 120s, 120s, 120s, 160s, 300s, 300s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    reg_.Resume("h");
    for (auto want : c.want) {
      EXPECT_EQ(Answer(c.status), want);
      WaitOut();
    }
  }
}

TEST_F(FeedbackTest, RetryAfterIsTakenAsGivenAndOtherAnswersEndTheStreak) {
  EXPECT_EQ(Answer(429, Headers({{"Retry-After", "30"}})), 30s);
  WaitOut();
  EXPECT_EQ(Answer(429), 10s) << "second in the streak";
  WaitOut();
  EXPECT_EQ(Answer(200), 0s);
  EXPECT_EQ(Answer(429), 5s) << "a 200 ended the streak";
  WaitOut();
  EXPECT_EQ(Answer(418, Headers({{"Retry-After", "10"}})), 10s) << "a stated delay holds for 418 too";
  WaitOut();
  Drain();
  EXPECT_EQ(Answer(429, Headers({{"retry-after-ms", "1500"}})), 1500ms);
  auto events = Drain();
  ASSERT_EQ(Kinds(events), std::vector<std::string>({"paused"}));
  EXPECT_EQ(events[0].Detail, "status 429, backoff 1.5s");
  EXPECT_EQ(events[0].Host, "h");
  EXPECT_EQ(events[0].Caller, "");
}

TEST_F(FeedbackTest, AnAnswerReplacesALongerAdminPause) {
  reg_.Pause("h", 1h, "admin");
  auto permit = reg_.Acquire({}, {.Host = "h", .Caller = {.Class = "background"}, .MaxWait = 2h});
  ASSERT_TRUE(permit.ok());  // slept the hour
  reg_.Pause("h", 1h, "admin again");
  HTTPHeader h = Headers({{"Retry-After", "7"}});
  (*permit)->Done({.Status = 429, .Header = &h});
  EXPECT_EQ(PauseLeft(), 7s);
}

TEST_F(FeedbackTest, FailuresWithoutAnAnswerLeaveThePauseAlone) {
  EXPECT_EQ(Answer(429), 5s);
  WaitOut();
  auto permit = reg_.Acquire({}, {.Host = "h"});
  ASSERT_TRUE(permit.ok());
  (*permit)->Done({.Status = 0, .Err = global::Error::New("connection reset"), .Latency = 2s});
  (*permit)->Done({.Status = 200});  // counted once only
  ratelimit::Done(nullptr, {.Status = 200});
  EXPECT_EQ(Answer(429), 10s) << "the failure kept the streak";
  auto c = reg_.SnapshotHost("h")->Totals;
  EXPECT_EQ(c.Errors, 1);
  EXPECT_EQ(c.Status2xx, 0);
  EXPECT_EQ(c.Status429, 2);
  EXPECT_EQ(c.LatencyMs, 60) << "the failure's two seconds are not a latency";
}

TEST(RetryAfter, FormsAndBounds) {
  const clk::TimePoint now = clk::FromUnix(784'111'777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"none", {}, 0s},
      {"milliseconds", {{"Retry-After-Ms", "1500"}}, 1500ms},
      {"milliseconds first", {{"Retry-After", "9"}, {"Retry-After-Ms", "250"}}, 250ms},
      {"text milliseconds fall through", {{"Retry-After-Ms", "soon"}, {"Retry-After", "2"}}, 2s},
      {"seconds", {{"retry-after", "5"}}, 5s},
      {"seconds capped at an hour", {{"Retry-After", "7200"}}, 1h},
      {"milliseconds capped at an hour", {{"Retry-After-Ms", "99999999999999999"}}, 1h},
      {"seconds past int64", {{"Retry-After", "999999999999999999999"}}, 0s},
      {"negative", {{"Retry-After", "-5"}}, 0s},
      {"zero", {{"Retry-After", "0"}}, 0s},
      {"fraction", {{"Retry-After", "1.5"}}, 0s},
      {"IMF date", {{"Retry-After", "Sun, 06 Nov 1994 08:51:07 GMT"}}, 90s},
      {"obsolete date", {{"Retry-After", "Sunday, 06-Nov-94 08:50:07 GMT"}}, 30s},
      {"asctime date", {{"Retry-After", "Sun Nov  6 08:49:47 1994"}}, 10s},
      {"date in the past", {{"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}, 0s},
      {"date far ahead", {{"Retry-After", "Fri, 06 Nov 1998 08:49:37 GMT"}}, 1h},
      {"garbage", {{"Retry-After", "tomorrow"}}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ratelimit::ParseRetryAfter(Headers(c.headers), now), c.want);
  }
}

TEST(ServerUsage, StandardAndDeclaredHeaders) {
  const std::vector<ratelimit::UsageHeader> declared = {
      {.Prefix = "x-mbx-used-weight-", .Name = "weight", .Field = "used"},
      {.Prefix = "x-mbx-order-count-", .Name = "orders", .Field = "limit"},
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<ratelimit::UsageHeader> declared;
    std::vector<std::string> want;  // name used/limit/remaining
  } cases[] = {
      {"standard pair in any case",
       {{"X-RateLimit-Remaining-Requests", "10"}, {"x-ratelimit-limit-requests", "100"}},
       {},
       {"requests -/100/10"}},
      {"tokens and the anthropic names",
       {{"anthropic-ratelimit-tokens-limit", "8000"}, {"Anthropic-RateLimit-Tokens-Remaining", "7000"},
        {"ratelimit-limit", "50"}},
       {},
       {"requests -/50/-", "tokens -/8000/7000"}},
      {"declared prefix names the row", {{"X-MBX-USED-WEIGHT-1M", "5"}, {"x-mbx-order-count-10s", "7"}}, declared,
       {"orders10s -/7/-", "weight1m 5/-/-"}},
      {"undeclared prefix is ignored", {{"x-mbx-used-weight-1m", "5"}}, {}, {}},
      {"decimals, dates and text give nothing",
       {{"x-ratelimit-remaining", "12.5"}, {"x-ratelimit-limit", "Tue, 01 Jan 2030 00:00:00 GMT"}},
       {},
       {}},
  };
  auto show = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& row : ratelimit::ParseServerUsage(Headers(c.headers), c.declared)) {
      got.push_back(row.Name + " " + show(row.Used) + "/" + show(row.Limit) + "/" + show(row.Remaining));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FeedbackTest, UsageRowsAreKeptUntilAnAnswerBringsNewOnes) {
  ASSERT_FALSE(reg_.Declare({.Host = "h",
                             .Source = "manifest",
                             .Owner = "binance",
                             .Rules = {PerSecond("r", 100)},
                             .UsageHeaders = {{.Prefix = "x-mbx-used-weight-", .Name = "weight", .Field = "used"}}}));
  Answer(200, Headers({{"x-mbx-used-weight-1m", "42"}}));
  Answer(200, Headers({{"x-mbx-used-weight-1m", "12.5"}}));
  Answer(200);
  auto server = reg_.SnapshotHost("h")->Server;
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].Name, "weight1m");
  EXPECT_EQ(server[0].Used, 42);
  EXPECT_EQ(server[0].UpdatedAt, NowMs());
}

}  // namespace
}  // namespace ratelimittest
