// The strategy's AI tools through the assistant registry's execution path,
// in the running test edition on SQLite and PostgreSQL: the scope offers
// its six tools in order to a user of the app; the reading tools answer at
// once with the caller's rows only; the writing tools show their card on
// the owner's browser socket, write nothing before the answer and act on
// approval only; a trigger or account of another user is not found; and
// without the app's hooks the writing tools refuse while a field update
// still writes, without restarting the strategy.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "appcore/registry.hpp"
#include "context/context.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "web/ws_client.hpp"
#include "zelk5/yqv/aitools/aitools.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace {

namespace yqv = zelk5::yqv;
using yqv::trigger::Trigger;

std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

class StrategyAIToolsServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    yqv::testing::ScriptFlatVenue(*venue_);
    // Thirty-five ETH markets besides BTC-USD: more than one answer holds.
    for (int i = 0; i < 35; ++i) {
      venue_->markets.push_back({{"symbol", "ETH-" + std::to_string(i)}, {"base", "ETH"}, {"quote", "USD"},
                                 {"assetType", "perp"}, {"label", "Ether " + std::to_string(i)}});
    }
    change_program_ = yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvaitools");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("trader@example.com", "trader");
    other_ = &SignUp("intruder@example.com", "intruder");
    uid_ = UserID("trader@example.com");
    oid_ = UserID("intruder@example.com");
    ASSERT_NE(uid_, 0U);
    ASSERT_NE(oid_, 0U);
    auto role = db::MainDB().Query("SELECT role_id FROM users WHERE id = ?", {oid_});
    ASSERT_TRUE(role.ok() && role->size() == 1);
    ASSERT_FALSE(accessctl::SetRoleApps(static_cast<std::uint64_t>(role->rows[0][0].Int()), {"zelk5_yqv"}));
    ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid_));
    ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", oid_));
    account_ = Account(uid_);
    others_account_ = Account(oid_);
    others_trigger_ = Insert(oid_, others_account_, 1.0, false);
  }

  // The user's account on a venue connection labelled "venue of N".
  std::uint64_t Account(std::uint64_t user) {
    datasrc::core::Connection c{.Label = "venue of " + std::to_string(user), .UserID = user, .Type = "builtin",
                                .Service = "venue", .Category = "cex"};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    yqv::global::Account a{.UserID = user, .ConnectionID = c.ID, .AccountCurrency = "USD"};
    EXPECT_FALSE(db::MainDB().Insert(a));
    return a.ID;
  }
  // A custom 110 / 100 trigger on BTC-USD, stored directly (no strategy runs
  // for it until something starts one).
  std::uint64_t Insert(std::uint64_t user, std::uint64_t account, double tp, bool enabled) {
    Trigger t;
    t.UserID = user;
    t.AccountID = account;
    t.RangeType = "custom";
    t.CustomRangeTop = 110;
    t.CustomRangeBottom = 100;
    t.Market.Symbol = "BTC-USD";
    t.Market.AssetType = "spot";
    t.Timeframe = {.Value = 1, .Unit = "h"};
    t.MaxFlips = 2;
    t.RiskAmount = 50;
    t.TpMultiple = tp;
    yqv::trigger::ApplyInsertDefaults(t);
    t.Enabled = enabled;
    EXPECT_FALSE(db::MainDB().Insert(t));
    return t.ID;
  }
  Trigger Stored(std::uint64_t id) {
    auto t = db::MainDB().First<Trigger>("id = ?", {id});
    EXPECT_TRUE(t.ok()) << id;
    return t.ok() ? *t : Trigger{};
  }
  std::int64_t Triggers(std::uint64_t user) {
    auto n = db::MainDB().Count<Trigger>("user_id = ?", {user});
    return n.ok() ? *n : -1;
  }

  // The tools of the scope as the user's turn resolves them.
  std::map<std::string, aichat::ClientTool> Tools(std::uint64_t user) {
    auto resolved = aichat::ResolveTools(
        "yqv", std::nullopt, {.user_id = user, .collector = std::make_shared<aichat::ToolUseCollector>()});
    std::map<std::string, aichat::ClientTool> out;
    for (auto& t : resolved) out[t.Name] = std::move(t);
    return out;
  }
  // One call of the owner: the answer, or the error's text. A call that
  // should answer at once gets five seconds: a card it should not show
  // ends with the deadline's error.
  std::string Run(const std::string& tool, const json::Value& input, bool at_once = true) {
    auto tools = Tools(uid_);
    auto it = tools.find(tool);
    if (it == tools.end()) return "no tool " + tool;
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(at_once ? 5 : 30));
    auto r = it->second.Function(ctx, input.dump());
    cancel();
    return r.ok() ? *r : r.error().Text();
  }
  // The data of the next push of that name on a browser socket, however
  // many strategy events come first; "" after 20 seconds.
  static std::string NextEvent(web::WsClient& sock, const std::string& event) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto m = sock.Receive(std::chrono::seconds(1));
      if (!m.ok()) continue;
      const auto at = m->data.find('{');
      if (at == std::string::npos) continue;
      const json::Value body = json::Value::parse(m->data.substr(at), nullptr, false);
      if (body.is_object() && body.value("event", "") == event) return body["data"].dump();
    }
    return "";
  }
  struct Answered {
    json::Value card;  // null when no card came
    std::string answer;
  };
  // A writing call of the owner: its card on the owner's browser socket is
  // answered `approve`, after `before_answer` has looked at the store.
  Answered Confirmed(web::WsClient& sock, const std::string& tool, const json::Value& input, bool approve,
                     const std::function<void()>& before_answer = nullptr) {
    auto call = std::async(std::launch::async, [&] { return Run(tool, input, false); });
    Answered out;
    const std::string pushed = NextEvent(sock, "aichat-tool-confirm");
    if (pushed.empty()) {
      out.answer = call.get();
      return out;
    }
    out.card = json::Value::parse(pushed);
    if (before_answer) before_answer();
    EXPECT_FALSE(aichat::ResolveConfirmation(out.card["confirmID"].get<std::string>(), approve, uid_));
    out.answer = call.get();
    return out;
  }
  // A custom 110 / 100 trigger on BTC-USD saved through the save tool
  // (the market proxy records it) whose strategy runs; 0 when it failed.
  std::uint64_t SavedByTool(web::WsClient& sock) {
    const json::Value body = {{"accountId", account_}, {"market", {{"symbol", "BTC-USD"}}},
                              {"timeframe", {{"value", 1}, {"unit", "h"}}}, {"rangeType", "custom"},
                              {"customRangeTop", 110}, {"customRangeBottom", 100}, {"maxFlips", 2},
                              {"tpMultiple", 1.5}, {"riskAmount", 50}, {"hardStopMultiple", 1}};
    Answered a = Confirmed(sock, "save_yqv_trigger", body, true);
    EXPECT_EQ(a.answer.rfind("Trigger created (id=", 0), 0u) << a.answer;
    auto made = db::MainDB().Find<Trigger>("user_id = ?", {uid_}, {.order = "id DESC", .limit = 1});
    if (!made.ok() || made->empty()) return 0;
    const std::uint64_t id = made->front().ID;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(id) != nullptr; }, std::chrono::seconds(30)));
    return id;
  }
  // The running strategy of the trigger; null when none runs.
  static std::shared_ptr<yqv::strat::YQVStrat> Running(std::uint64_t id) {
    auto s = yqv::manager::GetStratManager().GetStrategy(id);
    return s.ok() ? *s : nullptr;
  }

  // The card's rows as label -> value.
  static std::map<std::string, std::string> Rows(const json::Value& card) {
    std::map<std::string, std::string> out;
    for (const auto& f : card["fields"]) {
      EXPECT_FALSE(f.contains("code")) << f.dump();
      out[f["label"].get<std::string>()] = f["value"].get<std::string>();
    }
    return out;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  testsupport::RawClient* other_ = nullptr;
  std::uint64_t uid_ = 0, oid_ = 0, account_ = 0, others_account_ = 0, others_trigger_ = 0;
};

TEST_P(StrategyAIToolsServed, ReadingToolsAnswerAtOnceWithTheCallersRowsOnly) {
  std::vector<std::string> names;
  for (const auto& t : aichat::ListAvailableTools("yqv", uid_)) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_yqv_triggers", "list_yqv_markets", "save_yqv_trigger",
                                             "update_yqv_trigger_fields", "toggle_yqv_trigger",
                                             "remove_yqv_trigger"}));

  // Accounts without triggers: the accounts alone; a user with neither: the
  // one sentence.
  const std::string accounts = "YQV accounts:\n  id=" + Pad(std::to_string(account_), 4) + "  " +
                               Pad("venue of " + std::to_string(uid_), 30) + "  currency=USD";
  // The app gave the new user its default presets, which follow after an
  // empty line.
  const std::string only_accounts = *yqv::aitools::BuildDynamicContext(uid_);
  EXPECT_EQ(only_accounts.rfind(accounts + "\n\nSaved trigger presets", 0), 0u) << only_accounts;
  EXPECT_EQ(only_accounts.find("YQV triggers"), std::string::npos);
  EXPECT_EQ(*yqv::aitools::BuildDynamicContext(uid_ + oid_ + 1000), "No YQV triggers or accounts configured yet.");
  const std::string assembled = aichat::AssembleContext(context::Background(), "yqv", uid_);
  EXPECT_NE(assembled.find(std::string(yqv::aitools::StaticContext())), std::string::npos);
  EXPECT_NE(assembled.find(accounts), std::string::npos);
  EXPECT_EQ(Run("list_yqv_triggers", json::Value::object()), "No triggers configured.");

  // Two triggers: one with a scale-out level, one disabled.
  const std::uint64_t first = Insert(uid_, account_, 1.5, true);
  Trigger scaled = Stored(first);
  scaled.ScaleOutEnabled = true;
  scaled.ScaleOutLevels = {{.Progress = 0.5, .Amount = 0.25, .OrderType = "limit"}};
  ASSERT_TRUE(db::MainDB().Update(scaled).ok());
  const std::uint64_t second = Insert(uid_, account_, 2.5, false);
  const std::string block = "--- Trigger " + std::to_string(first) +
                            " ---\n"
                            "  market:           BTC-USD\n"
                            "  status:           enabled\n"
                            "  accountId:        " + std::to_string(account_) + "\n"
                            "  timeframe:        1h\n"
                            "  rangeType:        custom\n"
                            "  timeRange:        Custom: 110 / 100\n"
                            "  customRangeTop:   110\n"
                            "  customRangeBottom:100\n"
                            "  allowedDir:       both\n"
                            "  maxFlips:         2\n"
                            "  reqBreakoutDelta: 0% of range height\n"
                            "  maxBreakoutDelta: 3% of range height\n"
                            "  riskAmount:       50.00\n"
                            "  tpMultiple:       1.5000\n"
                            "  tpFromClose:      false\n"
                            "  hardStopMultiple: 1.0000\n"
                            "  resetStateOnLive: false\n"
                            "  scaleOutEnabled:  true\n"
                            "  scaleOutLevels:\n"
                            "    [1] progress=50%  amount=25%\n\n"
                            "--- Trigger " + std::to_string(second) + " ---\n";
  const std::string listed = Run("list_yqv_triggers", nullptr);
  EXPECT_EQ(listed.substr(0, block.size()), block) << listed;
  EXPECT_EQ(listed.find("--- Trigger " + std::to_string(others_trigger_) + " ---"), std::string::npos);
  EXPECT_NE(listed.back(), '\n');

  const std::string context = *yqv::aitools::BuildDynamicContext(uid_);
  EXPECT_NE(context.find("\n\nYQV triggers: 2 total (1 enabled, 1 disabled)\n  id=" + Pad(std::to_string(first), 4) +
                         "  " + Pad("BTC-USD", 24) + "  enabled  tf=1h      dir=both    risk=50        tp=1.50x  "
                         "stop=1.00x  scaleOut=1 levels  range=\"Custom: 110 / 100\""),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("Saved trigger presets"), std::string::npos) << "the app's presets hook: " << context;

  // Markets of the caller's account: 30 lines at most, under the header
  // that names the query.
  const std::string acct = std::to_string(account_);
  struct Case {
    json::Value input;
    std::string head;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {{{"accountId", account_}, {"query", " ETH "}}, "Markets matching \" ETH \" on account " + acct + ":", 30},
      {{{"accountId", account_}}, "Markets on account " + acct + " (first 30):", 30},
      {{{"accountId", account_}, {"query", "ether 3"}}, "Markets matching \"ether 3\" on account " + acct + ":", 6},
      {{{"accountId", account_}, {"query", "zzz"}}, "No markets found matching \"zzz\" on account " + acct + ".", 0},
      {{{"accountId", others_account_}}, "account " + std::to_string(others_account_) + " not found", 0},
      {{{"query", "ETH"}}, "accountId is required", 0},
      {json::Value::array(), "invalid parameters: input must be an object", 0},
  };
  for (const Case& c : cases) {
    const std::string got = Run("list_yqv_markets", c.input);
    const auto nl = got.find('\n');
    EXPECT_EQ(got.substr(0, nl), c.head) << c.input.dump();
    std::size_t lines = 0;
    for (char ch : got) lines += ch == '\n';
    EXPECT_EQ(lines == 0 ? 0 : lines - 1, c.lines) << got;
  }
  EXPECT_NE(Run("list_yqv_markets", {{"accountId", account_}, {"query", "btc"}})
                .find("\n  " + Pad("BTC-USD", 30) + "  spot  ()\n"),
            std::string::npos);
}

TEST_P(StrategyAIToolsServed, SavingAsksFirstAndWritesOnlyOnApproval) {
  // Defaults: the most common multiple among the user's triggers; without
  // triggers 2.0, 100 and 1.0.
  for (double tp : {1.5, 1.5, 2.5}) Insert(uid_, account_, tp, false);
  double tp = 0, risk = 0, stop = 0;
  yqv::aitools::ApplyTriggerDefaults(uid_, tp, risk, stop);
  EXPECT_EQ(tp, 1.5);
  EXPECT_EQ(risk, 50);
  EXPECT_EQ(stop, 1.0);
  tp = risk = stop = 0;
  yqv::aitools::ApplyTriggerDefaults(uid_ + oid_ + 1000, tp, risk, stop);
  EXPECT_EQ(tp, 2.0);
  EXPECT_EQ(risk, 100);
  EXPECT_EQ(stop, 1.0);
  risk = 7;
  tp = stop = 0;
  yqv::aitools::ApplyTriggerDefaults(uid_, tp, risk, stop);
  EXPECT_EQ(risk, 7) << "a given value stays";

  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_TRUE(sock);
  const json::Value create = {{"accountId", account_},
                              {"market", {{"symbol", "BTC-USD"}, {"category", "cex"}}},
                              {"timeframe", {{"value", 15}, {"unit", "m"}}},
                              {"rangeType", "weekday"},
                              {"startDay", "monday"},
                              {"startTime", "08:00"},
                              {"endDay", "monday"},
                              {"endTime", "10:00"},
                              {"maxFlips", 0}};
  const std::int64_t before = Triggers(uid_);
  std::string last_answer;
  for (const bool approve : {false, true}) {
    Answered a = Confirmed(*sock, "save_yqv_trigger", create, approve,
                           [&] { EXPECT_EQ(Triggers(uid_), before) << "nothing is written before the answer"; });
    ASSERT_TRUE(a.card.is_object()) << a.answer;
    EXPECT_EQ(a.card["title"], "Create trigger \u2014 allow?");
    const auto rows = Rows(a.card);
    const std::map<std::string, std::string> want = {
        {"Action", "Create trigger"}, {"Market", "BTC-USD"},
        {"Account", "venue of " + std::to_string(uid_) + " (#" + std::to_string(account_) + ")"},
        {"Timeframe", "15m"}, {"Range Type", "Weekday"}, {"Start", "monday 08:00"}, {"End", "monday 10:00"},
        {"Direction", "Both directions"}, {"Max Flips", "1"}, {"Min Breakout", "0%"}, {"Max Breakout", "0%"},
        {"Risk Amount", "50"}, {"TP Multiple", "1.5"}, {"TP from Close", "No"}, {"Stop Multiple", "1"},
        {"Reset on Live", "No"}, {"Scale Out", "No"}};
    for (const auto& [label, value] : want) EXPECT_EQ(rows.at(label), value) << label;
    EXPECT_TRUE(rows.contains("Schedule"));
    EXPECT_EQ(a.card["fields"][0]["label"], "Action");
    if (!approve) {
      EXPECT_EQ(a.answer, "user denied the operation");
      EXPECT_EQ(Triggers(uid_), before);
    }
    last_answer = a.answer;
  }
  auto created = db::MainDB().Find<Trigger>("user_id = ?", {uid_}, {.order = "id DESC", .limit = 1});
  ASSERT_TRUE(created.ok() && created->size() == 1);
  const Trigger made = created->front();
  EXPECT_EQ(Triggers(uid_), before + 1);
  EXPECT_EQ(last_answer, "Trigger created (id=" + std::to_string(made.ID) +
                             "). It is enabled and active \u2014 YQV has picked it up and is preparing the strategy.");
  EXPECT_EQ(made.MaxFlips, 1);
  EXPECT_EQ(made.TpMultiple, 1.5);
  EXPECT_EQ(made.AllowedDir, "both");
  EXPECT_TRUE(made.Enabled);
  EXPECT_EQ(made.Market.AssetType, "spot") << "the venue's full market";

  // An update of the caller's trigger; "long" is stored as the engine reads
  // it.
  json::Value update = create;
  update["id"] = made.ID;
  update["allowedDir"] = "long";
  update["tpMultiple"] = 3;
  Answered u = Confirmed(*sock, "save_yqv_trigger", update, true);
  ASSERT_TRUE(u.card.is_object()) << u.answer;
  EXPECT_EQ(u.card["title"], "Update trigger " + std::to_string(made.ID) + " \u2014 allow?");
  EXPECT_EQ(Rows(u.card).at("Direction"), "Longs only");
  EXPECT_EQ(u.answer, "Trigger " + std::to_string(made.ID) + " updated and active \u2014 YQV has applied the changes.");
  EXPECT_EQ(Stored(made.ID).AllowedDir, "long only");
  EXPECT_EQ(Stored(made.ID).TpMultiple, 3);

  // Another user's trigger or account: refused before any card.
  json::Value theirs = update;
  theirs["id"] = others_trigger_;
  json::Value their_account = create;
  their_account["accountId"] = others_account_;
  struct Case {
    json::Value input;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {theirs, "trigger " + std::to_string(others_trigger_) + " not found"},
           {their_account, "account " + std::to_string(others_account_) + " not found"},
           {{{"accountId", "x"}}, ""},
       }) {
    const std::string answer = Run("save_yqv_trigger", c.input);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer);
    } else {
      EXPECT_EQ(answer.rfind("invalid parameters: ", 0), 0u) << answer;
    }
  }
  EXPECT_EQ(Stored(others_trigger_).TpMultiple, 1.0);
  EXPECT_EQ(Triggers(oid_), 1);
}

TEST_P(StrategyAIToolsServed, FieldUpdatesToggleAndRemoveActOnTheOwnersTriggerAfterApproval) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_TRUE(sock);
  const std::uint64_t id = SavedByTool(*sock);
  ASSERT_NE(id, 0u);
  const std::string ids = std::to_string(id);
  yqv::manager::StratManager& strategies = yqv::manager::GetStratManager();
  const auto first_run = Running(id);
  ASSERT_NE(first_run, nullptr);

  // Refused before any card, nothing written.
  struct Refusal {
    json::Value input;
    std::string answer;
  };
  const std::vector<Refusal> refused = {
      {{{"id", id}, {"fields", {{"market", "ETH-1"}}}},
       "field \"market\" is not updatable via this tool (use save_yqv_trigger for structural changes)"},
      {{{"id", id}, {"fields", json::Value::object()}}, "fields must contain at least one entry"},
      {{{"fields", {{"tp_multiple", 2}}}}, "id is required"},
      {{{"id", others_trigger_}, {"fields", {{"tp_multiple", 2}}}}, "trigger " + std::to_string(others_trigger_) + " not found"},
      {{{"id", id}, {"fields", {{"max_flips", 1.5}}}},
       "invalid parameters: field \"max_flips\" must be a whole number from 0 to 1000"},
      {{{"id", id}, {"fields", {{"tp_multiple", 0}}}}, "invalid parameters: field \"tp_multiple\" must be greater than 0"},
      {{{"id", id}, {"fields", {{"allowed_dir", "up"}}}},
       "invalid parameters: field \"allowed_dir\" must be \"long\", \"short\" or \"both\""},
      {{{"id", id}, {"fields", {{"scale_out_enabled", 2}}}},
       "invalid parameters: field \"scale_out_enabled\" must be true or false"},
  };
  for (const Refusal& r : refused) {
    EXPECT_EQ(Run("update_yqv_trigger_fields", r.input), r.answer) << r.input.dump();
  }
  EXPECT_EQ(Stored(id).TpMultiple, 1.5);
  EXPECT_EQ(Stored(others_trigger_).TpMultiple, 1.0);

  // A denied change writes nothing; an approved one writes, restarts the
  // strategy and pushes the trigger to the owner's browser.
  Answered denied = Confirmed(*sock, "update_yqv_trigger_fields", {{"id", id}, {"fields", {{"allowed_dir", "long"}}}},
                              false);
  ASSERT_TRUE(denied.card.is_object());
  EXPECT_EQ(Rows(denied.card).at("Direction"), "Both directions \u2192 Longs only");
  EXPECT_EQ(denied.answer, "user denied the operation");
  EXPECT_EQ(Stored(id).AllowedDir, "both");

  Answered changed = Confirmed(*sock, "update_yqv_trigger_fields",
                               {{"id", id}, {"fields", {{"tp_multiple", 2}, {"tp_from_close", true}}}}, true,
                               [&] { EXPECT_EQ(Stored(id).TpMultiple, 1.5); });
  ASSERT_TRUE(changed.card.is_object());
  EXPECT_EQ(changed.card["title"], "Update trigger " + ids + " \u2014 allow?");
  EXPECT_EQ(Rows(changed.card), (std::map<std::string, std::string>{{"Trigger", "#" + ids},
                                                                     {"Market", "BTC-USD"},
                                                                     {"TP Multiple", "1.5 \u2192 2"},
                                                                     {"TP from Close", "No \u2192 Yes"}}));
  EXPECT_EQ(changed.answer, "Trigger " + ids + " updated: tp_from_close, tp_multiple.");
  EXPECT_EQ(Stored(id).TpMultiple, 2);
  EXPECT_TRUE(Stored(id).TpFromClose);
  EXPECT_TRUE(testsupport::WaitUntil([&] { auto now = Running(id); return now && now != first_run; },
                                     std::chrono::seconds(30)))
      << "the update restarts the strategy";
  json::Value pushed = json::Value::parse(NextEvent(*sock, "zelk5_yqv.triggers-updated"), nullptr, false);
  ASSERT_TRUE(pushed.is_object());
  EXPECT_EQ(pushed["id"], id);
  EXPECT_EQ(pushed["tpMultiple"], 2);

  // Toggling: the stored state answers at once; another user's trigger is
  // not found; a change asks first.
  EXPECT_EQ(Run("toggle_yqv_trigger", {{"id", id}, {"enabled", true}}), "Trigger " + ids + " (BTC-USD) is already enabled.");
  EXPECT_EQ(Run("toggle_yqv_trigger", {{"id", others_trigger_}, {"enabled", true}}),
            "trigger " + std::to_string(others_trigger_) + " not found");
  EXPECT_EQ(Run("toggle_yqv_trigger", {{"enabled", true}}), "trigger id is required");
  EXPECT_FALSE(Stored(others_trigger_).Enabled);
  Answered off = Confirmed(*sock, "toggle_yqv_trigger", {{"id", id}, {"enabled", false}}, true,
                           [&] { EXPECT_TRUE(Stored(id).Enabled); });
  ASSERT_TRUE(off.card.is_object());
  EXPECT_EQ(off.card["title"], "Disable trigger " + ids + " \u2014 allow?");
  EXPECT_EQ(Rows(off.card), (std::map<std::string, std::string>{
                                {"trigger id", ids}, {"market", "BTC-USD"}, {"current state", "enabled"},
                                {"new state", "disabled"}}));
  EXPECT_EQ(off.answer, "Trigger " + ids + " (BTC-USD) is now disabled.");
  EXPECT_FALSE(Stored(id).Enabled);
  EXPECT_FALSE(strategies.IsRunning(id));

  // Removal: denied keeps the row, approved soft-deletes it.
  EXPECT_EQ(Run("remove_yqv_trigger", {{"id", others_trigger_}}), "trigger " + std::to_string(others_trigger_) + " not found");
  for (const bool approve : {false, true}) {
    Answered a = Confirmed(*sock, "remove_yqv_trigger", {{"id", id}}, approve);
    ASSERT_TRUE(a.card.is_object());
    EXPECT_EQ(a.card["title"], "Delete trigger " + ids + " (BTC-USD) \u2014 allow?");
    const auto rows = Rows(a.card);
    EXPECT_EQ(rows.at("warning"), "This action is PERMANENT and cannot be undone.");
    EXPECT_EQ(rows.at("range"), "Custom: 110 / 100");
    EXPECT_EQ(rows.at("timeframe"), "1h");
    EXPECT_EQ(rows.at("status"), "disabled");
    EXPECT_EQ(a.answer, approve ? "Trigger " + ids + " (BTC-USD) deleted." : "user denied the operation");
    EXPECT_EQ(db::MainDB().First<Trigger>("id = ?", {id}).ok(), !approve);
  }
  EXPECT_TRUE(db::MainDB().Find<Trigger>("id = ?", {id}, {.unscoped = true})->size() == 1) << "a soft delete";
  EXPECT_EQ(Triggers(oid_), 1);
}

TEST_P(StrategyAIToolsServed, WithoutTheAppsHooksTheWritingToolsRefuse) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *owner_);
  ASSERT_TRUE(sock);
  const std::uint64_t id = SavedByTool(*sock);
  ASSERT_NE(id, 0u);
  const auto running = Running(id);
  ASSERT_NE(running, nullptr);
  // As before the app's set-up: no hooks.
  yqv::aitools::SetHooks({});
  yqv::aitools::SetFanoutEvent(nullptr);
  EXPECT_EQ(Run("save_yqv_trigger", {{"accountId", account_}, {"market", {{"symbol", "BTC-USD"}}}}),
            "save function not initialised (app not running?)");
  EXPECT_EQ(Run("toggle_yqv_trigger", {{"id", id}, {"enabled", false}}),
            "toggle function not initialised (app not running?)");
  EXPECT_EQ(Run("remove_yqv_trigger", {{"id", id}}), "remove function not initialised (app not running?)");
  EXPECT_EQ(Run("list_yqv_markets", {{"accountId", account_}}), "market lookup not available");
  EXPECT_TRUE(Stored(id).Enabled);
  EXPECT_EQ(yqv::aitools::BuildDynamicContext(uid_)->find("Saved trigger presets"), std::string::npos);

  // The field update still writes, without a restart.
  Answered a = Confirmed(*sock, "update_yqv_trigger_fields", {{"id", id}, {"fields", {{"risk_amount", 75}}}}, true);
  ASSERT_TRUE(a.card.is_object());
  EXPECT_EQ(Rows(a.card).at("Risk Amount"), "50 \u2192 75");
  EXPECT_EQ(a.answer, "Trigger " + std::to_string(id) + " updated: risk_amount.");
  EXPECT_EQ(Stored(id).RiskAmount, 75);
  EXPECT_EQ(Running(id), running) << "the same strategy runs on";
}

INSTANTIATE_TEST_SUITE_P(Engines, StrategyAIToolsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
