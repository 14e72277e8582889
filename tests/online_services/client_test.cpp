// The online-services client against loopback stand-ins on 127.0.0.1 and
// ::1: credentials, base URL resolution, the mapping of replies onto
// codes and sentences, token refresh, the reachability reasons, the
// verification poll on a fake clock and the IPv4-then-IPv6 address report.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clk/clock.hpp"
#include "edition/edition.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "online_services/client.hpp"
#include "online_services/fixture.hpp"
#include "online_services/stub.hpp"
#include "program/keys.hpp"
#include "support/loopback.hpp"

namespace {

using online_services::Client;
using ostest::Envelope;
using ostest::Reply;
using ostest::Request;
using ostest::Stub;

const global::ExtError& Ext(const global::Error& err) {
  static const global::ExtError none;
  const auto* ext = global::AsExtError(err);
  EXPECT_NE(ext, nullptr) << err.Text();
  return ext != nullptr ? *ext : none;
}

class ClientTest : public ostest::ClientFixture {
 protected:
  std::unique_ptr<Stub> stub_;
  Reply reply_ = Envelope(true, "null");

  void SetUp() override {
    ostest::ClientFixture::SetUp();
    stub_ = std::make_unique<Stub>("127.0.0.1", 0, [this](const Request&) { return reply_; });
    SetText(0, online_services::kBaseURLKey.name, stub_->URL());
  }
  void TearDown() override {
    stub_.reset();
    ostest::ClientFixture::TearDown();
  }
};

TEST_F(ClientTest, CredentialsGoOnlyToAccountPathsAndOnlyTheUsersOwn) {
  Link(ann_, "uuid-ann", "token-ann");
  Link(bob_, "uuid-bob", "token-bob");
  Client ann(ann_);
  (void)ann.Signup("a@example.com");               // no credentials
  (void)ann.ResendVerification("a@example.com");   // /a/
  (void)ann.RegisterDdns("host");                  // /av/
  (void)ann.Refresh("token-ann");                  // the refresh path
  (void)ann.CheckReachability("example.com", 443); // no credentials
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    std::string target;
    bool creds;
  } want[] = {{"/pubrest/accounting/signup", false},
              {"/pubrest/accounting/a/verify/resend", true},
              {"/pubrest/ddns/av/register", true},
              {"/pubrest/accounting/token/refresh", true},
              {"/pubrest/accounting/reachability/check", false}};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[i].Header("Authorization"), want[i].creds ? "Bearer token-ann" : "");
    EXPECT_EQ(reqs[i].Header("X-AUTH"), want[i].creds ? "uuid-ann" : "");
  }
  // The token rests sealed in the settings table, never in the clear.
  auto rows = db::MainDB().Query("SELECT \"value\" FROM settings WHERE \"key\" = ? AND user_id = ?",
                                 {std::string("app.onlineServices.token"), static_cast<std::int64_t>(ann_)});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].Text().find("token-ann"), std::string::npos);
}

TEST_F(ClientTest, UuidWithoutTokenSendsOnlyXAuthAndABasePathWithASlashASegmentQualifies) {
  SetText(ann_, online_services::kUUIDKey.name, "uuid-ann");
  Client ann(ann_, {.base_url = stub_->URL() + "/a/base"});
  (void)ann.Signup("a@example.com");
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/a/base/pubrest/accounting/signup");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("X-AUTH"), "uuid-ann");
}

TEST_F(ClientTest, BaseURLFollowsDeveloperOverrideThenFlagThenSetting) {
  struct Case {
    const char* name;
    bool developer;
    bool override_on;
    std::string override_url;
    std::string flag;
    std::string want;
  } cases[] = {
      {"setting alone, slashes trimmed", false, false, "", "", "https://setting.example"},
      {"flag over setting", false, false, "", "https://flag.example/", "https://flag.example"},
      {"override ignored without developer mode", false, true, "https://dev.example", "", "https://setting.example"},
      {"empty override ignored", true, true, "", "https://flag.example", "https://flag.example"},
      {"override switch off", true, false, "https://dev.example", "", "https://setting.example"},
      {"override in force", true, true, "https://dev.example///", "https://flag.example", "https://dev.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(0, online_services::kBaseURLKey.name, "https://setting.example//");
    ASSERT_FALSE(Core().SetBool(0, server::kDeveloperMode.name, c.developer));
    ASSERT_FALSE(Core().Set(0, online_services::kOverrideEnabledKey, c.override_on));
    SetText(0, online_services::kOverrideURLKey.name, c.override_url);
    online_services::SetCommandLineBaseURL(c.flag);
    EXPECT_EQ(online_services::EffectiveBaseURL(), c.want);
  }
}

// Each operation's refusals: code and sentence as users see them.
TEST_F(ClientTest, RefusalsMapOntoCodesAndSentences) {
  Link(ann_, "uuid-ann", "token-ann");
  Client ann(ann_);
  using Op = std::function<global::Error()>;
  Op signup = [&] { return ann.Signup("a@example.com").error(); };
  Op reg = [&] { return ann.RegisterDdns("h").error(); };
  Op acme_create = [&] { return ann.CreateACMEChallenge("h", "t"); };
  Op acme_delete = [&] { return ann.DeleteACMEChallenge("h", "t"); };
  Op unreg = [&] { return ann.UnregisterDdns("h"); };
  Op unlink = [&] { return ann.Unlink(); };
  Op email = [&] { return ann.ChangeEmail("b@example.com"); };
  Op refresh = [&] { return ann.Refresh("token-ann").error(); };
  Op resend = [&] { return ann.ResendVerification("a@example.com"); };
  const std::string kFormat = "Unexpected response format from the online services. Please try again later.";
  const std::string kData = "Failed to read response data from the online services. Please try again later.";
  struct Case {
    const char* name;
    Op op;
    Reply reply;
    int code;  // 0: success
    std::string sentence;
  } cases[] = {
      {"signup 500", signup, Reply{.status = 500, .reason = "Internal Server Error", .body = "{}"}, 1000,
       "Failed to send sign up request to the online services. Please try again later."},
      {"signup body not JSON", signup, Reply{.body = "<html>"}, 1000,
       "Failed to send sign up request to the online services. Please try again later."},
      {"signup remote code", signup, Envelope(false, "null", 1001), 1000,
       "Failed to register with online services. Please try again later."},
      {"signup data a list", signup, Envelope(true, "[]"), 1000, kFormat},
      {"signup without token", signup, Envelope(true, R"({"uuid":"u1"})"), 1000, kData},
      {"register 1009 sentence", reg, Envelope(false, R"("Hostname is taken.")", 1009), 1009, "Hostname is taken."},
      {"register other refusal", reg, Envelope(false, "null", 1018), 1000,
       "Failed to register DDNS hostname with online services. Please try again later."},
      {"register without hostname", reg, Envelope(true, R"({"hostname":""})"), 1000, kData},
      {"acme create 1018", acme_create, Envelope(false, "null", 1018), 1018,
       "DDNS hostname not found. Please register a DDNS hostname first."},
      {"acme create 1009", acme_create, Envelope(false, R"("bad token")", 1009), 1009, "bad token"},
      {"acme create other", acme_create, Envelope(false, "null", 1000), 1000,
       "Failed to create ACME challenge with online services. Please try again later."},
      {"acme create ok", acme_create, Envelope(true, "null"), 0, ""},
      {"acme delete unknown counts as done", acme_delete, Envelope(false, "null", 1018), 0, ""},
      {"acme delete refused", acme_delete, Envelope(false, "null", 1000), 1000,
       "Failed to delete ACME challenge with online services. Please try again later."},
      {"unregister unknown counts as done", unreg, Envelope(false, "null", 1018), 0, ""},
      {"unregister refused", unreg, Envelope(false, "null", 1000), 1000,
       "Failed to unregister DDNS from online services. Please try again later."},
      {"unlink unknown counts as done", unlink, Envelope(false, "null", 1018), 0, ""},
      {"unlink 502", unlink, Reply{.status = 502, .reason = "Bad Gateway"}, 1000,
       "Failed to send unlink request to the online services. Please try again later."},
      {"email taken", email, Envelope(false, "null", 1001), 1022,
       "This email is already assigned to another online services account."},
      // Another refusal is not told as a taken address.
      {"email other code", email, Envelope(false, "null", 1005), 1000,
       "Failed to update email of your online services account. Please try again later."},
      {"refresh remote code", refresh, Envelope(false, "null", 1026), 1000,
       "Failed to refresh token. Please try to sign in again."},
      {"resend refused", resend, Envelope(false, "null", 0), 1000,
       "Failed to resend verification email. Please try again later."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    global::Error err = c.op();
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(Ext(err).Code, c.code);
    EXPECT_EQ(Ext(err).UserMessage, c.sentence);
  }
}

TEST_F(ClientTest, SuccessfulRepliesGiveTheirData) {
  Link(ann_, "uuid-ann", "token-ann");
  Client ann(ann_);
  reply_ = Envelope(true, R"({"uuid":"u-1","token":"t-1"})");
  auto made = ann.Signup("a@example.com");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->UUID, "u-1");
  EXPECT_EQ(made->Token, "t-1");
  EXPECT_EQ(nlohmann::json::parse(stub_->Requests().back().body), nlohmann::json({{"email", "a@example.com"}}));

  reply_ = Envelope(true, R"({"hostname":"given-name"})");
  auto host = ann.RegisterDdns("asked-name");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, "given-name");

  // Availability: the reply's result is the answer, whatever the code.
  reply_ = Envelope(false, "null", 1009);
  auto taken = ann.CheckHostnameAvailability("x");
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(*taken);
  reply_ = Envelope(true, "null");
  auto free = ann.CheckHostnameAvailability("x");
  ASSERT_TRUE(free.ok());
  EXPECT_TRUE(*free);
  reply_ = Reply{.status = 503, .reason = "Service Unavailable"};
  auto down = ann.CheckHostnameAvailability("x");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(Ext(down.error()).UserMessage, "Failed to check hostname availability. Please try again later.");
}

TEST_F(ClientTest, RefreshKeepsTheTokenUnlessTheServiceChangedIt) {
  Link(ann_, "uuid-ann", "token-ann");
  Client ann(ann_);
  reply_ = Envelope(true, R"({"token":"token-new","hasChanged":false})");
  auto same = ann.Refresh("token-ann");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->Changed);
  EXPECT_EQ(same->Token, "token-ann");
  reply_ = Envelope(true, R"({"token":"token-new","hasChanged":true})");
  auto renewed = ann.Refresh("token-ann");
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(renewed->Changed);
  EXPECT_EQ(renewed->Token, "token-new");
  reply_ = Envelope(true, R"({"hasChanged":true})");
  auto missing = ann.Refresh("token-ann");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Ext(missing.error()).UserMessage,
            "Failed to read response data from the online services. Please try again later.");
}

TEST_F(ClientTest, ReachabilityReasons) {
  const std::string product = edition::Current().Branding.ProductName;
  Client ann(ann_);
  struct Case {
    const char* name;
    Reply reply;
    std::string reason;
    std::string sentence;  // empty: success
  } cases[] = {
      {"rate limited", Reply{.status = 429, .reason = "Too Many Requests"}, "rate-limited",
       product + " online service could not run the reachability check."},
      {"other status", Reply{.status = 500, .reason = "Internal Server Error"}, "rejected",
       product + " online service could not run the reachability check."},
      {"unreadable body", Reply{.body = "not json"}, "rejected",
       product + " online service could not run the reachability check."},
      {"result false", Envelope(false, R"({"reachable":true})"), "rejected",
       product + " online service rejected the reachability check."},
      {"null data", Envelope(true, "null"), "rejected", product + " online service rejected the reachability check."},
      {"ran", Envelope(true, R"({"reachable":true,"dnsOk":true,"tlsOk":false,"httpStatus":404,"latencyMs":12,"hint":"h"})"),
       "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    auto out = ann.CheckReachability("example.com", 8443);
    EXPECT_EQ(out.result.Reason, c.reason);
    if (c.sentence.empty()) {
      EXPECT_FALSE(out.err);
      EXPECT_TRUE(out.result.Available);
      EXPECT_TRUE(out.result.Reachable);
      EXPECT_TRUE(out.result.DNSOk);
      EXPECT_FALSE(out.result.TLSOk);
      EXPECT_EQ(out.result.HTTPStatus, 404);
      EXPECT_EQ(out.result.LatencyMs, 12);
      EXPECT_EQ(nlohmann::json::parse(stub_->Requests().back().body),
                nlohmann::json({{"host", "example.com"}, {"port", 8443}}));
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_FALSE(out.result.Available);
      EXPECT_FALSE(out.result.Reachable);
      EXPECT_EQ(Ext(out.err).Code, 1000);
      EXPECT_EQ(Ext(out.err).UserMessage, c.sentence);
    }
  }
  // Nobody listening: no response at all.
  const testsupport::RefusingLoopbackPort refusing;
  Client nowhere(ann_, {.base_url = "http://127.0.0.1:" + std::to_string(refusing.Port())});
  auto out = nowhere.CheckReachability("example.com", 443);
  EXPECT_EQ(out.result.Reason, "service-unreachable");
  EXPECT_TRUE(out.err);
}

TEST_F(ClientTest, VerificationPollAsksEveryIntervalUntilVerifiedOrTheDeadline) {
  Link(ann_, "uuid-ann", "token-ann");
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  std::atomic<int> asked{0};
  stub_->SetHandler([&](const Request& r) {
    if (r.target != "/pubrest/accounting/a/verify/status") return Reply{.status = 404, .reason = "Not Found"};
    int n = ++asked;
    if (n == 1) return Reply{.status = 500, .reason = "Internal Server Error"};  // ignored
    if (n == 2) return Envelope(true, R"("true")");                             // a text is not the boolean
    return Envelope(true, "true");
  });
  Client ann(ann_);
  auto verified = std::async(std::launch::async, [&] {
    return ann.PollForVerificationUpdate("uuid-ann", {.interval = std::chrono::seconds(3),
                                                      .deadline = std::chrono::hours(3),
                                                      .clock = &clock});
  });
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(asked.load(), tick);  // nothing before the first tick
    clock.Advance(std::chrono::seconds(3));
    while (asked.load() == tick) std::this_thread::yield();
  }
  EXPECT_FALSE(verified.get());
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"uuid", "uuid-ann"}}));
  EXPECT_EQ(reqs[0].Header("X-AUTH"), "uuid-ann");

  // Never verified: the deadline ends the wait with 1024.
  stub_->SetHandler([](const Request&) { return Envelope(true, "false"); });
  auto late = std::async(std::launch::async, [&] {
    return ann.PollForVerificationUpdate("uuid-ann", {.interval = std::chrono::seconds(3),
                                                      .deadline = std::chrono::seconds(10),
                                                      .clock = &clock});
  });
  while (late.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::seconds(3));
  }
  auto err = late.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(Ext(err).Code, 1024);
  EXPECT_EQ(Ext(err).UserMessage, "Account wasn't verified within time.");
  EXPECT_EQ(stub_->Requests().size(), 3u + 3u);  // at 3, 6 and 9 seconds
}

TEST_F(ClientTest, VerificationPollEndsWithItsContext) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Client ann(ann_, {.context = ctx});
  auto polled = std::async(std::launch::async, [&] {
    return ann.PollForVerificationUpdate("u", {.clock = &clock});
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  auto err = polled.get();
  EXPECT_TRUE(err);
  EXPECT_EQ(global::AsExtError(err), nullptr);  // the context's error, not a timeout
  EXPECT_TRUE(stub_->Requests().empty());
}

// The address report: one request per family on "localhost", which both
// stubs share by port number.
class AddressReportTest : public ostest::ClientFixture {
 protected:
  void SetUp() override {
    ostest::ClientFixture::SetUp();
    if (!ostest::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    Link(ann_, "uuid-ann", "token-ann");
  }
  static Reply Answer(const std::string& ip) {
    return Envelope(true, R"({"hostname":"h.example","current_ip":")" + ip + R"(","previous_ip":"","current_ipv4":")" +
                              (ip.find(':') == std::string::npos ? ip : "") + R"(","current_ipv6":")" +
                              (ip.find(':') != std::string::npos ? ip : "") + R"(","changed":true})");
  }
};

TEST_F(AddressReportTest, IPv4FailingAndIPv6SucceedingGivesTheIPv6Result) {
  auto v6 = std::make_unique<Stub>("::1", 0, [](const Request&) { return Answer("2001:db8::7"); });
  // Nothing listens on 127.0.0.1 at that port: the IPv4 attempt fails.
  online_services::Client ann(ann_, {.base_url = "http://localhost:" + std::to_string(v6->Port())});
  logging::Capture log;
  auto got = ann.UpdateDdnsIP("my host");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CurrentIP, "2001:db8::7");
  EXPECT_EQ(got->CurrentIPv6, "2001:db8::7");
  EXPECT_TRUE(got->Changed);
  auto reqs = v6->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/pubrest/ddns/av/update-ip?hostname=my+host");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer token-ann");
  // The IPv4 failure is still in the log, and the token never is.
  EXPECT_TRUE(log.Contains(logging::Level::kError, "[online-services] ddns: failed to update DDNS IP"));
  EXPECT_EQ(log.Text().find("token-ann"), std::string::npos);
}

TEST_F(AddressReportTest, BothFamiliesAskedInOrderAndIPv4Wins) {
  auto v4 = std::make_unique<Stub>("127.0.0.1", 0, [](const Request&) { return Answer("198.51.100.4"); });
  std::unique_ptr<Stub> v6;
  try {
    v6 = std::make_unique<Stub>("::1", v4->Port(), [](const Request&) { return Answer("2001:db8::7"); });
  } catch (const std::exception&) {
    GTEST_SKIP() << "port " << v4->Port() << " is taken on ::1";
  }
  online_services::Client ann(ann_, {.base_url = "http://localhost:" + std::to_string(v4->Port())});
  auto got = ann.UpdateDdnsIP("");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CurrentIP, "198.51.100.4");
  ASSERT_EQ(v4->Requests().size(), 1u);
  ASSERT_EQ(v6->Requests().size(), 1u);  // asked although IPv4 answered
  EXPECT_EQ(v4->Requests()[0].target, "/pubrest/ddns/av/update-ip");

  // Both refuse: the IPv4 attempt's error, mapped.
  v4->SetHandler([](const Request&) { return Envelope(false, "null", 1018); });
  v6->SetHandler([](const Request&) { return Envelope(false, "null", 1000); });
  auto none = ann.UpdateDdnsIP("h");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(Ext(none.error()).Code, 1018);
  EXPECT_EQ(Ext(none.error()).UserMessage, "No DDNS account found.");
}

TEST_F(ClientTest, InstallationIDIsMadeOnceAndKept) {
  std::string first = online_services::EnsureInstallationID();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(online_services::EnsureInstallationID(), first);
  EXPECT_EQ(Core().Get(0, online_services::kInstallationIDKey), first);
}

}  // namespace
