#include "requestlog/requestlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "program/keys.hpp"
#include "requestlog/part.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A settings store on a fresh SQLite main database, a data directory of its
// own and a fake clock; `Start` plays the server's start-up of the logger.
class RequestLogTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  clk::Fake clock_{clk::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  clk::ScopedDefault use_clock_{clock_};
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<requestlog::State> log_ = requestlog::InstallState();
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::TestClient> client_;

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("request-log-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetPartRows({requestlog::ServerPart().settings});
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
  }

  void TearDown() override {
    client_.reset();
    app_.reset();
    log_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }

  conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  void Set(std::string_view key, bool v) { ASSERT_FALSE(Core().SetBool(0, key, v)); }
  void SetRules(std::vector<std::string> rules) { ASSERT_FALSE(Core().SetStrings(0, "requestlog.rules", rules)); }
  bool Enabled() { return Core().GetBool(0, "requestlog.enabled"); }
  global::Time ActivatedAt() { return Core().GetTime(0, "requestlog.activatedAt"); }

  // The web application as start-up builds it: the logger on the root and
  // on the error chain, a route that echoes the body it reads.
  void Start() {
    web::Handler handler = requestlog::Init();
    app_ = std::make_unique<web::App>();
    app_->Use(handler);
    app_->UseError(handler);
    app_->Use([](web::Ctx& c) {
      c.Set("Cross-Origin-Opener-Policy", "same-origin");
      c.Next();
    });
    auto echo = [](web::Ctx& c) {
      c.Set("Set-Cookie", "sid=server-secret");
      c.Send(std::string(c.Body()), "application/json");
    };
    app_->Post("/api/users/:id", echo);
    app_->Get("/api/users/:id", echo);
    app_->Get("/public/api/user", echo);
    client_ = std::make_unique<web::TestClient>(*app_);
  }

  std::string LogPath(const std::string& name = "request.log") { return dir_ / ("app/" + name); }
  std::string LogText(const std::string& name = "request.log") {
    std::error_code ec;
    if (!std::filesystem::exists(LogPath(name), ec)) return "";
    return testsupport::ReadFile(LogPath(name));
  }
  int Entries(const std::string& name = "request.log") { return static_cast<int>(Count(LogText(name), "=== ")); }

  web::TestResponse Get(std::string target) { return client_->Get(std::move(target)); }
};

TEST_F(RequestLogTest, EntryListsTheRequestWithCredentialsMasked) {
  SetRules({"^/api/"});
  Set("requestlog.enabled", true);
  Start();
  auto res = client_->Do({.method = "GET",
                          .target = "/api/users/5?token=query-secret&page=2",
                          .headers = {{"Authorization", "Bearer header-secret"},
                                      {"Cookie", "sid=cookie-secret"},
                                      {"X-API-Key", "key-secret"},
                                      {"X-Signature", "sig-secret"},
                                      {"Referer", "http://x.test/a?api_key=ref-secret&b=1"},
                                      {"Accept", "text/plain"},
                                      {"Accept", "application/json"}},
                          .remote_addr = "10.1.2.3"});
  ASSERT_EQ(res.status, 200);

  const std::string text = LogText();
  for (const char* secret : {"header-secret", "cookie-secret", "key-secret", "sig-secret", "ref-secret",
                             "server-secret", "query-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " reached the file:\n" << text;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^=== (\S+) ===\n)")));
  EXPECT_EQ(m[1].str(), global::Time::Now().In(global::Location::Local()).Format(global::kRFC3339));
  EXPECT_NE(text.find("Method:    GET\n"
                      "Path:      /api/users/5\n"
                      "Client:    10.1.2.3\n"
                      "Status:    200\n"
                      "Duration:  0s\n"
                      "--- Request Headers ---\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Authorization: ********\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Cookie: ********\n"), std::string::npos);
  EXPECT_NE(text.find("  X-API-Key: ********\n"), std::string::npos);
  EXPECT_NE(text.find("  X-Signature: ********\n"), std::string::npos);
  EXPECT_NE(text.find("  Accept: text/plain, application/json\n"), std::string::npos);
  EXPECT_NE(text.find("b=1"), std::string::npos) << "Referer kept apart from its secret";
  const std::size_t response = text.find("--- Response Headers ---\n");
  ASSERT_NE(response, std::string::npos);
  EXPECT_NE(text.find("  Set-Cookie: ********\n", response), std::string::npos);
  EXPECT_NE(text.find("  Cross-Origin-Opener-Policy: same-origin\n", response), std::string::npos);
  EXPECT_EQ(text.find("--- Request Body ---"), std::string::npos);
  EXPECT_EQ(text.find("--- Response Body ---"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n"));

  struct stat st {};
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(RequestLogTest, RulesSelectByPathAnywhereUnlessAnchored) {
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::string target;
    int entries;
  } cases[] = {
      {"anchored prefix", {"^/api/user"}, "/api/users/5", 1},
      {"anchored elsewhere", {"^/api/user"}, "/public/api/user", 0},
      {"unanchored", {"/api/user"}, "/public/api/user", 1},
      {"two rules match once", {"^/api", "users"}, "/api/users/5", 1},
      {"query is not the path", {"page=2"}, "/api/users/5?page=2", 0},
      {"blank and invalid rules skipped", {"  ", "(unclosed", " ^/api/users/5$ "}, "/api/users/5", 1},
      {"no rules", {}, "/api/users/5", 0},
      {"routing miss still logged", {"^/nowhere"}, "/nowhere", 1},
  };
  Set("requestlog.enabled", true);
  Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetRules(tc.rules);
    const int before = Entries();
    Get(tc.target);
    EXPECT_EQ(Entries() - before, tc.entries) << LogText();
  }
}

TEST_F(RequestLogTest, ErrorResponsesAreLoggedOnceWithTheirStatus) {
  SetRules({"^/"});
  Set("requestlog.enabled", true);
  Start();
  EXPECT_EQ(Get("/nowhere").status, 404);
  const std::string text = LogText();
  EXPECT_EQ(Entries(), 1) << text;
  EXPECT_NE(text.find("Status:    404\n"), std::string::npos) << text;
}

TEST_F(RequestLogTest, InvalidRuleIsSkippedWithAWarning) {
  Set("requestlog.enabled", true);
  Start();
  logging::Capture capture;
  SetRules({"(unclosed", "^/api"});
  EXPECT_TRUE(capture.Contains(logging::Level::kWarn, "[requestlog] invalid regex pattern \"(unclosed\": "))
      << capture.Text();
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 1);
}

TEST_F(RequestLogTest, PayloadsFollowTheirSwitchesAndKeepSecretsOut) {
  SetRules({"^/api/"});
  Set("requestlog.enabled", true);
  Start();
  const std::string body = R"({"user":"ann","password":"pw-secret","nested":{"apiKey":"k-secret","n":1}})";

  auto res = client_->Post("/api/users/1", body);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(LogText().find("--- Request Body ---"), std::string::npos);

  Set("requestlog.logRequestPayload", true);
  Set("requestlog.logResponsePayload", true);
  std::filesystem::remove(LogPath());
  Start();  // the open file was removed: a fresh logger opens it again
  res = client_->Post("/api/users/1", body);
  EXPECT_EQ(res.body, body) << "the handler reads the body the log read";
  std::string text = LogText();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(Count(text, R"("user":"ann")"), 2u) << text;
  EXPECT_NE(text.find("--- Request Body ---\n{"), std::string::npos);
  EXPECT_NE(text.find("--- Response Body ---\n{"), std::string::npos);

  std::filesystem::remove(LogPath());
  Start();
  res = client_->Post("/api/users/1", "name=ann&passwd=form-secret&x=1", "application/x-www-form-urlencoded");
  text = LogText();
  EXPECT_NE(text.find("--- Request Body ---\nname=ann&passwd=********&x=1\n"), std::string::npos) << text;

  // An empty request body adds no section.
  std::filesystem::remove(LogPath());
  Start();
  Get("/api/users/1");
  text = LogText();
  EXPECT_EQ(text.find("--- Request Body ---"), std::string::npos) << text;
  EXPECT_EQ(text.find("--- Response Body ---"), std::string::npos) << text;
}

TEST_F(RequestLogTest, SwitchingOnStartsTheWindowAndTheTimerSwitchesOff) {
  SetRules({"^/api/"});
  Start();
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 0) << "off by default";

  logging::Capture capture;
  Set("requestlog.enabled", true);
  EXPECT_TRUE(ActivatedAt().Equal(global::Time::Now()));
  EXPECT_TRUE(capture.Contains(logging::Level::kInfo, "[requestlog] will auto-deactivate in 30m0s."));
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 1);

  clock_.Advance(minutes(30) - seconds(1));
  EXPECT_TRUE(Enabled());
  clock_.Advance(seconds(1));
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(capture.Contains(logging::Level::kInfo,
                               "[requestlog] auto-deactivation timer fired, disabling request logging."));
  EXPECT_TRUE(ActivatedAt().IsZero());
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 1) << "nothing written once off";
}

TEST_F(RequestLogTest, OnlyOneTimerIsPendingAndSwitchingOffCancelsIt) {
  SetRules({"^/api/"});
  ASSERT_FALSE(Core().SetInt(0, "requestlog.deactivateAfter", 10));
  Start();
  Set("requestlog.enabled", true);
  Set("requestlog.enabled", false);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(minutes(5));
  Set("requestlog.enabled", true);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(minutes(9));
  EXPECT_TRUE(Enabled()) << "the first switch-on's timer was cancelled";
  clock_.Advance(minutes(1));
  EXPECT_FALSE(Enabled());
}

TEST_F(RequestLogTest, ZeroWindowNeverSwitchesOff) {
  SetRules({"^/api/"});
  ASSERT_FALSE(Core().SetInt(0, "requestlog.deactivateAfter", 0));
  Start();
  Set("requestlog.enabled", true);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(std::chrono::hours(48));
  EXPECT_TRUE(Enabled());
}

TEST_F(RequestLogTest, RestartPastTheWindowSwitchesOffAtStartUp) {
  SetRules({"^/api/"});
  Set("requestlog.enabled", true);  // stored before any logger follows the settings
  const global::Time activated = global::Time::Now().Add(-minutes(31));
  ASSERT_FALSE(Core().SetTime(0, "requestlog.activatedAt", activated));

  logging::Capture capture;
  Start();
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(capture.Contains(
      logging::Level::kInfo,
      "[requestlog] auto-deactivating after 30 minutes (activated at " +
          activated.In(global::Location::Local()).Format(global::kRFC3339) + ")."))
      << capture.Text();
  EXPECT_TRUE(ActivatedAt().IsZero());
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 0);
}

TEST_F(RequestLogTest, RestartWithinTheWindowKeepsItsRest) {
  SetRules({"^/api/"});
  Set("requestlog.enabled", true);
  const global::Time activated = global::Time::Now().Add(-minutes(10));
  ASSERT_FALSE(Core().SetTime(0, "requestlog.activatedAt", activated));

  logging::Capture capture;
  Start();
  EXPECT_TRUE(capture.Contains(logging::Level::kInfo, "[requestlog] will auto-deactivate in 20m0s."));
  EXPECT_TRUE(ActivatedAt().Equal(activated)) << "the stored activation survives the restart";
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 1);
  clock_.Advance(minutes(20) - seconds(1));
  EXPECT_TRUE(Enabled());
  clock_.Advance(seconds(1));
  EXPECT_FALSE(Enabled());
}

TEST_F(RequestLogTest, RestartWithoutActivationTimeTakesTheStartAndTheFullWindow) {
  SetRules({"^/api/"});
  Set("requestlog.enabled", true);
  ASSERT_TRUE(ActivatedAt().IsZero());
  Start();
  EXPECT_TRUE(ActivatedAt().Equal(global::Time::Now()));
  clock_.Advance(minutes(30) - seconds(1));
  EXPECT_TRUE(Enabled());
  clock_.Advance(seconds(1));
  EXPECT_FALSE(Enabled());
}

TEST_F(RequestLogTest, DeveloperModeOffSwitchesLoggingOff) {
  SetRules({"^/api/"});
  Set(server::kDeveloperMode.name, true);
  Start();
  Set("requestlog.enabled", true);

  logging::Capture capture;
  Set(server::kDeveloperMode.name, true);
  EXPECT_TRUE(Enabled()) << "saving developer mode as on leaves logging on";
  Set(server::kDeveloperMode.name, false);
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(capture.Contains(logging::Level::kWarn,
                               "Developer mode turned off, disabling request logging for safety."));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 0);
}

TEST_F(RequestLogTest, ChangingTheFileNameMovesTheLog) {
  SetRules({"^/api/"});
  Set("requestlog.enabled", true);
  Start();
  Get("/api/users/1");
  ASSERT_FALSE(Core().SetString(0, "requestlog.filename", "other.log"));
  Get("/api/users/2");
  EXPECT_EQ(Entries("request.log"), 1);
  EXPECT_EQ(Entries("other.log"), 1);
  EXPECT_NE(LogText("other.log").find("/api/users/2"), std::string::npos);
}

TEST_F(RequestLogTest, UnopenableFileLeavesLoggingOffInMemory) {
  SetRules({"^/api/"});
  // A directory stands where the file would go.
  std::filesystem::create_directories(LogPath("taken.log"));
  ASSERT_FALSE(Core().SetString(0, "requestlog.filename", "taken.log"));
  Start();
  logging::Capture capture;
  Set("requestlog.enabled", true);
  EXPECT_TRUE(capture.Contains(logging::Level::kError, "[requestlog] failed to open log file " +
                                                           LogPath("taken.log") + ": "))
      << capture.Text();
  EXPECT_TRUE(Enabled()) << "the setting itself stays on";
  ASSERT_FALSE(Core().SetString(0, "requestlog.filename", "request.log"));
  Get("/api/users/1");
  EXPECT_EQ(Entries(), 1) << "the next change tries again";
}

TEST_F(RequestLogTest, FileNameIsAPlainNameInsideTheDataDirectory) {
  SetRules({"^/api/"});
  Start();
  for (const char* name : {"../../../x.log", "../x.log", "/tmp/abs.log", "sub/x.log", "..", ".", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Core().SetString(0, "requestlog.filename", name)) << "refused at save";
    EXPECT_EQ(Core().GetString(0, "requestlog.filename"), "request.log");
  }
  ASSERT_FALSE(Core().SetString(0, "requestlog.filename", "debug_2.log"));

  // A value stored before names were checked is refused when the file opens.
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE settings SET \"value\" = ? WHERE \"key\" = ?",
                        {std::string(R"("../escape.log")"), std::string("app.requestlog.filename")})
                  .ok());
  Core().ClearCache();
  ASSERT_EQ(Core().GetString(0, "requestlog.filename"), "../escape.log");
  logging::Capture capture;
  Set("requestlog.enabled", true);
  Get("/api/users/1");
  EXPECT_TRUE(capture.Contains(logging::Level::kError, "[requestlog] failed to open log file ")) << capture.Text();
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.log", ec));
  EXPECT_FALSE(std::filesystem::exists(LogPath("../escape.log"), ec));
}

}  // namespace
