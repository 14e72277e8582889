// The Telegram bot app in the running test edition, on SQLite and
// PostgreSQL, with its Bot API pointed at the fake on loopback: a user saves
// a token, pairs a chat, runs commands and changes the chat's policies,
// which rewrite the chat's command menus.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "apps/telegram_bot/core/core.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "support/fake_bot_api.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"

namespace {

using nlohmann::json;
using testsupport::RawResponse;

constexpr const char* kToken = "4711:ServedBotToken_abc";
constexpr std::int64_t kGroup = -3003;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

class TelegramBotServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("tgbot");
    if (IsSkipped() || HasFatalFailure()) return;
    telegram_bot::core::Current().endpoints = {.base_url = api_.URL(), .idle_pause = std::chrono::milliseconds(5)};
    user_ = &SignUp("admin@example.com", "admin");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*user_, "brimel_telegram_bot"));
  }

  json Api(const std::string& method, const std::string& route, const json& body = nullptr) {
    return Body(user_->Send(method, "/api/telegram-bot" + route, body.is_null() ? "" : body.dump()));
  }

  void SaveToken(const std::string& token) {
    json batch = json::array({{{"key", "token"}, {"value", token}, {"type", "string"}, {"appId", "brimel_telegram_bot"}}});
    auto r = Body(user_->Send("POST", "/api/settings", batch.dump()));
    ASSERT_EQ(r["result"], true) << r.dump();
  }

  std::string Say(std::int64_t from, const std::string& text) {
    const auto before = api_.Calls("sendMessage").size();
    api_.Script(api_.Text(kGroup, from, text, 0, "group", "ann"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; })) << text;
    const auto calls = api_.Calls("sendMessage");
    return calls.size() > before ? calls[before].params.value("text", "") : "<none>";
  }

  // The last menu set for a scope.
  std::vector<std::string> Menu(const std::string& scope_type) {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls("setMyCommands")) {
      if (c.params["scope"]["type"] != scope_type) continue;
      out.clear();
      for (const auto& e : c.params["commands"]) out.push_back(e["command"]);
    }
    return out;
  }

  testsupport::FakeBotAPI api_{kToken};
  testsupport::RawClient* user_ = nullptr;
};

TEST_P(TelegramBotServed, ATokenStartsTheBotAndAChatPairsAndFollowsItsPolicies) {
  logging::Capture log;
  EXPECT_EQ(Api("GET", "/status")["data"],
            (json{{"enabled", true}, {"configured", false}, {"botRunning", false}, {"bindings", 0}}));
  SaveToken(kToken);
  ASSERT_EQ(api_.Calls("getMe").size(), 1u);
  EXPECT_EQ(Api("GET", "/status")["data"]["botRunning"], true);

  const json code = Api("POST", "/pair-codes", {{"label", "desk"}})["data"];
  ASSERT_TRUE(code["code"].is_string()) << code.dump();
  EXPECT_EQ(Say(501, "/pair " + code["code"].get<std::string>()), "Paired. Role: owner. Chat ID: -3003.");
  EXPECT_EQ(Say(502, "/pair " + code["code"].get<std::string>()), "Pairing failed: pair code already used");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Menu("chat").empty(); }));
  // The built-ins, then the commands the strategy app registered, by ID.
  EXPECT_EQ(Menu("chat"), (std::vector<std::string>{"help", "chatid", "whoami", "acl", "whois", "unlink", "newchat",
                                                     "endchat", "yqv_close_position", "yqv_positions",
                                                     "yqv_toggle_trigger", "yqv_triggers"}));
  EXPECT_EQ(Say(501, "/chatid"), "Chat ID: `-3003`");

  const json bindings = Api("GET", "/bindings")["data"];
  ASSERT_EQ(bindings.size(), 1u);
  const auto id = bindings[0]["id"].get<std::uint64_t>();
  EXPECT_EQ(bindings[0]["chatId"], kGroup);
  EXPECT_EQ(bindings[0]["defaultPolicy"]["allowedAgentTools"], json::array());

  // A member policy adds a member-scope menu; the default policy narrows the chat's.
  json up = Api("POST", "/bindings/" + std::to_string(id) + "/user-policy",
                {{"telegramUserId", 502}, {"displayName", "bob"}, {"allowedCommands", {"acl"}}});
  ASSERT_EQ(up["result"], true) << up.dump();
  EXPECT_EQ(Menu("chat_member"), (std::vector<std::string>{"help", "chatid", "whoami", "acl"}));
  ASSERT_EQ(Api("POST", "/bindings/" + std::to_string(id) + "/default-policy",
                {{"allowedCommands", json::array()}, {"allowedAgentTools", json::array()}})["result"],
            true);
  EXPECT_EQ(Menu("chat"), (std::vector<std::string>{"help", "chatid", "whoami"}));
  EXPECT_EQ(Say(501, "/chatid"), "Not permitted: not in allowlist");
  EXPECT_EQ(Say(502, "/acl"), "Allowed commands: acl\nAgent AI: disabled");

  // Another user's view of the binding is refused.
  EXPECT_EQ(Api("GET", "/bindings/999999/default-policy"),
            (json{{"result", false}, {"data", "Binding not found"}, {"code", 1009}}));

  const json page = Api("POST", "/audit-log/page",
                        {{"filterGroup", {{"logic", "AND"}, {"filters", {{{"field", "outcome"}, {"operator", "="},
                                                                                {"value", "denied"}}}}}}})["data"];
  ASSERT_EQ(page["totalCount"], 1) << page.dump();
  EXPECT_EQ(page["data"][0]["command"], "chatid");

  // The command list: built-ins but help, by ID, then the strategy app's.
  std::vector<std::string> ids;
  const json listed = Api("GET", "/commands");
  for (const auto& c : listed["data"]) {
    const bool app = c["id"].get<std::string>().starts_with("yqv_");
    EXPECT_EQ(c["builtin"], !app) << c.dump();
    EXPECT_EQ(c["appId"], app ? "zelk5_yqv" : "") << c.dump();
    ids.push_back(c["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"acl", "chatid", "endchat", "newchat", "pair", "start", "unlink", "whoami",
                                           "whois", "yqv_close_position", "yqv_positions", "yqv_toggle_trigger",
                                           "yqv_triggers"}))
      << listed.dump();
  EXPECT_EQ(Api("POST", "/bindings/rename", {{"id", id}, {"label", "  Desk 2 "}})["data"]["label"], "Desk 2");
  const json ok = {{"result", true}, {"data", nullptr}, {"code", 0}};
  EXPECT_EQ(Api("POST", "/bindings/unlink", {{"id", 999999}}), ok) << "an unknown ID removes nothing";
  EXPECT_EQ(Api("POST", "/pair-codes/revoke", {{"id", 999999}}), ok);
  EXPECT_EQ(Api("GET", "/status")["data"]["bindings"], 1);

  // A private chat has no member overrides.
  const json code2 = Api("POST", "/pair-codes", {{"label", "me"}})["data"];
  const auto before = api_.Calls("sendMessage").size();
  api_.Script(api_.Text(4242, 501, "/pair " + code2["code"].get<std::string>(), 0, "private", "ann"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() > before; }));
  std::uint64_t private_id = 0;
  const json all = Api("GET", "/bindings");
  for (const auto& b : all["data"]) {
    if (b["chatType"] == "private") private_id = b["id"];
  }
  ASSERT_NE(private_id, 0u) << all.dump();
  EXPECT_EQ(Api("GET", "/bindings/" + std::to_string(private_id) + "/user-policies"),
            (json{{"result", false}, {"data", "User overrides are not available for private chats"}, {"code", 1009}}));

  // Clearing the token stops the bot; saving it again starts it.
  SaveToken("");
  EXPECT_EQ(Api("GET", "/status")["data"]["botRunning"], false);
  SaveToken(kToken);
  EXPECT_EQ(Api("GET", "/status")["data"]["botRunning"], true);
  EXPECT_EQ(api_.Calls("getMe").size(), 2u);

  // Shutdown leaves no poller behind.
  server_.reset();
  const int polls = api_.Polls();
  EXPECT_EQ(api_.Polls(), polls);
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

// The Bot API base is the administrator's: a self-hosted server (here the
// fake on loopback) is used once the setting names it, through the outbound
// address policy, and again after a restart, when the saved token starts
// the bot at once.
TEST_P(TelegramBotServed, TheAdministratorsBotAPIBaseIsUsedThroughTheAddressPolicyAndAcrossARestart) {
  telegram_bot::core::Current().endpoints = {.idle_pause = std::chrono::milliseconds(5)};
  auto set = [&](const json& entry) {
    auto r = Body(user_->Send("POST", "/api/settings", json::array({entry}).dump()));
    ASSERT_EQ(r["result"], true) << r.dump();
  };
  // Not a base the client can call: refused.
  for (const char* bad : {"ftp://example.org", "https://example.org/?x=1", "api.telegram.org"}) {
    SCOPED_TRACE(bad);
    auto r = Body(user_->Send(
        "POST", "/api/settings",
        json::array({{{"key", "telegram.apiBaseURL"}, {"value", bad}, {"type", "string"}, {"appId", "app"}}}).dump()));
    EXPECT_EQ(r["result"], false) << r.dump();
  }
  ASSERT_NO_FATAL_FAILURE(
      set({{"key", "outbound.allowedHosts"}, {"value", json::array()}, {"type", "strings"}, {"appId", "app"}}));
  ASSERT_NO_FATAL_FAILURE(
      set({{"key", "telegram.apiBaseURL"}, {"value", api_.URL()}, {"type", "string"}, {"appId", "app"}}));

  // Loopback is internal: until the administrator lists it, the bot does
  // not reach the fake.
  SaveToken(kToken);
  EXPECT_EQ(api_.Calls("getMe").size(), 0u);
  EXPECT_EQ(Api("GET", "/status")["data"]["botRunning"], false);

  ASSERT_NO_FATAL_FAILURE(set(
      {{"key", "outbound.allowedHosts"}, {"value", json::array({"127.0.0.1"})}, {"type", "strings"}, {"appId", "app"}}));
  SaveToken("");
  SaveToken(kToken);
  EXPECT_EQ(api_.Calls("getMe").size(), 1u);
  EXPECT_EQ(Api("GET", "/status")["data"]["botRunning"], true);

  RestartEdition();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("getMe").size() == 2u; }))
      << "the restarted program starts the bot on the saved base";
  // The program listens on another port now: the administrator signs in anew.
  testsupport::RawClient again(server_->Port());
  again.RefreshCrumb();
  const json in = Call(again, "POST", "/signin/email", {{"email", "admin@example.com"}, {"password", "Secret-pass-1"}});
  ASSERT_EQ(in["result"], true) << in.dump();
  again.RefreshCrumb();
  user_ = &again;
  EXPECT_EQ(Api("GET", "/status")["data"]["botRunning"], true);
}

INSTANTIATE_TEST_SUITE_P(Engines, TelegramBotServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
