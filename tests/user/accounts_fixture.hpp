#pragma once
// A server in miniature for the account routes: a fresh main database per
// engine, the core settings, sessions, the token and access checks on /api
// and the user routes, driven through a TestClient on a fake clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accessctl/access_fixture.hpp"
#include "accessctl/signed_in.hpp"
#include "auth/jwt.hpp"
#include "auth/password.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "user/part.hpp"
#include "user/user.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace usertest {

class AccountsTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    accesstest::AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // TOTP secrets are sealed with the user's encryptor.
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    master_secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = master_secret_}));
    conf::Init();
    // The accounts' own rows: registration, formats, sign-in notification.
    conf::SetPartRows({user::ServerPart().settings});
    conf::SetupSettings();
    data_ = std::filesystem::temp_directory_path() / ("terminal-accounts-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(data_);
    files::SetAppDataBaseDir(data_.string());

    app_ = std::make_unique<web::App>();
    sessions_ = std::make_unique<accesstest::SignedIn>(*app_);
    web::RouteGroup api = app_->Group("/api");
    ASSERT_FALSE(auth::EnableJWTWith(api, {.secret = "account-tests", .clock = &clock_, .executor = &executor_}));
    api.Use(accessctl::AclMiddleware());
    user::RegisterUserRoutes(*app_, api, {.clock = &clock_, .executor = &executor_});
    user::RegisterUserAdminRoutes(api);
    client_ = std::make_unique<web::TestClient>(*app_);
  }

  void TearDown() override {
    client_.reset();
    app_.reset();
    sessions_.reset();
    accounts_.Reset();
    tokens_.Reset();
    settings_.Reset();
    bus_.Reset();
    encryptors_.Reset();
    std::error_code ec;
    if (!data_.empty()) std::filesystem::remove_all(data_, ec);
    accesstest::AccessDBTest::TearDown();
  }

  /// POST with a JSON body from `client` (the fixture's by default) and the
  /// parsed answer; `status` gets the HTTP status.
  json::Value Post(const std::string& target, const json::Value& body, int* status = nullptr,
                   const std::string& remote = "127.0.0.1") {
    auto res = client_->Do({.method = "POST",
                            .target = target,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body.dump(),
                            .remote_addr = remote});
    if (status) *status = res.status;
    return json::Value::parse(res.body, nullptr, false);
  }
  json::Value Get(const std::string& target, int* status = nullptr) {
    auto res = client_->Get(target);
    if (status) *status = res.status;
    return json::Value::parse(res.body, nullptr, false);
  }

  /// Inserts an account with a real password hash; returns its ID.
  std::uint64_t AddAccount(const std::string& name, const std::string& password, std::uint64_t role_id,
                           bool active = true) {
    types::User u;
    u.Email = name + "@example.org";
    u.Username = name;
    u.RoleID = role_id;
    u.Active = active;
    u.Password = auth::HashPassword(password).value();
    EXPECT_FALSE(db::MainDB().Insert(u));
    return u.ID;
  }

  json::Value SignIn(const std::string& name, const std::string& password, int* status = nullptr) {
    return Post("/signin/email", {{"email", name + "@example.org"}, {"password", password}}, status);
  }

  static json::Value Refusal(int code, const std::string& sentence) {
    return {{"result", false}, {"data", sentence}, {"code", code}};
  }
  static json::Value OkNull() { return {{"result", true}, {"data", nullptr}, {"code", 0}}; }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  clk::ScopedDefault default_clock_{clock_};
  concurrency::Executor executor_{clock_};
  // Fresh for each test; ended in TearDown, before the executor their
  // tasks run on.
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<auth::JWTState> tokens_ = auth::InstallJWTState();
  global::Installed<user::RouteState> accounts_ = user::InstallRouteState();
  std::string master_secret_;
  std::filesystem::path data_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<accesstest::SignedIn> sessions_;
  std::unique_ptr<web::TestClient> client_;
};

}  // namespace usertest
