// What an operator meets at start: one server per port and per database,
// listener flags checked before anything is created, private files, and a
// data directory that is refused before it is stored.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/db.hpp"
#include "global/logging.hpp"
#include "support/loopback_http_server.hpp"
#include "support/running_server.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RunningServer;
using testsupport::ServerOptions;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 0777);
}

// The error a server that must not start ended with ("" when it ran on).
std::string RefusalOf(RunningServer& s) {
  auto err = s.Finished(std::chrono::seconds(30));
  if (!err) return "";
  return err->Text();
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("single-instance-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Scratch, SecondServerOnATakenPortIsRefused) {
  RunningServer first;
  ASSERT_TRUE(first.WaitReady());
  const std::string taken = first.Context().serve.address;
  RunningServer second(ServerOptions{.configure = [&](cmd::Context& c) { c.serve.address = taken; }});
  const std::string why = RefusalOf(second);
  EXPECT_NE(why.find("--address \"" + taken + "\": cannot listen: Address already in use"), std::string::npos) << why;
  // Refused before the start made anything.
  EXPECT_FALSE(fs::exists(second.Dir() / "terminal.db")) << why;
  EXPECT_FALSE(fs::exists(second.Dir() / "appdata")) << why;
  // Every request still reaches the first server.
  testsupport::RawClient probe(first.Port());
  EXPECT_EQ(probe.Send("GET", "/crumb").status, 200);
}

// A parallel test's server on the port a fixture picked answers /crumb
// too; the fixture must not take it for its own.
TEST_F(Scratch, AnotherServerOnThePortIsNeverTakenForTheOneThatFailedToListen) {
  testsupport::LoopbackHTTPServer impostor([](const testsupport::Request&) {
    return testsupport::Reply{.body = R"({"result":true,"data":{"crumb":"x"},"code":0})"};
  });
  const std::string taken = "127.0.0.1:" + std::to_string(impostor.Port());
  RunningServer second(ServerOptions{.configure = [&](cmd::Context& c) { c.serve.address = taken; }});
  EXPECT_FALSE(second.WaitReady());
  EXPECT_NE(RefusalOf(second).find("in use"), std::string::npos);
}

TEST_F(Scratch, SecondServerOnTheSameDatabaseIsRefusedBeforeItsMigrations) {
  RunningServer first;
  ASSERT_TRUE(first.WaitReady());
  const std::string db_path = first.Context().serve.db_path;
  RunningServer second(ServerOptions{.configure = [&](cmd::Context& c) { c.serve.db_path = db_path; }});
  const std::string why = RefusalOf(second);
  EXPECT_NE(why.find("terminal.db is in use by PID " + std::to_string(::getpid())), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(second.Dir() / "appdata")) << "refused before the settings were read";

  // The lock ends with its server: the next start on the same files (and
  // the same credential store, whose secret opens the sealed settings) runs.
  ASSERT_FALSE(first.Stop().value_or(global::Error::New("did not stop")));
  RunningServer third(ServerOptions{.dir = first.Dir()});
  ASSERT_EQ(third.Context().serve.db_path, db_path);
  EXPECT_TRUE(third.WaitReady());
}

TEST_F(Scratch, SecondServerOnTheSameDataDirectoryIsRefused) {
  RunningServer first;
  ASSERT_TRUE(first.WaitReady());
  const std::string data_dir = first.Context().serve.data_dir;
  RunningServer second(ServerOptions{.configure = [&](cmd::Context& c) { c.serve.data_dir = data_dir; }});
  const std::string why = RefusalOf(second);
  EXPECT_NE(why.find(data_dir + " is in use by PID " + std::to_string(::getpid())), std::string::npos) << why;
  testsupport::RawClient probe(first.Port());
  EXPECT_EQ(probe.Send("GET", "/crumb").status, 200) << "the first server runs on";
}

TEST_F(Scratch, ListenerFlagsAreCheckedBeforeAnythingIsCreated) {
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  const std::string other_key = (dir_ / "other-key.pem").string(), other_cert = (dir_ / "other-cert.pem").string();
  for (const auto& [c, k] : {std::pair{cert, key}, std::pair{other_cert, other_key}}) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=t -keyout " + k + " -out " + c +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const std::string unreadable = (dir_ / "garbage.pem").string();
  { std::ofstream(unreadable) << "not a certificate\n"; }
  struct Case {
    std::string name, address, tls_cert, tls_key, want;
  };
  const Case cases[] = {
      {"port past the range", "127.0.0.1:70000", "", "", "the port must be a number from 1 to 65535"},
      {"port not a number", "127.0.0.1:http", "", "", "the port must be a number from 1 to 65535"},
      {"certificate without key", "", cert, "", "--tls-cert " + cert + " is set without --tls-key"},
      {"key without certificate", "", "", key, "--tls-key " + key + " is set without --tls-cert"},
      {"missing certificate", "", (dir_ / "nope.pem").string(), key, "TLS certificate " + (dir_ / "nope.pem").string()},
      {"certificate that is no PEM", "", unreadable, key, "TLS certificate " + unreadable},
      {"key of another certificate", "", cert, other_key, "TLS key " + other_key},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunningServer s(ServerOptions{.configure = [&](cmd::Context& c) {
      if (!tc.address.empty()) c.serve.address = tc.address;
      c.serve.tls_cert = tc.tls_cert;
      c.serve.tls_key = tc.tls_key;
      c.serve.tls_address = "127.0.0.1:0";
    }});
    const std::string why = RefusalOf(s);
    EXPECT_NE(why.find(tc.want), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(s.Dir() / "terminal.db")) << "refused before the database was created";
  }
}

TEST_F(Scratch, EveryListenerSaysWhereItListens) {
  logging::Capture logs;
  RunningServer s;
  ASSERT_TRUE(s.WaitReady());
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "listening on http://127.0.0.1:" + std::to_string(s.Port())))
      << logs.Text();
}

TEST_F(Scratch, AFreshStartCreatesPrivateFiles) {
  const mode_t old = ::umask(022);  // what most accounts have
  RunningServer s;
  const bool ready = s.WaitReady();
  ::umask(old);
  ASSERT_TRUE(ready);
  struct Case {
    std::string file;
    unsigned want;
  };
  const Case cases[] = {
      {"terminal.db", 0600}, {"terminal.db-wal", 0600}, {"terminal.db-shm", 0600}, {"terminal.db.lock", 0600},
      {"session.db", 0600},  {"appdata", 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(fs::exists(s.Dir() / c.file));
    EXPECT_EQ(ModeOf(s.Dir() / c.file), c.want);
  }
}

TEST_F(Scratch, ExistingOpenFilesKeepTheirModeWithAWarning) {
  const fs::path db = dir_ / "terminal.db", data = dir_ / "appdata";
  { std::ofstream(db.string()); }  // an empty file is an empty SQLite database
  fs::create_directories(data);
  fs::permissions(db, fs::perms(0644));
  fs::permissions(data, fs::perms(0755));
  logging::Capture logs;
  RunningServer s(ServerOptions{.dir = dir_});
  ASSERT_TRUE(s.WaitReady());
  EXPECT_EQ(ModeOf(db), 0644u);
  EXPECT_EQ(ModeOf(data), 0755u);
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, db.string() + " is readable by other users")) << logs.Text();
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "Directory " + data.string() + " is open to other users"))
      << logs.Text();
}

TEST_F(Scratch, AnUnusableDataDirectoryIsRefusedBeforeItIsStored) {
  {
    RunningServer bad(ServerOptions{.configure = [](cmd::Context& c) { c.serve.data_dir = "/proc/nope"; },
                                    .dir = dir_});
    const std::string why = RefusalOf(bad);
    EXPECT_NE(why.find("--data-dir"), std::string::npos) << why;
    EXPECT_NE(why.find("/proc/nope"), std::string::npos) << why;
  }
  // Nothing of the bad path was kept for the next start.
  auto main = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir_ / "terminal.db").string()});
  ASSERT_TRUE(main.ok()) << main.error().Text();
  auto rows = main->Query("SELECT \"value\" FROM settings WHERE \"key\" = ?", {std::string("app.appdata.basedir")});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  for (const auto& r : rows->rows) EXPECT_EQ(r[0].Text().find("/proc/nope"), std::string::npos) << r[0].Text();
  main->Close();
}

TEST_F(Scratch, FailedAndRateLimitedSignInsNameTheClient) {
  RunningServer s;
  ASSERT_TRUE(s.WaitReady());
  testsupport::RawClient client(s.Port());
  client.SignUpAndIn("op@example.com", "opsmith", "Secret-123");
  client.ClearCookies();
  client.RefreshCrumb();
  logging::Capture logs;
  struct Case {
    std::string email, want_log;
  };
  const Case cases[] = {
      {"op@example.com", "invalid login attempt by 'op@example.com' from 127.0.0.1"},
      {"nobody@example.com", "invalid login attempt using unknown email 'nobody@example.com' from 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    auto res = client.Send("POST", "/signin/email", R"({"email":")" + c.email + R"(","password":"wrong"})");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(R"("result":false)"), std::string::npos) << res.body;
    EXPECT_TRUE(logs.Contains(logging::Level::kError, c.want_log)) << logs.Text();
  }
  // The burst is spent by the sign-in and the attempts above; the refused
  // ones are logged once per run, with the address.
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    if (client.Send("POST", "/signin/email", R"({"email":"op@example.com","password":"wrong"})").status == 429) {
      ++refused;
    }
  }
  EXPECT_GE(refused, 5);
  int lines = 0;
  for (const auto& l : logs.Lines()) {
    if (l.level == logging::Level::kWarn && l.message.find("too many sign-in attempts from 127.0.0.1") != std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1) << logs.Text();
}

}  // namespace
