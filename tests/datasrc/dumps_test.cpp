// The data sources' dump settings on a settings store of each dialect: the
// HTTP dump's auto-deactivation on a fake clock (resumed at a restart,
// switched off by the timer or by hand), the dump file's mode and masked
// headers, plain file names only, and the WebSocket dump's file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "conf/conf_fixture.hpp"
#include "datasrc/plugin/dumps.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace {

namespace dp = datasrc::plugin;
using namespace std::chrono_literals;

class DumpsTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(GetParam() == db::Dialect::kPostgres
                                    ? db::GetDialect("postgres", dsn_)
                                    : db::GetDialect("sqlite", (dir_ / "main.db").string())));
    conftest::UseSecret("dumps-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    dp::DeclareSettings(Cfg());
  }
  void TearDown() override {
    off_.reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }
  conf::Config& Cfg() { return conf::Instance("datasrc"); }
  bool Enabled() { return Cfg().Get(0, dp::kHTTPDumpEnabled); }
  // The dump switched on `ago` before now, as a previous run left it.
  void LeftOn(clk::Duration ago) {
    ASSERT_FALSE(Cfg().SetBool(0, dp::kHTTPDumpEnabled.name, true));
    ASSERT_FALSE(Cfg().SetTime(0, dp::kHTTPDumpActivatedAt, global::Time::FromSys(clock_.Now() - ago)));
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  testsupport::TempDir data_;  // the "datasrc" data directory
  std::shared_ptr<dp::DumpAutoOff> off_;
};

TEST_P(DumpsTest, ARestartResumesThePeriodOrEndsIt) {
  LeftOn(10min);
  off_ = dp::DumpAutoOff::Start(Cfg(), clock_);
  EXPECT_TRUE(Enabled());
  clock_.Advance(19min);
  EXPECT_TRUE(Enabled());
  clock_.Advance(1min + 1s);
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(Cfg().GetTime(0, dp::kHTTPDumpActivatedAt).IsZero());  // cleared through SettingChanged
  EXPECT_FALSE(off_->Pending());

  off_.reset();
  LeftOn(40min);
  off_ = dp::DumpAutoOff::Start(Cfg(), clock_);
  EXPECT_FALSE(Enabled());
}

TEST_P(DumpsTest, SwitchingOnStartsThePeriodAndOffCancelsIt) {
  off_ = dp::DumpAutoOff::Start(Cfg(), clock_);
  ASSERT_FALSE(Cfg().SetBool(0, dp::kHTTPDumpEnabled.name, true));
  EXPECT_EQ(Cfg().GetTime(0, dp::kHTTPDumpActivatedAt), global::Time::FromSys(clock_.Now()));
  EXPECT_TRUE(off_->Pending());
  // A new period waits for the next switch-on.
  ASSERT_FALSE(Cfg().SetInt(0, dp::kHTTPDumpDeactivateAfter.name, 5));
  clock_.Advance(6min);
  EXPECT_TRUE(Enabled());
  ASSERT_FALSE(Cfg().SetBool(0, dp::kHTTPDumpEnabled.name, false));
  EXPECT_FALSE(off_->Pending());
  EXPECT_TRUE(Cfg().GetTime(0, dp::kHTTPDumpActivatedAt).IsZero());
  // A period of 0 keeps it on.
  ASSERT_FALSE(Cfg().SetInt(0, dp::kHTTPDumpDeactivateAfter.name, 0));
  ASSERT_FALSE(Cfg().SetBool(0, dp::kHTTPDumpEnabled.name, true));
  EXPECT_FALSE(off_->Pending());
  clock_.Advance(48h);
  EXPECT_TRUE(Enabled());
}

TEST_P(DumpsTest, DumpFilesAre0600PlainNamesWithSecretsMasked) {
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request&) { return testsupport::Reply{.body = "pong"}; });
  const std::filesystem::path home = data_.Path();
  const std::string dir = home.string();
  // Off: no file at all.
  ASSERT_TRUE(dp::GetHTTPClient(Cfg(), dir).Do({.url = peer.URL() + "/a"}).ok());
  EXPECT_FALSE(std::filesystem::exists(home / "http_dump.log"));

  ASSERT_FALSE(Cfg().SetBool(0, dp::kHTTPDumpEnabled.name, true));
  for (const char* hostile : {"../escape.log", "/tmp/abs.log", "..", "sub/x.log", ""}) {
    ASSERT_FALSE(Cfg().SetString(0, dp::kHTTPDumpFilename.name, hostile));
    httpclient::HTTPRequest req{.url = peer.URL() + "/b"};
    req.headers.Set("Authorization", "Bearer top-secret");
    ASSERT_TRUE(dp::GetHTTPClient(Cfg(), dir).Do(req).ok()) << hostile;
  }
  EXPECT_FALSE(std::filesystem::exists(home.parent_path() / "escape.log"));
  struct stat st {};
  ASSERT_EQ(::stat((home / "http_dump.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(home / "http_dump.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("/b"), std::string::npos);
  EXPECT_NE(text.str().find("pong"), std::string::npos);
  EXPECT_EQ(text.str().find("top-secret"), std::string::npos);

  EXPECT_EQ(dp::DumpPath("/d", "mine.log", "x.log"), "/d/mine.log");
  EXPECT_EQ(dp::DumpPath("/d", "../mine.log", "x.log"), "/d/x.log");

  pluginmgr::ws::Manager ws;
  ASSERT_FALSE(dp::SetupWSDump(Cfg(), dir, ws));
  EXPECT_FALSE(std::filesystem::exists(home / "ws_dump.log"));
  ASSERT_FALSE(Cfg().SetBool(0, dp::kWSDumpEnabled.name, true));
  ASSERT_FALSE(dp::SetupWSDump(Cfg(), dir, ws));
  ASSERT_EQ(::stat((home / "ws_dump.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
