// What a start writes for its operator: one line per service the server
// reaches on the network by itself, naming its switch (a switched-off
// service sends nothing to its loopback peer), and no warning on a normal
// first start or restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "aiproviders/catalog/keys.hpp"
#include "conf/config.hpp"
#include "global/logging.hpp"
#include "markets/keys.hpp"
#include "scheduler/scheduler.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "support/running_server.hpp"
#include "support/threads_named.hpp"
#include "testedition/testedition.hpp"
#include "updatecheck/updatecheck.hpp"
#include "userscripts/engine.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RunningServer;
using testsupport::ServerOptions;

constexpr const char* kCatalogVariable = "KVT_TERMINAL_AI_CATALOG_URL";
constexpr const char* kMarketsVariable = "KVT_TERMINAL_MARKETS_BASE_URL";
// Nothing listens on the discard port: a service pointed there reaches nobody.
constexpr const char* kNobody = "http://127.0.0.1:9";

class StartUpLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("outbound-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv(kCatalogVariable, kNobody, 1);
    ::setenv(kMarketsVariable, kNobody, 1);
  }
  void TearDown() override {
    ::unsetenv(kCatalogVariable);
    ::unsetenv(kMarketsVariable);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

std::vector<std::string> OutboundLines(const logging::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.Lines()) {
    if (l.message.starts_with("outbound: ")) out.push_back(l.message);
  }
  return out;
}

TEST_F(StartUpLog, AFreshStartNamesEachOutboundServiceAndItsSwitchOnce) {
  logging::Capture logs;
  RunningServer s(ServerOptions{.dir = dir_});
  ASSERT_TRUE(s.WaitReady());
  const std::string release =
      updatecheck::ReleaseChannel().empty()
          ? "outbound: release update check is off (this build follows no release channel)"
          : "outbound: release update check every 2 h to the online services (turn off: set updateCheck.enabled to "
            "false)";
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"model catalog",
       std::string("outbound: AI model catalog sync once a day from ") + kNobody +
           " (turn off: set ai.modelSync.enabled to false)"},
      {"plugin updates",
       "outbound: plugin update check every 6 h to the repositories of installed plugins (turn off: set "
       "plugins.updateCheckIntervalHours to 0)"},
      {"release updates", release},
      {"dynamic DNS",
       "outbound: DDNS address report is off (turn on: register a DDNS name, which sets ddns.isActive)"},
      {"certificates",
       "outbound: certificate renewal is off (turn on: set letsencrypt.enabled and letsencrypt.autoRenew to true)"},
      {"online services",
       "outbound: online services token refresh every 60 min, only for users who linked an account (turn off: "
       "unlink the account)"},
      {"markets",
       std::string("outbound: market list for each new account from ") + kNobody +
           " (turn off: set markets.seed.enabled to false)"},
      {"code editor files",
       "outbound: code editor files from https://cdnjs.cloudflare.com when a browser first asks for them, then kept "
       "(use a mirror: set KVT_TERMINAL_CDN_BASE_URL)"},
  };
  const std::vector<std::string> lines = OutboundLines(logs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << logs.Text();
  }
  EXPECT_EQ(lines.size(), std::size(cases)) << "one line per service";
}

// Each switched-off service sends nothing to its peer; the same steps with
// the switch on reach the peer, so the peer and the trigger are sound.
TEST_F(StartUpLog, ASwitchedOffServiceSendsNothing) {
  struct Case {
    const char* name;
    conf::BoolKey key;
    const char* variable;  // points the service at its peer
    // Makes the service's job run once and returns when it has.
    std::function<void(RunningServer&)> run;
  };
  const Case cases[] = {
      {"model catalog sync", aiproviders::catalog::kModelSyncEnabled, kCatalogVariable,
       [](RunningServer&) {
         // The sync task runs once at start; this returns once it has.
         ASSERT_NE(scheduler::Main(), nullptr);
         scheduler::Main()->WaitIdle();
       }},
      {"market list for a new account", markets::kMarketsSeedEnabled, kMarketsVariable,
       [](RunningServer& s) {
         // Seeding runs inside the sign-up request.
         testsupport::RawClient client(s.Port());
         client.SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
       }},
  };
  for (const Case& c : cases) {
    for (const bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on ? " on" : " off"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      ::setenv(c.variable, kNobody, 1);
      {
        // The switch is stored before the start that is watched, so the
        // job's run at start already sees it.
        RunningServer first(ServerOptions{.dir = dir_});
        ASSERT_TRUE(first.WaitReady());
        ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetBool(0, c.key.name, on));
      }
      testsupport::LoopbackHTTPServer peer([](const testsupport::Request&) {
        return testsupport::Reply{.headers = {{"Content-Type", "application/json"}}, .body = "{}"};
      });
      ::setenv(c.variable, peer.URL().c_str(), 1);
      RunningServer watched(ServerOptions{.dir = dir_});
      ASSERT_TRUE(watched.WaitReady());
      c.run(watched);
      if (on) {
        EXPECT_GT(peer.Requests().size(), 0u);
      } else {
        EXPECT_EQ(peer.Requests().size(), 0u);
      }
      ::setenv(c.variable, kNobody, 1);
    }
  }
}

// Keys made on a first start and a stored task picked up again are normal
// events: a warning is for what needs the operator.
TEST_F(StartUpLog, AFreshStartAndARestartWarnOfNothing) {
  struct Case {
    const char* name;
  };
  const Case cases[] = {{"fresh start"}, {"restart on the same files"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture logs;
    {
      RunningServer s(ServerOptions{.dir = dir_});
      ASSERT_TRUE(s.WaitReady());
      ASSERT_NE(scheduler::Main(), nullptr);
      scheduler::Main()->WaitIdle();  // the tasks that run at start have run
    }
    std::string warnings;
    for (const auto& l : logs.Lines()) {
      // The web layer's report of a slow quick route depends on the machine's
      // load, not on the start-up.
      if (l.level != logging::Level::kWarn || l.message.find("held an I/O thread") != std::string::npos) continue;
      warnings += l.message + "\n";
    }
    EXPECT_EQ(warnings, "");
  }
}

// V8's platform holds a thread per core and some megabytes: a server that
// runs no script, plugin or board never starts it, and the first script
// does.
// Every part and every app of the all-apps edition declares a setting
// before anything reads it, on a first start and on a restart: a read
// before the declaration would answer the default whatever was saved.
TEST_F(StartUpLog, NoSettingIsReadBeforeItIsDeclared) {
  for (const char* run : {"first start", "restart"}) {
    SCOPED_TRACE(run);
    logging::Capture logs;
    {
      RunningServer s(ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dir = dir_});
      ASSERT_TRUE(s.WaitReady());
      std::string early;
      for (const std::string& key : conf::ReadsBeforeDeclaration()) early += key + " ";
      EXPECT_TRUE(early.empty()) << early;
    }
    for (const auto& l : logs.Lines()) {
      EXPECT_EQ(l.message.find("was read before it was declared"), std::string::npos) << l.message;
    }
  }
}

TEST_F(StartUpLog, V8StartsWithTheFirstScriptNotWithTheServer) {
  if (scripting::PlatformReady()) GTEST_SKIP() << "an earlier test in this process started V8";
  RunningServer s(ServerOptions{.dir = dir_});
  ASSERT_TRUE(s.WaitReady());
  EXPECT_FALSE(scripting::PlatformReady());
  EXPECT_EQ(testsupport::ThreadsNamed(testsupport::kV8WorkerThread), 0);
  auto engine = userscripts::GetEngine(userscripts::kV8Language);
  ASSERT_NE(engine, nullptr);
  auto ctx = engine->NewContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  auto out = engine->Execute(**ctx, "6 * 7");
  (*ctx)->Dispose();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(userscripts::ToJSONText(*out), "42");
  EXPECT_TRUE(scripting::PlatformReady());
  const int workers = static_cast<int>(scripting::PlatformWorkerThreads());
  EXPECT_EQ(testsupport::ThreadsNamedOnceStarted(testsupport::kV8WorkerThread, workers), workers);
}

}  // namespace
