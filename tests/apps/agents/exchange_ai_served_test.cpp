// The exchange tools of the AI chat on the program's own edition, which
// serves no agents app: a turn in scope "ai" is offered the six, and a
// trade's card reaches the owner's browser-like npm ws peer on /echo before
// anything is sent. A declined card sends nothing; an approved one sends
// one createOrders with trimmed values to the connection the card names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/message.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "support/node_ws.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "ws/ws.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ExchangeAIServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    script_->account_script = true;
    // The compiled-in edition, as the program itself runs, with a scripted venue.
    change_program_ = [s = script_](server::Program) {
      server::Program program;
      program.slot_fillers.push_back([s] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, s); });
      return program;
    };
    StartEdition("agents_exchange_ai");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("owner@example.com", "owner", "Secret-pass-1");
    uid_ = UserID("owner@example.com");
    ASSERT_NE(uid_, 0u);
    db::EnsureTable<aichat::Message>();
  }

  std::uint64_t AddConnection(const std::string& label) {
    datasrc::core::Connection c{.Label = label, .UserID = uid_, .Type = "builtin", .Service = "venue",
                                .Category = "cex"};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  aichat::ClientTool* Tool(const std::string& name) {
    tools_ = aichat::ResolveTools(
        "ai", std::nullopt,
        {.user_id = uid_, .conversation_id = 31, .collector = std::make_shared<aichat::ToolUseCollector>()});
    for (auto& t : tools_) {
      if (t.Name == name) return &t;
    }
    return nullptr;
  }

  struct Asked {
    json card;           // the card as the peer got it; null when none came
    std::string answer;  // the tool's text or error
  };
  // One call whose card the npm ws peer on /echo receives; the card is then
  // answered `approve` as the owner.
  Asked AskThroughPeer(const std::string& tool, const std::string& input, bool approve) {
    Asked out;
    const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
    if (const std::string why = testsupport::NodeWsMissing(modules); !why.empty()) {
      ADD_FAILURE() << why;
      return out;
    }
    std::set<std::string> before;
    for (const auto& c : *ws::Connections().Get(uid_)) before.insert(c->ID());
    const json cfg = {{"url", "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo"},
                      {"cookie", owner_->CookieHeader()},
                      {"event", "aichat-tool-confirm"},
                      {"count", 1}};
    auto peer = std::async(std::launch::async, [&] {
      return testsupport::RunProcess({"/usr/bin/env", "NODE_PATH=" + modules, "/usr/bin/timeout", "30",
                                      "/usr/bin/node", TERMINAL_SOURCE_DIR "/tests/aichat/peer/tool_use_peer.js",
                                      cfg.dump()});
    });
    const bool joined = testsupport::WaitUntil([&] {
      for (const auto& c : *ws::Connections().Get(uid_)) {
        if (!before.contains(c->ID())) return true;
      }
      return false;
    });
    EXPECT_TRUE(joined) << "the peer did not connect";
    aichat::ClientTool* t = Tool(tool);
    if (t == nullptr) {
      ADD_FAILURE() << "no tool " << tool;
      return out;
    }
    auto call = std::async(std::launch::async, [t, input] {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s);
      auto r = t->Function(ctx, input);
      cancel();
      return r.ok() ? *r : r.error().Text();
    });
    auto run = peer.get();
    // The peer's last line holds what it saw.
    std::string last = run.out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    const json seen = json::parse(last, nullptr, false);
    EXPECT_TRUE(seen.is_array() && seen.size() == 1) << run.out;
    if (seen.is_array() && seen.size() == 1) out.card = seen[0];
    EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout) << "nothing before the answer";
    if (out.card.is_object()) {
      EXPECT_FALSE(aichat::ResolveConfirmation(out.card["confirmID"].get<std::string>(), approve, uid_));
    }
    out.answer = call.get();
    return out;
  }

  static std::vector<std::pair<std::string, std::string>> Lines(const json& card) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : card["fields"]) out.emplace_back(f["label"], f["value"]);
    return out;
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  std::uint64_t uid_ = 0;
  std::vector<aichat::ClientTool> tools_;
};

TEST_P(ExchangeAIServed, TheCardReachesTheOwnersPeerAndOnlyAnApprovalSendsTheTrimmedOrder) {
  std::set<std::string> names;
  for (const auto& t : aichat::ListAvailableTools("ai", uid_)) names.insert(t.Name);
  for (const char* want : {"exchange_connections", "exchange_positions", "exchange_orders", "exchange_balances",
                           "exchange_place_order", "exchange_cancel_orders"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  // The user keeps only two venues of their own (sign-up made a public
  // one); the order goes to the one with the lower ID when the call names
  // none.
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM datasrc_connections WHERE user_id = ?", {uid_}).ok());
  const std::uint64_t low = AddConnection("Low venue");
  AddConnection("High venue");
  auto ids = db::MainDB().Query("SELECT MIN(id) FROM datasrc_connections WHERE user_id = ? AND category IN ('cex', 'dex')",
                                {uid_});
  ASSERT_TRUE(ids.ok() && ids->size() == 1) << (ids.ok() ? "" : ids.error().Text());
  ASSERT_EQ(static_cast<std::uint64_t>(ids->rows[0][0].Int()), low) << "the program made a connection of its own";

  const std::string input =
      R"({"order":{"market":"ETH/USDT perp","side":"sell","type":"market ","quoteQuantity":"100",)"
      R"("postOnly":true,"timeInForce":"gtc"}})";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Connection", "Low venue"}, {"Market", "perpetual:ETHUSDT"}, {"Side", "SELL"},  {"Type", "market "},
      {"Quantity", "100 quote"},   {"Price", "—"},                  {"Trigger", "—"}, {"Flags", "postOnly, gtc"}};

  const Asked declined = AskThroughPeer("exchange_place_order", input, false);
  ASSERT_TRUE(declined.card.is_object()) << declined.answer;
  EXPECT_EQ(declined.card["title"], "Place exchange order");
  EXPECT_EQ(declined.card["conversationID"], 31);
  EXPECT_EQ(Lines(declined.card), want);
  EXPECT_EQ(declined.answer, "Declined: no order was sent.");
  EXPECT_TRUE(script_->Logged("createOrders").empty());

  const Asked approved = AskThroughPeer("exchange_place_order", input, true);
  ASSERT_TRUE(approved.card.is_object()) << approved.answer;
  EXPECT_EQ(Lines(approved.card), want);
  EXPECT_NE(approved.answer.find("fake-1-0"), std::string::npos) << approved.answer;
  EXPECT_EQ(script_->Logged("createOrders"), std::vector<std::string>{std::to_string(low) + " createOrders"});
  std::lock_guard lock(script_->mu);
  ASSERT_EQ(script_->created.size(), 1u);
  const auto& sent = script_->created[0][0];
  EXPECT_EQ(sent["side"], "sell");
  EXPECT_EQ(sent["type"], "market");
  EXPECT_EQ(sent["quoteQuantity"], "100");
  EXPECT_EQ(sent["market"]["symbol"], "ETHUSDT");
  EXPECT_EQ(sent["market"]["assetType"], "perpetual");
}

TEST_P(ExchangeAIServed, InvalidOrdersShowNoCardAndAWholeMarketCancelSaysSo) {
  const std::uint64_t id = AddConnection("Main venue");
  // A card would hold the call until its deadline; an invalid order
  // answers with the validation text at once.
  aichat::ClientTool* place = Tool("exchange_place_order");
  ASSERT_NE(place, nullptr);
  auto [ctx, stop] = context::WithTimeout(context::Background(), 5s);
  auto no_price =
      place->Function(ctx, R"({"order":{"market":"BTCUSDT perpetual","side":"buy","type":"limit","quantity":"1"}})");
  stop();
  ASSERT_FALSE(no_price.ok());
  EXPECT_NE(no_price.error().Text().find("price is required for type limit"), std::string::npos)
      << no_price.error().Text();
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty());

  const std::string cancel = "{\"connectionId\":" + std::to_string(id) + R"(,"market":"BTC/USDT:perp"})";
  const Asked declined = AskThroughPeer("exchange_cancel_orders", cancel, false);
  ASSERT_TRUE(declined.card.is_object()) << declined.answer;
  EXPECT_EQ(declined.card["title"], "Cancel exchange orders");
  EXPECT_EQ(Lines(declined.card), (std::vector<std::pair<std::string, std::string>>{
                                      {"Connection", "Main venue"},
                                      {"Market", "perpetual:BTCUSDT"},
                                      {"Orders", "ALL OPEN ORDERS on perpetual:BTCUSDT"}}));
  EXPECT_EQ(declined.answer, "Declined: no order was sent.");
  const Asked approved = AskThroughPeer("exchange_cancel_orders", cancel, true);
  ASSERT_TRUE(approved.card.is_object()) << approved.answer;
  EXPECT_EQ(script_->Logged("createOrders"), std::vector<std::string>{});
  EXPECT_EQ(script_->Logged("cancelOrders"), std::vector<std::string>{std::to_string(id) + " cancelOrders"});
  std::lock_guard lock(script_->mu);
  ASSERT_EQ(script_->cancelled.size(), 1u);
  EXPECT_FALSE(script_->cancelled[0].contains("ids") && !script_->cancelled[0]["ids"].empty())
      << script_->cancelled[0];
}

INSTANTIATE_TEST_SUITE_P(Engines, ExchangeAIServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

}  // namespace
