// The chat AI tools over a recording chat app and a confirmation that
// approves or denies: the gate of every tool, what a card shows, that a
// denial changes nothing, and the audit entries marked as made by the AI.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "aichat/confirm.hpp"
#include "apps/chat/aitools/aitools.hpp"

namespace {

using namespace chat;
using chat::aitools::Capabilities;

struct Recorder : Capabilities {
  std::map<std::string, bool> hosted{{"srv", true}, {"mirror", false}};
  std::uint64_t manager = 1;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, json::Value>> audits;
  std::vector<userscripts::Script> rows;
  json::Value test_answer{{"ok", true}};

  bool CanManageBots(std::uint64_t user, const std::string&) const override { return user == manager; }
  bool IsHost(const std::string& server) const override { return hosted.contains(server) && hosted.at(server); }
  global::Result<json::Value> HookAnnounce(const std::string& server, const std::string& channel,
                                           const std::string& text, const std::string& whisper_to,
                                           std::int64_t reply_to) override {
    calls.push_back("announce " + server + "/" + channel + " " + std::to_string(text.size()) + " to " + whisper_to +
                    " re " + std::to_string(reply_to));
    return json::Value{{"seq", 3}, {"hostSeq", 41.9}};
  }
  void HookAudit(const std::string&, std::string_view action, std::uint64_t user, const json::Value& d) override {
    audits.emplace_back(std::string(action) + " by " + std::to_string(user), d);
  }
  global::Error HookDelete(const std::string&, std::uint64_t id) override {
    calls.push_back("delete " + std::to_string(id));
    return {};
  }
  global::Result<std::vector<userscripts::Script>> HookList(const std::string&) override { return rows; }
  global::Result<json::Value> HookModerate(const std::string&, const std::string& action, const std::string& member,
                                           const std::string& reason, std::int64_t seconds) override {
    calls.push_back("moderate " + action + " " + member + " " + reason + " " + std::to_string(seconds));
    return json::Value{{"ok", true}};
  }
  global::Result<userscripts::Script> HookSave(const std::string&, std::uint64_t id, chat::hooks::HookSaveArgs a) override {
    calls.push_back("save " + std::to_string(id) + " " + a.Name);
    if (a.Name == "bad") return global::Error::New("command /roll is already registered by script \"dice\"");
    return userscripts::Script{.ID = id ? id : 9, .Category = a.Category.empty() ? "chat-hooks" : a.Category,
                               .Name = a.Name, .Event = a.Event, .Enabled = a.Enabled};
  }
  json::Value HookTest(const context::Context&, const std::string&, std::uint64_t id, const std::string& event) override {
    calls.push_back("test " + std::to_string(id) + " " + event);
    return test_answer;
  }
  global::Result<userscripts::Script> HookToggle(const std::string&, std::uint64_t id, bool enabled) override {
    calls.push_back("toggle " + std::to_string(id));
    return userscripts::Script{.ID = id, .Name = "greet", .Enabled = enabled};
  }
};

class ChatAITools : public ::testing::Test {
 protected:
  // Calls the tool `name` as `user`; the card is answered with `approve`.
  global::Result<std::string> Call(const std::string& name, const std::string& input, bool approve = true,
                                   std::uint64_t user = 1, bool wired = true) {
    auto tools = aitools::Tools([this, wired]() -> Capabilities* { return wired ? &rec_ : nullptr; });
    for (auto& t : tools) {
      if (t.Name != name) continue;
      auto c = aichat::WithSessionConfirm(
          context::Background(), user, "s1",
          [this, approve](const context::Context&, std::uint64_t, std::string_view, std::string_view title,
                          const std::vector<aichat::ConfirmField>& fields) -> global::Result<bool> {
            cards_.push_back(std::string(title));
            fields_ = fields;
            return approve;
          });
      return t.Execute(c, user, 0, input);
    }
    return global::Error::New("no tool " + name);
  }
  Recorder rec_;
  std::vector<std::string> cards_;
  std::vector<aichat::ConfirmField> fields_;
};

TEST_F(ChatAITools, SevenToolsInTheirOrderEveryOneGated) {
  const std::vector<std::string> names = {"chat_announce",     "chat_moderate",     "chat_hooks_list",
                                          "chat_hooks_create", "chat_hooks_toggle", "chat_hooks_delete",
                                          "chat_hooks_test"};
  auto tools = aitools::Tools([] { return nullptr; });
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tools[i].Name, names[i]);
    EXPECT_EQ(tools[i].Scopes, std::vector<std::string>{"chat-hooks"});
    EXPECT_TRUE(json::Parse(tools[i].InputSchema).ok());
    struct Case {
      std::string input;
      bool wired;
      std::uint64_t user;
      std::string err;
    };
    const Case cases[] = {
        {R"({"serverId":"  "})", true, 1, "serverId is required"},
        {R"({"serverId":"srv"})", false, 1, "chat app not wired"},
        {R"({"serverId":"mirror"})", true, 1,
         "hooks run on the hosting instance only — this server is a joined mirror"},
        {R"({"serverId":"srv"})", true, 2, "you do not have permission to manage bots on this server"},
        {R"({"serverId":5})", true, 1, "invalid parameters: "},
    };
    for (const Case& c : cases) {
      auto out = Call(names[i], c.input, true, c.user, c.wired);
      ASSERT_FALSE(out.ok()) << c.input;
      EXPECT_EQ(out.error().Text().substr(0, c.err.size()), c.err);
    }
  }
  EXPECT_TRUE(cards_.empty());
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(ChatAITools, ADeniedCardChangesNothing) {
  struct Case {
    const char* tool;
    std::string input;
    std::string denial;
  };
  const Case cases[] = {
      {"chat_announce", R"({"serverId":"srv","channelId":"ch","text":"hi"})", "user denied the announcement"},
      {"chat_moderate", R"({"serverId":"srv","action":"kick","pubkey":"ed25519_x"})",
       "user denied the moderation action"},
      {"chat_hooks_create", R"({"serverId":"srv","name":"g","event":"all","body":"1"})", "user denied the hook change"},
      {"chat_hooks_toggle", R"({"serverId":"srv","id":3,"enabled":true})", "user denied the hook change"},
      {"chat_hooks_delete", R"({"serverId":"srv","id":3})", "user denied the hook change"},
      {"chat_hooks_test", R"({"serverId":"srv","id":3})", "user denied the test run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::size_t cards = cards_.size();
    auto out = Call(c.tool, c.input, false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.denial);
    EXPECT_EQ(cards_.size(), cards + 1);
  }
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(rec_.audits.empty());
}

TEST_F(ChatAITools, ApprovedChangesAreAuditedAsMadeThroughTheAI) {
  auto out = Call("chat_hooks_create", R"({"serverId":"srv","name":"greet","event":"member.joined","body":"x();","enabled":true})");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "Hook #9 created (chat-hooks, event member.joined, enabled=true). Run chat_hooks_test to preview it.");
  EXPECT_EQ(cards_.back(), "Create chat hook script — allow?");
  ASSERT_EQ(fields_.size(), 4u);
  EXPECT_EQ(fields_[3].Value, "x();");
  EXPECT_TRUE(fields_[3].Code);
  out = Call("chat_hooks_create", R"({"serverId":"srv","id":4,"name":"greet","event":"all","body":")" +
                                      std::string(2500, 'b') + R"("})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Hook #4 updated (chat-hooks, event all, enabled=false). Run chat_hooks_test to preview it.");
  EXPECT_EQ(cards_.back(), "Update chat hook script — allow?");
  EXPECT_EQ(fields_[3].Value, std::string(2000, 'b') + "\n… (truncated for display)");
  // A refused save writes no entry and passes its message on.
  out = Call("chat_hooks_create", R"({"serverId":"srv","name":"bad","event":"all","body":"1"})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), R"(command /roll is already registered by script "dice")");
  ASSERT_TRUE(Call("chat_hooks_toggle", R"({"serverId":"srv","id":4,"enabled":false})").ok());
  EXPECT_EQ(*Call("chat_hooks_delete", R"({"serverId":"srv","id":4})"), "Hook #4 deleted.");
  ASSERT_EQ(rec_.audits.size(), 4u);
  EXPECT_EQ(rec_.audits[0].first, "hook.created by 1");
  EXPECT_EQ(rec_.audits[0].second, (json::Value{{"hook_id", 9}, {"hook_name", "greet"}, {"event", "member.joined"},
                                                {"enabled", true}, {"via", "ai"}}));
  EXPECT_EQ(rec_.audits[1].first, "hook.updated by 1");
  EXPECT_EQ(rec_.audits[2].first, "hook.updated by 1");
  EXPECT_EQ(rec_.audits[2].second, (json::Value{{"hook_id", 4}, {"hook_name", "greet"}, {"enabled", false}, {"via", "ai"}}));
  EXPECT_EQ(rec_.audits[3].first, "hook.deleted by 1");
  EXPECT_EQ(rec_.audits[3].second, (json::Value{{"hook_id", 4}, {"via", "ai"}}));
  for (const auto& [action, d] : rec_.audits) EXPECT_EQ(d.at("via"), "ai") << action;
}

TEST_F(ChatAITools, AnnounceModerateListAndTest) {
  auto out = Call("chat_announce", R"({"serverId":"srv","channelId":"ch","text":")" + std::string(2500, 't') +
                                       R"(","whisperTo":"ed25519_w","replyTo":7})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Posted as the system bot (host seq 41).");
  EXPECT_EQ(fields_.at(0).Value, "ch → whisper to ed25519_w — " + std::string(200, 't') + "…");
  EXPECT_EQ(rec_.calls.back(), "announce srv/ch 2500 to ed25519_w re 7");

  const std::size_t cards = cards_.size();
  out = Call("chat_moderate", R"({"serverId":"srv","action":"Kick","pubkey":"ed25519_x"})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "action must be one of kick, ban, timeout, slowmode");
  EXPECT_EQ(cards_.size(), cards);
  out = Call("chat_moderate", R"({"serverId":"srv","action":"timeout","pubkey":"ed25519_x","reason":"spam","seconds":60})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Applied timeout as the system bot.");
  EXPECT_EQ(fields_.at(0).Value, "timeout ed25519_x — spam (60s)");

  out = Call("chat_hooks_list", R"({"serverId":"srv"})");
  EXPECT_EQ(*out, "This server has no hook scripts yet.");
  rec_.rows = {userscripts::Script{.ID = 2, .Category = "chat-hooks", .Name = "dice", .Description = "rolls",
                                   .Body = "var commands = [];", .Event = "all", .Enabled = true,
                                   .Commands = R"([{"name":"roll"},{"name":"flip"}])"},
               userscripts::Script{.ID = 3, .Category = "chat-intercept", .Name = "gate", .Body = "null",
                                   .Event = "message.send"}};
  const std::size_t before_list = cards_.size();
  out = Call("chat_hooks_list", R"({"serverId":"srv"})");
  EXPECT_EQ(*out, "#2 [chat-hooks] \"dice\" event=all enabled=true\n    rolls\n    commands: /roll /flip\n"
                  "    body:\nvar commands = [];\n#3 [chat-intercept] \"gate\" event=message.send enabled=false\n"
                  "    body:\nnull\n");
  EXPECT_EQ(cards_.size(), before_list);  // the list asks nothing

  EXPECT_EQ(*Call("chat_hooks_test", R"({"serverId":"srv","id":2})"), "Script ran without error (no return value).");
  rec_.test_answer = json::Value{{"ok", true}, {"result", {{"a", 1}}}};
  EXPECT_EQ(*Call("chat_hooks_test", R"({"serverId":"srv","id":2,"event":"member.joined"})"),
            "Script ran without error. Result:\n{\n  \"a\": 1\n}");
  rec_.test_answer = json::Value{{"ok", false}, {"error", "boom"}};
  out = Call("chat_hooks_test", R"({"serverId":"srv","id":2})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "test run failed: boom");
  EXPECT_EQ(aitools::ParseHookCommands("not json"), std::vector<std::string>{});
}

}  // namespace
