#pragma once
// Signed-in requests for tests: a session manager over a LevelDB store in a
// temporary directory, installed as the process-wide manager, and a root
// route GET /test/signin?user=&role=&device= that writes the sign-in values.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "session/log_store.hpp"
#include "session/session.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace accesstest {

inline constexpr const char* kCookieName = "terminal-test";

class SignedIn {
 public:
  /// Adds the session middleware and the sign-in route to `app`'s root;
  /// call before the groups that need sessions are made.
  explicit SignedIn(web::App& app) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("terminal-sessions-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto store = session::OpenLogStoreDB(dir_.string());
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (!store.ok()) return;
    manager_ = std::make_shared<session::Manager>(
        session::ManagerOptions{.cookie_name = kCookieName,
                                .hash_key = std::string(64, 'h'),
                                .block_key = std::string(32, 'b')},
        *store);
    session::SetDefaultManager(manager_);
    app.Use(manager_->Middleware());
    app.Get("/test/signin", [](web::Ctx& c) {
      auto s = session::Start(c);
      s->SetImmutable(session::kUserID, std::stoull(std::string(c.Query("user", "0"))));
      s->SetImmutable(session::kRoleID, std::stoull(std::string(c.Query("role", "0"))));
      s->SetImmutable(session::kDeviceID, std::string(c.Query("device", "device-1")));
      s->SetImmutable(session::kToken, std::string(c.Query("token", "")));
      c.SendString("ok");
    });
    app.Get("/test/signout", [](web::Ctx& c) {
      session::Destroy(c);
      c.SendString("ok");
    });
  }

  ~SignedIn() {
    session::SetDefaultManager(nullptr);
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  /// Signs `client` in as `user` with `role` on `device`.
  static void SignIn(web::TestClient& client, std::uint64_t user, std::uint64_t role,
                     const std::string& device = "device-1", const std::string& token = "") {
    auto res = client.Get("/test/signin?user=" + std::to_string(user) + "&role=" + std::to_string(role) +
                          "&device=" + device + "&token=" + token);
    ASSERT_EQ(res.status, 200);
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<session::Manager> manager_;
};

}  // namespace accesstest
