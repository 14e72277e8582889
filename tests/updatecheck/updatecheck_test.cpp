#include "updatecheck/updatecheck.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "applog/applog.hpp"
#include "global/logging.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/channels.hpp"
#include "notifications/registry.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "updatecheck/part.hpp"

namespace updatecheck {
namespace {

using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

TEST(IsNewerTest, NumbersDecideInOrder) {
  struct Case {
    const char* release;
    const char* running;
    bool newer;
  } cases[] = {{"1.10.0", "1.9.9", true},       {"1.9.9", "1.10.0", false},   {"0.208.1", "0.208.1", false},
               {"0.208.1", "0.208.1-beta", false}, {"0.208.2-rc.1", "0.208.1", true}, {"2.0.0", "1.99.99", true},
               {"1.2.3", "1.2.4", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(*global::ParseSemver(c.release), *global::ParseSemver(c.running)), c.newer)
        << c.release << " vs " << c.running;
  }
}

// The release service and the ntfy server, both on loopback.
struct Stubs {
  std::mutex mu;
  int status = 200;
  std::string reply = R"({"result":true,"data":{"tag":"1.10.0"}})";
  std::vector<std::string> release_targets;
  std::vector<Request> pushes;

  LoopbackHTTPServer releases{[this](const Request& r) {
    std::lock_guard lock(mu);
    release_targets.push_back(r.target);
    return Reply{.status = status, .reason = status == 200 ? "OK" : "Nope", .body = reply};
  }};
  LoopbackHTTPServer ntfy{[this](const Request& r) {
    std::lock_guard lock(mu);
    pushes.push_back(r);
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"id":"1"})"};
  }};
  void Set(int s, std::string body) {
    std::lock_guard lock(mu);
    status = s;
    reply = std::move(body);
  }
  std::size_t Pushes() {
    std::lock_guard lock(mu);
    return pushes.size();
  }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<notifications::ServiceRegistry> registry_ = notifications::InstallRegistry();
  global::Installed<applog::State> applog_ = applog::InstallState();
  // The ntfy stub listens on loopback, which the outbound policy opens
  // only where the administrator lists it.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  Stubs stubs_;
  std::uint64_t ann_ = 0, bob_ = 0, carl_ = 0;
  Options options_;

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("updatecheck-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    ann_ = AddUser(h, "ann", true);
    bob_ = AddUser(h, "bob", true);
    carl_ = AddUser(h, "carl", true);
    AddUser(h, "dan", false);
    conf::Init();
    conf::SetPartRows({updatecheck::ServerPart().settings});
    conf::SetupSettings();
    applog::Init();
    notifications::SetEndpoints({.ntfy_scheme = "http"});
    notifications::ServiceConnection c{.ID = 7, .Label = "phone", .Type = "ntfy", .UserID = ann_, .Enabled = true};
    c.Config = {{"url", "127.0.0.1:" + std::to_string(stubs_.ntfy.Port())}, {"token", "tk_test"}};
    auto svc = notifications::ntfy::NewFromConnection(c);
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    notifications::DefaultRegistry().Set(7, *svc);
    const std::string phone =
        R"J({"id":7,"name":"phone","type":"ntfy","config":{"title":"Update {{.version}}","message":"{{.version}} (you run {{.currentVersion}})","rcpt":"updates"}})J";
    Core().SetString(ann_, "updateCheck.notifyPhone", phone);
    Core().SetString(bob_, "updateCheck.notifyPhone", phone);  // ann's channel: not bob's to use
    options_ = {.channel = "stable", .version = "1.9.9", .base_url = [this] { return stubs_.releases.URL() + "/"; }};
  }
  void TearDown() override {
    applog_.Reset();
    registry_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }
  static std::uint64_t AddUser(db::DB& h, const std::string& name, bool active) {
    types::User u;
    u.Email = name + "@example.com";
    u.Username = name;
    u.Active = active;
    EXPECT_FALSE(h.Insert(u));
    return u.ID;
  }
  static conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  std::string Watermark() { return Core().GetString(0, "updateCheck.lastNotified", ""); }
  void Run() { Check(context::Background(), options_); }
};

TEST_F(UpdateCheckTest, NewerTagIsAnnouncedOnceThenAHigherOneAgain) {
  Run();
  ASSERT_EQ(stubs_.Pushes(), 1u);
  {
    std::lock_guard lock(stubs_.mu);
    const auto ed = edition::Current();
    const std::string& target = stubs_.release_targets.at(0);
    EXPECT_TRUE(target.starts_with("/public/releases/" + ed.DockerUpdateProductSlug +
                                   "/channels/stable/containers/latest?repository="))
        << target;
    // The repository is escaped as a query value.
    EXPECT_EQ(target.find('/', target.find('?')), std::string::npos) << target;
    const Request& push = stubs_.pushes.at(0);
    EXPECT_EQ(push.target, "/updates");
    EXPECT_NE(push.body.find("1.10.0 (you run 1.9.9)"), std::string::npos) << push.body;
    EXPECT_NE(push.Header("Title").find("Update 1.10.0"), std::string::npos) << push.Header("Title");
  }
  EXPECT_EQ(Watermark(), "1.10.0");
  Run();  // the same tag again
  EXPECT_EQ(stubs_.Pushes(), 1u);
  stubs_.Set(200, R"({"result":true,"data":{"tag":"v1.11.0"}})");
  Run();
  EXPECT_EQ(stubs_.Pushes(), 2u);
  EXPECT_EQ(Watermark(), "v1.11.0");

  applog_.Reset();  // stores what is queued
  auto rows = db::MainDB().Find<applog::AppLogMsg>();
  ASSERT_TRUE(rows.ok());
  int announcements = 0;
  for (const auto& r : *rows) {
    if (r.Tags == "update") {
      ++announcements;
      EXPECT_NE(r.Data.find("is available (you are running 1.9.9). Pull the new Docker image"), std::string::npos);
    }
  }
  EXPECT_EQ(announcements, 2);
}

TEST_F(UpdateCheckTest, AnswersThatAnnounceNothing) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {
      {404, "not here"},
      {429, "slow down"},
      {500, "broken"},
      {200, R"({"result":false,"data":{"tag":"9.9.9"}})"},
      {200, R"({"result":true,"data":{"tag":""}})"},
      {200, R"({"result":true,"data":{"tag":"latest"}})"},
      {200, R"({"result":true,"data":{"tag":"1.9.9"}})"},
      {200, R"({"result":true,"data":{"tag":"1.9.9-rc.1"}})"},
      {200, R"({"result":true,"data":{"tag":"1.9.8"}})"},
      {200, "not json"},
  };
  for (const auto& c : cases) {
    stubs_.Set(c.status, c.body);
    logging::Capture log;
    Run();
    EXPECT_EQ(stubs_.Pushes(), 0u) << c.status << " " << c.body;
    EXPECT_EQ(Watermark(), "") << c.status << " " << c.body;
    int info = 0, warn = 0;
    for (const auto& line : log.Lines()) {
      if (line.message.find("[updatecheck] ") == std::string::npos) continue;
      info += line.level == logging::Level::kInfo;
      warn += line.level == logging::Level::kWarn;
    }
    if (c.status == 404 || c.status == 429) {
      EXPECT_EQ(info, 1) << log.Text();
      EXPECT_TRUE(log.Contains(logging::Level::kInfo, std::to_string(c.status) + " Nope")) << log.Text();
      EXPECT_EQ(warn, 0) << log.Text();
    }
    if (c.status == 500) EXPECT_TRUE(log.Contains(logging::Level::kWarn, "[updatecheck] unexpected status 500 Nope from "));
  }
  auto latest = CheckLatest(context::Background(), stubs_.releases.URL(), "stable", *global::ParseSemver("1.0.0"));
  ASSERT_FALSE(latest.ok());  // the last answer: not JSON
  EXPECT_TRUE(latest.error().Text().starts_with("decode response from ")) << latest.error().Text();
  stubs_.Set(500, "broken");
  latest = CheckLatest(context::Background(), stubs_.releases.URL(), "stable", *global::ParseSemver("1.0.0"));
  ASSERT_FALSE(latest.ok());
  EXPECT_TRUE(latest.error().Text().starts_with("unexpected status 500 Nope from ")) << latest.error().Text();
  stubs_.Set(429, "");
  latest = CheckLatest(context::Background(), stubs_.releases.URL(), "stable", *global::ParseSemver("1.0.0"));
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(UpdateCheckTest, InitCreatesTheTaskOnceAndOnlyWithAChannel) {
  auto sched_state = scheduler::InstallState();
  scheduler::Scheduler* s = scheduler::InitMain();
  ASSERT_NE(s, nullptr);
  Init(s, {.channel = "", .version = "1.9.9"});
  EXPECT_FALSE(*s->HasTask(std::string(kTaskID)));
  logging::Capture log;
  Init(s, options_);
  auto ours = [&] {
    std::vector<scheduler::Task> found;
    for (auto& t : *s->ListTasks()) {
      if (t.ID == "update-check") found.push_back(t);
    }
    return found;
  };
  auto tasks = ours();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Name, "Update Check");
  EXPECT_TRUE(tasks[0].UseLocking);
  EXPECT_TRUE(tasks[0].Immediate);
  // A second start keeps the stored task and the first callback, and warns
  // of nothing: neither needs the operator.
  Init(s, options_);
  EXPECT_EQ(ours().size(), 1u);
  EXPECT_FALSE(log.Contains(logging::Level::kWarn, "[updatecheck] ")) << log.Text();
  sched_state.Reset();
}

// The switch is read at each run: a stored task of an earlier start asks
// nothing while it is off.
TEST_F(UpdateCheckTest, TheScheduledCheckAsksOnlyWhileSwitchedOn) {
  struct Case {
    const char* name;
    bool enabled;
    std::size_t want_requests;
  };
  const Case cases[] = {{"on", true, 1}, {"off", false, 0}, {"on again", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Core().SetBool(0, "updateCheck.enabled", c.enabled));
    Core().SetString(0, "updateCheck.lastNotified", "");
    {
      std::lock_guard lock(stubs_.mu);
      stubs_.release_targets.clear();
    }
    auto sched_state = scheduler::InstallState();
    scheduler::Scheduler* s = scheduler::InitMain();
    ASSERT_NE(s, nullptr);
    logging::Capture log;
    Init(s, options_);
    EXPECT_TRUE(log.Contains(logging::Level::kInfo, c.enabled ? "outbound: release update check every 2 h"
                                                              : "outbound: release update check is off"))
        << log.Text();
    ASSERT_FALSE(s->LoadExistingTasks());  // the task made by the first case, as a restart loads it
    s->WaitIdle();                          // the run at start has run
    std::lock_guard lock(stubs_.mu);
    EXPECT_EQ(stubs_.release_targets.size(), c.want_requests);
  }
}

TEST_F(UpdateCheckTest, NotAVersionDisablesTheCheck) {
  options_.version = "dev-build";
  Run();
  std::lock_guard lock(stubs_.mu);
  EXPECT_TRUE(stubs_.release_targets.empty());
}

}  // namespace
}  // namespace updatecheck
