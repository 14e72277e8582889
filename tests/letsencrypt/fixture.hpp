#pragma once
// The certificate operations on a store of their own: a fresh SQLite main
// database with two users, the core settings and the package's, the data
// directory in a temporary folder, and the CA's endpoints pointed at the
// test's pebble.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "ddns/part.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "letsencrypt/pebble.hpp"
#include "online_services/client.hpp"
#include "online_services/routes/part.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace acmetest {

class StoreFixture : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<online_services::internal::State> online_ = online_services::InstallState();
  std::unique_ptr<letsencrypt::ScopedEndpoints> endpoints_;
  std::uint64_t ann_ = 0;

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_.Path() + "/main.db")));
    conftest::UseSecret("letsencrypt-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    types::User u;
    u.Email = "ann@example.com";
    u.Username = "ann";
    u.Active = true;
    ASSERT_FALSE(h.Insert(u));
    ann_ = u.ID;
    conf::Init();
    // The dynamic DNS rows, which name the host a certificate is for, and
    // the online services' account that registers the name.
    conf::SetPartRows({online_services::routes::ServerPart().settings, ddns::ServerPart().settings});
    conf::SetupSettings();
    Core().EnsureSettings(letsencrypt::SettingDefinitions());
    files::SetAppDataBaseDir(dir_.Path() + "/appdata");
  }

  void TearDown() override {
    endpoints_.reset();
    letsencrypt::SetClock(nullptr);
    online_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }

  /// Points the package at pebble; false (and the test skipped) without it.
  bool UsePebble() {
    Pebble& p = Pebble::Get();
    if (!p.Available()) return false;
    endpoints_ = std::make_unique<letsencrypt::ScopedEndpoints>(letsencrypt::Endpoints{
        .production_directory = p.DirectoryURL(),
        .staging_directory = p.DirectoryURL(),
        .ca_file = p.ListenerCertFile(),
        .http01_address = "127.0.0.1",
        .dns_resolver = p.DNSAddress()});
    Set(letsencrypt::keys::kHTTPPort.name, std::int64_t{p.HTTPPort()});
    return true;
  }

  static conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  static void Set(std::string_view key, json::Value v) {
    global::Error err = v.is_string()    ? Core().SetString(0, key, v.get<std::string>())
                        : v.is_boolean() ? Core().SetBool(0, key, v.get<bool>())
                                         : Core().SetInt(0, key, v.get<std::int64_t>());
    ASSERT_FALSE(err) << key << ": " << err.Text();
  }

  static int Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
};

#define SKIP_WITHOUT_PEBBLE()                                                   \
  if (!UsePebble()) GTEST_SKIP() << "pebble: " << acmetest::Pebble::Get().Reason()

}  // namespace acmetest
