#pragma once
// The gateway on a fresh main database of each engine, with a fake clock,
// master-secret encryptors, the settings store, and a web app whose /extapi
// group the test mounts (Mount) once it has declared its endpoints.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "externalapi/auth.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/part.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "global/sign.hpp"
#include "server/fill.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace extapitest {

inline constexpr std::int64_t kStartUnix = 1'700'000'000;

/// The master secret of the test process, made once; each test loads it
/// into its fresh services.
inline const std::string& MasterSecret() {
  static const std::string secret = [] {
    auto s = enc::GenerateEncryptionSecret();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::string();
  }();
  return secret;
}

class GatewayTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    auto err = db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                 : db::ExtendedDialector("sqlite", (dir_ / "test.db").string()));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(enc::Init({.encryption_secret = MasterSecret()}));
    db::EnsureTable<types::User>();
    conf::Init();
    // The gateway's own rows: its switch, body cap and address headers.
    conf::SetPartRows({externalapi::ServerPart().settings});
    conf::SetupSettings();
    data_dir_ = std::filesystem::temp_directory_path() /
                ("terminal-extapi-" + std::to_string(::getpid()) + "-" + std::string(schema_.empty() ? "s" : schema_) +
                 "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    files::SetAppDataBaseDir(data_dir_.string());
    ASSERT_FALSE(externalapi::Init({.clock = &clock_}));
    m_ = externalapi::GetManager();
    ASSERT_NE(m_, nullptr);
    app_.SetClientAddressResolver(externalapi::ClientAddressResolver());
  }

  void TearDown() override {
    if (m_ != nullptr) m_->FlushBackground();
    if (auto h = db::MainDB()) h.Close();
    services_.reset();  // the gateway first, the main database last
    m_ = nullptr;
    std::error_code ec;
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
    dbtest::DialectTest::TearDown();
  }

  /// Runs Initialize on the app's /extapi group.
  void Mount() {
    web::RouteGroup g = app_.Group("/extapi");
    ASSERT_FALSE(m_->Gate().Initialize(g));
  }

  std::int64_t Now() const { return std::chrono::duration_cast<std::chrono::seconds>(
                                         clock_.Now().time_since_epoch()).count(); }

  /// A key of `user` with the given scopes; its plaintext secret in `Secret`.
  externalapi::APIKey NewKey(std::vector<std::string> scopes = {}, std::uint64_t user = 7,
                             std::string source = "extapi") {
    auto k = m_->Keys().CreateAPIKey(
        {.name = "test key", .scopes = std::move(scopes), .user_id = user, .source = std::move(source)});
    EXPECT_TRUE(k.ok()) << k.error().Text();
    return k.ok() ? *k : externalapi::APIKey{};
  }

  struct Signed {
    std::string method = "GET";
    std::string target;  // path and query
    std::string body;
    std::string timestamp;  // empty: the clock's now
    std::string signature;  // empty: computed over the path without query
    std::string remote = "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> extra_headers;
  };

  /// Sends a request signed with `k` through the app's whole chain.
  web::TestResponse Send(const externalapi::APIKey& k, Signed s) {
    if (s.timestamp.empty()) s.timestamp = std::to_string(Now());
    std::string path = s.target.substr(0, s.target.find('?'));
    if (s.signature.empty()) s.signature = global::SignHMAC(k.Secret, s.timestamp, s.method, path, s.body);
    web::TestRequest req{.method = s.method, .target = s.target, .body = s.body, .remote_addr = s.remote};
    req.headers = {{"X-API-Key", k.Key}, {"X-Timestamp", s.timestamp}, {"X-Signature", s.signature}};
    for (auto& h : s.extra_headers) req.headers.push_back(h);
    return web::TestClient(app_).Do(std::move(req));
  }

  web::TestResponse Plain(std::string target, std::string remote = "127.0.0.1",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::TestRequest req{.method = "GET", .target = std::move(target), .remote_addr = std::move(remote)};
    req.headers = std::move(headers);
    return web::TestClient(app_).Do(std::move(req));
  }

  static json::Value Body(const web::TestResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }

  /// Expects the refusal envelope {"result":false,"data":message,"code":code}.
  static void ExpectRefused(const web::TestResponse& r, int code, const std::string& message) {
    auto v = Body(r);
    EXPECT_EQ(v.value("result", true), false) << r.body;
    EXPECT_EQ(v.value("code", 0), code) << r.body;
    EXPECT_EQ(v.value("data", std::string("<none>")), message) << r.body;
  }

  clk::Fake clock_{clk::FromUnix(kStartUnix)};
  clk::ScopedDefault use_clock_{clock_};
  std::optional<server::ProgramServices> services_{std::in_place};
  std::filesystem::path data_dir_;
  externalapi::Manager* m_ = nullptr;
  web::App app_{web::AppOptions{.io_threads = 1, .worker_threads = 4}};
};

}  // namespace extapitest
