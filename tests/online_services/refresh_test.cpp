// The parts of the link routes that need no server: reading probe targets,
// the pause between refresh cycles and one refresh cycle over the users.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "clk/clock.hpp"
#include "ddns/ddns.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "online_services/fixture.hpp"
#include "online_services/routes/routes.hpp"
#include "online_services/stub.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"

namespace {

using online_services::routes::ParseReachabilityTarget;
using ostest::Envelope;
using ostest::Reply;
using ostest::Request;
using ostest::Stub;

TEST(ReachabilityTarget, ReadsHostsAddressesAndPorts) {
  struct Case {
    const char* in;
    std::string host;
    int port;
  } ok[] = {
      {"example.com", "example.com", 443},
      {"  Example.COM  ", "example.com", 443},
      {"HTTPS://Example.COM:8443/path?q=1#f", "example.com", 8443},
      {"example.com:", "example.com", 443},
      {"[2001:DB8::1]", "2001:db8::1", 443},
      {"https://[::1]:9443", "::1", 9443},
      {"198.51.100.7:65535", "198.51.100.7", 65535},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto t = ParseReachabilityTarget(c.in);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(ReachabilityTarget, RefusesWithTheSentenceOfTheFirstFailedCheck) {
  struct Case {
    const char* in;
    std::string sentence;
  } bad[] = {
      {"http://example.com", "Only https addresses can be checked."},
      {"ftp://user@example.com", "Only https addresses can be checked."},
      {"https://user@example.com", "Addresses with a username or password are not accepted."},
      {"user:pw@example.com:443", "Addresses with a username or password are not accepted."},
      {"example.com:0", "The port must be between 1 and 65535."},
      {"example.com:70000", "The port must be between 1 and 65535."},
      {"example.com:99999999999999999999", "The port must be between 1 and 65535."},
      {"example.com:44x", "Enter a hostname, an IP address or an https address."},
      {"[::1", "Enter a hostname, an IP address or an https address."},
      {"exa mple.com", "Enter a hostname, an IP address or an https address."},
      {"https://", "Enter a hostname or an IP address."},
      {":8443", "Enter a hostname or an IP address."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto t = ParseReachabilityTarget(c.in);
    ASSERT_FALSE(t.ok());
    const auto* ext = global::AsExtError(t.error());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->Code, 1009);
    EXPECT_EQ(ext->UserMessage, c.sentence);
  }
}

class RefreshTest : public ostest::ClientFixture {};

TEST_F(RefreshTest, PauseIsTheIntervalPlusADrawnJitterAndNeverZero) {
  struct Case {
    std::int64_t interval, jitter;
    std::int64_t min_minutes, max_minutes;  // inclusive
  } cases[] = {
      {60, 5, 60, 64},  // defaults
      {10, 1, 10, 10},  // [0, 1) draws 0
      {10, 0, 10, 10},  // no jitter
      {10, -3, 10, 10},
      {0, 0, 60, 60},   // an interval below 1 minute counts as 60
      {-5, 2, 60, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << "/" << c.jitter);
    ASSERT_FALSE(Core().SetInt(0, "onlineServices.tokenRefreshInterval", c.interval));
    ASSERT_FALSE(Core().SetInt(0, "onlineServices.tokenRefreshIntervalJitter", c.jitter));
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      auto d = std::chrono::duration_cast<std::chrono::minutes>(online_services::routes::NextRefreshDelay()).count();
      EXPECT_GE(d, c.min_minutes);
      EXPECT_LE(d, c.max_minutes);
      seen.insert(d);
    }
    // Every whole minute of the range is drawn.
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), c.max_minutes - c.min_minutes + 1);
  }
}

TEST_F(RefreshTest, CycleRenewsChangedTokensSkipsUnlinkedUsersAndSurvivesFailures) {
  const std::uint64_t cid = cid_;  // refresh refused
  const std::uint64_t dee = dee_;  // token unchanged
  Link(ann_, "uuid-ann", "token-ann");
  SetText(bob_, online_services::kUUIDKey.name, "uuid-bob");  // waiting, no token
  Link(cid, "uuid-cid", "token-cid");
  Link(dee, "uuid-dee", "token-dee");
  Stub stub("127.0.0.1", 0, [](const Request& r) {
    std::string who = r.Header("X-AUTH");
    if (who == "uuid-ann") return Envelope(true, R"({"token":"token-ann-2","hasChanged":true})");
    if (who == "uuid-cid") return Reply{.status = 500, .reason = "Internal Server Error"};
    return Envelope(true, R"({"token":"ignored","hasChanged":false})");
  });
  SetText(0, online_services::kBaseURLKey.name, stub.URL());
  logging::Capture log;
  online_services::routes::RunRefreshCycle(context::Background());
  std::vector<std::string> asked;
  for (const auto& r : stub.Requests()) {
    EXPECT_EQ(r.target, "/pubrest/accounting/token/refresh");
    asked.push_back(r.Header("X-AUTH"));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"uuid-ann", "uuid-cid", "uuid-dee"}));
  EXPECT_EQ(Core().Get(ann_, online_services::kTokenKey), "token-ann-2");
  EXPECT_EQ(Core().Get(cid, online_services::kTokenKey), "token-cid");
  EXPECT_EQ(Core().Get(dee, online_services::kTokenKey), "token-dee");
  EXPECT_TRUE(log.Contains(logging::Level::kError, "[online-services] failed to send refresh request"));
  EXPECT_EQ(log.Text().find("token-"), std::string::npos);  // no token in any line
}

}  // namespace

namespace {

TEST_F(RefreshTest, WebCommandLineUnlinksThroughTheServices) {
  global::Installed<webcli::cmdonlineservices::internal::State> cli = webcli::cmdonlineservices::InstallState();
  online_services::routes::UseForWebCommandLine();
  Link(ann_, "uuid-ann", "token-ann");
  Reply answer = Envelope(false, "null", 1000);
  Stub stub("127.0.0.1", 0, [&](const Request&) { return answer; });
  SetText(0, online_services::kBaseURLKey.name, stub.URL());
  // Refused: the service's sentence, and the link stays.
  std::string out = webcli::cmdonlineservices::Run("online-services unlink", ann_);
  EXPECT_NE(out.find("Failed to unlink from online services: Failed to unlink from online services. Please try again later."),
            std::string::npos)
      << out;
  EXPECT_EQ(Core().Get(ann_, online_services::kUUIDKey), "uuid-ann");
  // Accepted: the link is cleared as the unlink route clears it, and the
  // parts that hang on it hear of it.
  std::vector<std::uint64_t> unlinked;
  events::Default().Subscribe<events::OnlineServicesUnlinked>(
      [&](const events::OnlineServicesUnlinked& e) { unlinked.push_back(e.UserID); });
  ASSERT_FALSE(Core().Set(ann_, online_services::kWaitingKey, true));
  answer = Envelope(true, "null");
  out = webcli::cmdonlineservices::Run("online-services unlink", ann_);
  EXPECT_NE(out.find("Successfully unlinked from online services."), std::string::npos) << out;
  EXPECT_EQ(Core().Get(ann_, online_services::kUUIDKey), "");
  EXPECT_FALSE(Core().Get(ann_, online_services::kWaitingKey));
  EXPECT_EQ(unlinked, std::vector<std::uint64_t>{ann_});
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/pubrest/accounting/a/unlink");
  EXPECT_EQ(reqs[1].Header("X-AUTH"), "uuid-ann");
  cli.Reset();
}

}  // namespace

namespace {

// The address report keeps its outcome for the web client: a failure's
// cause stays until the next success clears it.
TEST_F(RefreshTest, AddressReportRecordsFailuresUntilASuccess) {
  Link(ann_, "uuid-ann", "token-ann");
  ASSERT_FALSE(Core().SetString(0, "ddns.hostname", "given-name"));
  ASSERT_FALSE(Core().SetBool(0, "ddns.isActive", true));
  ASSERT_FALSE(Core().SetInt(0, "ddns.registrationUserID", static_cast<std::int64_t>(ann_)));
  ASSERT_FALSE(Core().SetString(0, "ddns.lastReportedIp", "192.0.2.1"));
  Reply answer = Envelope(false, "null", 1018);
  Stub stub("127.0.0.1", 0, [&](const Request&) { return answer; });
  SetText(0, online_services::kBaseURLKey.name, stub.URL());
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(clock);

  auto err = ddns::AutoUpdate(context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to auto-update DDNS IP: no DDNS account found");
  EXPECT_EQ(Core().GetString(0, "ddns.lastUpdateError"), "no DDNS account found");  // the cause, not the sentence
  EXPECT_EQ(Core().GetString(0, "ddns.lastReportedIp"), "192.0.2.1");
  EXPECT_EQ(Core().GetTime(0, "ddns.lastIpUpdate").String(), "2023-11-14T22:13:20Z");

  answer = Envelope(true, R"({"current_ip":"198.51.100.9","changed":true})");
  clock.Advance(std::chrono::minutes(5));
  EXPECT_FALSE(ddns::AutoUpdate(context::Background()));
  EXPECT_EQ(Core().GetString(0, "ddns.lastUpdateError"), "");
  EXPECT_EQ(Core().GetString(0, "ddns.lastReportedIp"), "198.51.100.9");
  EXPECT_EQ(Core().GetTime(0, "ddns.lastIpUpdate").String(), "2023-11-14T22:18:20Z");
  for (const auto& r : stub.Requests()) {
    EXPECT_EQ(r.target, "/pubrest/ddns/av/update-ip?hostname=given-name");
    EXPECT_EQ(r.Header("X-AUTH"), "uuid-ann");  // the registration user's credentials
  }
}

}  // namespace
