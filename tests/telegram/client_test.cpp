// The Bot API client and its routing, against the fake Bot API on loopback.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "global/logging.hpp"
#include "support/fake_bot_api.hpp"
#include "support/wait_until.hpp"
#include "telegram/bot.hpp"
#include "telegram/client.hpp"

namespace {

constexpr const char* kToken = "4242:AAbbCC_dd-ee";

std::shared_ptr<telegram::Client> Connect(const testsupport::FakeBotAPI& api) {
  auto c = telegram::Client::New(kToken, {.base_url = api.URL(), .idle_pause = std::chrono::milliseconds(5)});
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(TelegramClient, SendsTheMethodsWithTheirParameters) {
  testsupport::FakeBotAPI api(kToken);
  auto c = Connect(api);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username(), "FakeBot");
  telegram::Keyboard kb = {{{.Text = "Confirm", .Unique = "yes", .Data = "yes:abc"}, {.Text = "Raw", .Data = "x"}}};
  ASSERT_TRUE(c->SendMessage(-5, "*hi*", {.parse_mode = "Markdown", .keyboard = kb, .reply_to = 9}).ok());
  ASSERT_FALSE(c->EditMessageText(-5, 12, "done", {}));
  ASSERT_FALSE(c->AnswerCallbackQuery("q1", "Updated."));
  ASSERT_FALSE(c->SendChatAction(-5, "typing"));
  ASSERT_FALSE(c->SetMyCommands({{"help", "Show available commands"}}, telegram::CommandScope::Chat(-5)));
  ASSERT_FALSE(c->SetMyCommands({}, telegram::CommandScope::ChatMember(-5, 77)));

  auto calls = api.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].method, "getMe");
  calls.erase(calls.begin());
  EXPECT_EQ(calls[0].method, "sendMessage");
  EXPECT_EQ(calls[0].params, (nlohmann::json{
                                 {"chat_id", -5},
                                 {"text", "*hi*"},
                                 {"parse_mode", "Markdown"},
                                 {"reply_to_message_id", 9},
                                 {"reply_markup",
                                  {{"inline_keyboard",
                                    {{{{"text", "Confirm"}, {"callback_data", "\fyes|yes:abc"}},
                                      {{"text", "Raw"}, {"callback_data", "x"}}}}}}},
                             }));
  // An edit without a keyboard carries no markup: the buttons go away.
  EXPECT_EQ(calls[1].params, (nlohmann::json{{"chat_id", -5}, {"message_id", 12}, {"text", "done"}}));
  EXPECT_EQ(calls[2].params, (nlohmann::json{{"callback_query_id", "q1"}, {"text", "Updated."}}));
  EXPECT_EQ(calls[3].params, (nlohmann::json{{"chat_id", -5}, {"action", "typing"}}));
  EXPECT_EQ(calls[4].params["scope"], (nlohmann::json{{"type", "chat"}, {"chat_id", -5}}));
  EXPECT_EQ(calls[4].params["commands"],
            (nlohmann::json{{{"command", "help"}, {"description", "Show available commands"}}}));
  EXPECT_EQ(calls[5].params["scope"], (nlohmann::json{{"type", "chat_member"}, {"chat_id", -5}, {"user_id", 77}}));
}

TEST(TelegramClient, RefusalsNameTheMethodAndNeverTheToken) {
  testsupport::FakeBotAPI api(kToken);
  logging::Capture log;
  auto refused = telegram::Client::New("999:wrong", {.base_url = api.URL()});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "telegram: getMe: Unauthorized (status 401)");
  auto c = Connect(api);
  auto r = c->SendMessage(1, "*open", {.parse_mode = "Markdown"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("can't parse entities"), std::string::npos) << r.error().Text();
  // Unreachable: the transport error names the URL, with the token masked.
  auto down = telegram::Client::New(kToken, {.base_url = "http://127.0.0.1:9"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Text().find(kToken), std::string::npos) << down.error().Text();
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
  EXPECT_TRUE(telegram::PlausibleToken(kToken));
  EXPECT_FALSE(telegram::PlausibleToken("1:a/../x"));
  EXPECT_FALSE(telegram::PlausibleToken(""));
}

TEST(TelegramEntities, TextIsCutByUTF16Units) {
  struct Case {
    std::string text;
    std::int64_t offset, length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/whois @alice", 7, 6, "@alice"},
      // "é" is one UTF-16 unit, two UTF-8 bytes.
      {"é @bob x", 2, 4, "@bob"},
      // An emoji outside the BMP is two UTF-16 units.
      {"\xF0\x9F\x98\x80 @cy", 3, 3, "@cy"},
      {"short", 3, 10, "rt"},
      {"short", 9, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(telegram::EntityText(c.text, {.Type = "mention", .Offset = c.offset, .Length = c.length}), c.want);
  }
}

// A bot whose routes record what reached them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> hits;
  telegram::Handler Route(std::string name) {
    return [this, name](telegram::Context&) {
      std::lock_guard lock(mu);
      hits.push_back(name);
      return global::Error{};
    };
  }
  std::vector<std::string> Hits() {
    std::lock_guard lock(mu);
    return hits;
  }
};

TEST(TelegramBot, RoutesEachKindOfUpdateToItsRoute) {
  testsupport::FakeBotAPI api(kToken);
  telegram::Bot bot(Connect(api), {});
  Recorder rec;
  bot.Handle("/help", rec.Route("help"));
  bot.Handle(std::string(telegram::kOnText), rec.Route("text"));
  bot.Handle(std::string(telegram::kOnCallback), rec.Route("callback"));
  bot.Handle(std::string(telegram::kOnMigration), rec.Route("migration"));
  bot.Handle(std::string(telegram::kOnMyChatMember), rec.Route("member"));
  struct Case {
    std::string name;
    nlohmann::json update;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"command", api.Text(1, 2, "/help"), {"help"}},
      {"own name in any case", api.Text(1, 2, "/help@fakebot now"), {"help"}},
      {"another bot's command", api.Text(1, 2, "/help@OtherBot"), {}},
      {"capital letter is another command", api.Text(1, 2, "/Help"), {"text"}},
      {"unknown command", api.Text(1, 2, "/nope"), {"text"}},
      {"plain text", api.Text(1, 2, "hello"), {"text"}},
      {"press", api.Press(1, 2, "\fyes|yes:t"), {"callback"}},
      {"migration", api.Migration(1, -100), {"migration"}},
      {"removed", api.MyChatMember(1, "kicked"), {"member"}},
      {"no text", {{"update_id", 99}, {"message", {{"message_id", 1}, {"chat", {{"id", 1}}}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.hits.clear();
    bot.Route(c.update);
    EXPECT_EQ(rec.Hits(), c.want);
  }
}

// The runner keeps each chat's updates in order, so it is told whose chat
// every kind of update belongs to.
TEST(TelegramBot, TheRunnerIsToldTheChatOfEachKindOfUpdate) {
  testsupport::FakeBotAPI api(kToken);
  std::vector<std::int64_t> chats;
  telegram::Bot bot(Connect(api), telegram::Bot::Options{.runner = [&](std::int64_t chat, std::function<void()> f) {
                                                           chats.push_back(chat);
                                                           f();
                                                         }});
  Recorder rec;
  bot.Handle(std::string(telegram::kOnText), rec.Route("text"));
  bot.Handle(std::string(telegram::kOnCallback), rec.Route("callback"));
  bot.Handle(std::string(telegram::kOnMigration), rec.Route("migration"));
  bot.Handle(std::string(telegram::kOnMyChatMember), rec.Route("member"));
  bot.Route(api.Text(5, 2, "hello"));
  bot.Route(api.Press(-6, 2, "\fyes|yes:t"));
  bot.Route(api.MyChatMember(7, "kicked"));
  bot.Route(api.Migration(8, -100));
  EXPECT_EQ(rec.Hits(), (std::vector<std::string>{"text", "callback", "member", "migration"}));
  EXPECT_EQ(chats, (std::vector<std::int64_t>{5, -6, 7, 8}));
}

TEST(TelegramBot, MiddlewareDropsUpdatesBeforeEveryRouteAddedEarlierOrLater) {
  testsupport::FakeBotAPI api(kToken);
  telegram::Bot bot(Connect(api), {});
  Recorder rec;
  bot.Use([](const telegram::Update& u) { return !(u.Msg && u.Msg->Text && *u.Msg->Text == "drop"); });
  bot.Handle(std::string(telegram::kOnText), rec.Route("text"));
  bot.Route(api.Text(1, 2, "drop"));
  bot.Route(api.Text(1, 2, "keep"));
  bot.Handle("/late", rec.Route("late"));
  bot.Route(api.Text(1, 2, "/late"));
  EXPECT_EQ(rec.Hits(), (std::vector<std::string>{"text", "late"}));
  EXPECT_TRUE(bot.HasRoute("/late"));
}

TEST(TelegramBot, PollAcknowledgesUpdatesAndStopAbortsThePollInFlight) {
  testsupport::FakeBotAPI api(kToken);
  std::atomic<int> ran{0};
  std::vector<std::thread> tasks;
  std::mutex tasks_mu;
  auto bot = std::make_shared<telegram::Bot>(
      Connect(api), telegram::Bot::Options{.runner = [&](std::int64_t, std::function<void()> f) {
                                             std::lock_guard lock(tasks_mu);
                                             tasks.emplace_back(std::move(f));
                                           },
                                           .label = "t"});
  bot->Handle(std::string(telegram::kOnText), [&](telegram::Context& ctx) {
    ++ran;
    return ctx.Reply("seen " + *ctx.Msg()->Text);
  });
  std::jthread poller([bot](std::stop_token st) { bot->Run(st); });
  api.Script(api.Text(3, 4, "a"));
  api.Script(api.Text(3, 4, "b"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api.Calls("sendMessage").size() == 2; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api.LastOffset() == 3; }));
  const auto sent = api.Calls("sendMessage");
  EXPECT_EQ(sent[0].params["chat_id"], 3);
  EXPECT_TRUE(sent[0].params.contains("reply_to_message_id"));
  // The next poll is held as long as Telegram's own would be and longer.
  api.SetPollHold(std::chrono::seconds(30));
  const int before = api.Polls();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api.Polls() > before; }));
  const auto stop_at = std::chrono::steady_clock::now();
  poller.request_stop();
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(5));
  const int polls = api.Polls();
  api.Script(api.Text(3, 4, "c"));
  EXPECT_EQ(api.Polls(), polls);
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
