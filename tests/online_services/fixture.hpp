#pragma once
// The online-services client on a settings store of its own: a fresh SQLite
// main database with four users, the core settings, and the package state.

#include <gtest/gtest.h>

#include <string>

#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "online_services/client.hpp"
#include "server/parts.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace ostest {

class ClientFixture : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<online_services::internal::State> state_ = online_services::InstallState();
  std::uint64_t ann_ = 0;
  std::uint64_t bob_ = 0;
  std::uint64_t cid_ = 0;
  std::uint64_t dee_ = 0;

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("online-services-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    ann_ = AddUser(h, "ann");
    bob_ = AddUser(h, "bob");
    cid_ = AddUser(h, "cid");
    dee_ = AddUser(h, "dee");
    conf::Init();
    conf::SetPartRows(server::SettingRows());
    conf::SetupSettings();
  }

  void TearDown() override {
    state_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }

  static std::uint64_t AddUser(db::DB& h, const std::string& name) {
    types::User u;
    u.Email = name + "@example.com";
    u.Username = name;
    u.Active = true;
    EXPECT_FALSE(h.Insert(u));
    return u.ID;
  }

  static conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  static void SetText(std::uint64_t user, std::string_view key, std::string value) {
    ASSERT_FALSE(Core().SetString(user, key, std::move(value))) << key;
  }
  static void Link(std::uint64_t user, const std::string& uuid, const std::string& token) {
    SetText(user, online_services::kUUIDKey.name, uuid);
    SetText(user, online_services::kTokenKey.name, token);
  }
};

}  // namespace ostest
