// The whiteboard's AI chat tools through the assistant registry's execution
// path, in the running test edition on SQLite and PostgreSQL: the board's
// room hears the agent's run, changes and presence; confirmations reach the
// owner's browser and decide the write; and before the app is set up every
// tool answers that the whiteboard is not enabled.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <map>

#include "apps/registry.hpp"
#include "apps/whiteboard/aitools.hpp"
#include "apps/whiteboard/settings.hpp"
#include "apps/whiteboard/whiteboard.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "datasrc/aichat/confirm.hpp"
#include "datasrc/aichat/resolve.hpp"
#include "support/served_edition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;

class WhiteboardAIServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("wbai");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*owner_, "brimel_whiteboard"));
    uid_ = UserID("owner@example.com");
    ASSERT_NE(uid_, 0u);
  }

  // The whiteboard scope's tools as a turn of the owner resolves them.
  std::map<std::string, aichat::ClientTool> Tools(std::uint64_t conversation = 0) {
    auto resolved = aichat::ResolveTools(
        "whiteboard", std::nullopt,
        {.user_id = uid_, .conversation_id = conversation, .collector = std::make_shared<aichat::ToolUseCollector>()});
    std::map<std::string, aichat::ClientTool> out;
    for (auto& t : resolved) out[t.Name] = std::move(t);
    return out;
  }
  // One call; the answer as JSON, or the error's text as a JSON string.
  json Run(const std::string& tool, const json& input) {
    auto tools = Tools();
    auto it = tools.find(tool);
    if (it == tools.end()) return "no tool " + tool;
    auto r = it->second.Function(context::Background(), input.dump());
    if (!r.ok()) return r.error().Text();
    return json::parse(*r, nullptr, false);
  }
  std::unique_ptr<web::WsClient> JoinedSocket(const std::string& board) {
    auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
    if (!sock) return nullptr;
    EXPECT_TRUE(sock->Send("2;default;whiteboard:" + board + ";_OnRoomJoin;0;0;"));
    auto joined = sock->Receive(std::chrono::seconds(5));
    EXPECT_TRUE(joined.ok() && joined->data == "2;;;;;;");
    return sock;
  }
  std::int64_t LiveElements(const std::string& board) {
    json b = Call(*owner_, "GET", "/api/whiteboard/boards/" + board);
    return static_cast<std::int64_t>(b["data"]["records"].size());
  }

  testsupport::RawClient* owner_ = nullptr;
  std::uint64_t uid_ = 0;
};

TEST_P(WhiteboardAIServed, ChatToolsDrawLiveUnderTheAgentsRun) {
  const std::vector<std::string> names = {
      "whiteboard_add_elements",    "whiteboard_arrange",        "whiteboard_create_board",
      "whiteboard_create_diagram",  "whiteboard_delete_elements", "whiteboard_find",
      "whiteboard_get_board",       "whiteboard_lint",           "whiteboard_list_boards",
      "whiteboard_list_checkpoints", "whiteboard_restore_checkpoint", "whiteboard_trash_board",
      "whiteboard_update_board",    "whiteboard_update_elements", "whiteboard_add_image"};
  auto tools = Tools();
  for (const auto& n : names) EXPECT_TRUE(tools.contains(n)) << n;
  EXPECT_EQ(tools.size(), names.size());

  EXPECT_NE(aichat::AssembleContext(context::Background(), "whiteboard", uid_)
                .find("The user has no whiteboard boards yet \u2014 create one with whiteboard_create_board."),
            std::string::npos);
  json made = Run("whiteboard_create_board", {{"name", "Plan"}, {"tags", {"ideas"}}});
  ASSERT_TRUE(made.is_object()) << made;
  const std::string id = made["id"];

  auto sock = JoinedSocket(id);
  ASSERT_TRUE(sock);
  json added = Run("whiteboard_add_elements",
                   {{"boardId", id}, {"runLabel", "sketch"}, {"elements", {{{"ref", "a"}, {"type", "rectangle"}}}}});
  ASSERT_TRUE(added.is_object()) << added;
  const std::string element = added["ids"]["a"];

  json run = json::parse(testsupport::NextPush(*sock, "whiteboard-agent-run"), nullptr, false);
  EXPECT_EQ(run["status"], "started") << run;
  EXPECT_EQ(run["actorLabel"], "sketch");
  EXPECT_EQ(run["source"], "AI panel");
  json changes = json::parse(testsupport::NextPush(*sock, "whiteboard-changes"), nullptr, false);
  EXPECT_EQ(changes["runId"], run["runId"]) << changes;
  EXPECT_EQ(changes["origin"], "ai");
  EXPECT_EQ(changes["actor"], "agent:sketch");
  EXPECT_EQ(changes["records"][0]["id"], element);
  json presence = json::parse(testsupport::NextPush(*sock, "whiteboard-presence"), nullptr, false);
  EXPECT_EQ(presence["label"], "sketch") << presence;
  EXPECT_EQ(presence["kind"], "agent");

  // The dynamic context names the board now; an empty input finds no board.
  EXPECT_NE(aichat::AssembleContext(context::Background(), "whiteboard", uid_)
                .find("Recently opened boards:\n- " + id + " \u00b7 Plan \u00b7 1 elements"),
            std::string::npos);
  EXPECT_EQ(Run("whiteboard_get_board", json::object()), "board not found");
  json listed = Run("whiteboard_list_boards", {{"scope", "ai"}});
  ASSERT_TRUE(listed.is_object()) << listed;
  ASSERT_EQ(listed["boards"].size(), 1u) << "an AI-changed board the owner has not opened is in scope ai";
  EXPECT_EQ(listed["boards"][0]["tags"], json({"ideas"}));
  json versions = Run("whiteboard_list_checkpoints", {{"boardId", id}});
  ASSERT_EQ(versions["checkpoints"].size(), 1u) << versions;
  EXPECT_EQ(versions["checkpoints"][0]["label"], "Before AI \u00b7 sketch");
}

TEST_P(WhiteboardAIServed, ConfirmationsReachTheOwnerAndDecideTheWrite) {
  json made = Run("whiteboard_create_board", {{"name", "Careful"}});
  const std::string id = made["id"];
  ASSERT_FALSE(conf::Instance(std::string(whiteboard::kAppID)).Set(uid_, whiteboard::kAIConfirmEdits, true));
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_TRUE(sock);

  for (const bool approve : {true, false}) {
    auto call = std::async(std::launch::async, [&] {
      return Run("whiteboard_add_elements", {{"boardId", id}, {"elements", {{{"type", "rectangle"}}, {{"type", "ellipse"}}}}});
    });
    json card = json::parse(testsupport::NextPush(*sock, "aichat-tool-confirm"), nullptr, false);
    ASSERT_TRUE(card.is_object()) << "no confirmation card";
    EXPECT_EQ(card["title"], "Allow add elements on 'Careful'?");
    EXPECT_EQ(card["fields"], json({{{"label", "Tool"}, {"value", "add elements"}},
                                    {{"label", "Board"}, {"value", "Careful"}},
                                    {{"label", "Change"}, {"value", "Add 2 elements"}}}));
    EXPECT_EQ(LiveElements(id), approve ? 0 : 2) << "nothing is written before the answer";
    ASSERT_FALSE(aichat::ResolveConfirmation(card["confirmID"].get<std::string>(), approve, uid_));
    json answer = call.get();
    if (approve) {
      EXPECT_TRUE(answer.is_object()) << answer;
    } else {
      EXPECT_EQ(answer, "The user declined this add elements call.");
    }
    EXPECT_EQ(LiveElements(id), 2);
  }
  // The trash always asks, whatever the setting says.
  ASSERT_FALSE(conf::Instance(std::string(whiteboard::kAppID)).Set(uid_, whiteboard::kAIConfirmEdits, false));
  auto trash = std::async(std::launch::async, [&] { return Run("whiteboard_trash_board", {{"boardId", id}}); });
  json card = json::parse(testsupport::NextPush(*sock, "aichat-tool-confirm"), nullptr, false);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["title"], "Move 'Careful' to trash?");
  ASSERT_FALSE(aichat::ResolveConfirmation(card["confirmID"].get<std::string>(), false, uid_));
  EXPECT_EQ(trash.get(), "The user declined to trash 'Careful'.");
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardAIServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PG" : "SQLite"; });

// Before the whiteboard is set up its tools are registered already and
// answer with one sentence; the dynamic context is empty.
TEST(WhiteboardAITools, EveryToolAnswersNotEnabledBeforeSetup) {
  auto apps_state = apps::InstallState();
  const auto tools = whiteboard::WhiteboardTools();
  ASSERT_EQ(tools.size(), 15u);
  for (const auto& t : tools) {
    auto r = t.Execute(context::Background(), 7, 0, R"({"boardId":"b"})");
    ASSERT_FALSE(r.ok()) << t.Name;
    EXPECT_EQ(r.error().Text(), "Whiteboard is not enabled.") << t.Name;
    EXPECT_EQ(t.Scopes, std::vector<std::string>{"whiteboard"});
    EXPECT_EQ(t.AppID, "brimel_whiteboard");
    EXPECT_TRUE(json::parse(t.InputSchema, nullptr, false).is_object()) << t.Name;
  }
  auto context = whiteboard::BuildWhiteboardContext(7);
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(*context, "");
}

}  // namespace
