// The journal's sync against a scripted venue, on SQLite and PostgreSQL:
// the plan and the mapping of history records, a run's imported, skipped
// and removed fills with the rebuild that carries the user's entries over,
// the scheduled task on the injected clock, automatic exclusion, one run per
// user, the sync-account routes walked with curl, and order events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "apps/journal/aggregate.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/settings.hpp"
#include "apps/journal/sync.hpp"
#include "apps/journal/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "conf/config.hpp"
#include "datasrc/datasrc.hpp"
#include "db/store.hpp"
#include "scheduler/scheduler.hpp"
#include "support/held_write_lock.hpp"
#include "served_fixture.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "web/websocket.hpp"
#include "ws/ws.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace jt = journal::types;
using journaltest::Body;
using journal::SyncPlan;
using journal::TradeRecord;

// ---------------------------------------------------------------- pure parts

jt::Execution Stored(std::uint64_t id, std::string tx, std::int64_t at_ms, std::string price = "1",
                     std::string amount = "1", std::string order = "o") {
  jt::Execution e;
  e.ID = id;
  e.TxID = std::move(tx);
  e.OrderID = std::move(order);
  e.Side = "buy";
  e.Price = *jt::Decimal::Parse(price);
  e.Amount = *jt::Decimal::Parse(amount);
  e.ExecutedAt = global::Time::FromUnixMilli(at_ms).UTC();
  return e;
}

std::vector<std::string> TxIDs(const std::vector<jt::Execution>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.TxID.empty() ? "<" + e.OrderID + ">" : e.TxID);
  return out;
}

TEST(JournalSyncPlan, MirrorsTheListingInsideTheSpanItCovers) {
  struct Case {
    const char* name;
    std::vector<jt::Execution> stored, fetched;
    std::vector<std::string> insert;
    std::vector<std::uint64_t> remove;
    int skipped;
  };
  const std::vector<Case> cases = {
      {"new fills are inserted, known ones skipped",
       {Stored(1, "a", 100)},
       {Stored(0, "a", 100), Stored(0, "b", 200)},
       {"b"},
       {},
       1},
      {"a stored fill the venue no longer reports inside the listing's span goes",
       {Stored(1, "a", 100), Stored(2, "b", 200), Stored(3, "c", 300)},
       {Stored(0, "a", 100), Stored(0, "c", 300)},
       {},
       {2},
       2},
      {"stored fills before the oldest listed fill stay",
       {Stored(1, "old", 10), Stored(2, "a", 100), Stored(3, "late", 900)},
       {Stored(0, "a", 100), Stored(0, "b", 200)},
       {"b"},
       {},
       1},
      {"an empty listing deletes nothing", {Stored(1, "a", 100), Stored(2, "b", 200)}, {}, {}, {}, 0},
      {"a fill without trade ID matches on order, time, side, price and amount",
       {Stored(1, "", 100, "5", "2", "o1")},
       {Stored(0, "", 100, "5.0", "2", "o1"), Stored(0, "", 100, "5", "3", "o1"), Stored(0, "", 101, "5", "2", "o1")},
       {"<o1>", "<o1>"},
       {},
       1},
      {"two equal fills without trade ID against one stored: one is new",
       {Stored(1, "", 100, "5", "2", "o1")},
       {Stored(0, "", 100, "5", "2", "o1"), Stored(0, "", 100, "5", "2", "o1")},
       {"<o1>"},
       {},
       1},
      {"stored fills without trade ID are never removed",
       {Stored(1, "", 150, "5", "2", "gone"), Stored(2, "a", 100)},
       {Stored(0, "a", 100), Stored(0, "b", 200)},
       {"b"},
       {},
       1},
      {"a repeated trade ID stays in the insert list (the store refuses the second)",
       {},
       {Stored(0, "x", 100), Stored(0, "x", 100)},
       {"x", "x"},
       {},
       0},
  };
  for (const Case& c : cases) {
    SyncPlan plan = journal::planSourceExecutionSync(c.stored, c.fetched);
    EXPECT_EQ(TxIDs(plan.insert), c.insert) << c.name;
    EXPECT_EQ(plan.remove, c.remove) << c.name;
    EXPECT_EQ(plan.skipped, c.skipped) << c.name;
  }
}

TEST(JournalSyncPlan, FailureTextsHideSecretsAndStayShort) {
  const std::string long_text(400, 'x');
  const std::string accented = std::string(299, 'a') + "\xc3\xa9tail";  // "é" across the cut
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"datasrc: venue under maintenance", {"k-secret"}, "datasrc: venue under maintenance"},
      {"bad key k-secret (k-secret)", {"k-secret"}, "bad key ******** (********)"},
      // The longer of two overlapping secrets is masked whole.
      {"sig abcd-efgh", {"abcd-efgh", "abcd"}, "sig ********"},
      // A secret found again inside the mask that replaced it is not
      // replaced for ever.
      {"a***b***", {"***"}, "a********b********"},
      {"line one\nline\ttwo\x7f", {}, "line one line two "},
      {long_text, {}, std::string(300, 'x') + "..."},
      {accented, {}, std::string(299, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(journal::SyncFailureText(c.text, c.secrets), c.want) << c.text;
}

TEST(JournalSyncPlan, RecordsMapToFillsAndOrderEvents) {
  auto page = journal::ParseTradePage(json::parse(R"({"records":[
      {"txId":"t1","orderId":"o1","timestamp":1717243200123,"symbol":"BTC/USDT","symbolKey":"BTCUSDT","base":"BTC",
       "quote":"USDT","side":"buy","price":"65000.5","amount":0.25,"fee":"x","feeCurrency":"USDT","orderType":"limit",
       "account":"sub1","isDerivative":true,"contractSize":"","pricePrecision":2},
      {"txId":"t2","orderId":"","timestamp":1717243200999,"symbol":"ETH/USDT","side":"sell","price":"1",
       "amount":"1","assetType":"perpetual"},
      {"txId":"t3","timestamp":1,"symbol":"X","assetType":"weird"}],
      "nextCursor":"c2","hasMore":true})"));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->NextCursor, "c2");
  EXPECT_TRUE(page->HasMore);
  ASSERT_EQ(page->Records.size(), 3u);
  jt::SyncAccount main{.ID = 4, .ConnectionID = 9, .Account = "main"};
  const global::Time start = global::Time::FromUnix(1'800'000'000).UTC();
  jt::Execution a = journal::mapTradeRecord(7, main, 9, page->Records[0], start);
  EXPECT_EQ(a.AccountLabel, "main:sub1");
  EXPECT_EQ(a.AssetType, "spot");
  EXPECT_EQ(a.Price.String(), "65000.5");
  EXPECT_EQ(a.Amount.String(), "0.25");
  EXPECT_TRUE(a.Fee.IsZero());  // unparsable text reads as zero
  EXPECT_TRUE(a.ContractSize.IsZero());
  EXPECT_TRUE(a.IsDerivative);
  EXPECT_EQ(a.ExecutedAt.UnixMilli(), 1717243200123);
  EXPECT_EQ(a.ImportedAt, start);
  EXPECT_EQ(a.SourceConnectionID, 9u);
  EXPECT_EQ(a.UserID, 7u);
  EXPECT_FALSE(a.Manual);
  jt::Execution b = journal::mapTradeRecord(7, main, 9, page->Records[1], start);
  EXPECT_EQ(b.AccountLabel, "main");
  EXPECT_EQ(b.AssetType, "perpetual");
  EXPECT_EQ(journal::mapTradeRecord(7, main, 9, page->Records[2], start).AssetType, "weird");
  auto signed_page = journal::ParseTradePage(json::parse(
      R"({"records":[{"txId":"t4","timestamp":1,"symbol":"X","side":"sell","price":"2","amount":"-0.4"}]})"));
  ASSERT_TRUE(signed_page.ok()) << signed_page.error().Text();
  EXPECT_EQ(journal::mapTradeRecord(7, main, 9, signed_page->Records[0], start).Amount.String(), "0.4")
      << "a signed amount is taken as a quantity";

  // Order events carry the account's own name, never the sub-account.
  auto ev = journal::tradeRecordToOrderEvent(7, main, page->Records[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->AccountLabel, "main");
  EXPECT_EQ(ev->Status, "filled");
  EXPECT_EQ(ev->Filled, "0.25");
  EXPECT_EQ(ev->ConnectionID, 9u);
  EXPECT_FALSE(journal::tradeRecordToOrderEvent(7, main, page->Records[1]));

  for (const char* bad : {R"([1])", R"({"records":{}})", R"({"records":[3]})"}) {
    EXPECT_FALSE(journal::ParseTradePage(json::parse(bad)).ok()) << bad;
  }
}

// ---------------------------------------------------------------- served

// A browser connection of one user that keeps the frames pushed to it.
// The sync's two tasks made on a scheduler whose database another
// connection keeps locked: the lock costs a try, the tasks come once it goes.
TEST(JournalSyncTasks, AHeldWriteLockDelaysTheTasksWithoutLosingThem) {
  global::Installed<conf::internal::Registry> settings = conf::InstallState();
  testsupport::TempDir dir;
  testsupport::HeldWriteLock busy;
  ASSERT_FALSE(busy.Open(fs::path(dir.Path()) / "busy.db"));
  clk::Fake sched_clock{clk::FromUnix(1'700'000'000)};
  auto sched = scheduler::NewScheduler(busy.Impatient(), {}, {.clock = &sched_clock, .workers = 1});
  auto store = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir / "journal.db"});
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // Only the syncer's retries wait on its clock.
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  auto syncer = std::make_shared<journal::Syncer>(
      journal::SyncerOptions{.store = *store, .screenshot_dir = dir / "shots", .clock = &clock});

  logging::Capture logs;
  ASSERT_FALSE(busy.Hold());
  std::promise<global::Error> registered;
  std::thread setup([&] { registered.set_value(syncer->RegisterSchedulerJobs(sched.get())); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::minutes(2))) << logs.Text();
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "Creating a scheduled task failed (try 1 of 8)")) << logs.Text();
  busy.Release();
  clock.Advance(250ms);
  setup.join();
  auto err = registered.get_future().get();
  EXPECT_FALSE(err) << err.Text();
  for (const char* id : {"journal-order-event-sync", "journal-trade-history-sync"}) {
    auto has = sched->HasTask(id);
    ASSERT_TRUE(has.ok()) << has.error().Text();
    EXPECT_TRUE(*has) << id;
  }
  sched.reset();
  syncer.reset();
}

class EventTap {
 public:
  explicit EventTap(std::uint64_t uid) : uid_(uid) {
    transport_ = std::make_shared<Transport>();
    socket_ = std::make_shared<web::WsConn>(transport_, "127.0.0.1", std::vector<std::pair<std::string, std::any>>{});
    conn_ = std::make_shared<ws::Conn>("journal-sync-tap", socket_);
    conn_->SetIdentity(uid, "tap-device");
    ws::Connections().Set(uid, conn_);
  }
  ~EventTap() { ws::Connections().Delete(uid_, conn_); }
  /// The journal events pushed so far, in order, each with its data when
  /// it had any ("journal-sync-completed {...}").
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    std::lock_guard lk(transport_->mu);
    for (const std::string& f : transport_->frames) {
      const auto at = f.find("journal-");
      if (at == std::string::npos) continue;
      const auto end = f.find('"', at);
      std::string name = f.substr(at, end - at);
      if (name == "journal-sync-completed") {
        // The frame ends with its body, {"event": ..., "data": {...}}.
        const auto open = f.find("{\"event\":");
        if (open != std::string::npos) {
          json body = json::parse(f.substr(open), nullptr, false);
          if (body.is_object() && body.contains("data")) name += " " + body["data"].dump();
        }
      }
      out.push_back(std::move(name));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(transport_->mu);
    transport_->frames.clear();
  }

 private:
  struct Transport : web::internal::WsTransport {
    bool Send(std::string data, web::WsType) override {
      std::lock_guard lk(mu);
      frames.push_back(std::move(data));
      return true;
    }
    void Close(int, std::string) override {}
    bool IsOpen() const override { return true; }
    mutable std::mutex mu;
    std::vector<std::string> frames;
  };
  std::uint64_t uid_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<web::WsConn> socket_;
  std::shared_ptr<ws::Conn> conn_;
};

constexpr std::int64_t kT0 = 1'780'000'000;  // 2026-05-28T20:26:40Z, the fake clock's start

json Rec(const std::string& tx, const std::string& order, std::int64_t at_s, const std::string& symbol,
         const std::string& side, const std::string& price, const std::string& amount, const std::string& account = "") {
  json r = {{"txId", tx},     {"orderId", order}, {"timestamp", at_s * 1000}, {"symbol", symbol},
            {"side", side},   {"price", price},   {"amount", amount},         {"fee", "0.1"},
            {"feeCurrency", "USDT"}, {"quote", "USDT"}};
  if (!account.empty()) r["account"] = account;
  return r;
}

class JournalSync : public journaltest::JournalServed {
 protected:
  void SetUp() override {
    script_->extra_features = {"getTradeHistory", "getOrderHistory"};
    register_routes_ = [this](web::App&, web::RouteGroup&) {
      ASSERT_FALSE(datasrc::RegisterProvider("fake_exchange", testedition::FakeExchangeFactory(script_),
                                             testedition::FakeExchangeFields,
                                             {.Service = "fake_exchange", .Name = "Fake exchange",
                                              .Description = "A test venue", .Category = "cex"}));
    };
    JournalServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The server's own minute poll would race the polls this suite makes.
    if (scheduler::Scheduler* sched = scheduler::Main()) (void)sched->DeleteTask("journal-order-event-sync");
    shots_ = server_->Dir() / "appdata" / "brimel_journal" / "screenshots";
    syncer_ = std::make_shared<journal::Syncer>(
        journal::SyncerOptions{.store = store_, .screenshot_dir = shots_.string(), .clock = &clock_});
  }

  void TearDown() override {
    syncer_.reset();
    JournalServed::TearDown();
  }

  // A fake-exchange connection of the signed-in user.
  std::uint64_t Connection(const std::string& label, const std::string& region = "eu") {
    auto r = client_->Send("POST", "/api/datasrc/connection/save",
                           json{{"label", label}, {"category", "cex"}, {"service", "fake_exchange"},
                                {"configuration", {{"apiKey", "k-" + label}, {"region", region}}}}
                               .dump());
    EXPECT_EQ(Body(r)["result"], true) << r.body;
    auto rows = db::MainDB().Query("SELECT id FROM datasrc_connections WHERE user_id = ? AND label = ?", {uid_, label});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && rows->size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  jt::SyncAccount Account(std::uint64_t conn, const std::string& name) {
    json made = Post("/sync/accounts/create", {{"connectionId", conn}, {"account", name}});
    EXPECT_EQ(made["result"], true) << made.dump();
    auto a = store_.First<jt::SyncAccount>("id = ?", {made["data"]["id"].get<std::uint64_t>()});
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : jt::SyncAccount{};
  }

  void Pages(std::map<std::string, testedition::FakeExchangeScript::HistoryPage> pages, bool orders = false) {
    std::lock_guard lk(script_->mu);
    (orders ? script_->order_pages : script_->trade_pages) = std::move(pages);
  }

  // The newest sync job.
  bgjobs::Job LastJobRow() {
    auto jobs = db::MainDB().Find<bgjobs::Job>("title = ?", {"Journal Sync"}, {.order = "started_at DESC"});
    EXPECT_TRUE(jobs.ok() && !jobs->empty());
    return jobs.ok() && !jobs->empty() ? jobs->front() : bgjobs::Job{};
  }
  std::string LastJob() { return LastJobRow().Description; }

  bool WaitIdle() {
    return testsupport::WaitUntil([&] { return syncer_->Idle(); }, 30s);
  }

  jt::Position PositionOf(const std::string& label, const std::string& symbol) {
    auto p = store_.First<jt::Position>("user_id = ? AND account_label = ? AND symbol = ?", {uid_, label, symbol});
    EXPECT_TRUE(p.ok()) << label << " " << symbol;
    return p.ok() ? *p : jt::Position{};
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  clk::Fake clock_{clk::FromUnix(kT0)};
  fs::path shots_;
  std::shared_ptr<journal::Syncer> syncer_;
};

constexpr std::int64_t kDay = 86400;

TEST_P(JournalSync, RunImportsSkipsRemovesAndCarriesTheUsersEntries) {
  const std::uint64_t conn = Connection("main");
  const jt::SyncAccount acc = Account(conn, "  ");
  EXPECT_EQ(acc.Account, "main");  // blank: the connection's label
  const json t0 = Rec("t0", "o0", kT0 - 10 * kDay, "ADA/USDT", "buy", "1", "10");
  const json t1 = Rec("t1", "o1", kT0 - 3 * kDay, "BTC/USDT", "buy", "100", "1");
  const json t2 = Rec("t2", "o2", kT0 - 2 * kDay, "BTC/USDT", "sell", "110", "1");
  const json t3 = Rec("t3", "o3", kT0 - 1 * kDay, "ETH/USDT", "buy", "10", "2", "sub1");
  const json t4 = Rec("", "o4", kT0 - 1 * kDay + 3600, "SOL/USDT", "buy", "5", "1");
  Pages({{"", {.records = {t0, t1, t2, t1}, .next_cursor = "p2", .has_more = true}},
         {"p2", {.records = {t3, t4}, .has_more = false}}});
  EventTap tap(uid_);
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {acc}));
  EXPECT_EQ(tap.Events(), (std::vector<std::string>{"journal-sync-started",
                                                    R"(journal-sync-completed {"imported":5,"removed":0,"skipped":0})",
                                                    "journal-sync-accounts-updated", "journal-positions-updated"}));
  tap.Clear();
  EXPECT_EQ(script_->trade_history_calls.load(), 2);
  {
    std::lock_guard lk(script_->mu);
    ASSERT_GE(script_->seen.size(), 2u);
    const json& second = script_->seen.back().Params;
    EXPECT_EQ(second["cursor"], "p2");
    EXPECT_EQ(second["sort"], "asc");
    EXPECT_FALSE(second.contains("startTime"));  // no sync start set
  }
  // The repeated t1 is refused by the store and not counted.
  EXPECT_EQ(LastJob(), "Imported 5, skipped 0, removed 0");
  EXPECT_EQ(Count("journal_execution", "user_id = ?", {uid_}), 5);
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND account_label = ? AND tx_id = ?", {uid_, "main:sub1", "t3"}), 1);
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND asset_type = ?", {uid_, "spot"}), 5);
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND source_connection_id = ?", {uid_, conn}), 5);
  auto stored_acc = store_.First<jt::SyncAccount>("id = ?", {acc.ID});
  EXPECT_EQ(stored_acc->LastFetchedTs, (kT0 - kDay + 3600) * 1000);

  jt::Position btc = PositionOf("main", "BTC/USDT");
  EXPECT_EQ(btc.Status, "closed");
  EXPECT_EQ(btc.RealizedPnLQuote.String(), "9.8");
  EXPECT_EQ(btc.RealizedPnLBase.String(), "0");  // quote USDT is not the base currency USD
  EXPECT_EQ(Count("journal_execution", "position_id = ?", {btc.ID}), 2);
  jt::Position eth = PositionOf("main:sub1", "ETH/USDT");
  EXPECT_EQ(eth.Status, "open");

  // The user's entries on the position that stays, and what hangs on the
  // one that will vanish.
  ASSERT_TRUE(store_.Exec("UPDATE journal_position SET notes = ?, reviewed = ?, marked = ?, marked_color = ?, "
                          "strategy_id = ?, setup_id = ?, trade_idea_id = ?, planned_sl = ?, planned_tp = ?, "
                          "excluded_from_stats = ?, exclusion_reason = ?, strategy_version_id = ? WHERE id = ?",
                          {"kept", true, true, "#e63946", 7, 8, 9, "90", "130", true, "mine", 11, btc.ID})
                  .ok());
  jt::Review review{.UserID = uid_, .TargetKind = "position", .TargetID = eth.ID};
  ASSERT_FALSE(store_.Insert(review));
  jt::ReviewTag rt{.ReviewID = review.ID, .TagID = 1};
  ASSERT_FALSE(store_.Insert(rt));
  jt::Review kept_review{.UserID = uid_, .TargetKind = "position", .TargetID = btc.ID};
  ASSERT_FALSE(store_.Insert(kept_review));
  fs::create_directories(shots_);
  const fs::path image = shots_ / "eth.jpg";
  std::ofstream(image) << "jpeg";
  const fs::path outside = dir_ / "outside.jpg";
  std::ofstream(outside) << "jpeg";
  jt::Screenshot shot{.UserID = uid_, .AttachedKind = "position", .AttachedID = eth.ID, .Path = "eth.jpg",
                      .ThumbnailPath = outside.string()};
  ASSERT_FALSE(store_.Insert(shot));
  jt::StrategyEvaluation ev{.UserID = uid_, .PositionID = eth.ID, .StrategyID = 1};
  ASSERT_FALSE(store_.Insert(ev));
  jt::PositionTag ptag{.PositionID = eth.ID, .TagID = 1};
  ASSERT_FALSE(store_.Insert(ptag));

  // The venue no longer reports t3; t0 lies before the new listing's span.
  Pages({{"", {.records = {t1, t2, t4}}}});
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {*stored_acc}));
  EXPECT_EQ(LastJob(), "Imported 0, skipped 3, removed 1");
  EXPECT_EQ(tap.Events(), (std::vector<std::string>{"journal-sync-started",
                                                    R"(journal-sync-completed {"imported":0,"removed":1,"skipped":3})",
                                                    "journal-sync-accounts-updated", "journal-positions-updated",
                                                    "journal-reviews-updated"}));
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND tx_id = ?", {uid_, "t3"}), 0);
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND tx_id = ?", {uid_, "t0"}), 1);
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND order_id = ?", {uid_, "o4"}), 1);

  jt::Position again = PositionOf("main", "BTC/USDT");
  EXPECT_EQ(again.ID, btc.ID);
  EXPECT_EQ(again.Notes, "kept");
  EXPECT_TRUE(again.Reviewed);
  EXPECT_TRUE(again.ExcludedFromStats);
  EXPECT_EQ(again.ExclusionReason, "mine");
  EXPECT_EQ(again.StrategyID, 7u);
  EXPECT_EQ(again.SetupID, 8u);
  EXPECT_EQ(again.TradeIdeaID, 9u);
  EXPECT_EQ(again.PlannedSL.String(), "90");
  EXPECT_EQ(again.PlannedTP.String(), "130");
  EXPECT_FALSE(again.Marked);
  EXPECT_EQ(again.MarkedColor, "");
  EXPECT_EQ(again.StrategyVersionID, 0u);
  EXPECT_EQ(Count("journal_execution", "position_id = ?", {btc.ID}), 2);
  EXPECT_EQ(Count("journal_review", "id = ?", {kept_review.ID}), 1);

  EXPECT_EQ(Count("journal_position", "id = ?", {eth.ID}), 0);
  EXPECT_EQ(Count("journal_review", "id = ?", {review.ID}), 0);
  EXPECT_EQ(Count("journal_review_tag", "review_id = ?", {review.ID}), 0);
  EXPECT_EQ(Count("journal_screenshot", "id = ?", {shot.ID}), 0);
  EXPECT_EQ(Count("journal_strategy_evaluation", "id = ?", {ev.ID}), 0);
  EXPECT_EQ(Count("journal_position_tag", "position_id = ?", {eth.ID}), 1);  // tag links are left
  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(fs::exists(outside));  // not beneath the screenshot root

  // With a price-conversion connection the base result is the quote result
  // at the one-minute close of USDT/USD at the close time.
  const std::int64_t close_minute = (kT0 - 2 * kDay) / 60 * 60;
  script_->ohlcv = [close_minute](const datasrc::core::Command& cmd) {
    if (cmd.Params.dump().find("USDT/USD") == std::string::npos) {
      return pluginmgr::types::FailureResponse("no such market");
    }
    json candle = {{"openTime", close_minute}, {"open", "1"}, {"high", "1"}, {"low", "0.99"}, {"close", "0.998"},
                   {"volume", "5"}};
    return datasrc::core::Response{.Result = true, .Data = json::array({candle})};
  };
  ASSERT_FALSE(conf::Instance(journal::kAppID).SetString(uid_, "priceConversionConnectionId", std::to_string(conn)));
  ASSERT_FALSE(syncer_->rebuildPositions(uid_));
  EXPECT_EQ(PositionOf("main", "BTC/USDT").RealizedPnLBase.String(), "9.7804");
  const int asked = script_->ohlcv_calls.load();
  EXPECT_GE(asked, 1);
  ASSERT_FALSE(syncer_->rebuildPositions(uid_));  // kept: not asked again
  EXPECT_EQ(PositionOf("main", "BTC/USDT").RealizedPnLBase.String(), "9.7804");
  EXPECT_EQ(script_->ohlcv_calls.load(), asked);
  ASSERT_FALSE(conf::Instance(journal::kAppID).SetString(uid_, "priceConversionConnectionId", ""));

  // An empty listing removes nothing.
  Pages({});
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {*stored_acc}));
  EXPECT_EQ(LastJob(), "Imported 0, skipped 0, removed 0");
  EXPECT_EQ(Count("journal_execution", "user_id = ?", {uid_}), 4);
  // Manual records are never read or changed by a rebuild.
  jt::Position manual{.UserID = uid_, .AccountLabel = "main", .Symbol = "BTC/USDT", .Manual = true,
                      .AggregationKey = "manual:x"};
  ASSERT_FALSE(store_.Insert(manual));
  ASSERT_FALSE(syncer_->rebuildPositions(uid_));
  EXPECT_EQ(Count("journal_position", "id = ?", {manual.ID}), 1);
}

TEST_P(JournalSync, AFailingAccountIsNamedWhileTheOthersImport) {
  const std::uint64_t good = Connection("main");
  const std::uint64_t down = Connection("closed", "down");
  const jt::SyncAccount healthy = Account(good, "Main");
  const jt::SyncAccount failing = Account(down, "Kraken");
  // The venue's refusal quotes the connection's API key and breaks a line.
  script_->regional_trades = {
      {"eu", json{{"records", {Rec("g1", "o1", kT0 - 2 * kDay, "BTC/USDT", "buy", "100", "1"),
                               Rec("g2", "o2", kT0 - kDay, "BTC/USDT", "sell", "110", "1")}}}},
      {"down", json{{"error", "key k-closed refused\nunder maintenance"}}}};
  EventTap tap(uid_);
  logging::Capture logs;
  // The failing account first: the run goes on past it.
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {failing, healthy}));

  const std::string why = "datasrc: key ******** refused under maintenance";
  const json failed = json::array({{{"accountId", failing.ID}, {"account", "Kraken"}, {"error", why}}});
  const json totals = {{"imported", 2}, {"skipped", 0}, {"removed", 0}, {"failed", failed}};
  EXPECT_EQ(tap.Events(), (std::vector<std::string>{"journal-sync-started", "journal-sync-completed " + totals.dump(),
                                                    "journal-sync-accounts-updated", "journal-positions-updated"}));
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND source_connection_id = ?", {uid_, good}), 2);
  EXPECT_EQ(Count("journal_execution", "user_id = ? AND source_connection_id = ?", {uid_, down}), 0);
  EXPECT_EQ(PositionOf("Main", "BTC/USDT").Status, "closed");
  bgjobs::Job job = LastJobRow();
  EXPECT_EQ(job.Description, "Imported 2, skipped 0, removed 0; 1 account failed: Kraken (" + why + ")");
  EXPECT_EQ(job.Status, bgjobs::kStatusCompleted);
  EXPECT_TRUE(job.NeedsAttention);
  EXPECT_FALSE(logs.Contains(logging::Level::kError, "k-closed")) << logs.Text();
  const std::string logged = "sync of account " + std::to_string(failing.ID) + " failed: " + why;
  EXPECT_TRUE(logs.Contains(logging::Level::kError, logged)) << logs.Text();

  // Both failing, the connection of one gone meanwhile: each is named in
  // the run's order, and nothing is imported.
  tap.Clear();
  jt::SyncAccount orphan = healthy;
  orphan.ConnectionID = 999'999;
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {orphan, failing}));
  const json both = {{"imported", 0}, {"skipped", 0}, {"removed", 0},
                     {"failed", json::array({{{"accountId", healthy.ID}, {"account", "Main"},
                                              {"error", "connection 999999 not found"}},
                                             {{"accountId", failing.ID}, {"account", "Kraken"}, {"error", why}}})}};
  EXPECT_EQ(tap.Events(), (std::vector<std::string>{"journal-sync-started", "journal-sync-completed " + both.dump(),
                                                    "journal-sync-accounts-updated", "journal-positions-updated"}));
  EXPECT_EQ(LastJob(), "Imported 0, skipped 0, removed 0; 2 accounts failed: Main (connection 999999 not found), "
                       "Kraken (" + why + ")");

  // A run where every account succeeds says nothing of failures and needs
  // no attention.
  tap.Clear();
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {healthy}));
  EXPECT_EQ(tap.Events(), (std::vector<std::string>{"journal-sync-started",
                                                    R"(journal-sync-completed {"imported":0,"removed":0,"skipped":2})",
                                                    "journal-sync-accounts-updated", "journal-positions-updated"}));
  job = LastJobRow();
  EXPECT_EQ(job.Description, "Imported 0, skipped 2, removed 0");
  EXPECT_FALSE(job.NeedsAttention);
}

TEST_P(JournalSync, ScheduledTaskStartsAUserOncePerInterval) {
  const jt::SyncAccount acc = Account(Connection("main"), "main");
  // A user whose interval is 0 is never started.
  testsupport::RawClient second(server_->Port());
  second.SignUpAndIn("other@example.com", "other", "Secret-pass-2");
  conf::Instance(journal::kAppID).EnsureSettings(journal::SettingDefinitions());  // rows for the new user
  const std::uint64_t other = UserID("other@example.com");
  ASSERT_NE(other, 0u);
  jt::SyncAccount theirs{.UserID = other, .ConnectionID = 424242, .Account = "x", .Enabled = true};
  ASSERT_FALSE(store_.Insert(theirs));
  auto set = conf::Instance(journal::kAppID).SetInt(other, "syncIntervalMinutes", 0);
  ASSERT_FALSE(set) << set.Text();
  std::vector<std::vector<std::uint64_t>> started;
  for (int tick = 0; tick <= 5; ++tick) {  // 15-minute ticks, 60-minute interval (the default)
    auto s = syncer_->runScheduledSyncForAllUsers(context::Background());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    started.push_back(*s);
    ASSERT_TRUE(WaitIdle());
    clock_.Advance(15min);
  }
  const std::vector<std::uint64_t> me{uid_}, none;
  EXPECT_EQ(started, (std::vector<std::vector<std::uint64_t>>{me, none, none, none, me, none}));
  EXPECT_EQ(script_->trade_history_calls.load(), 2);
  (void)acc;
}

TEST_P(JournalSync, LongHeldOpenPositionsAreExcludedAndASecondRunOnlyWarns) {
  const jt::SyncAccount acc = Account(Connection("main"), "main");
  ASSERT_FALSE(conf::Instance(journal::kAppID).SetInt(uid_, "autoExcludeHoldingsAfterDays", 30));
  ASSERT_FALSE(conf::Instance(journal::kAppID).SetString(uid_, "baseCurrency", "usdt"));
  Pages({{"",
          {.records = {Rec("c1", "o1", kT0 - 80 * kDay, "ETH/USDT", "buy", "10", "1"),
                       Rec("c2", "o2", kT0 - 40 * kDay, "ETH/USDT", "sell", "12", "1"),
                       Rec("h1", "o3", kT0 - 31 * kDay, "BTC/USDT", "buy", "100", "1"),
                       Rec("n1", "o4", kT0 - 29 * kDay, "SOL/USDT", "buy", "5", "1")}}}});
  ASSERT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {acc}));
  jt::Position held = PositionOf("main", "BTC/USDT");
  EXPECT_TRUE(held.ExcludedFromStats);
  EXPECT_EQ(held.ExclusionReason, "auto: held > 30 days");
  const jt::Position closed = PositionOf("main", "ETH/USDT");
  EXPECT_FALSE(closed.ExcludedFromStats);  // closed after 40 days
  // The quote is the base currency: the base result is the quote result.
  EXPECT_EQ(closed.RealizedPnLQuote.String(), "1.8");
  EXPECT_EQ(closed.RealizedPnLBase.String(), "1.8");
  EXPECT_FALSE(PositionOf("main", "SOL/USDT").ExcludedFromStats);  // 29 days
  // The flag stays through later rebuilds.
  ASSERT_FALSE(syncer_->rebuildPositions(uid_));
  EXPECT_TRUE(PositionOf("main", "BTC/USDT").ExcludedFromStats);

  // A run parked on the venue holds the user's guard: a second one returns
  // at once without a job or a command of its own.
  EventTap tap(uid_);
  const auto jobs_before = db::MainDB().Count<bgjobs::Job>("title = ?", {"Journal Sync"});
  const int calls_before = script_->trade_history_calls.load();
  script_->hold_until = 2;
  auto first = std::async(std::launch::async,
                          [&] { return syncer_->runSyncAccounts(context::Background(), uid_, {acc}); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (script_->waiting->load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(script_->waiting->load(), 1);
  EXPECT_TRUE(syncer_->InProgress(uid_));
  EXPECT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {acc}));
  EXPECT_EQ(*db::MainDB().Count<bgjobs::Job>("title = ?", {"Journal Sync"}), *jobs_before + 1);
  EXPECT_EQ(tap.Events(), std::vector<std::string>{"journal-sync-started"});  // the parked run's alone
  script_->hold_until = 1;
  EXPECT_FALSE(first.get());
  EXPECT_EQ(script_->trade_history_calls.load(), calls_before + 1);
  EXPECT_FALSE(syncer_->InProgress(uid_));
  // No accounts: nothing runs, no guard, no job, no event.
  tap.Clear();
  EXPECT_FALSE(syncer_->runSyncAccounts(context::Background(), uid_, {}));
  EXPECT_TRUE(tap.Events().empty());
  EXPECT_EQ(*db::MainDB().Count<bgjobs::Job>("title = ?", {"Journal Sync"}), *jobs_before + 1);
}

TEST_P(JournalSync, AUserKeepsAtMostOneRunWaitingForAWorker) {
  const jt::SyncAccount acc = Account(Connection("main"), "main");
  Pages({{"", {.records = {Rec("q1", "o1", kT0 - kDay, "BTC/USDT", "buy", "100", "1")}}}});
  auto one = std::make_shared<journal::Syncer>(journal::SyncerOptions{
      .store = store_, .screenshot_dir = shots_.string(), .clock = &clock_, .workers = 1, .queue = 8});
  script_->hold_until = 2;
  ASSERT_TRUE(one->StartRun(uid_, std::vector<jt::SyncAccount>{acc}, nullptr));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (script_->waiting->load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(script_->waiting->load(), 1);
  // The worker is held: one more run of the user waits, a third is refused
  // however many the queue could take; another user still gets a place.
  EXPECT_TRUE(one->StartRun(uid_, std::nullopt, nullptr));
  EXPECT_FALSE(one->StartRun(uid_, std::nullopt, nullptr));
  EXPECT_FALSE(one->StartRun(uid_, std::vector<jt::SyncAccount>{acc}, nullptr));
  EXPECT_TRUE(one->StartRun(uid_ + 1000, std::nullopt, nullptr));
  script_->hold_until = 1;
  const auto idle = std::chrono::steady_clock::now() + 30s;
  while (!one->Idle() && std::chrono::steady_clock::now() < idle) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(one->Idle());
  // Once the waiting run has gone, the user may queue again.
  EXPECT_TRUE(one->StartRun(uid_, std::nullopt, nullptr));
  const auto idle2 = std::chrono::steady_clock::now() + 30s;
  while (!one->Idle() && std::chrono::steady_clock::now() < idle2) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(one->Idle());
}

// curl as a new user would call the routes: cookie and CSRF token of the
// signed-in session.
class Curl {
 public:
  Curl(int port, testsupport::RawClient& who) : base_("http://127.0.0.1:" + std::to_string(port)) {
    cookie_ = who.CookieHeader();
    json crumb = Call("GET", "/crumb");
    token_ = crumb["data"]["crumb"].get<std::string>();
  }
  json Call(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-X", method, "-H", "Cookie: " + cookie_};
    if (!token_.empty()) argv.insert(argv.end(), {"-H", "X-CSRF-Token: " + token_});
    if (body) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
    argv.push_back(base_ + path);
    auto out = testsupport::RunProcess(argv);
    EXPECT_EQ(out.status, 0) << out.out;
    return json::parse(out.out, nullptr, false);
  }

 private:
  std::string base_, cookie_, token_;
};

TEST_P(JournalSync, SyncAccountsWalkedWithCurl) {
  ASSERT_TRUE(fs::exists("/usr/bin/curl"));
  const std::uint64_t conn = Connection("Main");
  Connection("plain");  // offers the history too; the route lists both
  Curl curl(server_->Port(), *client_);
  json conns = curl.Call("GET", "/api/journal/sync/connections");
  ASSERT_EQ(conns["result"], true) << conns.dump();
  ASSERT_EQ(conns["data"].size(), 2u);
  EXPECT_EQ(conns["data"][0]["label"], "Main");
  EXPECT_EQ(conns.dump().find("k-Main"), std::string::npos);  // keys stay masked

  json made = curl.Call("POST", "/api/journal/sync/accounts/create", json{{"connectionId", conn}, {"account", ""}});
  ASSERT_EQ(made["result"], true) << made.dump();
  EXPECT_EQ(made["data"]["account"], "Main");
  const std::uint64_t id = made["data"]["id"];
  json twice = curl.Call("POST", "/api/journal/sync/accounts/create", json{{"connectionId", conn}, {"account", "B"}});
  EXPECT_EQ(twice["code"], 1009);
  EXPECT_EQ(twice["data"], "Connection already added");
  EXPECT_EQ(curl.Call("POST", "/api/journal/sync/accounts/create", json{{"connectionId", 999999}})["data"],
            "Connection not found");

  Pages({{"", {.records = {Rec("w1", "o1", kT0 - kDay, "BTC/USDT", "buy", "100", "1"),
                           Rec("w2", "o2", kT0 - kDay + 60, "BTC/USDT", "buy", "100", "1", "margin")}}}});
  ASSERT_EQ(curl.Call("POST", "/api/journal/sync/accounts/run", json{{"configId", id}})["result"], true);
  json status;
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    status = curl.Call("GET", "/api/journal/sync/status");
    if (status["data"]["syncing"] == false && Count("journal_execution", "user_id = ?", {uid_}) == 2) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status["data"]["syncing"], false);
  json listed = curl.Call("GET", "/api/journal/sync/accounts");
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["importedExecutions"], 2);
  EXPECT_EQ(listed["data"][0]["connection"]["label"], "Main");
  EXPECT_EQ(listed["data"][0]["lastFetchedTs"], (kT0 - kDay + 60) * 1000);

  // Rename Main to Primary: Main and Main:margin follow; Mainx and manual
  // records keep their labels.
  jt::Execution mx{.UserID = uid_, .TxID = "mx", .AccountLabel = "Mainx", .Symbol = "X", .AssetType = "spot",
                   .Side = "buy", .ExecutedAt = global::Time::FromUnix(kT0)};
  jt::Execution man{.UserID = uid_, .AccountLabel = "Main", .Symbol = "X", .AssetType = "spot", .Side = "buy",
                    .ExecutedAt = global::Time::FromUnix(kT0), .Manual = true};
  ASSERT_FALSE(store_.Insert(mx));
  ASSERT_FALSE(store_.Insert(man));
  jt::Position mpos{.UserID = uid_, .AccountLabel = "Main", .Symbol = "X", .Manual = true, .AggregationKey = "manual:y"};
  ASSERT_FALSE(store_.Insert(mpos));
  const jt::Position margin_before = PositionOf("Main:margin", "BTC/USDT");
  json renamed = curl.Call("POST", "/api/journal/sync/accounts/update",
                           json{{"id", id}, {"account", " Primary "}, {"enabled", true}, {"renameInRecords", true}});
  ASSERT_EQ(renamed["result"], true) << renamed.dump();
  EXPECT_EQ(renamed["data"]["renamed"], true);
  EXPECT_EQ(renamed["data"]["config"]["account"], "Primary");
  EXPECT_EQ(renamed["data"]["config"]["syncStartTs"], 0);
  auto label_of = [&](const std::string& tx) {
    auto r = store_.Query("SELECT account_label FROM journal_execution WHERE tx_id = ?", {tx});
    return r.ok() && r->size() == 1 ? r->rows[0][0].Text() : std::string("?");
  };
  EXPECT_EQ(label_of("w1"), "Primary");
  EXPECT_EQ(label_of("w2"), "Primary:margin");
  EXPECT_EQ(label_of("mx"), "Mainx");
  EXPECT_EQ(Count("journal_execution", "id = ? AND account_label = ?", {man.ID, "Main"}), 1);
  EXPECT_EQ(Count("journal_position", "id = ? AND account_label = ?", {mpos.ID, "Main"}), 1);
  const jt::Position margin_after = PositionOf("Primary:margin", "BTC/USDT");
  EXPECT_EQ(margin_after.ID, margin_before.ID);
  EXPECT_EQ(margin_after.AggregationKey,
            journal::makeAggregationKey({"Primary:margin", "BTC/USDT", "spot", ""}, margin_before.OpenedAt));
  EXPECT_NE(margin_after.AggregationKey, margin_before.AggregationKey);
  // The same name again renames nothing.
  json same = curl.Call("POST", "/api/journal/sync/accounts/update",
                        json{{"id", id}, {"account", "Primary"}, {"enabled", true}, {"renameInRecords", true}});
  EXPECT_EQ(same["data"]["renamed"], false);

  json reset = curl.Call("POST", "/api/journal/sync/accounts/reset-sync",
                         json{{"configId", id}, {"date", "2024-01-01T00:00:00Z"}});
  ASSERT_EQ(reset["result"], true) << reset.dump();
  EXPECT_EQ(reset["data"]["lastFetchedTs"], 1704067200000LL);
  EXPECT_EQ(reset["data"]["syncStartTs"], 0);

  // A disabled account is not run; the labels stay listed after deleting it.
  ASSERT_EQ(curl.Call("POST", "/api/journal/sync/accounts/update",
                      json{{"id", id}, {"account", "Primary"}, {"enabled", false}})["result"],
            true);
  EXPECT_EQ(curl.Call("POST", "/api/journal/sync/accounts/run", json{{"configId", id}})["data"],
            "Sync account is disabled");
  EXPECT_EQ(curl.Call("POST", "/api/journal/sync/run", json::object())["result"], true);  // nothing enabled
  ASSERT_EQ(curl.Call("POST", "/api/journal/sync/accounts/delete", json{{"id", id}})["result"], true);
  EXPECT_EQ(curl.Call("POST", "/api/journal/sync/accounts/delete", json{{"id", id}})["code"], 1018);
  // Another user's account is not found, and stays.
  jt::SyncAccount theirs{.UserID = uid_ + 1000, .ConnectionID = conn, .Account = "Theirs"};
  ASSERT_FALSE(store_.Insert(theirs));
  EXPECT_EQ(curl.Call("POST", "/api/journal/sync/accounts/delete", json{{"id", theirs.ID}}),
            json({{"result", false}, {"data", "Sync account not found"}, {"code", 1018}}));
  EXPECT_EQ(Count("journal_sync_account", "id = ?", {theirs.ID}), 1);
  json labels = curl.Call("GET", "/api/journal/accounts");
  std::vector<std::string> got = labels["data"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Main", "Mainx", "Primary", "Primary:margin"}));

  // A user keeps at most 100 sync accounts.
  for (std::int64_t n = Count("journal_sync_account", "user_id = ?", {uid_}); n < 100; ++n) {
    jt::SyncAccount filler{.UserID = uid_, .ConnectionID = static_cast<std::uint64_t>(900000 + n),
                           .Account = "filler" + std::to_string(n)};
    ASSERT_FALSE(store_.Insert(filler));
  }
  const std::uint64_t spare = Connection("spare");
  json capped = curl.Call("POST", "/api/journal/sync/accounts/create", json{{"connectionId", spare}});
  EXPECT_EQ(capped["code"], 1009);
  EXPECT_EQ(capped["data"], "Too many sync accounts");
  ASSERT_TRUE(store_.Exec("DELETE FROM journal_sync_account WHERE user_id = ? AND account LIKE ?", {uid_, "filler%"}).ok());

  // Without a session nothing is written or started.
  testsupport::RawClient anon(server_->Port());
  const std::int64_t accounts_before = Count("journal_sync_account", "user_id = ?", {uid_});
  auto refused = anon.Send("POST", "/api/journal/sync/accounts/create", json{{"connectionId", conn}}.dump());
  EXPECT_NE(Body(refused)["result"], true) << refused.body;
  EXPECT_NE(Body(anon.Send("POST", "/api/journal/sync/run", "{}"))["result"], true);
  EXPECT_EQ(Count("journal_sync_account", "user_id = ?", {uid_}), accounts_before);

  // Hand-entered: long 2 at 100, 2 at 110, fees 1 and 1.
  json manual = curl.Call(
      "POST", "/api/journal/positions/manual-create",
      json{{"accountLabel", "Hand"}, {"symbol", "BTC-USD"}, {"direction", "long"},
           {"fills",
            {{{"side", "buy"}, {"amount", "2"}, {"price", "100"}, {"fee", "1"}, {"executedAt", "2024-03-01T09:00:00Z"}},
             {{"side", "sell"}, {"amount", "2"}, {"price", "110"}, {"fee", "1"}, {"executedAt", "2024-03-01T10:00:00Z"}}}}});
  ASSERT_EQ(manual["result"], true) << manual.dump();
  EXPECT_EQ(manual["data"]["realizedPnLQuote"], "18");
  json spot = curl.Call("POST", "/api/journal/positions/manual-create",
                        json{{"accountLabel", "Hand"}, {"symbol", "X"}, {"direction", "long"}, {"assetType", "SPOT"},
                             {"fills", {{{"side", "buy"}, {"amount", "1"}, {"price", "1"},
                                         {"executedAt", "2024-03-01T09:00:00Z"}}}}});
  EXPECT_EQ(spot["code"], 1009);
}

TEST_P(JournalSync, OrderEventsAreUpsertedLinkedAndKeepTheirNotes) {
  const jt::SyncAccount acc = Account(Connection("main"), "main");
  // P closes at C; Q and R are both open later, R opened after Q.
  const global::Time c = global::Time::FromUnix(kT0 - 10 * kDay).UTC();
  jt::Position p{.UserID = uid_, .AccountLabel = "main", .Symbol = "BTC/USDT",
                 .OpenedAt = c.Add(-std::chrono::hours(5)), .ClosedAt = c, .Status = "closed", .AggregationKey = "p"};
  jt::Position q{.UserID = uid_, .AccountLabel = "main", .Symbol = "ETH/USDT",
                 .OpenedAt = c.Add(std::chrono::hours(1)), .AggregationKey = "q"};
  jt::Position r{.UserID = uid_, .AccountLabel = "main", .Symbol = "ETH/USDT",
                 .OpenedAt = c.Add(std::chrono::hours(2)), .AggregationKey = "r"};
  for (jt::Position* x : {&p, &q, &r}) ASSERT_FALSE(store_.Insert(*x));
  auto at = [&](std::chrono::seconds d) { return (c.UnixMilli() / 1000) + d.count(); };
  json o1 = Rec("", "o1", at(23h), "BTC/USDT", "buy", "1", "1");
  json o1_later = Rec("", "o1", at(23h), "BTC/USDT", "buy", "2", "3");
  json o2 = Rec("", "o2", at(25h), "BTC/USDT", "buy", "1", "1");
  json o3 = Rec("", "o3", at(-6h), "BTC/USDT", "buy", "1", "1");  // before P opened
  json o4 = Rec("", "o4", at(3h), "ETH/USDT", "sell", "1", "1");
  json no_id = Rec("", "", at(1h), "BTC/USDT", "buy", "1", "1");
  Pages({{"", {.records = {o1, o2, no_id}, .next_cursor = "n", .has_more = true}},
         {"n", {.records = {o3, o4, o1_later}}}},
        true);

  // Off by default: no command at all.
  ASSERT_FALSE(syncer_->runOrderSyncForAllUsers(context::Background()));
  EXPECT_EQ(script_->order_history_calls.load(), 0);

  ASSERT_FALSE(conf::Instance(journal::kAppID).SetBool(uid_, "managementTimelineEnabled", true));
  ASSERT_FALSE(syncer_->runOrderSyncForAllUsers(context::Background()));
  EXPECT_EQ(script_->order_history_calls.load(), 2);
  auto start_of = [&](std::size_t from_end) {
    std::lock_guard lk(script_->mu);
    return script_->seen[script_->seen.size() - from_end].Params;
  };
  const json first_page = start_of(2);
  EXPECT_EQ(first_page["startTime"], journal::HistoryStartTime((kT0 - 90) * 1000));
  EXPECT_EQ(first_page["limit"], 200);
  EXPECT_FALSE(first_page.contains("cursor"));
  EXPECT_EQ(start_of(1)["cursor"], "n");

  auto event = [&](const std::string& order) {
    auto e = store_.First<jt::OrderEvent>("user_id = ? AND order_id = ?", {uid_, order});
    EXPECT_TRUE(e.ok()) << order;
    return e.ok() ? *e : jt::OrderEvent{};
  };
  EXPECT_EQ(Count("journal_order_event", "user_id = ?", {uid_}), 4);
  EXPECT_EQ(Count("journal_order_event", "user_id = ? AND order_id = ?", {uid_, "o1"}), 1);
  jt::OrderEvent e1 = event("o1");
  EXPECT_EQ(e1.Price, "2");
  EXPECT_EQ(e1.Filled, "3");
  EXPECT_EQ(e1.PositionID, p.ID);        // 23 h after P closed
  EXPECT_EQ(event("o2").PositionID, 0u);  // 25 h after
  EXPECT_EQ(event("o3").PositionID, 0u);  // before it opened
  EXPECT_EQ(event("o4").PositionID, r.ID);  // the later opened of two

  // A note survives the next poll; another user's event is not found.
  ASSERT_EQ(Post("/order-events/update-note", {{"id", e1.ID}, {"userNote", "moved stop"}})["result"], true);
  jt::OrderEvent theirs{.UserID = uid_ + 1000, .OrderID = "z"};
  ASSERT_FALSE(store_.Insert(theirs));
  EXPECT_EQ(Post("/order-events/update-note", {{"id", theirs.ID}, {"userNote", "x"}})["data"], "Order event not found");
  ASSERT_FALSE(conf::Instance(journal::kAppID).SetInt(uid_, "orderSyncIntervalSeconds", 300));
  ASSERT_FALSE(syncer_->runOrderSyncForAllUsers(context::Background()));
  EXPECT_EQ(start_of(2)["startTime"], journal::HistoryStartTime((kT0 - 330) * 1000));
  jt::OrderEvent kept = event("o1");
  EXPECT_EQ(kept.UserNote, "moved stop");
  EXPECT_EQ(kept.PositionID, p.ID);
  EXPECT_EQ(kept.ID, e1.ID);

  json list = Get("/positions/" + std::to_string(p.ID) + "/order-events");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["userNote"], "moved stop");
  EXPECT_EQ(Get("/positions/" + std::to_string(uid_ + 99999) + "/order-events")["data"].size(), 0u);

  // A later poll that lists an order as it was leaves its row unwritten.
  const global::Time o2_updated = event("o2").Updated;
  clock_.Advance(6min);
  const int calls = script_->order_history_calls.load();
  ASSERT_FALSE(syncer_->runOrderSyncForAllUsers(context::Background()));
  ASSERT_GT(script_->order_history_calls.load(), calls);
  EXPECT_EQ(event("o2").Updated, o2_updated);
  EXPECT_EQ(event("o1").Price, "2");
  (void)acc;
}

INSTANTIATE_TEST_SUITE_P(Dialects, JournalSync, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
