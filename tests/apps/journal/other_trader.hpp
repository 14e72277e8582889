#pragma once
// A second trader on a running journal test server: signed up, the
// member role granted the journal by the first (admin) user, the app
// switched on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "db/store.hpp"
#include "support/running_server.hpp"

namespace journaltest {

/// Answers the second trader's user ID (0 when a step failed).
inline std::uint64_t SignUpOtherTrader(testsupport::RawClient& admin, testsupport::RawClient& other) {
  using nlohmann::json;
  other.SignUpAndIn("other@example.com", "other", "Secret-pass-2");
  auto row = db::MainDB().Query("SELECT id, role_id FROM users WHERE email = ?", {"other@example.com"});
  EXPECT_TRUE(row.ok() && row->size() == 1);
  if (!row.ok() || row->size() != 1) return 0;
  auto granted = admin.Send("POST", "/api/roles/apps/set",
                            json{{"roleId", row->rows[0][1].Int()}, {"appIds", {"brimel_journal"}}}.dump());
  EXPECT_EQ(json::parse(granted.body, nullptr, false)["result"], true) << granted.body;
  auto on = other.Send("POST", "/api/apps/enable", R"({"appId":"brimel_journal"})");
  EXPECT_EQ(on.body, R"({"result":true,"data":null,"code":0})");
  return static_cast<std::uint64_t>(row->rows[0][0].Int());
}

}  // namespace journaltest
