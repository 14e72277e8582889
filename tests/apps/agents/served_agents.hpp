#pragma once
// The agents app switched on for both accounts of a served test edition:
// the ordinary user's role is granted the app, as an administrator grants
// it, then each account enables it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/store.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace agentstest {

/// A served test edition with an administrator ("root@example.org") and an
/// ordinary user ("ann@example.org") signed in.
struct ServedAccounts {
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> admin, user;

  /// Why the test is to be skipped (the PostgreSQL test server is
  /// missing), else empty; a server that does not start fails the test.
  std::string Start(db::Dialect d) {
    server.emplace(testsupport::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dialect = d});
    if (!server->Unavailable().empty()) return server->Unavailable();
    if (!server->WaitReady()) {
      ADD_FAILURE() << "the server did not start";
      return {};
    }
    admin.emplace(server->Port());
    admin->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    user.emplace(server->Port());
    user->SignUpAndIn("ann@example.org", "annsmith", "Secret-456");
    return {};
  }
  void Stop() {
    user.reset();
    admin.reset();
    server.reset();
  }
};

/// The user's ID; fails the test when a step fails.
inline std::int64_t EnableAgents(testsupport::RawClient& admin, testsupport::RawClient& user,
                                 const std::string& user_email) {
  using json = nlohmann::json;
  auto rows = db::MainDB().Query("SELECT id, role_id FROM users WHERE email = ?", {user_email});
  EXPECT_TRUE(rows.ok() && rows->size() == 1);
  if (!rows.ok() || rows->size() != 1) return 0;
  const json grant = {{"roleId", static_cast<std::int64_t>(rows->rows[0][1].Int())}, {"appIds", {"brimel_agents"}}};
  auto granted = admin.Send("POST", "/api/roles/apps/set", grant.dump());
  EXPECT_EQ(json::parse(granted.body, nullptr, false).value("result", false), true) << granted.body;
  for (testsupport::RawClient* who : {&admin, &user}) {
    auto on = who->Send("POST", "/api/apps/enable", R"({"appId":"brimel_agents"})");
    EXPECT_EQ(json::parse(on.body, nullptr, false).value("result", false), true) << on.body;
  }
  return rows->rows[0][0].Int();
}

}  // namespace agentstest
