#pragma once
// The backend log store on a settings store of its own: a fresh SQLite main
// database, a data directory, a fake clock, and the package state installed
// for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/part.hpp"
#include "clk/clock.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"

namespace logtest {

using testsupport::WaitUntil;

class LogStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(1'741'079'107)};  // 2025-03-04T09:05:07Z
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<backendlogging::State> log_ = backendlogging::InstallState();

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("backend-log-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetPartRows({backendlogging::ServerPart().settings});
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
  }

  void TearDown() override {
    log_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    logging::SetTerminalOutput(true);
  }

  static conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  static void SetBool(std::string_view key, bool v) { ASSERT_FALSE(Core().SetBool(0, key, v)); }
  static void SetInt(std::string_view key, std::int64_t v) { ASSERT_FALSE(Core().SetInt(0, key, v)); }

  global::Error Start(std::size_t max_buffered = backendlogging::kDefaultMaxBuffered) {
    return backendlogging::Init({.max_buffered = max_buffered, .clock = &clock_});
  }

  static std::int64_t Stored(const std::string& where = "1 = 1") {
    db::DB h = backendlogging::LogDB();
    if (!h) return -1;
    auto rows = h.Query("SELECT COUNT(*) FROM terminal_logs WHERE " + where);
    return rows.ok() && rows->size() == 1 ? rows->rows[0][0].Int() : -1;
  }

  // Every stored row as "LEVEL|appId|message", in ID order, for lines of
  // this test (those whose message starts with `mark`).
  static std::vector<std::string> Rows(const std::string& mark) {
    std::vector<std::string> out;
    db::DB h = backendlogging::LogDB();
    if (!h) return out;
    auto rows = h.Query("SELECT level, app_id, message FROM terminal_logs WHERE message LIKE ? ORDER BY id",
                        {mark + "%"});
    if (!rows.ok()) return out;
    for (const auto& r : rows->rows) out.push_back(r[0].Text() + "|" + r[1].Text() + "|" + r[2].Text());
    return out;
  }
};

}  // namespace logtest
