// The link and dynamic DNS routes as users meet them: the serve command
// started in this process on SQLite and on the private PostgreSQL server,
// pointed with --online-services-override-base-url at a loopback stand-in
// of the online services on 127.0.0.1 or ::1, driven over HTTP with
// sign-up, sign-in, the CSRF token and a browser socket.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "ddns/ddns.hpp"
#include "edition/edition.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "online_services/client.hpp"
#include "online_services/routes/routes.hpp"
#include "online_services/stub.hpp"
#include "scheduler/scheduler.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "web/socket_client.hpp"
#include "web/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostest::Envelope;
using ostest::Reply;
using ostest::Request;
using ostest::Stub;
using testsupport::RawClient;
using testsupport::RawResponse;

constexpr const char* kPassword = "Correct-Horse-9";

// The stand-in's scripted state.
struct Service {
  std::mutex mu;
  bool verified = false;
  int reachability_status = 200;
  std::string registered = "given-name";
  bool hostname_free = true;

  Reply Handle(const Request& r) {
    std::lock_guard lock(mu);
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/pubrest/accounting/signup") return Envelope(true, R"({"uuid":"uuid-1","token":"token-1"})");
    if (path == "/pubrest/accounting/a/verify/status") return Envelope(true, verified ? "true" : "false");
    if (path == "/pubrest/accounting/a/unlink") return Envelope(true, "null");
    if (path == "/pubrest/accounting/a/verify/resend") return Envelope(true, "null");
    if (path == "/pubrest/accounting/token/refresh") return Envelope(true, R"({"token":"token-2","hasChanged":true})");
    if (path == "/pubrest/accounting/reachability/check") {
      if (reachability_status != 200) return Reply{.status = reachability_status, .reason = "Too Many Requests"};
      return Envelope(true, R"({"reachable":true,"dnsOk":true,"tlsOk":true,"httpStatus":200,"latencyMs":5})");
    }
    if (path == "/pubrest/ddns/av/register") return Envelope(true, R"({"hostname":")" + registered + R"("})");
    if (path == "/pubrest/ddns/av/hostname/available") return Envelope(hostname_free, "null");
    if (path == "/pubrest/ddns/av/unregister") return Envelope(false, "null", 1018);
    if (path == "/pubrest/ddns/av/update-ip") {
      return Envelope(true, R"({"hostname":"given-name","current_ip":"198.51.100.9","current_ipv4":"198.51.100.9","changed":true})");
    }
    return Reply{.status = 404, .reason = "Not Found"};
  }
};

using Param = std::tuple<db::Dialect, std::string>;

class OnlineRoutesTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const auto [dialect, host] = GetParam();
    if (host == "::1" && !ostest::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    testsupport::BlockStopSignals();  // before the stub's threads start
    stub_ = std::make_unique<Stub>(host, 0, [this](const Request& r) { return service_.Handle(r); });
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    server_.emplace(testsupport::ServerOptions{.dialect = dialect, .configure = [&](cmd::Context& c) {
                                                c.serve.online_services_override_base_url = stub_->URL() + "/";
                                                c.serve.encryption_secret = *secret;
                                              }});
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady()) << "server did not start";
    dir_ = server_->Dir();
    port_ = server_->Port();
    online_services::routes::SetPollOptions({.interval = std::chrono::seconds(3), .clock = &clock_});
    events::Default().Subscribe<events::OnlineServicesLinked>([this](const events::OnlineServicesLinked& e) {
      std::lock_guard lock(mu_);
      linked_.push_back(e.UserID);
    });
    events::Default().Subscribe<events::OnlineServicesUnlinked>([this](const events::OnlineServicesUnlinked& e) {
      std::lock_guard lock(mu_);
      unlinked_.push_back(e.UserID);
    });
    admin_ = RawClient(port_);
    member_ = RawClient(port_);
    admin_.SignUpAndIn("ann@example.org", "annie", kPassword);  // the first account: administrator
    member_.SignUpAndIn("bob@example.org", "bobbie", kPassword);
    admin_id_ = UserID("ann@example.org");
    member_id_ = UserID("bob@example.org");
    ASSERT_NE(admin_id_, 0u);
    ASSERT_NE(member_id_, 0u);
  }

  void TearDown() override {
    server_.reset();
    stub_.reset();
  }


  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  static conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

  static json Body(const RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  static json Fail(int code, const std::string& sentence) {
    return {{"result", false}, {"data", sentence}, {"code", code}};
  }
  static json Ok(json data = nullptr) { return {{"result", true}, {"data", std::move(data)}, {"code", 0}}; }

  // A request with the client's cookies from another loopback address (so
  // the route limiters of 127.0.0.1 are not touched), with or without a
  // CSRF token.
  RawResponse SendFrom(RawClient& who, const std::string& from, const std::string& method, const std::string& target,
                       const std::string& body = "", bool token = true) {
    std::string header;
    if (token) {
      auto crumb = SendFrom(who, from, "GET", "/crumb", "", false);
      auto doc = json::parse(crumb.body, nullptr, false);
      if (!doc.is_object()) return {};
      header = "X-CSRF-Token: " + doc["data"]["crumb"].get<std::string>() + "\r\n";
    }
    RawResponse out;
    web::testing::SocketConn conn(port_, from);
    if (!conn.Connected()) return out;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nCookie: " + who.CookieHeader() + "\r\n" + header +
                      (body.empty() ? "" : "Content-Type: application/json\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!conn.WriteRaw(req)) return out;
    auto res = conn.Read(std::chrono::seconds(30));
    if (!res) return out;
    out.status = static_cast<int>(res->result_int());
    out.body = res->body();
    return out;
  }
  RawResponse WithoutToken(RawClient& who, const std::string& method, const std::string& target) {
    return SendFrom(who, "127.0.0.3", method, target, "", false);
  }

  std::unique_ptr<web::WsClient> Socket(RawClient& who) { return testsupport::BrowserSocket(port_, who); }

  // Whether a push named `event` arrives within `wait`.
  static bool GotPush(web::WsClient& sock, const std::string& event,
                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return !testsupport::NextPush(sock, event, wait).empty();
  }

  // Links `who` and lets the stand-in verify the address.
  void LinkAndVerify(RawClient& who, std::uint64_t id) {
    {
      std::lock_guard lock(service_.mu);
      service_.verified = true;
    }
    EXPECT_EQ(Body(who.Send("POST", "/api/online-services/link", R"({"email":"x@example.org"})")),
              Ok({{"uuid", "uuid-1"}}));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(3));
    ASSERT_TRUE(online_services::routes::WaitVerificationsIdle(std::chrono::seconds(10)));
    EXPECT_FALSE(Core().Get(id, online_services::kWaitingKey));
  }

  std::vector<std::uint64_t> Linked() {
    std::lock_guard lock(mu_);
    return linked_;
  }
  std::vector<std::uint64_t> Unlinked() {
    std::lock_guard lock(mu_);
    return unlinked_;
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  Service service_;
  std::unique_ptr<Stub> stub_;
  std::optional<testsupport::RunningServer> server_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  RawClient admin_{0};
  RawClient member_{0};
  std::uint64_t admin_id_ = 0;
  std::uint64_t member_id_ = 0;
  std::mutex mu_;
  std::vector<std::uint64_t> linked_;
  std::vector<std::uint64_t> unlinked_;
};

TEST_P(OnlineRoutesTest, LinkWaitsForVerificationPushesAndPublishes) {
  auto sock = Socket(member_);
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(Body(member_.Send("POST", "/api/online-services/link", R"({"email":"bob@example.org"})")),
            Ok({{"uuid", "uuid-1"}}));
  // A second link from the same address within two seconds: a bare 429.
  auto again = member_.Send("POST", "/api/online-services/link", R"({"email":"bob@example.org"})");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, "");
  // Waiting counts as linked: another link (from another address) is refused.
  EXPECT_EQ(Body(SendFrom(member_, "127.0.0.2", "POST", "/api/online-services/link", R"({"email":"b@example.org"})")),
            Fail(1000, "Your account is already linked to the online services."));
  EXPECT_EQ(stub_->RequestsTo("/pubrest/accounting/signup").size(), 1u);
  EXPECT_TRUE(GotPush(*sock, "setting-changed"));
  EXPECT_EQ(Core().Get(member_id_, online_services::kUUIDKey), "uuid-1");
  EXPECT_EQ(Core().Get(member_id_, online_services::kTokenKey), "token-1");
  EXPECT_TRUE(Core().Get(member_id_, online_services::kWaitingKey));
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/connect-prerequisites")),
            Ok({{"extapiEnabled", true}, {"accountLinked", false}, {"ddnsHostnames", json::array()}}));

  // Not verified at the first poll; verified at the second.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(stub_->RequestsTo("/pubrest/accounting/a/verify/status").empty());  // not before the first tick
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return stub_->RequestsTo("/pubrest/accounting/a/verify/status").size() == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_TRUE(Linked().empty());
  {
    std::lock_guard lock(service_.mu);
    service_.verified = true;
  }
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(online_services::routes::WaitVerificationsIdle(std::chrono::seconds(10)));
  EXPECT_EQ(Linked(), std::vector<std::uint64_t>{member_id_});
  EXPECT_FALSE(Core().Get(member_id_, online_services::kWaitingKey));
  EXPECT_TRUE(GotPush(*sock, "setting-changed"));
  auto polls = stub_->RequestsTo("/pubrest/accounting/a/verify/status");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].Header("X-AUTH"), "uuid-1");
  EXPECT_EQ(polls[1].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(json::parse(polls[1].body), json({{"uuid", "uuid-1"}}));
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/connect-prerequisites"))["data"]["accountLinked"], true);

  // The base URL the routes use: the flag, its trailing slash removed.
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/info")), Ok({{"baseUrl", stub_->URL()}}));
}

TEST_P(OnlineRoutesTest, StateChangingGetsNeedTheTokenAndUnlinkKeepsWhatIsNotTheUsers) {
  LinkAndVerify(member_, member_id_);
  struct Case {
    const char* target;
  } gets[] = {{"/api/online-services/unlink"}, {"/api/online-services/refresh"}, {"/api/online-services/resend"}};
  for (const auto& g : gets) {
    SCOPED_TRACE(g.target);
    auto r = WithoutToken(member_, "GET", g.target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json::parse(r.body, nullptr, false)["code"], 1027);
  }
  EXPECT_TRUE(stub_->RequestsTo("/pubrest/accounting/a/unlink").empty());
  EXPECT_EQ(Core().Get(member_id_, online_services::kUUIDKey), "uuid-1");

  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/refresh")), Ok());
  EXPECT_EQ(Core().Get(member_id_, online_services::kTokenKey), "token-2");
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/resend")), Ok());
  auto resent = stub_->RequestsTo("/pubrest/accounting/a/verify/resend");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(json::parse(resent[0].body), json({{"email", "bob@example.org"}}));  // the account's own address
  EXPECT_EQ(resent[0].Header("Authorization"), "Bearer token-2");

  // The instance's registration and installation ID belong to others.
  ASSERT_FALSE(Core().SetString(0, "ddns.hostname", "given-name"));
  ASSERT_FALSE(Core().SetBool(0, "ddns.isActive", true));
  ASSERT_FALSE(Core().SetInt(0, "ddns.registrationUserID", static_cast<std::int64_t>(admin_id_)));
  ASSERT_FALSE(Core().Set(0, online_services::kInstallationIDKey, "install-1"));
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/unlink")), Ok());
  EXPECT_EQ(Unlinked(), std::vector<std::uint64_t>{member_id_});
  EXPECT_EQ(Core().Get(member_id_, online_services::kUUIDKey), "");
  EXPECT_EQ(Core().Get(member_id_, online_services::kTokenKey), "");
  EXPECT_EQ(Core().Get(0, online_services::kInstallationIDKey), "install-1");
  EXPECT_EQ(Core().GetString(0, "ddns.hostname"), "given-name");
  EXPECT_TRUE(Core().GetBool(0, "ddns.isActive"));
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/unlink")),
            Fail(1000, "Your account is not linked to the online services."));
  EXPECT_EQ(Body(member_.Send("GET", "/api/online-services/refresh")),
            Fail(1009, "Your account is not linked to our online services."));

  // The registration's own user, an administrator, takes both along.
  Core().Set(admin_id_, online_services::kUUIDKey, "uuid-admin");
  Core().Set(admin_id_, online_services::kTokenKey, "token-admin");
  EXPECT_EQ(Body(admin_.Send("GET", "/api/online-services/unlink")), Ok());
  EXPECT_EQ(Core().Get(0, online_services::kInstallationIDKey), "");
  EXPECT_EQ(Core().GetString(0, "ddns.hostname"), "");
  EXPECT_FALSE(Core().GetBool(0, "ddns.isActive"));
  EXPECT_EQ(Core().GetInt(0, "ddns.registrationUserID"), 0);
  auto unlinks = stub_->RequestsTo("/pubrest/accounting/a/unlink");
  ASSERT_EQ(unlinks.size(), 2u);
  EXPECT_EQ(unlinks[1].Header("X-AUTH"), "uuid-admin");
}

TEST_P(OnlineRoutesTest, InstallationIDIsTheAdministratorsToSet) {
  auto refused = member_.Send("POST", "/api/online-services/installation-id", R"({"installationId":"m"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(Body(admin_.Send("POST", "/api/online-services/installation-id", "not json")),
            Fail(0, "installationId required"));
  EXPECT_EQ(Body(admin_.Send("POST", "/api/online-services/installation-id", R"({"installationId":""})")),
            Fail(0, "installationId required"));
  EXPECT_EQ(Body(admin_.Send("POST", "/api/online-services/installation-id", R"({"installationId":"first"})")),
            Ok());
  EXPECT_EQ(Body(admin_.Send("POST", "/api/online-services/installation-id", R"({"installationId":"second"})")),
            Ok("already set"));
  EXPECT_EQ(Core().Get(0, online_services::kInstallationIDKey), "first");
}

TEST_P(OnlineRoutesTest, ReachabilityProbeAnswersAResultEvenWhenTheServiceRefuses) {
  {
    std::lock_guard lock(service_.mu);
    service_.reachability_status = 429;
  }
  auto r = Body(member_.Send("POST", "/api/online-services/reachability-check", R"({"url":"HTTPS://Host.Example:8443/x"})"));
  EXPECT_EQ(r["result"], true);
  EXPECT_EQ(r["data"]["available"], false);
  EXPECT_EQ(r["data"]["reason"], "rate-limited");
  auto sent = stub_->RequestsTo("/pubrest/accounting/reachability/check");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), json({{"host", "host.example"}, {"port", 8443}}));
  // The route's own limit: one per two seconds per address.
  EXPECT_EQ(member_.Send("POST", "/api/online-services/reachability-check", R"({"url":"host.example"})").status, 429);
  // A refused target (from another address): 1009 with the sentence, and
  // the service is not asked.
  EXPECT_EQ(Body(SendFrom(member_, "127.0.0.2", "POST", "/api/online-services/reachability-check",
                          R"({"url":"http://host.example"})")),
            Fail(1009, "Only https addresses can be checked."));
  EXPECT_EQ(stub_->RequestsTo("/pubrest/accounting/reachability/check").size(), 1u);
}

TEST_P(OnlineRoutesTest, DynamicDNSRegistersReportsAndUnregisters) {
  // Members never reach the area.
  auto refused = member_.Send("POST", "/api/ddns/accounts", R"({"hostname":"x"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  const std::string product = edition::Current().Branding.ProductName;
  EXPECT_EQ(Body(admin_.Send("POST", "/api/ddns/hostname/available", R"({"hostname":"x"})")),
            Fail(1000, "You must link your account to " + product + " Online Services before using DDNS."));
  LinkAndVerify(admin_, admin_id_);

  EXPECT_EQ(Body(admin_.Send("POST", "/api/ddns/hostname/available", R"({"hostname":"x"})")), Ok());
  {
    std::lock_guard lock(service_.mu);
    service_.hostname_free = false;
  }
  EXPECT_EQ(Body(admin_.Send("POST", "/api/ddns/hostname/available", R"({"hostname":"x"})")),
            json({{"result", false}, {"data", nullptr}, {"code", 0}}));

  // While a name is stored, a registration is refused without asking the
  // service (from another address: the route allows one per 5 s).
  ASSERT_FALSE(Core().SetString(0, "ddns.hostname", "stored-name"));
  EXPECT_EQ(Body(SendFrom(admin_, "127.0.0.2", "POST", "/api/ddns/accounts", R"({"hostname":"other"})")),
            Fail(1000, "A DDNS account is already registered for this terminal instance."));
  EXPECT_TRUE(stub_->RequestsTo("/pubrest/ddns/av/register").empty());
  ASSERT_FALSE(Core().SetString(0, "ddns.hostname", ""));

  auto sock = Socket(member_);
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(Body(admin_.Send("POST", "/api/ddns/accounts", R"({"hostname":"asked-name"})")),
            Ok({{"hostname", "given-name"}}));
  EXPECT_TRUE(GotPush(*sock, "setting-changed"));  // every connected user hears of it
  EXPECT_EQ(Core().GetString(0, "ddns.hostname"), "given-name");
  EXPECT_TRUE(Core().GetBool(0, "ddns.isActive"));
  EXPECT_EQ(Core().GetInt(0, "ddns.registrationUserID"), static_cast<std::int64_t>(admin_id_));

  // The scheduled report, with the registration user's credentials.
  ASSERT_NE(scheduler::Main(), nullptr);
  auto has = scheduler::Main()->HasTask("ddns-auto-update");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  EXPECT_FALSE(ddns::AutoUpdate(context::Background()));
  auto reports = stub_->RequestsTo("/pubrest/ddns/av/update-ip");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().target, "/pubrest/ddns/av/update-ip?hostname=given-name");
  EXPECT_EQ(reports.back().Header("X-AUTH"), "uuid-1");
  EXPECT_EQ(Core().GetString(0, "ddns.lastReportedIp"), "198.51.100.9");

  // Manual report: the CSRF token is needed on this GET too.
  EXPECT_EQ(WithoutToken(admin_, "GET", "/api/ddns/update-ip").status, 401);
  EXPECT_EQ(Body(admin_.Send("GET", "/api/ddns/update-ip")),
            Ok({{"ip", "198.51.100.9"}, {"ipv4", "198.51.100.9"}, {"ipv6", ""}}));
  // Five reports at once per address, then a bare 429.
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(admin_.Send("GET", "/api/ddns/update-ip").status, 200) << i;
  auto sixth = admin_.Send("GET", "/api/ddns/update-ip");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "");

  // The service no longer knows the name (1018): unregistering completes.
  EXPECT_EQ(Body(admin_.Send("POST", "/api/ddns/accounts/unregister")), Ok());
  EXPECT_EQ(Core().GetString(0, "ddns.hostname"), "");
  EXPECT_FALSE(Core().GetBool(0, "ddns.isActive"));
  EXPECT_EQ(Core().GetInt(0, "ddns.registrationUserID"), 0);
  // Unregistered: the scheduled run does nothing and succeeds.
  const auto before = stub_->RequestsTo("/pubrest/ddns/av/update-ip").size();
  EXPECT_FALSE(ddns::AutoUpdate(context::Background()));
  EXPECT_EQ(stub_->RequestsTo("/pubrest/ddns/av/update-ip").size(), before);
  // Active without a registration user: every run fails and says why.
  ASSERT_FALSE(Core().SetBool(0, "ddns.isActive", true));
  auto err = ddns::AutoUpdate(context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no DDNS registration user ID found - cannot perform auto-update");
}

// Cases on PostgreSQL end in "postgres" (the pg label).
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  if (std::get<0>(info.param) == db::Dialect::kPostgres) return "postgres";
  return std::get<1>(info.param) == "::1" ? "sqlite_ipv6" : "sqlite_ipv4";
}

INSTANTIATE_TEST_SUITE_P(Engines, OnlineRoutesTest,
                         ::testing::Values(Param{db::Dialect::kSQLite, "127.0.0.1"}, Param{db::Dialect::kSQLite, "::1"},
                                           Param{db::Dialect::kPostgres, "127.0.0.1"}),
                         ParamName);

}  // namespace
