// The coding-agent catalogue routes and the save check on a running server:
// an administrator lists and replaces the overrides, a member is refused.

#include <gtest/gtest.h>

#include <string>

#include "conf/config.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "support/served_edition.hpp"

namespace {

using testsupport::RawClient;

json::Value Body(const testsupport::RawResponse& r) {
  auto doc = json::Parse(r.body);
  EXPECT_TRUE(doc.ok()) << r.body;
  return doc.ok() ? *doc : json::Value();
}

class AcpServedTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("acp");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser", "Correct-Horse-9");  // the first account: admin
    member_ = &SignUp("bob@example.org", "bobbie", "Correct-Horse-9");
  }
  RawClient *admin_ = nullptr, *member_ = nullptr;
};

TEST_P(AcpServedTest, CatalogueRoutesForAdminsOnly) {
  auto list = Body(admin_->Send("GET", "/api/datasrc/acp/agents"));
  ASSERT_EQ(list["result"], true) << list.dump();
  auto rows = list["data"]["agents"];
  ASSERT_EQ(rows.size(), 2u);
  // Whether the program is installed depends on the machine.
  EXPECT_TRUE(rows[0]["installed"].is_boolean());
  rows[0].erase("installed");
  EXPECT_EQ(rows[0].dump(),
            R"({"args":[],"command":"claude-agent-acp","connections":0,"disabled":false,"env":{},"id":"claude-code","source":"builtin","title":"Claude Agent"})")
      << "(keys sorted by the parser here)";
  EXPECT_EQ(rows[1]["id"], "gemini");

  // A bad entry is refused and nothing changes.
  auto bad = Body(admin_->Send("PUT", "/api/datasrc/acp/agents", R"({"overrides":{"x":{"command":"  "}}})"));
  EXPECT_EQ(bad["code"], 1009);
  EXPECT_EQ(bad["data"], "agent \"x\": command is required unless the entry is disabled");

  auto saved = Body(admin_->Send(
      "PUT", "/api/datasrc/acp/agents",
      R"({"overrides":{" gemini ":{"command":"/bin/sh","disabled":false},"codex":{"command":"codex-h41","args":["--acp"]},"off":{"disabled":true}}})"));
  ASSERT_EQ(saved["result"], true) << saved.dump();
  rows = Body(admin_->Send("GET", "/api/datasrc/acp/agents"))["data"]["agents"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1]["id"], "codex");
  EXPECT_EQ(rows[1]["source"], "custom");
  EXPECT_FALSE(rows[1].contains("title"));
  EXPECT_EQ(rows[2]["id"], "gemini");
  EXPECT_EQ(rows[2]["source"], "overridden");
  EXPECT_EQ(rows[2]["title"], "Gemini CLI");
  EXPECT_EQ(rows[2]["installed"], true);
  EXPECT_EQ(rows[3]["id"], "off");
  EXPECT_EQ(rows[3]["disabled"], true);

  // Members are refused with a bare 403, also with the non-admin setting on.
  ASSERT_FALSE(conf::Instance(datasrc::builtin::acp::kAgentsAppID)
                   .SetBool(0, datasrc::builtin::acp::kAllowNonAdmins.name, true));
  for (const char* method : {"GET", "PUT"}) {
    auto r = member_->Send(method, "/api/datasrc/acp/agents", R"({"overrides":{}})");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  // An empty save removes every override.
  ASSERT_EQ(Body(admin_->Send("PUT", "/api/datasrc/acp/agents", "{}"))["result"], true);
  EXPECT_EQ(Body(admin_->Send("GET", "/api/datasrc/acp/agents"))["data"]["agents"].size(), 2u);
  // A body nested deeper than the bounded parser takes is refused, not saved.
  auto deep = admin_->Send("PUT", "/api/datasrc/acp/agents", std::string(600, '[') + std::string(600, ']'));
  EXPECT_EQ(deep.status, 400);
}

TEST_P(AcpServedTest, MembersMaySaveAgentConnectionsOnlyWhenOpened) {
  const std::string body = R"({"label":"agent","category":"ai","service":"acp","configuration":{"agent":"claude-code"}})";
  auto refused = Body(member_->Send("POST", "/api/datasrc/connection/save", body));
  EXPECT_EQ(refused["result"], false) << refused.dump();
  EXPECT_NE(refused.dump().find("limited to administrators"), std::string::npos) << refused.dump();
  ASSERT_FALSE(conf::Instance(datasrc::builtin::acp::kAgentsAppID)
                   .SetBool(0, datasrc::builtin::acp::kAllowNonAdmins.name, true));
  auto allowed = Body(member_->Send("POST", "/api/datasrc/connection/save", body));
  EXPECT_EQ(allowed["result"], true) << allowed.dump();
}

INSTANTIATE_TEST_SUITE_P(Engines, AcpServedTest, ::testing::Values(db::Dialect::kSQLite),
                         [](const auto&) { return "sqlite"; });

}  // namespace
