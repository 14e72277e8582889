// Moderation across three instances of the test edition: A hosts the
// server, the users of B and C joined it, and the audit log of the server
// read on B is A's. The first instance runs on PostgreSQL and the others on
// SQLite, or the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "apps/chat/permissions.hpp"
#include "apps/chat/three_instances.hpp"

namespace {

using nlohmann::json;

using chattest::Call;
using chattest::Eventually;

class ChatModerationAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override { StartAndInvite("chat-moderation-across"); }

  // The role of the server on A that `pick` chooses.
  json RoleOnA(const std::function<bool(const json&)>& pick) {
    const json roles = Call(*ann_, "GET", "/api/chat/servers/" + server_ + "/roles");
    for (const json& r : roles["data"]) {
      if (pick(r)) return r;
    }
    return json();
  }
};

// The audit trail of a joined server lives on its host: a member on B who
// may read it gets A's entries, filtered and paged by A, and one who may not
// is refused on B.
TEST_P(ChatModerationAcross, TheAuditLogOfAJoinedServerIsTheHostsAndReadOnlyWithTheRight) {
  JoinBoth();
  if (HasFatalFailure()) return;
  const std::string log = "/api/chat/servers/" + server_ + "/audit-log";
  EXPECT_EQ(Call(*bob_, "GET", log)["code"], 1009);

  const json everyone = RoleOnA([](const json& r) { return r.value("isEveryone", false); });
  ASSERT_TRUE(everyone.is_object());
  const std::int64_t bits = everyone["permissions"].is_string() ? std::stoll(everyone["permissions"].get<std::string>())
                                                                 : everyone["permissions"].get<std::int64_t>();
  json granted = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/permissions/roles/update",
                      {{"roleId", everyone["id"]}, {"permissionBits", bits | chat::perm::kViewAuditLog}});
  ASSERT_EQ(granted["result"], true) << granted.dump();
  json made = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/roles/create", {{"name", "Desk"}, {"color", ""}});
  ASSERT_EQ(made["result"], true) << made.dump();

  // B learns of the grant with the server's structure; A's trail answers.
  const json on_a = Call(*ann_, "GET", log);
  ASSERT_EQ(on_a["result"], true) << on_a.dump();
  ASSERT_GE(on_a["data"]["entries"].size(), 2u) << on_a.dump();
  json page;
  ASSERT_TRUE(Eventually([&] {
    page = Call(*bob_, "GET", log);
    return page.value("result", false);
  })) << page.dump();
  EXPECT_EQ(page["data"], on_a["data"]);

  json kinds = Call(*bob_, "GET", log + "?actions=role.created");
  ASSERT_EQ(kinds["result"], true) << kinds.dump();
  ASSERT_EQ(kinds["data"]["entries"].size(), 1u) << kinds.dump();
  EXPECT_EQ(kinds["data"]["entries"][0]["action"], "role.created");
  EXPECT_NE(kinds["data"]["entries"][0]["details"].get<std::string>().find("Desk"), std::string::npos);
  json first = Call(*bob_, "GET", log + "?limit=1");
  ASSERT_EQ(first["data"]["entries"].size(), 1u) << first.dump();
  EXPECT_EQ(first["data"]["hasMore"], true);
  EXPECT_EQ(first["data"]["entries"][0]["action"], "role.created");
  json next = Call(*bob_, "GET", log + "?limit=1&before=" +
                                     std::to_string(first["data"]["entries"][0]["id"].get<std::uint64_t>()));
  ASSERT_EQ(next["data"]["entries"].size(), 1u) << next.dump();
  EXPECT_EQ(next["data"]["entries"][0]["action"], "role.permissions_updated");

  // The right taken back on A: B refuses once its copy of the roles says so.
  json taken = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/permissions/roles/update",
                    {{"roleId", everyone["id"]}, {"permissionBits", bits}});
  ASSERT_EQ(taken["result"], true) << taken.dump();
  EXPECT_TRUE(Eventually([&] { return Call(*bob_, "GET", log).value("code", 0) == 1009; })) << Call(*bob_, "GET", log);
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatModerationAcross, ::testing::Bool());

}  // namespace
