// The bot end to end through the manager: a fake Bot API on loopback feeds
// scripted updates and records every answer, on SQLite and PostgreSQL.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/telegram_bot/builtins/builtins.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/dispatch.hpp"
#include "apps/telegram_bot/modes/app_mode.hpp"
#include "db/db_fixture.hpp"
#include "global/logging.hpp"
#include "support/fake_bot_api.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace telegram_bot;
using testsupport::FakeBotAPI;

constexpr const char* kToken = "777:SECRETtokenValue_x";
constexpr std::uint64_t kOwner = 7;
constexpr std::int64_t kGroup = -1001;
constexpr std::int64_t kAnn = 501;  // pairs the group
constexpr std::int64_t kBob = 502;  // another member

class BotDispatch : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_.endpoints = {.base_url = api_.URL(), .idle_pause = std::chrono::milliseconds(5)};
    state_.hooks.AppCommandIDs = [this] { return registry_.AllIDs(); };
    auto store = [this] { return core::Store(h_, state_.hooks); };
    store().EnsureTables();
    state_.modes.Register(std::make_shared<modes::AppMode>(
        registry_, store, [this](const std::string&, std::uint64_t) { return app_enabled_.load(); }));
    dispatch_ = std::make_shared<core::Dispatch>(std::make_shared<builtins::BuiltIns>(store, state_.hooks), store,
                                                 state_);
    manager_ = std::make_unique<core::Manager>(dispatch_);
  }
  void TearDown() override {
    manager_.reset();
    DialectTest::TearDown();
  }

  core::Store Data() { return core::Store(h_, state_.hooks); }

  // Sends a text and waits for the bot to answer it; returns the answers
  // (sendMessage texts) it caused.
  std::vector<std::string> Say(std::int64_t chat, std::int64_t from, const std::string& text,
                               const std::string& type = "group", std::size_t answers = 1) {
    const auto before = api_.Calls("sendMessage").size();
    api_.Script(api_.Text(chat, from, text, 0, type, from == kAnn ? "ann" : "bob"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("sendMessage").size() >= before + answers; }))
        << "no answer to " << text;
    std::vector<std::string> out;
    const auto calls = api_.Calls("sendMessage");
    for (std::size_t i = before; i < calls.size(); ++i) out.push_back(calls[i].params.value("text", ""));
    return out;
  }
  std::string One(std::int64_t chat, std::int64_t from, const std::string& text) {
    auto got = Say(chat, from, text);
    return got.empty() ? "<none>" : got.back();
  }

  Binding PairGroup() {
    auto code = Data().GeneratePairCode(kOwner, "desk", "");
    EXPECT_TRUE(code.ok());
    EXPECT_EQ(One(kGroup, kAnn, "/pair " + code->Code), "Paired. Role: owner. Chat ID: -1001.");
    auto b = Data().FindBinding(kOwner, kGroup);
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : Binding{};
  }

  // Presses a button and waits for its notice.
  std::string Press(std::int64_t from, const std::string& data) {
    const auto before = api_.Calls("answerCallbackQuery").size();
    api_.Script(api_.Press(kGroup, from, data));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("answerCallbackQuery").size() > before; }));
    const auto calls = api_.Calls("answerCallbackQuery");
    return calls.size() > before ? calls[before].params.value("text", "") : "<none>";
  }

  std::vector<AuditEntry> Audit(const std::string& outcome) {
    auto rows = h_.Find<AuditEntry>("outcome = ?", {outcome}, {.order = "id"});
    return rows.ok() ? *rows : std::vector<AuditEntry>{};
  }

  FakeBotAPI api_{kToken};
  core::State state_;
  commands::Registry registry_;
  std::atomic<bool> app_enabled_{true};
  std::shared_ptr<core::Dispatch> dispatch_;
  std::unique_ptr<core::Manager> manager_;
};

TEST_P(BotDispatch, PairingAndBuiltInsInAGroup) {
  logging::Capture log;
  ASSERT_FALSE(manager_->Start(kOwner, std::string("  ") + kToken + " "));
  ASSERT_TRUE(manager_->IsRunning(kOwner));

  // Unpaired: only pair, help, start and chatid reach the built-ins.
  EXPECT_EQ(One(kGroup, kAnn, "hello"), "This chat is not paired. Run `/pair <code>` with a pairing code from the "
                                        "Terminal Telegram Bot settings.");
  EXPECT_EQ(api_.Calls("sendMessage").back().params.value("parse_mode", ""), "Markdown");
  EXPECT_EQ(One(kGroup, kAnn, "/whoami"), "This chat is not paired. Run `/pair <code>` with a pairing code from the "
                                          "Terminal Telegram Bot settings.");
  EXPECT_EQ(One(kGroup, kAnn, "/help"), "*Built-in commands*\n/help — Show available commands\n/pair — Link a new "
                                        "Telegram chat");
  EXPECT_EQ(One(kGroup, kAnn, "/chatid"), "This chat is not paired.");
  EXPECT_EQ(One(kGroup, kAnn, "/pair"), "Usage: /pair <code>");
  EXPECT_EQ(One(kGroup, kAnn, "/pair NOPE-NOPE-NOPE"), "Pairing failed: pair code not found");

  auto code = Data().GeneratePairCode(kOwner, "desk", "");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(One(kGroup, kAnn, "/pair " + code->Code), "Paired. Role: owner. Chat ID: -1001.");
  EXPECT_EQ(One(-2002, kBob, "/pair " + code->Code), "Pairing failed: pair code already used");

  EXPECT_EQ(One(kGroup, kAnn, "/help@FakeBot"),
            "*Built-in commands*\n/help — Show available commands\n/chatid — Show this chat id\n/whoami — Show this "
            "chat's binding info\n/whois — Show the id of the mentioned user\n/pair — Link a new Telegram chat\n"
            "/unlink — Remove this chat's link\n/acl — View current access control policy\n/newchat — Start an AI "
            "chat\n/endchat — End the active AI chat");
  EXPECT_EQ(One(kGroup, kAnn, "/whoami"), "Bound to Terminal user 7 as `desk` (role: owner).\nChat: Chat -1001 (-1001)");
  EXPECT_EQ(One(kGroup, kAnn, "/chatid"), "Chat ID: `-1001`");
  EXPECT_EQ(One(kGroup, kAnn, "/acl"),
            "Allowed commands: start, chatid, whoami, whois, pair, unlink, acl, newchat, endchat\nAgent AI: disabled");
  EXPECT_EQ(One(kGroup, kBob, "/whois ann"), "@ann — Telegram ID: 501 (owner)");
  EXPECT_EQ(One(kGroup, kBob, "/whois 12345"), "Telegram ID: 12345");
  EXPECT_EQ(One(kGroup, kBob, "/whois @"), "Usage: /whois @username or tap a member's name after /whois");
  EXPECT_EQ(One(kGroup, kAnn, "/newchat"), "AI chat is not available here.");
  EXPECT_EQ(One(kGroup, kAnn, "/nosuch"), "Unknown command `/nosuch`. Try `/commands`.");
  EXPECT_EQ(One(kGroup, kAnn, "/commands"), "No app commands are currently available.");

  // Built-ins are audited with their first line.
  auto ok = Audit("ok");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok.back().Mode, "builtin");
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

TEST_P(BotDispatch, PoliciesRefuseAndTheRateLimitStopsTheThirtyFirstMessage) {
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  const Binding b = PairGroup();
  // Bob may run nothing but help.
  UserPolicy bob{.BindingID = b.ID, .TelegramUserID = kBob, .DisplayName = "bob",
                 .AllowedCommands = std::vector<std::string>{}};
  ASSERT_FALSE(h_.Insert(bob));
  EXPECT_EQ(One(kGroup, kBob, "/acl"), "Not permitted: not in allowlist");
  EXPECT_EQ(One(kGroup, kBob, "/whois bob"), "Not permitted: not in allowlist");
  ASSERT_EQ(Audit("denied").size(), 2u);
  EXPECT_EQ(Audit("denied")[0].Message, "not in allowlist");
  EXPECT_EQ(Audit("denied")[0].Command, "acl");

  // Thirty app-mode messages pass (they get "Unknown command" replies),
  // the 31st is refused; built-ins are not counted.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(One(kGroup, kAnn, "/x" + std::to_string(i)).substr(0, 15), "Unknown command");
  EXPECT_EQ(One(kGroup, kAnn, "/chatid"), "Chat ID: `-1001`");
  EXPECT_EQ(One(kGroup, kAnn, "/x31"), "Rate limit exceeded. Please slow down.");
  auto limited = Audit("rate_limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].Command, "x31");
  EXPECT_EQ(state_.limiter.Snapshot()[0].Rejected, 1);
}

// A paired chat's last-seen time moves with every message, whichever way
// the message leaves the dispatcher (written once the answer is sent).
TEST_P(BotDispatch, EveryMessageOfAPairedChatMovesItsLastSeen) {
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  const Binding b = PairGroup();
  UserPolicy bob{.BindingID = b.ID, .TelegramUserID = kBob, .DisplayName = "bob",
                 .AllowedCommands = std::vector<std::string>{}};
  ASSERT_FALSE(h_.Insert(bob));
  struct Case {
    std::int64_t from;
    const char* text;
    const char* answer;
  };
  const Case cases[] = {
      {kAnn, "/chatid", "Chat ID: `-1001`"},
      {kAnn, "/nosuch", "Unknown command `/nosuch`. Try `/commands`."},
      {kBob, "/acl", "Not permitted: not in allowlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto now = Data().FindBinding(kOwner, kGroup);
    ASSERT_TRUE(now.ok());
    const auto old = now->LastSeenAt.Add(-std::chrono::hours(24));
    ASSERT_TRUE(h_.Exec("UPDATE telegram_bot_bindings SET last_seen_at = ? WHERE id = ?", {old, b.ID}).ok());
    EXPECT_EQ(One(kGroup, c.from, c.text), c.answer);
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto seen = Data().FindBinding(kOwner, kGroup);
      return seen.ok() && seen->LastSeenAt.After(now->LastSeenAt.Add(-std::chrono::seconds(1)));
    }));
  }
}

TEST_P(BotDispatch, BrokenMarkdownIsSentAgainAsPlainText) {
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  registry_.Register({.ID = "broken", .Label = "Broken", .Run = [](const commands::RunContext&) {
                        return core::ModeResponse{.Reply = "half *bold", .Markdown = true};
                      }});
  registry_.Register({.ID = "plain", .Label = "Plain", .Run = [](const commands::RunContext&) {
                        return core::ModeResponse{.Reply = "half *bold"};
                      }});
  manager_->RegisterCommand("broken");
  manager_->RegisterCommand("plain");
  const Binding b = PairGroup();
  auto p = h_.First<DefaultUserPolicy>("binding_id = ?", {b.ID});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->AllowedCommands.front(), "broken") << "app commands come first in a new chat's policy";

  const auto before = api_.Calls("sendMessage").size();
  auto got = Say(kGroup, kAnn, "/broken", "group", 2);
  const auto calls = api_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].params.value("parse_mode", ""), "Markdown");
  EXPECT_FALSE(calls[before + 1].params.contains("parse_mode"));
  EXPECT_EQ(calls[before + 1].params.value("text", ""), "half *bold");
  // Without the Markdown flag the text goes out once, and plain.
  EXPECT_EQ(One(kGroup, kAnn, "/plain"), "half *bold");
  EXPECT_EQ(api_.Calls("sendMessage").size(), before + 3);
}

TEST_P(BotDispatch, ConfirmationsRunOnceForTheirOwnMemberOnly) {
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  std::atomic<int> ran{0};
  registry_.Register({.ID = "close", .Label = "Close", .RequiresConfirm = true,
                      .Run = [&](const commands::RunContext& rc) {
                        return core::ModeResponse{
                            .Reply = "ignored",
                            .Markdown = true,
                            .Confirm = core::ConfirmRequest{.Prompt = "Close *all*?", .Command = "close",
                                                            .Args = rc.Args, .Apply = [&] {
                                                              ++ran;
                                                              return core::ModeResponse{.Reply = "Closed.\nDetails"};
                                                            }}};
                      }});
  manager_->RegisterCommand("close");
  PairGroup();
  auto prompt = [&] {
    EXPECT_EQ(One(kGroup, kAnn, "/close now"), "Close *all*?");
    const auto sent = api_.Calls("sendMessage").back().params;
    EXPECT_FALSE(sent.contains("parse_mode"));
    const std::string yes = sent["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
    const std::string no = sent["reply_markup"]["inline_keyboard"][0][1]["callback_data"];
    EXPECT_TRUE(yes.starts_with("\fyes|yes:")) << yes;
    EXPECT_EQ(yes.size(), 1 + 4 + 4 + 24u);
    EXPECT_LE(yes.size(), telegram::kMaxCallbackData);
    return std::pair{yes, no};
  };

  auto [yes, no] = prompt();
  EXPECT_EQ(Press(kBob, yes), "Confirmation no longer valid.");
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(Press(kAnn, yes), "Confirmed.");
  EXPECT_EQ(ran.load(), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !api_.Calls("editMessageText").empty(); }));
  EXPECT_EQ(api_.Calls("editMessageText").back().params.value("text", ""), "Closed.\nDetails");
  EXPECT_EQ(Press(kAnn, yes), "Confirmation no longer valid.");
  EXPECT_EQ(ran.load(), 1);
  ASSERT_EQ(Audit("confirmed").size(), 1u);
  EXPECT_EQ(Audit("confirmed")[0].Message, "Closed.");
  EXPECT_EQ(Audit("confirmed")[0].Args, "now");
  auto denied = Audit("denied");
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].Message, "confirmation rejected: confirmation is not for this user");
  EXPECT_EQ(denied[1].Message, "confirmation rejected: record not found");

  // Cancel.
  auto [yes2, no2] = prompt();
  EXPECT_EQ(Press(kAnn, no2), "Cancelled.");
  // The prompt is edited after the press is answered: wait for it, so the
  // step below counts only its own edit.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const auto e = api_.Calls("editMessageText");
    return !e.empty() && e.back().params.value("text", "") == "Cancelled.";
  }));
  EXPECT_EQ(Press(kAnn, yes2), "Confirmation no longer valid.");
  EXPECT_EQ(Audit("cancelled").size(), 1u);

  // After a restart the row is there, the function is not.
  auto [yes3, no3] = prompt();
  state_.applies.Drop({yes3.substr(yes3.find(':') + 1)});
  const auto edits = api_.Calls("editMessageText").size();
  EXPECT_EQ(Press(kAnn, yes3), "Session expired. Please run the command again.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("editMessageText").size() > edits; }));
  EXPECT_EQ(api_.Calls("editMessageText").back().params.value("text", ""),
            "Session expired. Please run the command again.");
  EXPECT_EQ(Audit("error").back().Message, "confirmation session lost (server restart), user must retry");
  EXPECT_EQ(ran.load(), 1);

  // Malformed data.
  EXPECT_EQ(Press(kAnn, "yes"), "Unknown action.");
}

TEST_P(BotDispatch, ExpiredConfirmationsAreRefusedAndSwept) {
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  registry_.Register({.ID = "go", .Label = "Go", .Run = [](const commands::RunContext&) {
                        return core::ModeResponse{.Confirm = core::ConfirmRequest{
                                                      .Prompt = "Go?", .Apply = [] { return core::ModeResponse{}; }}};
                      }});
  manager_->RegisterCommand("go");
  PairGroup();
  EXPECT_EQ(One(kGroup, kAnn, "/go"), "Go?");
  auto rows = h_.Find<PendingConfirmation>();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Age the row past its 120 s.
  PendingConfirmation p = (*rows)[0];
  p.ExpiresAt = global::Time::Now().Add(std::chrono::seconds(-1));
  ASSERT_FALSE(h_.Save(p));
  EXPECT_EQ(Press(kAnn, "\fyes|yes:" + p.Token), "Confirmation no longer valid.");
  EXPECT_EQ(Audit("denied").back().Message, "confirmation rejected: confirmation expired");
  EXPECT_EQ(state_.applies.Size(), 1u);
  EXPECT_EQ(dispatch_->SweepPending(), 1);
  EXPECT_EQ(state_.applies.Size(), 0u);
  EXPECT_EQ(*h_.Count<PendingConfirmation>(), 0);
}

TEST_P(BotDispatch, MigrationRemovalRestartAndStop) {
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  PairGroup();
  api_.Script(api_.Migration(kGroup, -1005));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Data().FindBinding(kOwner, -1005).ok(); }));
  EXPECT_FALSE(Data().FindBinding(kOwner, kGroup).ok());
  api_.Script(api_.MyChatMember(-1005, "member"));
  api_.Script(api_.MyChatMember(-1005, "kicked"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Data().FindBinding(kOwner, -1005).ok(); }));
  EXPECT_EQ(*h_.Count<DefaultUserPolicy>(), 1) << "removal deletes only the binding rows";

  // Same token: the client stays; another token: a new client (getMe again).
  const auto bot = manager_->Bot(kOwner);
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  EXPECT_EQ(manager_->Bot(kOwner), bot);
  logging::Capture log;
  auto refused = manager_->Start(kOwner, "778:OtherSecretToken");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text().find("778:OtherSecretToken"), std::string::npos) << refused.Text();
  EXPECT_EQ(refused.Text().rfind("create bot for user 7: ", 0), 0u) << refused.Text();
  EXPECT_FALSE(manager_->IsRunning(kOwner)) << "a failed start leaves the user without a bot";
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  EXPECT_TRUE(manager_->IsRunning(kOwner));
  ASSERT_FALSE(manager_->Start(kOwner, ""));
  EXPECT_FALSE(manager_->IsRunning(kOwner));

  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  manager_->StopAll();
  const int polls = api_.Polls();
  EXPECT_FALSE(manager_->IsRunning(kOwner));
  EXPECT_EQ(api_.Polls(), polls) << "no poller is left";
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

// Dates carry whole seconds: a message dated the second before the start
// is old, one dated the second the bot started in is answered (a start at
// 12.7 s must not drop a message sent at 12.9 s and dated 12).
TEST_P(BotDispatch, MessagesFromBeforeTheStartAreDropped) {
  using std::chrono::floor;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  const auto now = floor<seconds>(system_clock::now()).time_since_epoch().count();
  api_.Script(api_.Text(kGroup, kAnn, "/help", 1'000'000'000));
  api_.Script(api_.Text(kGroup, kAnn, "/help", before - 1));
  api_.Script(api_.Text(kGroup, kAnn, "/chatid", now));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !api_.Calls("sendMessage").empty(); }));
  EXPECT_EQ(api_.Calls("sendMessage").front().params.value("text", ""), "This chat is not paired.");
  EXPECT_EQ(One(kGroup, kAnn, "/start").substr(0, 19), "*Built-in commands*");
  EXPECT_EQ(api_.Calls("sendMessage").size(), 2u) << "an old message got an answer";
}

TEST_P(BotDispatch, ToolConfirmationsCountOnlyFromTheMemberWhoStartedTheTurn) {
  std::vector<std::string> resolved;
  state_.hooks.ResolveToolConfirmation = [&](const std::string& id, bool approved, std::uint64_t user) {
    resolved.push_back(id + (approved ? ":allow:" : ":deny:") + std::to_string(user));
    return global::Error{};
  };
  ASSERT_FALSE(manager_->Start(kOwner, kToken));
  const Binding b = PairGroup();
  auto p = h_.First<DefaultUserPolicy>("binding_id = ?", {b.ID});
  ASSERT_TRUE(p.ok());
  p->AllowedAgentTools = {"web"};
  ASSERT_FALSE(h_.Save(*p));
  state_.tool_starters.Record("c1", kAnn);

  EXPECT_EQ(Press(kBob, "\ftoolallow|toolallow:c1"), "Confirmation no longer valid.");
  EXPECT_TRUE(resolved.empty());
  ASSERT_EQ(Audit("denied").size(), 1u);
  EXPECT_EQ(Audit("denied")[0].Message, "tool confirmation pressed by another member");
  const auto edits = api_.Calls("editMessageText").size();
  EXPECT_EQ(Press(kAnn, "\ftoolallow|toolallow:c1"), "Allowed.");
  EXPECT_EQ(resolved, (std::vector<std::string>{"c1:allow:7"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return api_.Calls("editMessageText").size() > edits; }));
  EXPECT_EQ(api_.Calls("editMessageText").back().params.value("text", ""), "✅ Allowed.");
  // A prompt nobody here posted is answered by the registry, which knows it
  // not: expired.
  state_.hooks.ResolveToolConfirmation = [](const std::string&, bool, std::uint64_t) {
    return global::Error::New("confirmation not found or already resolved");
  };
  EXPECT_EQ(Press(kBob, "tooldeny:zz"), "Confirmation expired.");
}

INSTANTIATE_TEST_SUITE_P(Engines, BotDispatch, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST(BotParse, Commands) {
  struct Case {
    std::string text, command, args;
  };
  const std::vector<Case> cases = {
      {"/help", "help", ""},          {"/pair  AB-CD ", "pair", "AB-CD"}, {"/help@FakeBot x", "help", "x"},
      {"/whois\n@ann", "whois", "@ann"}, {"hello", "", "hello"},          {"/", "", ""},
      {"/Help", "Help", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string cmd, args;
    core::ParseCommand(c.text, cmd, args);
    EXPECT_EQ(cmd, c.command);
    EXPECT_EQ(args, c.args);
  }
}

}  // namespace
