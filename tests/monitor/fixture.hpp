#pragma once
// The monitor on a settings store of its own: a fresh SQLite main database
// with the access roles, a data directory, a fake clock and the package's
// state installed for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "accessctl/access.hpp"
#include "clk/clock.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "monitor/monitor.hpp"
#include "monitor/part.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"
#include "ws/ws.hpp"

namespace montest {

using testsupport::WaitUntil;

inline constexpr std::int64_t kStart = 1'772'373'909;  // 2026-03-01T14:05:09Z
inline constexpr std::int64_t kStartMs = kStart * 1000;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("monitor-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetPartRows({monitor::ServerPart().settings});
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
    accessctl::Init();
    auto admin = accessctl::GetAdminRole();
    auto user = accessctl::GetDefaultRole();
    ASSERT_TRUE(admin.ok() && user.ok());
    admin_role_ = admin->ID;
    user_role_ = user->ID;
  }

  void TearDown() override {
    monitor_.Reset();
    sockets_.Reset();
    roles_.Reset();
    settings_.Reset();
    bus_.Reset();
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
  }

  /// Init on the fake clock without the loops (tests take the samples).
  void Start() {
    auto err = monitor::Init({.clock = &clock_, .start_loops = false});
    ASSERT_FALSE(err) << err.Text();
  }

  /// A restart of the process: a fresh monitor over the same directory.
  void Restart() {
    monitor_ = monitor::InstallState();
    Start();
  }

  /// One statement's single integer on the metrics database.
  static std::int64_t Scalar(const std::string& sql) {
    db::DB h = monitor::DB();
    if (!h) return -1;
    auto rows = h.Query(sql);
    return rows.ok() && rows->size() == 1 ? rows->rows[0][0].Int() : -1;
  }

  static conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(kStart)};
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();
  global::Installed<ws::Registry> sockets_ = ws::InstallRegistry();
  global::Installed<monitor::State> monitor_ = monitor::InstallState();
  std::uint64_t admin_role_ = 0;
  std::uint64_t user_role_ = 0;
};

}  // namespace montest
