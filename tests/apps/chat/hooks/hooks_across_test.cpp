// Slash commands of a hook script across instances of the test edition,
// each a process with its own database: A hosts the server and its script,
// B's user lists and invokes the script's command through B (over the
// relay's hook_call frames) and reaches it by mentioning A's system bot in
// a message; the bot's replies come back to B. B's user's reaction, and its
// removal, raise their hook events on A. The first instance runs on
// PostgreSQL and the others on SQLite, or the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "apps/chat/three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

// A die that names what it rolled; a mention without a command is heard.
constexpr const char* kDice = R"JS(
var commands = [{name: "roll", description: "rolls a die", usage: "[dN]"}];
function onCommand(e) { return {reply: "rolled " + (e.command.args[0] || "d6")}; }
if (event.event === "bot.mentioned") chat.sendSystemMessage(event.channelId, "heard: " + event.text);
)JS";

class ChatHooksAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-hooks-across");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
    if (HasFatalFailure()) return;
    json saved = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/hooks/save",
                      {{"name", "dice"}, {"event", "bot.mentioned"}, {"enabled", true}, {"body", kDice}});
    ASSERT_EQ(saved["result"], true) << saved.dump();
  }

  std::string Path(const std::string& rest) const { return "/api/chat/servers/" + server_ + rest; }
  // Whether `who` holds a system row of the bot whose text is `text`.
  bool HasBotRow(RawClient& who, const std::string& text) {
    const json page = Call(who, "GET", Path("/channels/" + channel_ + "/messages?limit=200"));
    for (const json& m : page["data"]["messages"]) {
      if (m.value("kind", "") == "system" && m["body"].is_object() && m["body"].value("text", "") == text) {
        return true;
      }
    }
    return false;
  }
};

TEST_P(ChatHooksAcross, BsUserListsAndInvokesTheHostsCommandThroughB) {
  json listed = Call(*bob_, "GET", Path("/hooks/commands"));
  ASSERT_EQ(listed["result"], true) << listed.dump() << b_->Log();
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["name"], "roll");
  EXPECT_EQ(listed["data"][0]["usage"], "[dN]");
  EXPECT_EQ(listed["data"][0]["scriptName"], "dice");

  json invoked = Call(*bob_, "POST", Path("/hooks/invoke"), {{"channelId", channel_}, {"name", "ROLL"}, {"args", {"d20"}}});
  ASSERT_EQ(invoked["result"], true) << invoked.dump() << b_->Log() << a_->Log();
  EXPECT_EQ(invoked["data"]["name"], "roll");
  EXPECT_EQ(invoked["data"]["replied"], true);
  EXPECT_EQ(invoked["data"]["whispered"], false);
  // The bot's reply is a row of the channel on A and, relayed, on B.
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*ann_, "rolled d20"); })) << a_->Log();
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*bob_, "rolled d20"); })) << b_->Log();

  // A command the host does not know comes back as the host's refusal.
  json unknown = Call(*bob_, "POST", Path("/hooks/invoke"), {{"channelId", channel_}, {"name", "flip"}});
  EXPECT_EQ(unknown["result"], false) << unknown.dump();
  EXPECT_EQ(unknown["data"]["code"], "unknown_command") << unknown.dump();
}

TEST_P(ChatHooksAcross, AMessageOfBsUserMentioningTheBotReachesTheHandlerOnA) {
  const std::string send = Path("/channels/" + channel_ + "/messages/send");
  json sent = Call(*bob_, "POST", send, {{"kind", "message"}, {"body", {{"text", "@terminal-bot roll d8"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*ann_, "rolled d8"); }, std::chrono::seconds(40))) << a_->Log();
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*bob_, "rolled d8"); }, std::chrono::seconds(40))) << b_->Log();
  // Without a command word the mention is a hook event of its own.
  sent = Call(*bob_, "POST", send, {{"kind", "message"}, {"body", {{"text", "thanks @terminal-bot!"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*ann_, "heard: thanks @terminal-bot!"); }, std::chrono::seconds(40)))
      << a_->Log();
}

TEST_P(ChatHooksAcross, ReactionsOfBsUserRaiseTheirEventsOnA) {
  json saved = Call(*ann_, "POST", Path("/hooks/save"),
                    {{"name", "reactions"}, {"event", "all"}, {"enabled", true}, {"body", R"JS(
      function onReactionAdded(e) {
        chat.sendSystemMessage(e.channelId, "added " + e.emoji + " to " + e.targetSeq +
                                            (e.targetSenderPubkey ? " of a known sender" : ""));
      }
      function onReactionRemoved(e) { chat.sendSystemMessage(e.channelId, "removed " + e.emoji + " from " + e.targetSeq); }
    )JS"}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::string messages = Path("/channels/" + channel_ + "/messages");
  json sent = Call(*ann_, "POST", messages + "/send", {{"kind", "message"}, {"body", {{"text", "gm"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  const std::int64_t target = sent["data"]["hostSeq"];
  json reacted = Call(*bob_, "POST", messages + "/send",
                      {{"kind", "reaction"}, {"body", {{"targetSeq", target}, {"emoji", "fire"}}}});
  ASSERT_EQ(reacted["result"], true) << reacted.dump();
  const std::string added = "added fire to " + std::to_string(target) + " of a known sender";
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*ann_, added); }, std::chrono::seconds(40))) << a_->Log();
  // B's user takes the reaction back once the host numbered it.
  std::string seq;
  ASSERT_TRUE(Eventually([&] {
    const json page = Call(*bob_, "GET", messages + "?limit=200");
    for (const json& m : page["data"]["messages"]) {
      if (m.value("kind", "") == "reaction" && m.contains("hostSeq") && m["hostSeq"].is_number()) {
        seq = std::to_string(m["hostSeq"].get<std::int64_t>());
        return true;
      }
    }
    return false;
  })) << b_->Log();
  json deleted = Call(*bob_, "POST", messages + "/delete", {{"seq", seq}});
  ASSERT_EQ(deleted["result"], true) << deleted.dump();
  const std::string removed = "removed fire from " + std::to_string(target);
  EXPECT_TRUE(Eventually([&] { return HasBotRow(*ann_, removed); }, std::chrono::seconds(40))) << a_->Log();
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatHooksAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
