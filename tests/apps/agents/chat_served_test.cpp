// The AI-chat conversation routes on the running test edition, as the web
// client calls them with its sign-in and CSRF token, on both databases: the
// agents app's set-up hangs them on /api/aichat.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apps/agents/served_agents.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "testedition/testedition.hpp"

namespace {

using json = nlohmann::json;

class ChatServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override { StartAgents("agents_chat"); }
  json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
            const json& body = nullptr) {
    auto r = who.Send(method, "/api/aichat" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_P(ChatServed, ConversationsThroughTheSignedInRoutes) {
  testsupport::RawClient& ann = *user_;
  json made = Call(ann, "POST", "/conversations", {{"scope", "ai"}});
  ASSERT_EQ(made.value("result", false), true) << made.dump();
  const std::string id = made["data"].value("id", "");
  EXPECT_EQ(made["data"]["title"], "New Conversation");
  EXPECT_EQ(made["data"]["connectionID"], nullptr);

  // The send is taken even though no connection is bound (the run fails in
  // the engine); the title is cut before the "é" that straddles byte 60.
  const std::string text = std::string(59, 'x') + "é" + std::string(39, 'y');
  json sent = Call(ann, "POST", "/conversations/" + id + "/send", {{"text", text}});
  EXPECT_EQ(sent["data"], (json{{"sessionID", id}})) << sent.dump();
  json list = Call(ann, "GET", "/conversations?limit=-5");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["title"], std::string(59, 'x') + "…");
  json msgs = Call(ann, "GET", "/conversations/" + id + "/messages");
  ASSERT_GE(msgs["data"].size(), 1u) << msgs.dump();
  EXPECT_EQ(msgs["data"][0]["content"], text);

  EXPECT_EQ(Call(ann, "POST", "/conversations/" + id + "/favorite")["data"], (json{{"favorited", true}}));
  EXPECT_EQ(Call(ann, "POST", "/conversations/" + id + "/favorite")["data"], (json{{"favorited", false}}));

  // Another user sees none of it.
  json theirs = Call(*admin_, "GET", "/conversations/" + id + "/messages");
  EXPECT_EQ(theirs.value("code", 0), 1018) << theirs.dump();
  EXPECT_EQ(Call(*admin_, "GET", "/conversations")["data"], json::array());

  EXPECT_EQ(Call(ann, "POST", "/tools/confirm", {{"confirmID", "gone"}, {"allow", false}})["data"],
            (json{{"orphaned", true}}));
  EXPECT_EQ(Call(ann, "POST", "/tools/confirm", {{"confirmID", "gone"}, {"allow", true}}).value("code", 0), 1018);
  // The failed turn may still be ending: delete is refused until it has.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Call(ann, "POST", "/conversations/" + id + "/delete").value("result", false); }));
  EXPECT_EQ(Call(ann, "GET", "/conversations")["data"], json::array());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChatServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
