// The agent mode as a new user meets it, on the running test edition with
// the agents app, on SQLite and PostgreSQL: the Bot API is the fake on
// loopback, the user's AI connection is an Ollama service whose base URL is
// the scripted fake AI server (model list and streamed answers). A chat is
// paired, /newchat saves the choice, texts get "typing" and the scripted
// answer, a tool that needs approval is answered from the chat, and
// /endchat ends the conversation. Also the turn through the bot against
// the same turn sent straight through the bridge.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/store.hpp"
#include "apps/telegram_bot/aitools/aitools.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "httpclient/keys.hpp"
#include "support/fake_ai_server.hpp"
#include "support/fake_bot_api.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"

namespace {

using JSON = nlohmann::json;
using testsupport::FakeAIServer;

constexpr const char* kToken = "4712:AgentServedToken_abc";
constexpr std::int64_t kGroup = -3004;
constexpr std::int64_t kAnn = 601;
constexpr std::int64_t kBob = 602;
constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kModel = "m-chat";

std::atomic<int> g_orders{0};

// One streamed answer of an OpenAI-style service.
std::string Chunk(const JSON& delta, const JSON& finish = nullptr) {
  JSON c = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"model", kModel},
            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return "data: " + c.dump() + "\n\n";
}
std::string AnswerSSE(const std::string& text) {
  return Chunk({{"role", "assistant"}, {"content", text}}) + Chunk(JSON::object(), "stop") + "data: [DONE]\n\n";
}
std::string ToolCallSSE(const std::string& tool, const std::string& args) {
  return Chunk({{"role", "assistant"},
                {"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                                 {"function", {{"name", tool}, {"arguments", args}}}}}}}) +
         Chunk(JSON::object(), "tool_calls") + "data: [DONE]\n\n";
}

class AgentServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    g_orders = 0;
    StartEdition("tgagent");
    if (IsSkipped() || HasFatalFailure()) return;
    telegram_bot::core::Current().endpoints = {.base_url = api_.URL(), .idle_pause = std::chrono::milliseconds(5)};
    user_ = &SignUp("owner@example.com", "owner");
    uid_ = UserID("owner@example.com");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*user_, "brimel_telegram_bot"));
    if (with_agents_) ASSERT_NO_FATAL_FAILURE(EnableApp(*user_, "brimel_agents"));
    // The administrator lets outbound calls reach the loopback AI service.
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts,
                                                      std::vector<std::string>{"127.0.0.1"}));
    ai_.Script("/api/tags", "", {FakeAIServer::JSON(200, R"({"models":[{"name":"m-chat"},{"name":"m-other"}]})")});
    datasrc::core::Connection c{.Label = "Local AI", .UserID = uid_, .Type = "builtin", .Service = "ollama",
                                .Category = "ai", .Configuration = {{"baseURL", ai_.URL()}}};
    ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    conn_ = c.ID;
    // A tool that asks the user before it acts; the scope "telegram"
    // offers every tool.
    aichat::RegisterTool({.Name = "tg_probe_order",
                          .Description = "places an order",
                          .InputSchema = R"({"type":"object","properties":{"qty":{"type":"integer"}}})",
                          .Execute = [](const context::Context& c, std::uint64_t user, std::uint64_t conv,
                                        std::string_view input) -> global::Result<std::string> {
                            auto ok = aichat::RequestConfirmation(
                                c, user, conv, "Place order?", {{.Label = "input", .Value = std::string(input), .Code = true}});
                            if (!ok.ok()) return ok.error();
                            if (!*ok) return global::Error::New("the user refused the order");
                            ++g_orders;
                            return std::string("order placed");
                          }});
    const JSON token = JSON::array(
        {{{"key", "token"}, {"value", kToken}, {"type", "string"}, {"appId", "brimel_telegram_bot"}}});
    ASSERT_EQ(Call(*user_, "POST", "/api/settings", token)["result"], true);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !api_.Calls("getMe").empty(); }));
  }

  JSON Say(std::int64_t from, const std::string& text) {
    const auto before = api_.Calls("sendMessage").size();
    api_.Script(api_.Text(kGroup, from, text, 0, "group", from == kAnn ? "ann" : "bob"));
    EXPECT_TRUE(api_.WaitForCalls("sendMessage", before)) << text;
    const auto calls = api_.Calls("sendMessage");
    return calls.size() > before ? calls[before].params : JSON::object();
  }
  std::string Text(std::int64_t from, const std::string& text) { return Say(from, text).value("text", "<none>"); }
  // Presses a button the bot answers and then edits the message of;
  // returns the notice and the edit (its parameters). The edit comes after
  // the notice, so both are waited for: the next step sees only its own.
  std::pair<std::string, JSON> Press(std::int64_t from, const std::string& data) {
    const auto answers = api_.Calls("answerCallbackQuery").size();
    const auto edits = api_.Calls("editMessageText").size();
    api_.Script(api_.Press(kGroup, from, data));
    EXPECT_TRUE(api_.WaitForCalls("answerCallbackQuery", answers)) << "no notice for " << data;
    EXPECT_TRUE(api_.WaitForCalls("editMessageText", edits)) << "no edit for " << data;
    const auto calls = api_.Calls("answerCallbackQuery");
    const auto edited = api_.Calls("editMessageText");
    return {calls.size() > answers ? calls[answers].params.value("text", "") : "<none>",
            edited.size() > edits ? edited[edits].params : JSON()};
  }
  // Presses a button the bot refuses: the notice is the last thing it does
  // for the press, and the message stays as it was. Returns the notice.
  std::string Refused(std::int64_t from, const std::string& data) {
    const auto answers = api_.Calls("answerCallbackQuery").size();
    const auto edits = api_.Calls("editMessageText").size();
    api_.Script(api_.Press(kGroup, from, data));
    EXPECT_TRUE(api_.WaitForCalls("answerCallbackQuery", answers)) << "no notice for " << data;
    EXPECT_EQ(api_.Calls("editMessageText").size(), edits) << "a refused press edited its message: " << data;
    const auto calls = api_.Calls("answerCallbackQuery");
    return calls.size() > answers ? calls[answers].params.value("text", "") : "<none>";
  }
  static std::string DataOf(const JSON& msg, const std::string& label) {
    for (const auto& row : msg["reply_markup"]["inline_keyboard"]) {
      for (const auto& b : row) {
        if (b["text"] == label) return b["callback_data"];
      }
    }
    ADD_FAILURE() << "no button " << label << " in " << msg.dump();
    return "";
  }

  std::uint64_t PairAndAllow() {
    const JSON code = Call(*user_, "POST", "/api/telegram-bot/pair-codes", {{"label", "desk"}})["data"];
    EXPECT_EQ(Text(kAnn, "/pair " + code["code"].get<std::string>()), "Paired. Role: owner. Chat ID: -3004.");
    const JSON bindings = Call(*user_, "GET", "/api/telegram-bot/bindings")["data"];
    const auto id = bindings[0]["id"].get<std::uint64_t>();
    const JSON set = Call(*user_, "POST", "/api/telegram-bot/bindings/" + std::to_string(id) + "/default-policy",
                          {{"allowedCommands", {"newchat", "endchat", "chatid"}}, {"allowedAgentTools", {"tg_probe_order"}}});
    EXPECT_EQ(set["result"], true) << set.dump();
    return id;
  }

  agents::Store* AgentsStore() {
    auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
    return app ? app->GetStore() : nullptr;
  }
  std::int64_t ChatSessions() {
    agents::Store* s = AgentsStore();
    if (s == nullptr) return -1;
    auto n = s->DB().Count<agents::AgentSession>("user_id = ? AND kind = ?", {uid_, std::string(agents::kKindChat)});
    return n.ok() ? *n : -1;
  }

  bool with_agents_ = true;
  testsupport::FakeBotAPI api_{kToken};
  FakeAIServer ai_;
  testsupport::RawClient* user_ = nullptr;
  std::uint64_t uid_ = 0;
  std::uint64_t conn_ = 0;
};

TEST_P(AgentServed, ANewUserPicksAModelChatsAndAnswersAToolFromTheChat) {
  ASSERT_NE(telegram_bot::core::AgentsBridge(), nullptr) << "the test edition registers the agents app";
  PairAndAllow();

  // /newchat: the one AI connection's models at once; the choice lands in
  // ai_scopes.
  const JSON page = Say(kAnn, "/newchat");
  EXPECT_EQ(page.value("text", ""), "New conversation started.\n\nNo AI connection configured yet — pick one:\n\n"
                                    "Select a model for *Local AI*:");
  const auto chosen = Press(kAnn, DataOf(page, kModel)).second;
  EXPECT_EQ(chosen.value("text", ""), "AI set to *Local AI* — m-chat\n\nSend me a message to start chatting.");
  const auto row = server_->QueryByClient(
      "SELECT scope, name, connection_id, model FROM ai_scopes WHERE user_id = " + std::to_string(uid_));
  EXPECT_EQ(row.out, "telegram|Telegram Bot|" + std::to_string(conn_) + "|m-chat") << row.status;

  // A text: "typing", then the scripted answer.
  ai_.Script(kChatPath, kModel, {FakeAIServer::SSE(AnswerSSE("Scripted *hello*"))});
  const JSON hello = Say(kAnn, "hello bot");
  EXPECT_EQ(hello.value("text", ""), "Scripted *hello*");
  EXPECT_EQ(hello.value("parse_mode", ""), "Markdown");
  const auto typing = api_.Calls("sendChatAction");
  ASSERT_FALSE(typing.empty());
  EXPECT_EQ(typing[0].params.value("action", ""), "typing");
  EXPECT_EQ(typing[0].params.value("chat_id", 0), kGroup);
  EXPECT_EQ(ChatSessions(), 1);
  const auto sent = ai_.RequestsTo(kChatPath);
  ASSERT_FALSE(sent.empty());
  const JSON body = JSON::parse(sent.back().body, nullptr, false);
  EXPECT_EQ(body.value("model", ""), kModel);
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"load_scope_context", "tg_probe_order"}));

  // A tool that needs approval: the prompt with Allow and Deny; another
  // member's press changes nothing; the sender's Allow runs it.
  auto ask = [&](const std::string& answer) {
    ai_.Script(kChatPath, kModel,
               {FakeAIServer::SSE(ToolCallSSE("tg_probe_order", R"({"qty":1})")), FakeAIServer::SSE(AnswerSSE(answer))});
    const auto before = api_.Calls("sendMessage").size();
    api_.Script(api_.Text(kGroup, kAnn, "buy one", 0, "group", "ann"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }));
    return api_.Calls("sendMessage")[before].params;
  };
  const JSON prompt = ask("Order placed.");
  EXPECT_EQ(prompt.value("text", ""), "⚠️ *Place order?*\n`input`:\n```\n{\"qty\":1}\n```");
  ASSERT_EQ(prompt["reply_markup"]["inline_keyboard"][0].size(), 2u) << prompt.dump();
  const std::string allow = DataOf(prompt, "✅ Allow");
  EXPECT_FALSE(DataOf(prompt, "❌ Deny").empty());
  EXPECT_EQ(Refused(kBob, allow), "Confirmation no longer valid.");
  EXPECT_EQ(g_orders.load(), 0);
  auto before = api_.Calls("sendMessage").size();
  EXPECT_EQ(Press(kAnn, allow).first, "Allowed.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }));
  EXPECT_EQ(api_.Calls("sendMessage")[before].params.value("text", ""), "Order placed.");
  EXPECT_EQ(g_orders.load(), 1);

  // Deny leaves it unrun.
  const JSON second = ask("Not placed.");
  before = api_.Calls("sendMessage").size();
  EXPECT_EQ(Press(kAnn, DataOf(second, "❌ Deny")).first, "Denied.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }));
  EXPECT_EQ(api_.Calls("sendMessage")[before].params.value("text", ""), "Not placed.");
  EXPECT_EQ(g_orders.load(), 1);

  // A press after the turn ended: expired, nothing runs.
  const auto [late, edit] = Press(kAnn, allow);
  EXPECT_EQ(late, "Confirmation expired.");
  EXPECT_EQ(edit.value("text", ""), "Confirmation expired.");
  EXPECT_EQ(g_orders.load(), 1);
  EXPECT_EQ(ChatSessions(), 1) << "every turn used the chat's one session";

  // /endchat, then /newchat (the saved choice) and a text: a new session.
  EXPECT_EQ(Text(kAnn, "/endchat"), "AI chat ended. The bot is back to command mode.");
  EXPECT_EQ(Text(kAnn, "/newchat"), "New conversation started.\n\nCurrent AI: *Local AI* — m-chat\n\nSend me a "
                                    "message to start chatting.");
  ai_.Script(kChatPath, kModel, {FakeAIServer::SSE(AnswerSSE("fresh"))});
  EXPECT_EQ(Text(kAnn, "again"), "fresh");
  EXPECT_EQ(ChatSessions(), 2);

  // With "ai.enabled" off the chat hears so and no session is made.
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(uid_, conf::keys::kAIEnabled, false));
  Text(kAnn, "/newchat");
  EXPECT_EQ(Text(kAnn, "anyone?"), "AI features are disabled. Enable them in Terminal → Settings.");
  EXPECT_EQ(ChatSessions(), 2);
}

TEST_P(AgentServed, LoadScopeContextAnswersTheUsersOwnScopesOnly) {
  // "ai" (General) belongs to no app; the strategy app's "yqv" is answered
  // only while that app is enabled for the user.
  const context::Context c;
  auto yqv = telegram_bot::aitools::LoadScopeContext(c, uid_, R"({"scope":"yqv"})");
  ASSERT_TRUE(yqv.ok()) << yqv.error().Text();
  EXPECT_EQ(*yqv, aichat::AssembleContext(c, "yqv", uid_));
  EXPECT_NE(aichat::AssembleContext(c, "telegram", uid_).find("\n- yqv ("), std::string::npos);
  ASSERT_EQ(Call(*user_, "POST", "/api/apps/disable", {{"appId", "zelk5_yqv"}})["result"], true);
  auto own = telegram_bot::aitools::LoadScopeContext(c, uid_, R"({"scope":"ai"})");
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(*own, aichat::AssembleContext(c, "ai", uid_));
  EXPECT_NE(own->find(std::string(aichat::kBasePrompt).substr(0, 30)), std::string::npos);
  auto refused = telegram_bot::aitools::LoadScopeContext(c, uid_, R"({"scope":"yqv"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), R"(scope "yqv" not found or not accessible)");
  // The scope's prompt carries the index of what the user may use.
  const std::string telegram = aichat::AssembleContext(c, "telegram", uid_);
  EXPECT_NE(telegram.find("Available domain scopes (call load_scope_context before using their tools):\n"),
            std::string::npos)
      << telegram;
  EXPECT_EQ(telegram.find("- yqv "), std::string::npos) << telegram;
}

// One chat turn through the bot (an update in, the posted answer out)
// against the same turn sent straight through the bridge, on the same
// scripted service; printed for the performance notes.
TEST_P(AgentServed, BenchTurnThroughTheBotAgainstTheBridge) {
  PairAndAllow();
  Press(kAnn, DataOf(Say(kAnn, "/newchat"), kModel));
  ai_.Script(kChatPath, kModel, {FakeAIServer::SSE(AnswerSSE("pong"))});
  ASSERT_EQ(Text(kAnn, "warm up"), "pong");
  telegram_bot::core::AgentsChatBridge* bridge = telegram_bot::core::AgentsBridge();
  ASSERT_NE(bridge, nullptr);
  const context::Context c;
  auto session = bridge->CreateChatSession(c, uid_, "telegram", "bench", kModel, conn_);
  ASSERT_TRUE(session.ok());
  ASSERT_FALSE(bridge->SendChatTurn(c, uid_, *session, "warm up", conn_, kModel, {"tg_probe_order", "load_scope_context"}));

  // Within the chat's 30 commands a minute. The two are interleaved, one
  // of each per round, so that a change of the machine's load meets both;
  // the medians are compared.
  constexpr int kRounds = 25;
  using Clock = std::chrono::steady_clock;
  std::vector<double> direct, bot;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    ASSERT_FALSE(bridge->SendChatTurn(c, uid_, *session, "ping", conn_, kModel, {"tg_probe_order", "load_scope_context"}));
    auto reply = bridge->LastChatReplyText(c, uid_, *session);
    ASSERT_TRUE(reply.ok() && *reply == "pong");
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    ASSERT_EQ(Text(kAnn, "ping"), "pong");
    bot.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double d = median(direct), b = median(bot);
  std::vector<double> builtin;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    ASSERT_EQ(Text(kAnn, "/chatid"), "Chat ID: `-3004`");
    builtin.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("median turn through the bot: %.2f ms, straight through the bridge: %.2f ms, ratio %.2fx; a built-in "
              "command's round trip %.2f ms (%s)\n",
              b, d, b / d, median(builtin), GetParam() == db::Dialect::kPostgres ? "postgres" : "sqlite");
  EXPECT_GT(b, 0.0);
}

// The program's own edition registers no agents app: the bridge stays
// empty, a text answers so and makes nothing, and /newchat still saves the
// choice.
class AgentServedOwnEdition : public AgentServed {
 protected:
  AgentServedOwnEdition() {
    with_agents_ = false;
    change_program_ = [](server::Program) { return server::Program{}; };
  }
};

TEST_P(AgentServedOwnEdition, TextsHearThatTheAgentsAppIsMissingAndNewChatStillSavesTheChoice) {
  EXPECT_EQ(telegram_bot::core::AgentsBridge(), nullptr);
  EXPECT_EQ(apps::Get()->Find("brimel_agents"), nullptr);
  PairAndAllow();
  EXPECT_EQ(Text(kAnn, "hello"), "The agents app is not available in this edition.");
  const JSON page = Say(kAnn, "/newchat");
  EXPECT_EQ(page.value("text", ""), "New conversation started.\n\nNo AI connection configured yet — pick one:\n\n"
                                    "Select a model for *Local AI*:");
  EXPECT_EQ(Press(kAnn, DataOf(page, "m-other")).second.value("text", ""),
            "AI set to *Local AI* — m-other\n\nSend me a message to start chatting.");
  const auto row = server_->QueryByClient("SELECT model FROM ai_scopes WHERE scope = 'telegram' AND user_id = " +
                                          std::to_string(uid_));
  EXPECT_EQ(row.out, "m-other");
  EXPECT_EQ(Text(kAnn, "hello again"), "The agents app is not available in this edition.");
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(uid_, conf::keys::kAIEnabled, false));
  EXPECT_EQ(Text(kAnn, "and now?"), "AI features are disabled. Enable them in Terminal → Settings.");
  EXPECT_TRUE(ai_.RequestsTo(kChatPath).empty()) << "no turn reached the AI service";
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentServedOwnEdition,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Engines, AgentServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
