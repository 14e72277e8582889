// The report and import host functions, called as a plugin calls them, on
// SQLite and PostgreSQL: paged history, entries and summaries of one run,
// the key-value store, warnings, and imported trades and transfers.
#include "apps/taxes/hostfuncs.hpp"

#include <gtest/gtest.h>

#include "apps/taxes/fake_blocks.hpp"
#include "apps/taxes/plugin/fifo_hostfuncs.hpp"
#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "codec/base64.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/package_log.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using testing::FakeBlocks;

json::Value Parse(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? *v : json::Value();
}

class TaxesHostFunctions : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTables(h_);
    CreateTxIndexes(h_);
    auto err = RecreateHistoryView(h_);
    ASSERT_FALSE(err) << err.Text();
  }

  void AddTrades(std::uint64_t user, int n, std::string_view status, int first_day = 0) {
    std::vector<types::Trade> rows;
    for (int i = 0; i < n; ++i) {
      types::Trade t;
      t.UserID = user;
      t.TxID = "t" + std::to_string(user) + "-" + std::string(status) + "-" + std::to_string(first_day + i);
      t.Ts = global::Time::Date(2024, 1, 1, 12, 0, 0, 0, global::Location::UTC()).AddDate(0, 0, first_day + i);
      t.Asset = "BTC";
      t.Amount = *::types::SqlDecimal::Parse("1.50");
      t.Status = std::string(status);
      t.Created = t.Updated = global::Time::Now();
      rows.push_back(std::move(t));
    }
    ASSERT_FALSE(h_.InsertMany(rows));
  }

  FakeBlocks mem_;
  // Events go to a registry without connections.
  global::Installed<ws::Registry> ws_ = ws::InstallRegistry();
};

TEST_P(TaxesHostFunctions, GetRecordsPagesTheUsersConvertedHistory) {
  AddTrades(1, 440, "converted");
  AddTrades(1, 10, "manual", 440);
  AddTrades(1, 5, "imported", 500);  // not converted yet: never served
  AddTrades(2, 7, "converted");      // another user
  auto f = NewGetRecordsHostFunction(h_, 1);
  struct Case {
    const char* request;
    std::int64_t page, size, pages, records;
  };
  const std::vector<Case> cases = {
      {R"({"page":1,"page_size":200})", 1, 200, 3, 200},
      {R"({"page":3,"page_size":200})", 3, 200, 3, 50},
      {R"({"page":4,"page_size":200})", 4, 200, 3, 0},
      {R"({"page":0,"page_size":0})", 1, 200, 3, 200},
      {R"({"page":-2,"page_size":-1})", 1, 200, 3, 200},
      {R"({"page":1,"page_size":1001})", 1, 200, 3, 200},
      {R"({"page":1,"page_size":1000})", 1, 1000, 1, 450},
      {R"({"page":2147483647,"page_size":1000})", 2147483647, 1000, 1, 0},
  };
  for (const auto& c : cases) {
    json::Value a = Parse(mem_.Call(f, c.request));
    EXPECT_TRUE(a["result"].get<bool>()) << c.request;
    EXPECT_EQ(a["total_count"], 450) << c.request;
    EXPECT_EQ(a["page"], c.page) << c.request;
    EXPECT_EQ(a["page_size"], c.size) << c.request;
    EXPECT_EQ(a["total_pages"], c.pages) << c.request;
    EXPECT_EQ(a.contains("records"), c.records > 0) << c.request;
    if (c.records > 0) EXPECT_EQ(a["records"].size(), static_cast<std::size_t>(c.records)) << c.request;
  }
  // Page 3 holds the last records in time order; both bounds are inclusive.
  json::Value last = Parse(mem_.Call(f, R"({"page":3,"page_size":200})"));
  EXPECT_EQ(last["records"].back()["ts"], "2025-03-25T12:00:00Z");
  EXPECT_EQ(last["records"].back()["status"], "manual");
  json::Value window =
      Parse(mem_.Call(f, R"({"from":"2024-01-02T12:00:00Z","to":"2024-01-04T12:00:00+00:00","page_size":10})"));
  ASSERT_EQ(window["total_count"], 3);
  const json::Value& r = window["records"][0];
  EXPECT_EQ(r["ts"], "2024-01-02T12:00:00Z");
  EXPECT_EQ(r["uid"], "trade:" + std::to_string(r["id"].get<std::uint64_t>()));
  EXPECT_EQ(r["record_type"], "trade");
  EXPECT_EQ(r["amount"], "1.5");
  EXPECT_EQ(r["price"], "0");
  EXPECT_EQ(r["fee_c"], "0");
  // Nothing matched: no "records", no pages; a bad bound is an error.
  EXPECT_EQ(mem_.Call(NewGetRecordsHostFunction(h_, 3), "{}"),
            R"({"result":true,"total_count":0,"page":1,"page_size":200,"total_pages":0})");
  json::Value bad = Parse(mem_.Call(f, R"({"from":"2024-13-01"})"));
  EXPECT_FALSE(bad["result"].get<bool>());
  EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid 'from' timestamp: ", 0), 0u) << bad;
  bad = Parse(mem_.Call(f, R"({"to":"soon"})"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid 'to' timestamp: ", 0), 0u) << bad;
}

TEST_P(TaxesHostFunctions, EntriesAndSummariesBelongToTheBoundRun) {
  types::ReportRun mine{.UserID = 1, .PluginID = "rep", .Status = "running"};
  types::ReportRun theirs{.UserID = 2, .PluginID = "rep", .Status = "running"};
  ASSERT_FALSE(h_.Insert(mine));
  ASSERT_FALSE(h_.Insert(theirs));

  const global::Time before = global::Time::Now().Add(std::chrono::seconds(-1));
  auto entry = NewSubmitReportEntryHostFunction(h_, 1, mine.ID);
  json::Value a = Parse(mem_.Call(entry, R"({"tx_id":"x1","record_type":"sale","ts":"2024-05-01T10:00:00+02:00",)"
                                         R"("asset":"BTC","amount":"0.50","pnl":"12.30","holding_period":400,)"
                                         R"("tax_category":"private","cost_basis":"1e2","details":"{\"k\":1}"})"));
  ASSERT_TRUE(a["result"].get<bool>()) << a;
  ASSERT_TRUE(a.contains("id"));
  a = Parse(mem_.Call(entry, R"({"tx_id":"x2","ts":"yesterday","pnl":"lots","fees":""})"));
  ASSERT_TRUE(a["result"].get<bool>()) << a;

  auto entries = h_.Find<types::ReportEntry>("report_run_id = ?", {mine.ID}, {.order = "id"});
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  const auto& e = (*entries)[0];
  EXPECT_EQ(e.UserID, 1u);
  EXPECT_TRUE(e.Ts.Equal(*global::ParseRFC3339("2024-05-01T08:00:00Z")));
  EXPECT_EQ(e.Amount.String(), "0.5");
  EXPECT_EQ(e.PnL.String(), "12.3");
  EXPECT_EQ(e.CostBasis.String(), "100");
  EXPECT_EQ(e.HoldingPeriod, 400);
  EXPECT_EQ(e.Details, R"({"k":1})");
  // An unreadable moment is the time of submission; an unreadable decimal 0.
  EXPECT_FALSE((*entries)[1].Ts.Before(before));
  EXPECT_EQ((*entries)[1].PnL.String(), "0");
  auto pnl = h_.Query("SELECT pn_l FROM taxes_report_entry WHERE id = ?", {e.ID});
  ASSERT_TRUE(pnl.ok());
  EXPECT_EQ(pnl->rows[0][0].Text(), "12.3");

  // Summaries replace each other and reach only the bound run of the bound user.
  auto summary = NewSubmitReportSummaryHostFunction(h_, 1, mine.ID);
  EXPECT_EQ(mem_.Call(summary, R"({"rows":[{"label":"Gains","value":"1","order":2}]})"), R"({"result":true})");
  EXPECT_EQ(mem_.Call(summary, R"({"rows":[{"label":"Total","value":"12.30 EUR","order":1,"extra":true}]})"),
            R"({"result":true})");
  EXPECT_EQ(mem_.Call(NewSubmitReportMonthlySummariesHostFunction(h_, 1, mine.ID),
                      R"({"summaries":[{"month":"2024-05","title":"May","rows":[]}]})"),
            R"({"result":true})");
  EXPECT_EQ(mem_.Call(NewSubmitReportSummaryHostFunction(h_, 1, theirs.ID), R"({"rows":[]})"), R"({"result":true})");
  auto got = h_.First<types::ReportRun>("id = ?", {mine.ID});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Summary, R"([{"label":"Total","value":"12.30 EUR","order":1}])");
  EXPECT_EQ(got->MonthlySummary, R"([{"month":"2024-05","title":"May","rows":[]}])");
  auto other = h_.First<types::ReportRun>("id = ?", {theirs.ID});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Summary, "");
  EXPECT_EQ(mem_.Call(NewSubmitReportSummaryHostFunction(h_, 1, mine.ID), R"({"rows":{}})")
                .rfind(R"({"result":false,"error":"invalid JSON: )", 0),
            0u);
  EXPECT_EQ(mem_.Call(NewReportProgressHostFunction(1, mine.ID), R"({"processed":1,"total":2,"phase":"p"})"),
            R"({"result":true})");
}

TEST_P(TaxesHostFunctions, KeyValueStoreOfOnePluginAndUser) {
  auto put = NewKVPutHostFunction(h_, 1, "rep");
  auto get = NewKVGetHostFunction(h_, 1, "rep");
  auto del = NewKVDeleteHostFunction(h_, 1, "rep");
  auto list = NewKVListHostFunction(h_, 1, "rep");
  EXPECT_EQ(mem_.Call(put, R"({"namespace":"n","key":"","value":"AA=="})"),
            R"({"result":false,"error":"namespace and key are required"})");
  EXPECT_EQ(mem_.Call(put, R"({"namespace":"n","key":"k","value":"AA"})").rfind(
                R"({"result":false,"error":"invalid JSON: )", 0),
            0u);
  json::Value first = Parse(mem_.Call(put, R"({"namespace":"n","key":"ab1","value":"AAEC/w=="})"));
  json::Value second = Parse(mem_.Call(put, R"({"namespace":"n","key":"ab1","value":"aGk="})"));
  ASSERT_TRUE(first["result"].get<bool>()) << first;
  EXPECT_EQ(first["id"], second["id"]);
  EXPECT_EQ(mem_.Call(get, R"({"namespace":"n","key":"ab1"})"), R"({"result":true,"value":"aGk=","found":true})");
  EXPECT_EQ(mem_.Call(get, R"({"namespace":"n","key":"missing"})"), R"({"result":true,"found":false})");
  // Another user and another plugin see nothing.
  EXPECT_EQ(mem_.Call(NewKVGetHostFunction(h_, 2, "rep"), R"({"namespace":"n","key":"ab1"})"),
            R"({"result":true,"found":false})");
  EXPECT_EQ(mem_.Call(NewKVGetHostFunction(h_, 1, "other"), R"({"namespace":"n","key":"ab1"})"),
            R"({"result":true,"found":false})");
  ASSERT_TRUE(Parse(mem_.Call(put, R"({"namespace":"n","key":"b","value":""})"))["result"].get<bool>());
  ASSERT_TRUE(Parse(mem_.Call(put, R"({"namespace":"m","key":"a-x","value":""})"))["result"].get<bool>());
  EXPECT_EQ(mem_.Call(list, R"({"namespace":"n","prefix":"a_"})"), R"({"result":true,"keys":["ab1"]})");
  EXPECT_EQ(mem_.Call(list, R"({"namespace":"none"})"), R"({"result":true})");
  EXPECT_EQ(Parse(mem_.Call(list, R"({"namespace":"n"})"))["keys"].size(), 2u);
  EXPECT_EQ(mem_.Call(del, R"({"namespace":"n","key":"ab1"})"), R"({"result":true})");
  EXPECT_EQ(mem_.Call(del, R"({"namespace":"n","key":"ab1"})"), R"({"result":true})");
  EXPECT_EQ(mem_.Call(get, R"({"namespace":"n","key":"ab1"})"), R"({"result":true,"found":false})");

  // The namespace "fifo" is the FIFO functions' store.
  auto books = std::make_shared<fifo::FIFOManager>();
  static const logging::Logger kLog = logging::Tagged("taxes_hostfuncs_test");
  ASSERT_EQ(mem_.Call(NewFifoAddLotHostFunction(books),
                      R"({"account":"A","asset":"BTC","id":"L","ts":"2024-01-01T00:00:00Z","amount":"2","cost_basis":"1"})"),
            R"({"result":true,"found":false})");
  ASSERT_EQ(mem_.Call(NewFifoSaveStateHostFunction(books, h_, 1, "rep", kLog), R"({"key":"s"})"),
            R"({"result":true,"found":false})");
  json::Value state = Parse(mem_.Call(get, R"({"namespace":"fifo","key":"s"})"));
  ASSERT_TRUE(state["found"].get<bool>());
  auto bytes = codec::Base64Decode(state["value"].get<std::string>());
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(R"("remaining":"2")"), std::string::npos) << *bytes;
  const std::string other = R"([{"account":"B","asset":"ETH","lots":[{"id":"q","ts":"2024-01-01T00:00:00Z","amount":"5","remaining":"5","costBasis":"1","fee":"0"}]}])";
  ASSERT_TRUE(Parse(mem_.Call(put, (R"({"namespace":"fifo","key":"s","value":")" + codec::Base64Encode(other) + "\"}").c_str()))["result"].get<bool>());
  ASSERT_EQ(mem_.Call(NewFifoRestoreStateHostFunction(books, h_, 1, "rep"), R"({"key":"s"})"),
            R"({"result":true,"found":true})");
  EXPECT_EQ(books->Book("B", "ETH").Balance().String(), "5");
}

TEST_P(TaxesHostFunctions, WarnRecordsBecomeWarnings) {
  auto main = db::InstallMainState();  // no main database: storing fails, warnings still count
  auto warnings = std::make_shared<WarningCollector>();
  auto f = NewReportLoggingHostFunction("rep", warnings);
  for (const char* record : {R"({"eventType":"warn","message":"no price for XYZ","data":{"asset":"XYZ"}})",
                             R"({"eventType":"WARN","message":"upper"})", R"({"eventType":"info","message":"i"})",
                             R"({"eventType":"warn","message":"second"})", "not json"}) {
    FakeBlocks mem;
    const std::int64_t arg = static_cast<std::int64_t>(*mem.Write(record));
    EXPECT_EQ(f.raw(wasm::plugin::CallScope{}, mem, arg), arg) << record;
  }
  auto got = warnings->GetWarnings();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(rec::ToJSON(got), R"([{"message":"no price for XYZ","data":{"asset":"XYZ"}},{"message":"second"}])");
}

TEST_P(TaxesHostFunctions, ImportedTradesAndTransfers) {
  auto trade = NewSubmitTradeHostFunction(h_, 1, "imp");
  const char* sale = R"({"tx_id":"dup","ts":"2024-02-01T10:00:00Z","asset":"BTC","quote":"EUR","amount":"x",)"
                     R"("price":"40000.10","action":"SeLl","order_type":"MAKER","fee_amount":"0.1","fee_decimals":8})";
  json::Value a = Parse(mem_.Call(trade, sale));
  ASSERT_TRUE(a["result"].get<bool>()) << a;
  ASSERT_TRUE(a.contains("id"));
  EXPECT_EQ(mem_.Call(trade, sale), R"({"result":true})");  // duplicate: no id
  EXPECT_TRUE(Parse(mem_.Call(NewSubmitTradeHostFunction(h_, 2, "imp"), sale)).contains("id"));  // another user
  for (int i = 0; i < 2; ++i) {  // an empty tx id is never a duplicate
    EXPECT_TRUE(Parse(mem_.Call(trade, R"({"tx_id":"","ts":"2024-02-02T10:00:00Z","action":"short"})")).contains("id"));
  }
  for (const char* ts : {"2024-02-01 10:00:00Z", "2024-02-01T10:00:00", ""}) {
    json::Value bad = Parse(mem_.Call(trade, (std::string(R"({"tx_id":"b","ts":")") + ts + "\"}").c_str()));
    EXPECT_FALSE(bad["result"].get<bool>()) << ts;
    EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid timestamp: ", 0), 0u) << ts;
  }
  auto trades = h_.Find<types::Trade>("user_id = ?", {1}, {.order = "id"});
  ASSERT_TRUE(trades.ok());
  ASSERT_EQ(trades->size(), 3u);
  const auto& t = (*trades)[0];
  EXPECT_EQ(t.Action, types::TradeAction::kSell);
  EXPECT_EQ(t.OrderType, types::OrderType::kMaker);
  EXPECT_EQ(t.Amount.String(), "0");
  EXPECT_EQ(t.Price.String(), "40000.1");
  EXPECT_EQ(t.Fee.Amount.String(), "0.1");
  EXPECT_EQ(t.Fee.Decimals, 8);
  EXPECT_EQ(t.Status, "imported");
  EXPECT_EQ(t.Plugin, "imp");
  EXPECT_TRUE(t.ImportedAt.has_value());
  EXPECT_EQ((*trades)[1].Action, types::TradeAction::kBuy);

  auto transfer = NewSubmitTransferHostFunction(h_, 1, "imp");
  struct Case {
    const char* action;
    types::TransferAction want;
  };
  const std::vector<Case> cases = {{"WithDrawal", types::TransferAction::kWithdrawal},
                                   {"withdraw", types::TransferAction::kDeposit},
                                   {"", types::TransferAction::kDeposit}};
  for (const auto& c : cases) {
    json::Value r = Parse(mem_.Call(transfer, (std::string(R"({"tx_id":"dup","ts":"2024-03-01T00:00:00Z","amount":"2",)") +
                                               R"("fee":"0.001","action":")" + c.action + R"("})")
                                                  .c_str()));
    ASSERT_TRUE(r["result"].get<bool>()) << r;
    if (!r.contains("id")) continue;  // the second and third are duplicates of the first
    auto got = h_.First<types::Transfer>("id = ?", {r["id"].get<std::uint64_t>()});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Action, c.want) << c.action;
    EXPECT_EQ(got->Fee.String(), "0.001");
    EXPECT_EQ(got->Status, "imported");
  }
  // The same tx id as a trade and as a transfer is stored both times.
  auto transfers = h_.Find<types::Transfer>("user_id = ?", {1});
  ASSERT_TRUE(transfers.ok());
  EXPECT_EQ(transfers->size(), 1u);
  json::Value fresh = Parse(mem_.Call(transfer, R"({"tx_id":"w","ts":"2024-03-02T00:00:00Z","action":"withdraw"})"));
  auto w = h_.First<types::Transfer>("id = ?", {fresh["id"].get<std::uint64_t>()});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Action, types::TransferAction::kDeposit);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesHostFunctions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace taxes
