// Import configurations and imports in the running test edition, on SQLite
// and PostgreSQL, against a scripted venue and an import plugin with
// sealed and masked fields: the routes' refusals, renames and sync dates,
// secrets kept through "********", a plugin that sees the opened key while
// the store holds ciphertext, a connection import over three pages that
// skips known transaction IDs and moves the sync date, Cancel between
// pages, and the checker's rule for overdue configurations.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "clk/clock.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "enc/enc.hpp"
#include "testedition/fake_exchange.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::ImportConfig;

constexpr std::int64_t kDayMs = 86'400'000;

class TaxesImports : public TaxesServed {
 protected:
  void ExtendProgram(server::Program& program) override {
    venue_->extra_features = {"getTradeHistory", "getTransferHistory"};
    program.slot_fillers.push_back(
        [script = venue_] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, script); });
  }

  void SetUp() override {
    TaxesServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = AddConnection(uid_, "Kraken main");
    theirs_ = AddConnection(uid_ + 1);
  }

  json Get(const std::string& route) { return Body(admin_->Send("GET", "/api/taxes" + route)); }

  static json TradeRecord(const std::string& tx, std::int64_t ms, const std::string& side = "buy") {
    return {{"txId", tx},     {"orderId", "o-" + tx}, {"timestamp", ms}, {"symbol", "BTC/EUR"}, {"base", "BTC"},
            {"quote", "EUR"}, {"side", side},        {"price", "50000"}, {"amount", "0.5"},     {"fee", "1.5"},
            {"feeCurrency", "EUR"}, {"orderType", "MAKER"}, {"feePrecision", 2}, {"quantityPrecision", 8}};
  }

  std::uint64_t CreateConnectionConfig(json extra = json::object()) {
    json body = {{"connectionId", conn_}};
    body.update(extra);
    json made = Post("/import/configs/create", body);
    EXPECT_EQ(made["result"], true) << made;
    return made["data"].value("id", std::uint64_t{0});
  }

  std::vector<std::string> Stored(const char* table) {
    std::vector<std::string> out;
    auto rows = store_.Query(std::string("SELECT tx_id FROM ") + table + " WHERE user_id = ? ORDER BY tx_id", {uid_});
    if (rows.ok()) {
      for (const auto& r : rows->rows) out.push_back(r[0].Text());
    }
    return out;
  }

  std::int64_t SyncDate(std::uint64_t id) { return store_.First<ImportConfig>("id = ?", {id})->LastFetchedTs; }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  std::uint64_t conn_ = 0, theirs_ = 0;
};

TEST_P(TaxesImports, ConfigurationRoutesActForTheirOwnerOnly) {
  struct Refusal {
    const char* name;
    json body;
    int code;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {"neither kind", json::object(), 1009, "Either connectionId or pluginId must be provided"},
      {"another user's connection", {{"connectionId", theirs_}}, 1018, "Connection not found"},
      {"no such connection", {{"connectionId", 987654}}, 1018, "Connection not found"},
      {"no such plugin", {{"pluginId", "missing"}}, 1018, "Plugin not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    json answer = Post("/import/configs/create", r.body);
    EXPECT_EQ(answer["code"], r.code) << answer;
    EXPECT_EQ(answer["data"], r.message);
  }
  EXPECT_EQ(*store_.Count<ImportConfig>(), 0);

  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json made = Post("/import/configs/create", {{"connectionId", conn_}, {"userId", uid_ + 1}});
  ASSERT_EQ(made["result"], true) << made;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-import-configs-updated"), "null");
  const std::uint64_t id = made["data"]["id"];
  EXPECT_EQ(made["data"]["account"], "Kraken main") << "an empty account takes the connection's label";
  EXPECT_EQ(made["data"]["userId"], uid_);
  EXPECT_EQ(made["data"]["enabled"], true);
  EXPECT_EQ(made["data"]["lastFetchedTs"], 0);

  json list = Get("/import/configs");
  ASSERT_EQ(list["data"].size(), 1u) << list;
  EXPECT_EQ(list["data"][0]["connection"], (json{{"id", conn_}, {"label", "Kraken main"}, {"service", "venue"}}));
  EXPECT_EQ(Get("/import/connections")["data"][0]["id"], conn_);

  // Records under the old account, of this user and of another.
  taxes::types::Trade mine = Trade(uid_, "Kraken main");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, mine));
  taxes::types::Trade foreign = Trade(uid_ + 1, "Kraken main");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, foreign));
  AddTransfer(uid_, "Kraken main", "Ledger");
  AddTransfer(uid_, "Ledger", "Kraken main");

  struct Update {
    const char* name;
    json body;
    bool renamed;
  };
  const std::vector<Update> updates = {
      {"renamed everywhere, and without enabled the configuration is off",
       {{"id", id}, {"account", "Kraken"}, {"intervalDays", 2}, {"renameInRecords", true}},
       true},
      {"the same account renames nothing", {{"id", id}, {"account", "Kraken"}, {"renameInRecords", true}}, false},
      {"without renameInRecords the records stay", {{"id", id}, {"account", "K2"}, {"enabled", true}}, false},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.name);
    json answer = Post("/import/configs/update", u.body);
    ASSERT_EQ(answer["result"], true) << answer;
    EXPECT_EQ(answer["data"]["renamed"], u.renamed);
    EXPECT_EQ(answer["data"]["config"]["account"], u.body["account"]);
    EXPECT_EQ(answer["data"]["config"]["enabled"], u.body.value("enabled", false));
  }
  EXPECT_EQ(store_.First<taxes::types::Trade>("id = ?", {mine.ID})->Account, "Kraken");
  EXPECT_EQ(store_.First<taxes::types::Trade>("id = ?", {foreign.ID})->Account, "Kraken main");
  auto transfers = store_.Query("SELECT source, destination FROM taxes_transfer ORDER BY id");
  ASSERT_TRUE(transfers.ok() && transfers->size() == 2);
  EXPECT_EQ(transfers->rows[0][0].Text(), "Kraken");
  EXPECT_EQ(transfers->rows[1][1].Text(), "Kraken");

  json reset = Post("/import/configs/reset-sync", {{"configId", id}, {"date", "2024-05-01T00:00:00Z"}});
  ASSERT_EQ(reset["result"], true) << reset;
  EXPECT_EQ(reset["data"]["lastFetchedTs"], 1714521600000LL);
  EXPECT_EQ(SyncDate(id), 1714521600000LL);

  // Another user's configuration is not found by any route.
  ImportConfig other{.UserID = uid_ + 1, .ConnectionID = theirs_, .Account = "theirs"};
  ASSERT_FALSE(taxes::types::InsertImportConfig(store_, other));
  const std::vector<std::pair<std::string, json>> foreign_routes = {
      {"/import/configs/update", {{"id", other.ID}, {"account", "mine now"}}},
      {"/import/configs/delete", {{"id", other.ID}}},
      {"/import/configs/reset-sync", {{"configId", other.ID}, {"date", "2024-05-01T00:00:00Z"}}},
      {"/import/start", {{"configId", other.ID}}},
  };
  for (const auto& [route, body] : foreign_routes) {
    SCOPED_TRACE(route);
    json answer = Post(route, body);
    EXPECT_EQ(answer["code"], 1018) << answer;
    EXPECT_EQ(answer["data"], "Import config not found");
  }
  EXPECT_EQ(store_.First<ImportConfig>("id = ?", {other.ID})->Account, "theirs");

  // A deleted connection leaves the entry without its details; deleting
  // the configuration leaves its records.
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM datasrc_connections WHERE id = ?", {conn_}).ok());
  list = Get("/import/configs");
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_FALSE(list["data"][0].contains("connection")) << list;
  ASSERT_EQ(Post("/import/configs/delete", {{"id", id}})["result"], true);
  EXPECT_TRUE(Get("/import/configs")["data"].empty());
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("user_id = ?", {uid_}), 1);
}

TEST_P(TaxesImports, PluginSecretsAreSealedMaskedAndOpenedOnlyForThePlugin) {
  ASSERT_NO_FATAL_FAILURE(Install("taxes_import_cfg"));
  json plugins = Get("/import/plugins");
  ASSERT_EQ(plugins["data"].size(), 1u) << plugins;
  EXPECT_EQ(plugins["data"][0]["pluginId"], "taxcfgimport");
  std::vector<std::string> names;
  for (const auto& f : plugins["data"][0]["configFields"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"apiKey", "token", "region"}));

  json made = Post("/import/configs/create",
                   {{"pluginId", "taxcfgimport"},
                    {"configuration", {{"apiKey", "s3cret"}, {"token", "t0k"}, {"region", "eu"}, {"note", "n"}}}});
  ASSERT_EQ(made["result"], true) << made;
  const std::uint64_t id = made["data"]["id"];
  EXPECT_EQ(made["data"]["account"], "Keyed Import");
  const json shown = made["data"]["configuration"];
  EXPECT_EQ(shown["apiKey"], "********");
  EXPECT_NE(shown["token"], "t0k") << "a sealed field that is not masked shows its stored text";
  EXPECT_EQ(shown["region"], "eu");
  EXPECT_EQ(shown["note"], "n");

  auto stored = [&] {
    auto rows = store_.Query("SELECT configuration FROM taxes_import_config WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return json::parse(rows->rows[0][0].Text());
  };
  json at_rest = stored();
  EXPECT_EQ(*enc::ForUser(uid_)->Decrypt(at_rest["apiKey"].get<std::string>()), "s3cret");
  EXPECT_EQ(*enc::ForUser(uid_)->Decrypt(at_rest["token"].get<std::string>()), "t0k");
  EXPECT_EQ(at_rest["token"], shown["token"]);
  EXPECT_EQ(at_rest["region"], "eu");

  // The list opens what is not masked.
  json listed = Get("/import/configs")["data"][0];
  EXPECT_EQ(listed["plugin"], (json{{"id", "taxcfgimport"}, {"name", "Keyed Import"}}));
  EXPECT_EQ(listed["configuration"]["token"], "t0k");
  EXPECT_EQ(listed["configuration"]["apiKey"], "********");

  // "********" keeps the secret, a key left out is dropped.
  json kept = Post("/import/configs/update",
                   {{"id", id}, {"account", "Keyed Import"}, {"enabled", true},
                    {"configuration", {{"apiKey", "********"}, {"region", "us"}}}});
  ASSERT_EQ(kept["result"], true) << kept;
  listed = Get("/import/configs")["data"][0];
  EXPECT_EQ(listed["configuration"], (json{{"apiKey", "********"}, {"region", "us"}}));

  // The plugin's init sees the opened key; the store still holds ciphertext.
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  const std::int64_t before = global::Time::Now().UnixMilli();
  ASSERT_EQ(Post("/import/start", {{"configId", id}})["data"], (json{{"message", "import started"}}));
  bgjobs::Job card = Finished("Import: Keyed Import", 1);
  EXPECT_EQ(card.Status, "completed");
  EXPECT_EQ(card.Description, "Import Finished");
  EXPECT_EQ(card.Icon, "import");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-import-configs-updated"), "null");
  auto trade = store_.First<taxes::types::Trade>("user_id = ? AND tx_id = ?", {uid_, "cfg-1"});
  ASSERT_TRUE(trade.ok());
  EXPECT_EQ(trade->Comment, "s3cret");
  EXPECT_EQ(*enc::ForUser(uid_)->Decrypt(stored()["apiKey"].get<std::string>()), "s3cret")
      << "the store keeps the key sealed";
  EXPECT_GE(SyncDate(id), before) << "a plugin run moves the sync date to its end";

  // Any other text replaces the secret, the empty one too; a plugin that
  // answers a failure fails the card.
  ASSERT_EQ(Post("/import/configs/update",
                 {{"id", id}, {"enabled", true}, {"configuration", {{"apiKey", ""}, {"region", "fail"}}}})["result"],
            true);
  EXPECT_EQ(stored()["apiKey"], "");
  const std::int64_t synced = SyncDate(id);
  ASSERT_EQ(Post("/import/start", {{"configId", id}})["result"], true);
  // Left out of the update, the account is empty: the card names no account.
  card = Finished("Import: connection 0", 1);
  EXPECT_EQ(card.Status, "failed");
  EXPECT_EQ(card.Description, "Import failed: plugin execution failed: venue refused the key");
  EXPECT_TRUE(card.NeedsAttention);
  EXPECT_EQ(SyncDate(id), synced) << "a failed run keeps the sync date";
}

TEST_P(TaxesImports, AConnectionImportPagesSkipsKnownIDsAndResumesFromItsNewestRecord) {
  const std::int64_t t0 = 1714550400000LL;  // 2024-05-01T08:00:00Z
  {
    std::lock_guard lk(venue_->mu);
    venue_->trade_pages[""] = {json::array({TradeRecord("t-1", t0), TradeRecord("t-2", t0 + 1000)}), "p2", true};
    venue_->trade_pages["p2"] = {json::array({TradeRecord("t-3", t0 + 2000, "SELL"), TradeRecord("", t0 + 2500)}),
                                 "p3", true};
    venue_->trade_pages["p3"] = {json::array({TradeRecord("t-4", t0 + 3500)}), "", false};
    venue_->transfer_pages[""] = {
        json::array({{{"txId", "w-1"}, {"timestamp", t0 + 4200}, {"asset", "BTC"}, {"amount", "0.1"},
                      {"action", "Withdrawal"}, {"fee", "0.0001"}, {"feeCurrency", "BTC"}, {"assetPrecision", 8}}}),
        "", false};
  }
  taxes::types::Trade known = Trade(uid_, "Kraken main");
  known.TxID = "t-2";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, known));
  const std::uint64_t id = CreateConnectionConfig();

  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  ASSERT_EQ(Post("/import/start", {{"configId", id}})["result"], true);
  bgjobs::Job card = Finished("Import: Kraken main", 1);
  EXPECT_EQ(card.Status, "completed");
  EXPECT_EQ(card.Description, "Imported 4 trades, 1 transfers (1 skipped)");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-records-updated"), "null");
  EXPECT_EQ(Stored("taxes_trade"), (std::vector<std::string>{"", "t-1", "t-2", "t-3", "t-4"}));
  EXPECT_EQ(Stored("taxes_transfer"), (std::vector<std::string>{"w-1"}));
  EXPECT_EQ(SyncDate(id), t0 + 4200) << "the newest record of either kind";

  auto sold = store_.First<taxes::types::Trade>("user_id = ? AND tx_id = ?", {uid_, "t-3"});
  ASSERT_TRUE(sold.ok());
  EXPECT_EQ(sold->Action, taxes::types::TradeAction::kSell);
  EXPECT_EQ(sold->OrderType, taxes::types::OrderType::kMaker);
  EXPECT_EQ(sold->Value.String(), "25000");
  EXPECT_EQ(sold->Fee.Amount.String(), "1.5");
  EXPECT_EQ(sold->Fee.Decimals, 2);
  EXPECT_EQ(sold->Account, "Kraken main");
  auto moved = store_.First<taxes::types::Transfer>("user_id = ?", {uid_});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Action, taxes::types::TransferAction::kWithdrawal);
  EXPECT_EQ(moved->Fee.String(), "0.0001");

  // New records start the route check, and the conversion after it.
  EXPECT_EQ(Finished("Price Route Check", 1).Status, "completed");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return *db::MainDB().Count<bgjobs::Job>("title = ? AND status != ?", {"Converting Records", "running"}) == 1; }));
  // The conversion started by the import may run before the reads above,
  // so the imported trade's status is read once it has finished.
  auto converted = store_.First<taxes::types::Trade>("user_id = ? AND tx_id = ?", {uid_, "t-3"});
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(converted->Status, "converted");

  // The next run starts from the second of the newest record; what the
  // venue sends again is skipped, the record without an ID stored again.
  const auto calls = venue_->trade_history_calls.load();
  ASSERT_EQ(Post("/import/start", {{"configId", id}})["result"], true);
  card = Finished("Import: Kraken main", 2);
  EXPECT_EQ(card.Description, "Imported 1 trades, 0 transfers (5 skipped)");
  std::vector<std::string> starts;
  {
    std::lock_guard lk(venue_->mu);
    for (const auto& cmd : venue_->seen) {
      if (cmd.Name != "getTradeHistory" || cmd.Params.contains("cursor")) continue;
      starts.push_back(cmd.Params.value("startTime", std::string("-")));
    }
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], "-");
  auto second = global::ParseRFC3339(starts[1]);
  ASSERT_TRUE(second.ok()) << starts[1];
  EXPECT_EQ(second->UnixMilli(), (t0 + 4200) / 1000 * 1000) << starts[1];
  EXPECT_EQ(venue_->trade_history_calls.load(), calls + 3);

  // A run over a range never moves the sync date.
  ASSERT_TRUE(store_.Exec("UPDATE taxes_import_config SET last_fetched_ts = 5 WHERE id = ?", {id}).ok());
  ASSERT_EQ(Post("/import/start", {{"configId", id}, {"from", "2024-01-01T00:00:00Z"}})["result"], true);
  EXPECT_EQ(Finished("Import: Kraken main", 3).Status, "completed");
  EXPECT_EQ(SyncDate(id), 5);
}

TEST_P(TaxesImports, CancelBetweenPagesEndsTheJobWithoutItsCompletion) {
  const std::int64_t t0 = 1714550400000LL;
  {
    std::lock_guard lk(venue_->mu);
    venue_->trade_pages[""] = {json::array({TradeRecord("c-1", t0)}), "p2", true};
    venue_->trade_pages["p2"] = {json::array({TradeRecord("c-2", t0 + 1000)}), "p3", true};
    venue_->trade_pages["p3"] = {json::array({TradeRecord("c-3", t0 + 2000)}), "", false};
  }
  const std::uint64_t id = CreateConnectionConfig({{"account", "Cancelled"}});
  // The Cancel button is pressed while the second page is being fetched.
  venue_->on_history = [](const datasrc::core::Command& cmd) {
    if (!cmd.Params.is_object() || cmd.Params.value("cursor", std::string()) != "p2") return;
    auto jobs = db::MainDB().Find<bgjobs::Job>("title = ?", {"Import: Cancelled"});
    if (jobs.ok() && jobs->size() == 1) (void)bgjobs::GetManager()->TriggerAction(jobs->front().ID, "cancel", "");
  };
  ASSERT_EQ(Post("/import/start", {{"configId", id}})["result"], true);
  bgjobs::Job card = Finished("Import: Cancelled", 1);
  EXPECT_EQ(card.Status, "cancelled");
  EXPECT_EQ(card.Description, "Cancelled by user");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bgjobs::GetManager()->Get(card.ID)->Status, "cancelled");
  EXPECT_EQ(Stored("taxes_trade"), (std::vector<std::string>{"c-1", "c-2"})) << "the page in flight is finished";
  EXPECT_EQ(venue_->transfer_history_calls.load(), 0);
  EXPECT_EQ(SyncDate(id), 0);
}

TEST_P(TaxesImports, TheCheckerStartsEnabledConfigurationsWhoseIntervalRanOut) {
  auto app = std::dynamic_pointer_cast<taxes::TaxesApp>(apps::Get()->Find("brimel_taxes"));
  ASSERT_NE(app, nullptr);
  const std::int64_t now = global::Time::Now().UnixMilli();
  struct Case {
    std::string account;
    int interval;
    bool enabled;
    std::int64_t synced;
    bool started;
  };
  const std::vector<Case> cases = {
      {"never imported", 1, true, 0, true},
      {"a day and a minute ago", 1, true, now - kDayMs - 60'000, true},
      {"a day less a minute ago", 1, true, now - kDayMs + 60'000, false},
      {"two days, synced yesterday", 2, true, now - kDayMs, false},
      {"no interval", 0, true, 0, false},
      {"disabled", 1, false, 0, false},
  };
  for (const auto& c : cases) {
    ImportConfig ic{.UserID = uid_, .ConnectionID = conn_, .Account = c.account, .LastFetchedTs = c.synced,
                    .Enabled = c.enabled, .IntervalDays = c.interval};
    ASSERT_FALSE(taxes::types::InsertImportConfig(store_, ic));
  }
  ASSERT_FALSE(app->CheckOverdueImports());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    if (c.started) {
      EXPECT_EQ(Finished("Import: " + c.account, 1).Status, "completed");
    }
  }
  // None came for the others (the run at the start may have found the
  // overdue ones too).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const std::int64_t jobs = *db::MainDB().Count<bgjobs::Job>("title = ?", {"Import: " + c.account});
    if (c.started) {
      EXPECT_GE(jobs, 1);
    } else {
      EXPECT_EQ(jobs, 0);
    }
  }
  // The hourly task is filed under its name.
  auto task = db::MainDB().Query("SELECT name FROM tasks WHERE id = ?", {std::string("taxes-import-checker")});
  ASSERT_TRUE(task.ok());
  ASSERT_EQ(task->size(), 1u);
  EXPECT_EQ(task->rows[0][0].Text(), "Taxes: Check Overdue Imports");
}

// Naming a plugin and a connection keeps both and runs a plugin import,
// of this app's import plugins only.
TEST_P(TaxesImports, AConfigurationNamingBothRunsAsAPluginImport) {
  json made = Post("/import/configs/create", {{"connectionId", conn_}, {"pluginId", "elsewhere"}});
  ASSERT_EQ(made["result"], true) << made;
  EXPECT_EQ(made["data"]["connectionId"], conn_);
  EXPECT_EQ(made["data"]["pluginId"], "elsewhere");
  ASSERT_EQ(Post("/import/start", {{"configId", made["data"]["id"]}})["result"], true);
  bgjobs::Job card = Finished("Import: Kraken main", 1);
  EXPECT_EQ(card.Status, "failed");
  EXPECT_EQ(card.Description, "Import failed: failed to load plugin: plugin elsewhere not found");
  EXPECT_EQ(venue_->trade_history_calls.load(), 0);
}

// The checker reads the program's clock: on a fake one, a plugin
// configuration with an interval of one day imports at once, not again
// within the day, and again once the day is over.
TEST_P(TaxesImports, OnAFakeClockAOneDayIntervalImportsAtOnceAndAgainAfterADay) {
  auto app = std::dynamic_pointer_cast<taxes::TaxesApp>(apps::Get()->Find("brimel_taxes"));
  ASSERT_NE(app, nullptr);
  ASSERT_NO_FATAL_FAILURE(Install("taxes_import_cfg"));
  json made = Post("/import/configs/create", {{"pluginId", "taxcfgimport"},
                                               {"account", "Daily"},
                                               {"intervalDays", 1},
                                               {"configuration", {{"apiKey", "k"}, {"region", "eu"}}}});
  ASSERT_EQ(made["result"], true) << made;
  const std::uint64_t id = made["data"]["id"];
  clk::Fake fake(clk::Real().Now());
  auto check_at = [&](std::int64_t unix_ms) {
    fake.Set(clk::TimePoint(std::chrono::milliseconds(unix_ms)));
    clk::ScopedDefault use(fake);
    ASSERT_FALSE(app->CheckOverdueImports());
  };
  check_at(clk::Real().Now().time_since_epoch() / std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SyncDate(id) > 0; })) << "never imported: imported at once";
  const std::int64_t first = SyncDate(id);
  check_at(first + kDayMs - 60'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(SyncDate(id), first) << "not again within the day";
  check_at(first + kDayMs + 60'000);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return SyncDate(id) > first; })) << "again after the day";
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesImports, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
