#pragma once
// A settings store on a fresh main database of each dialect, with users,
// encryptors derived from a test secret and a recorder of SettingChanged.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "enc/encryptor.hpp"
#include "events/bus.hpp"
#include "types/types.hpp"

namespace conftest {

inline enc::EncryptorPtr UserKey(std::string_view secret, std::uint64_t uid) {
  return *enc::DeriveEncryptor(secret, uid, enc::kUserKeyLabel);
}
inline enc::EncryptorPtr SystemKey(std::string_view secret) {
  return *enc::DeriveEncryptor(secret, 0, enc::kSystemKeyLabel);
}

/// The plaintext of a sealed text, or "<does not open>".
inline std::string Opened(const enc::EncryptorPtr& e, const json::Value& sealed) {
  if (!sealed.is_string()) return "<does not open>";
  auto plain = e->Decrypt(sealed.get<std::string>());
  return plain.ok() ? *plain : "<does not open>";
}

/// The store's encryptors under `secret`.
inline void UseSecret(const std::string& secret) {
  conf::SetEncryptorSource({.ForUser = [secret](std::uint64_t uid) { return UserKey(secret, uid); },
                            .ForSystem = [secret] { return SystemKey(secret); }});
}

class ConfTest : public dbtest::DialectTest {
 protected:
  // Fresh for each test, ahead of everything the test builds.
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();

  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string type(db::DialectName(GetParam()));
    std::string dsn = dsn_;
    if (GetParam() == db::Dialect::kSQLite) dsn = dsn.substr(0, dsn.find('?'));
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(type, dsn)));
    UseSecret("secret-one");
    db::EnsureTable<types::User>(&h_);
    conf::Init();
    events::Default().Subscribe<events::SettingChanged>([this](const events::SettingChanged& e) {
      std::lock_guard lock(mu_);
      changes_.push_back(e);
    });
  }

  void TearDown() override {
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();  // lets go of the main handle before the database goes
    dbtest::DialectTest::TearDown();
  }

  /// A restart: a fresh settings state over the same database.
  void RestartSettings() { settings_ = conf::InstallState(); }

  std::uint64_t AddUser(const std::string& name) {
    types::User u;
    u.Email = name + "@example.com";
    u.Username = name;
    u.Active = true;
    EXPECT_FALSE(h_.Insert(u));
    return u.ID;
  }

  std::vector<events::SettingChanged> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  /// The stored JSON text of the first row of a full key and owner.
  std::string RawValue(const std::string& full_key, std::int64_t user_id = 0) {
    auto rows = h_.Query("SELECT \"value\" FROM settings WHERE \"key\" = ? AND user_id = ? ORDER BY id",
                         {full_key, user_id});
    EXPECT_TRUE(rows.ok());
    if (!rows.ok() || rows->empty()) return "<no row>";
    return rows->rows[0][0].Text();
  }

  void SetRaw(const std::string& full_key, const std::string& json_text, std::int64_t user_id = 0) {
    auto n = h_.Exec("UPDATE settings SET \"value\" = ? WHERE \"key\" = ? AND user_id = ?",
                     {json_text, full_key, user_id});
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(*n, 1);
  }

  std::int64_t RowCount(const std::string& where = "1 = 1", const db::Args& args = {}) {
    auto rows = h_.Query("SELECT COUNT(*) FROM settings WHERE " + where, args);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  std::mutex mu_;
  std::vector<events::SettingChanged> changes_;
};

/// A definition with the fields most tests need.
inline conf::Setting Def(std::string key, std::string type, json::Value value, bool per_user = false, int version = 0) {
  conf::Setting s;
  s.Key = std::move(key);
  s.Label = "Label of " + s.Key;
  s.Type = std::move(type);
  s.Value = value;
  s.DefaultValue = std::move(value);
  s.IsUserSpecific = per_user;
  s.Version = version;
  return s;
}

}  // namespace conftest
