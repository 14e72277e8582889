// The bot's data side: pairing codes, bindings, policies, the command rate
// limit and the audit writer, on SQLite and PostgreSQL.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/telegram_bot/core/core.hpp"
#include "clk/clock.hpp"
#include "db/db_fixture.hpp"

namespace {

using telegram_bot::AuditEntry;
using telegram_bot::Binding;
using telegram_bot::DefaultUserPolicy;
using telegram_bot::UserPolicy;
using telegram_bot::core::Store;

class BotStore : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<Store>(h_, hooks_, clock_);
    store_->EnsureTables();
  }

  Store::Redemption In(std::uint64_t user, const std::string& code, std::int64_t chat) {
    return {.user_id = user,
            .code = code,
            .chat_id = chat,
            .chat_type = "group",
            .chat_title = "Desk",
            .telegram_user_id = 500 + chat,
            .telegram_username = "ann",
            .telegram_name = "Ann Lee"};
  }

  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  telegram_bot::core::Hooks hooks_;
  std::unique_ptr<Store> store_;
};

TEST_P(BotStore, CodesAreThreeGroupsOfBase32AndLiveFifteenMinutes) {
  auto c = store_->GeneratePairCode(7, "desk", "");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(std::regex_match(c->Code, std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}"))) << c->Code;
  EXPECT_EQ(c->Role, "owner");
  EXPECT_EQ(c->ExpiresAt.Unix() - c->CreatedAt.Unix(), 15 * 60);
  EXPECT_FALSE(c->UsedAt.has_value());
  auto other = store_->GeneratePairCode(7, "desk", "viewer");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Code, c->Code);
  EXPECT_EQ(other->Role, "viewer");
}

TEST_P(BotStore, RedemptionChecksOwnerUseAndExpiryInThatOrder) {
  std::vector<Binding> changed;
  hooks_.OnBindingChanged = [&](const Binding& b) { changed.push_back(b); };
  auto c = store_->GeneratePairCode(7, "desk", "");
  ASSERT_TRUE(c.ok());
  std::string lower = c->Code;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string no_hyphens = c->Code;
  std::erase(no_hyphens, '-');

  struct Case {
    std::string name;
    std::uint64_t user;
    std::string code;
    std::string want_error;  // empty: pairs
  };
  const std::vector<Case> cases = {
      {"without hyphens", 7, no_hyphens, "pair code not found"},
      {"another user's bot", 8, c->Code, "pair code not found"},
      {"lower case with blanks", 7, "  " + lower + " \n", ""},
      {"second use, same chat", 7, c->Code, "pair code already used"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = store_->RedeemPairCode(In(tc.user, tc.code, -42));
    if (tc.want_error.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().Text();
      EXPECT_EQ(b->TerminalUserID, 7u);
      EXPECT_EQ(b->ChatID, -42);
      EXPECT_EQ(b->Role, "owner");
      EXPECT_EQ(b->Label, "desk");
      EXPECT_EQ(b->TelegramName, "Ann Lee");
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().Text(), tc.want_error);
    }
  }
  ASSERT_EQ(changed.size(), 1u);
  auto used = store_->FindPairCode(c->Code);
  ASSERT_TRUE(used.ok());
  ASSERT_TRUE(used->UsedAt.has_value());
  EXPECT_EQ(used->UsedBindingID, changed[0].ID);
  EXPECT_TRUE(store_->Handle().Count<Binding>().ok() && *store_->Handle().Count<Binding>() == 1);

  // Valid through its last second, expired at its expiry time.
  auto last = store_->GeneratePairCode(7, "late", "");
  auto late = store_->GeneratePairCode(7, "later", "");
  ASSERT_TRUE(last.ok() && late.ok());
  clock_.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_TRUE(store_->RedeemPairCode(In(7, last->Code, -43)).ok());
  clock_.Advance(std::chrono::seconds(1));
  auto expired = store_->RedeemPairCode(In(7, late->Code, -44));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Text(), "pair code expired");
  EXPECT_TRUE(expired.error().Is(telegram_bot::core::kErrCodeExpired));
}

TEST_P(BotStore, RepairingAChatKeepsItsBindingAndFirstPairer) {
  auto first = store_->GeneratePairCode(7, "one", "");
  auto second = store_->GeneratePairCode(7, "two", "trader");
  ASSERT_TRUE(first.ok() && second.ok());
  auto a = store_->RedeemPairCode(In(7, first->Code, -42));
  ASSERT_TRUE(a.ok());
  auto again = In(7, second->Code, -42);
  again.telegram_user_id = 999;
  again.chat_title = "Desk renamed";
  auto b = store_->RedeemPairCode(again);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(b->TelegramUserID, a->TelegramUserID);
  EXPECT_EQ(b->Role, "trader");
  EXPECT_EQ(b->Label, "two");
  auto stored = store_->FindBindingByID(a->ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ChatTitle, "Desk renamed");
  EXPECT_EQ(stored->Role, "trader");
}

TEST_P(BotStore, TwoChatsRacingForOneCodeYieldOneBinding) {
  auto c = store_->GeneratePairCode(7, "desk", "");
  ASSERT_TRUE(c.ok());
  std::atomic<int> paired{0}, used{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 6; ++i) {
    racers.emplace_back([&, i] {
      auto b = store_->RedeemPairCode(In(7, c->Code, -100 - i));
      if (b.ok()) {
        ++paired;
      } else if (b.error().Is(telegram_bot::core::kErrCodeUsed)) {
        ++used;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(paired.load(), 1);
  EXPECT_EQ(used.load(), 5);
  EXPECT_EQ(*store_->Handle().Count<Binding>(), 1);
}

TEST_P(BotStore, DefaultPolicyListsAppCommandsThenTheBuiltInsButHelp) {
  hooks_.AppCommandIDs = [] { return std::vector<std::string>{"Zeta", "alpha", "status"}; };
  auto c = store_->GeneratePairCode(7, "desk", "");
  auto b = store_->RedeemPairCode(In(7, c->Code, -42));
  ASSERT_TRUE(b.ok());
  auto p = store_->Handle().First<DefaultUserPolicy>("binding_id = ?", {b->ID});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->AllowedCommands, (std::vector<std::string>{"Zeta", "alpha", "status", "start", "chatid", "whoami",
                                                           "whois", "pair", "unlink", "acl", "newchat", "endchat"}));
  EXPECT_TRUE(p->AllowedAgentTools.empty());

  // Extending keeps the row's own entries and order.
  p->AllowedCommands = {"custom", "acl"};
  ASSERT_FALSE(store_->Handle().Save(*p));
  hooks_.AppCommandIDs = [] { return std::vector<std::string>{"beta"}; };
  store_->EnsureDefaultUserPolicy(b->ID);
  auto q = store_->Handle().First<DefaultUserPolicy>("binding_id = ?", {b->ID});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->AllowedCommands, (std::vector<std::string>{"custom", "acl", "beta", "start", "chatid", "whoami",
                                                           "whois", "pair", "unlink", "newchat", "endchat"}));
}

TEST_P(BotStore, PoliciesResolvePerMemberAndDecideCommands) {
  Binding b{.TerminalUserID = 7, .ChatID = -42, .ChatType = "group"};
  ASSERT_FALSE(h_.Insert(b));
  DefaultUserPolicy def{.BindingID = b.ID, .AllowedCommands = {"status"}, .AllowedAgentTools = {"web"}};
  ASSERT_FALSE(h_.Insert(def));
  UserPolicy none{.BindingID = b.ID, .TelegramUserID = 11, .DisplayName = "none",
                  .AllowedCommands = std::vector<std::string>{}};
  UserPolicy inherit{.BindingID = b.ID, .TelegramUserID = 12, .DisplayName = "inherit",
                     .AllowedAgentTools = std::vector<std::string>{}};
  UserPolicy star{.BindingID = b.ID, .TelegramUserID = 13, .DisplayName = "star",
                  .AllowedCommands = std::vector<std::string>{"*"}};
  ASSERT_FALSE(h_.Insert(none));
  ASSERT_FALSE(h_.Insert(inherit));
  ASSERT_FALSE(h_.Insert(star));

  // Absent and empty lists stay apart in the table.
  auto back = h_.First<UserPolicy>("telegram_user_id = ?", {std::int64_t{12}});
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->AllowedCommands.has_value());
  ASSERT_TRUE(back->AllowedAgentTools.has_value());
  EXPECT_TRUE(back->AllowedAgentTools->empty());

  auto p12 = store_->ResolvePolicy(b.ID, 12);
  EXPECT_EQ(p12.commands, (std::vector<std::string>{"status"}));
  EXPECT_TRUE(p12.agent_tools.empty());
  auto p0 = store_->ResolvePolicy(b.ID, 0);
  EXPECT_EQ(p0.agent_tools, (std::vector<std::string>{"web"}));

  struct Case {
    std::string name;
    const Binding* binding;
    std::int64_t tg_user;
    std::string command;
    bool allowed;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no binding", nullptr, 11, "help", false, "no binding"},
      {"help always", &b, 11, "help", true, ""},
      {"empty override leaves help alone", &b, 11, "status", false, "not in allowlist"},
      {"absent override inherits", &b, 12, "status", true, ""},
      {"default list", &b, 0, "status", true, ""},
      {"letter case counts", &b, 12, "Status", false, "not in allowlist"},
      {"start is not always allowed", &b, 12, "start", false, "not in allowlist"},
      {"star allows anything", &b, 13, "whatever", true, ""},
      {"unknown member gets the default", &b, 99, "status", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = store_->EvaluateCommand(tc.binding, tc.tg_user, tc.command);
    EXPECT_EQ(v.allowed, tc.allowed);
    EXPECT_EQ(v.reason, tc.reason);
  }
  // Without a default row both lists are empty: only help runs.
  Binding bare{.TerminalUserID = 7, .ChatID = -43};
  ASSERT_FALSE(h_.Insert(bare));
  EXPECT_FALSE(store_->EvaluateCommand(&bare, 0, "chatid").allowed);
  EXPECT_TRUE(store_->EvaluateCommand(&bare, 0, "help").allowed);
}

TEST_P(BotStore, MigrationMovesAndRemovalDeletesOnlyTheOwnersBindings) {
  Binding mine{.TerminalUserID = 7, .ChatID = -42};
  Binding theirs{.TerminalUserID = 8, .ChatID = -42};
  ASSERT_FALSE(h_.Insert(mine));
  ASSERT_FALSE(h_.Insert(theirs));
  DefaultUserPolicy p{.BindingID = mine.ID};
  ASSERT_FALSE(h_.Insert(p));
  ASSERT_FALSE(store_->MigrateChatID(7, -42, -100500));
  EXPECT_EQ(store_->FindBinding(7, -100500)->ID, mine.ID);
  EXPECT_TRUE(store_->FindBinding(8, -42).ok());
  EXPECT_TRUE(store_->FindBinding(7, -42).error().Is(global::errs::kNotFound));
  ASSERT_FALSE(store_->DeleteBindingsForChat(7, -100500));
  EXPECT_FALSE(store_->FindBindingByID(mine.ID).ok());
  EXPECT_TRUE(store_->FindBindingByID(theirs.ID).ok());
  // Only the binding rows go; the policy stays.
  EXPECT_EQ(*h_.Count<DefaultUserPolicy>(), 1);
}

TEST_P(BotStore, AuditEntriesAreStampedWithTheClock) {
  store_->AuditWrite({.BindingID = 3, .TerminalUserID = 7, .Command = "acl", .Outcome = "denied", .Message = "x"});
  auto rows = h_.Find<AuditEntry>();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].CreatedAt.Unix(), 1'800'000'000);
  EXPECT_EQ((*rows)[0].Outcome, "denied");
}

INSTANTIATE_TEST_SUITE_P(Engines, BotStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// ---------------------------------------------------------------- rate limit

TEST(BotRateLimit, ThirtyPerSlidingMinutePerBinding) {
  clk::Fake clock(clk::FromUnix(1'800'000'000));
  telegram_bot::core::RateLimiter lim({}, clock);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(lim.AllowCommand(1)) << i;
    clock.Advance(std::chrono::seconds(1));
  }
  // t = 30 s: the window holds 30 commands (t = 0 .. 29).
  EXPECT_FALSE(lim.AllowCommand(1));
  EXPECT_TRUE(lim.AllowCommand(2)) << "another binding has its own bucket";
  EXPECT_TRUE(lim.AllowCommand(0)) << "no binding is never limited";
  // t = 59.999 s: the first command is still inside the window.
  clock.Advance(std::chrono::milliseconds(29'999));
  EXPECT_FALSE(lim.AllowCommand(1));
  // t = 60 s: the first falls out (not later than now - 60 s); refusals
  // did not push it back.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(lim.AllowCommand(1));
  EXPECT_FALSE(lim.AllowCommand(1));

  auto snap = lim.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Source, "telegram");
  EXPECT_EQ(snap[0].Name, "bot commands");
  EXPECT_EQ(snap[0].Kind, "commands");
  EXPECT_EQ(snap[0].Limit, "30 / 1m per binding");
  EXPECT_EQ(snap[0].Busiest, "binding #1");
  EXPECT_EQ(snap[0].BusiestValue, "30/30");
  EXPECT_TRUE(snap[0].AtCap);
  EXPECT_EQ(snap[0].Allowed, 33);  // 30 + binding 2 + binding 0 + one at t = 60 s
  EXPECT_EQ(snap[0].Rejected, 3);

  clock.Advance(std::chrono::minutes(2));
  auto idle = lim.Snapshot();
  EXPECT_EQ(idle[0].Busiest, "");
  EXPECT_FALSE(idle[0].AtCap);

  telegram_bot::core::RateLimiter off({.limit = 0}, clock);
  EXPECT_TRUE(off.AllowCommand(1));
  EXPECT_EQ(off.Snapshot()[0].Limit, "disabled");
  EXPECT_EQ(off.Snapshot()[0].Allowed, 1);
}

TEST(BotRateLimit, WindowText) {
  using namespace std::chrono;
  EXPECT_EQ(telegram_bot::core::WindowText(seconds(60)), "1m");
  EXPECT_EQ(telegram_bot::core::WindowText(seconds(90)), "90s");
  EXPECT_EQ(telegram_bot::core::WindowText(milliseconds(1500)), "1.5s");
}

}  // namespace
