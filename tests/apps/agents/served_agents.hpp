#pragma once
// The agents app switched on for both accounts of a served test edition:
// the ordinary user's role is granted the app, as an administrator grants
// it, then each account enables it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "db/store.hpp"
#include "support/running_server.hpp"

namespace agentstest {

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
