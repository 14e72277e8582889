// The data sources' dump settings on a settings store of each dialect: the
// HTTP dump's auto-deactivation on a fake clock (resumed at a restart,
// switched off by the timer or by hand), the dump file's mode and masked
// headers, plain file names only, and the WebSocket dump's file, which the
// frames of a stream socket (to an npm ws peer) reach in both directions
// while the handshake's key headers never do.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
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
#include "support/ws_peer.hpp"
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

TEST_P(DumpsTest, AHTTPDumpNamedByASymbolicLinkIsNotWrittenThrough) {
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request&) { return testsupport::Reply{.body = "pong"}; });
  const std::filesystem::path home = data_.Path();
  const std::filesystem::path elsewhere = home / "elsewhere.txt";
  { std::ofstream(elsewhere) << "kept\n"; }
  std::filesystem::create_symlink(elsewhere, home / "http_dump.log");
  ASSERT_FALSE(Cfg().SetBool(0, dp::kHTTPDumpEnabled.name, true));
  // The request still goes out, through a client without the dump.
  httpclient::HTTPRequest req{.url = peer.URL() + "/c"};
  ASSERT_TRUE(dp::GetHTTPClient(Cfg(), home.string()).Do(req).ok());
  std::ifstream in(elsewhere);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept\n");
}

// Waits for the first message of its connection.
struct FirstMessage : pluginmgr::ws::MessageHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::string message;
  void OnMessage(const std::string&, std::string_view m, bool) override {
    std::lock_guard lk(mu);
    if (message.empty()) message = std::string(m);
    cv.notify_all();
  }
  void OnStateChange(const std::string&, const std::string&, const std::string&) override {}
  std::string Wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return !message.empty(); });
    return message;
  }
};

TEST_P(DumpsTest, StreamFramesReachTheWebSocketDumpWithoutTheirKeyHeaders) {
  testsupport::WsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  const std::filesystem::path home = data_.Path();
  ASSERT_FALSE(Cfg().SetBool(0, dp::kWSDumpEnabled.name, true));
  pluginmgr::ws::Manager ws;
  ASSERT_FALSE(dp::SetupWSDump(Cfg(), home.string(), ws));
  auto handler = std::make_shared<FirstMessage>();
  ASSERT_FALSE(ws.Connect("plugin_12_feed", peer.Url("/echo"), {{"X-MBX-APIKEY", "ws-key-secret"}}, handler));
  ASSERT_FALSE(ws.Send("plugin_12_feed", R"({"op":"subscribe","args":["candle1m"]})", false));
  EXPECT_EQ(handler->Wait(), R"({"op":"subscribe","args":["candle1m"]})");
  ws.CloseAll();

  std::ifstream in(home / "ws_dump.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string dump = text.str();
  // The frame as sent and as echoed: two records naming the connection.
  std::size_t records = 0;
  for (auto at = dump.find("candle1m"); at != std::string::npos; at = dump.find("candle1m", at + 1)) ++records;
  EXPECT_EQ(records, 2u) << dump;
  EXPECT_NE(dump.find("plugin_12_feed"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("ws-key-secret"), std::string::npos) << dump;
  struct stat st {};
  ASSERT_EQ(::stat((home / "ws_dump.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
