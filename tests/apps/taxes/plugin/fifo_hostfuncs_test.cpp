// The FIFO host functions as a plugin calls them: requests written into a
// block memory, answers read back as JSON, saved books in the key-value
// table on SQLite and PostgreSQL.
#include "apps/taxes/plugin/fifo_hostfuncs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/fake_blocks.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/package_log.hpp"

namespace taxes {
namespace {

using testing::FakeBlocks;

const logging::Logger& TestLog() {
  static const logging::Logger kLog = logging::Tagged("taxes_plugin_test");
  return kLog;
}

class FifoHostFunctions : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<PluginKV>(&h_);
    Rebuild();
  }

  // The seven functions over a new manager, as one report run gets them.
  void Rebuild(std::uint64_t user = 7, std::string plugin = "report-a") {
    books_ = std::make_shared<fifo::FIFOManager>();
    fns_.clear();
    for (auto f : {NewFifoResetHostFunction(books_), NewFifoAddLotHostFunction(books_),
                   NewFifoDisposeHostFunction(books_), NewFifoMoveLotsHostFunction(books_),
                   NewFifoGetBalanceHostFunction(books_),
                   NewFifoSaveStateHostFunction(books_, h_, user, plugin, TestLog()),
                   NewFifoRestoreStateHostFunction(books_, h_, user, plugin)}) {
      std::string name = f.name;
      fns_.emplace(name, std::move(f));
    }
  }

  // Calls `name` with `request` (no block at all when null) and returns the
  // answer's text.
  std::string Call(const std::string& name, const char* request) {
    auto it = fns_.find(name);
    EXPECT_NE(it, fns_.end()) << name;
    if (it == fns_.end()) return {};
    return mem_.Call(it->second, request);
  }

  std::string Balance(const std::string& account, const std::string& asset = "BTC") {
    return Call("fifo_get_balance", (R"({"account":")" + account + R"(","asset":")" + asset + R"("})").c_str());
  }

  std::string AddLot(const std::string& account, const std::string& id, const std::string& ts,
                     const std::string& amount, const std::string& cost, const std::string& fee = "") {
    return Call("fifo_add_lot", (R"({"account":")" + account + R"(","asset":"BTC","id":")" + id + R"(","ts":")" +
                                 ts + R"(","amount":")" + amount + R"(","cost_basis":")" + cost + R"(","fee":")" +
                                 fee + R"("})")
                                    .c_str());
  }

  FakeBlocks mem_;
  std::shared_ptr<fifo::FIFOManager> books_;
  std::map<std::string, HostFunction> fns_;
};

TEST_P(FifoHostFunctions, CallConventionFailuresAreAnswers) {
  struct Case {
    std::string fn;
    const char* request;  // null: the offset names no block
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"fifo_add_lot", nullptr, R"({"result":false,"found":false,"error":"failed to read input"})"},
      {"fifo_dispose", nullptr,
       R"({"result":false,"matched_amount":"","unmatched_amount":"","error":"failed to read input"})"},
      {"fifo_move_lots", nullptr,
       R"({"result":false,"moved_count":0,"moved_amount":"","shortfall":"","error":"failed to read input"})"},
      {"fifo_get_balance", nullptr, R"({"result":false,"balance":"","error":"failed to read input"})"},
      {"fifo_save_state", nullptr, R"({"result":false,"found":false,"error":"failed to read input"})"},
      {"fifo_restore_state", nullptr, R"({"result":false,"found":false,"error":"failed to read input"})"},
      {"fifo_reset", nullptr, R"({"result":true,"found":false})"},  // reads no request
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.fn, c.request), c.answer) << c.fn;

  // Decoder messages: a decimal sent as a number, a broken document.
  for (const char* bad : {R"({"account":"A","asset":"BTC","ts":"2024-01-01T00:00:00Z","amount":1})", R"({"amount":)"}) {
    const std::string answer = Call("fifo_dispose", bad);
    EXPECT_EQ(answer.rfind(R"({"result":false,"matched_amount":"","unmatched_amount":"","error":"invalid JSON: )", 0),
              0u)
        << answer;
  }
  // An answer that cannot be written gives offset 0.
  mem_.fail_writes = true;
  EXPECT_EQ(fns_.at("fifo_reset").raw(wasm::plugin::CallScope{}, mem_, 0), 0);
}

TEST_P(FifoHostFunctions, BadFieldsAreRefusedAndChangeNoBook) {
  ASSERT_EQ(AddLot("A", "L0", "2024-01-01T00:00:00Z", "2", "10"), R"({"result":true,"found":false})");
  struct Case {
    std::string fn;
    std::string request;
    std::string error;
  };
  const std::string lot = R"("account":"A","asset":"BTC","id":"x",)";
  const std::vector<Case> cases = {
      {"fifo_add_lot", "{" + lot + R"("ts":"yesterday","amount":"1","cost_basis":"1"})", "invalid timestamp: "},
      {"fifo_add_lot", "{" + lot + R"("ts":"2024-01-02T00:00:00Z","amount":"1e999999999","cost_basis":"1"})",
       "invalid amount: can't convert 1e999999999 to decimal"},
      {"fifo_add_lot", "{" + lot + R"("ts":"2024-01-02T00:00:00Z","amount":"1","cost_basis":"ten"})",
       "invalid cost_basis: can't convert ten to decimal"},
      {"fifo_add_lot", "{" + lot + R"("ts":"2024-01-02T00:00:00Z","amount":"1","cost_basis":"1","fee":"-"})",
       "invalid fee: can't convert - to decimal"},
      {"fifo_dispose", R"({"account":"A","asset":"BTC","ts":"","amount":"1"})", "invalid timestamp: "},
      {"fifo_dispose", R"({"account":"A","asset":"BTC","ts":"2024-02-01T00:00:00Z","amount":"1.2.3"})",
       "invalid amount: can't convert 1.2.3 to decimal"},
      {"fifo_move_lots", R"({"from_account":"A","to_account":"B","asset":"BTC","amount":""})",
       "invalid amount: can't convert  to decimal"},
  };
  for (const auto& c : cases) {
    auto answer = json::Parse(Call(c.fn, c.request.c_str()));
    ASSERT_TRUE(answer.ok()) << c.request;
    EXPECT_FALSE((*answer)["result"].get<bool>()) << c.request;
    EXPECT_EQ((*answer)["error"].get<std::string>().rfind(c.error, 0), 0u)
        << c.request << " -> " << (*answer)["error"];
  }
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"2"})");
  EXPECT_EQ(Balance("B"), R"({"result":true,"balance":"0"})");
  // An empty fee is 0.
  ASSERT_EQ(AddLot("A", "L1", "2024-01-03T00:00:00Z", "1", "5", ""), R"({"result":true,"found":false})");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"3"})");
}

TEST_P(FifoHostFunctions, DisposalsMovesAndBalances) {
  // The lot of the second book keeps its own offset in "lot_ts".
  ASSERT_EQ(AddLot("A", "L1", "2024-01-01T10:00:00Z", "1", "100", "1"), R"({"result":true,"found":false})");
  ASSERT_EQ(AddLot("A", "L2", "2024-02-01T11:00:00.5+01:00", "2.0", "150", "0"), R"({"result":true,"found":false})");
  EXPECT_EQ(Call("fifo_dispose", R"({"account":"A","asset":"BTC","ts":"2024-03-01T09:00:00Z","amount":"1.50"})"),
            R"({"result":true,"matches":[{"lot_id":"L1","lot_ts":"2024-01-01T10:00:00Z","amount":"1",)"
            R"("cost_basis":"100","fee":"1","holding_days":60},{"lot_id":"L2","lot_ts":"2024-02-01T11:00:00+01:00",)"
            R"("amount":"0.5","cost_basis":"75","fee":"0","holding_days":29}],"matched_amount":"1.5",)"
            R"("unmatched_amount":"0"})");
  // Never filled: no "matches" key, the whole amount unmatched, an empty book left.
  EXPECT_EQ(Call("fifo_dispose", R"({"account":"Z","asset":"BTC","ts":"2024-03-01T09:00:00Z","amount":"2"})"),
            R"({"result":true,"matched_amount":"0","unmatched_amount":"2"})");
  const std::size_t books = books_->Books();
  EXPECT_EQ(Balance("never"), R"({"result":true,"balance":"0"})");
  EXPECT_EQ(books_->Books(), books + 1);
  // Books are exact texts: btc is another book.
  EXPECT_EQ(Balance("A", "btc"), R"({"result":true,"balance":"0"})");

  EXPECT_EQ(Call("fifo_move_lots", R"({"from_account":"A","to_account":"A","asset":"BTC","amount":"1"})"),
            R"({"result":true,"moved_count":1,"moved_amount":"1","shortfall":"0"})");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"1.5"})");
  EXPECT_EQ(books_->Book("A", "BTC").Size(), 2u);  // the part came back as a lot of its own
  EXPECT_EQ(Call("fifo_move_lots", R"({"from_account":"empty","to_account":"B","asset":"BTC","amount":"3"})"),
            R"({"result":true,"moved_count":0,"moved_amount":"0","shortfall":"3"})");
  EXPECT_EQ(Call("fifo_move_lots", R"({"from_account":"A","to_account":"B","asset":"BTC","amount":"5"})"),
            R"({"result":true,"moved_count":2,"moved_amount":"1.5","shortfall":"3.5"})");
  EXPECT_EQ(Balance("B"), R"({"result":true,"balance":"1.5"})");
  // The moved parts keep their moments: 2024-02-01 to 2024-02-11 is 10 days.
  const std::string d = Call("fifo_dispose", R"({"account":"B","asset":"BTC","ts":"2024-02-11T00:00:00Z","amount":"1.5"})");
  EXPECT_NE(d.find(R"("lot_id":"L2","lot_ts":"2024-02-01T11:00:00+01:00")"), std::string::npos) << d;
  EXPECT_NE(d.find(R"("holding_days":10)"), std::string::npos) << d;
}

TEST_P(FifoHostFunctions, SavedStatesOutliveTheirBooks) {
  ASSERT_EQ(AddLot("A", "L1", "2024-01-01T00:00:00Z", "1", "10"), R"({"result":true,"found":false})");
  ASSERT_EQ(AddLot("A", "L2", "2024-01-02T00:00:00Z", "2", "20"), R"({"result":true,"found":false})");
  EXPECT_EQ(Balance("empty"), R"({"result":true,"balance":"0"})");
  EXPECT_EQ(Call("fifo_save_state", R"({"key":"y2024"})"), R"({"result":true,"found":false})");
  // A key never saved: found false, the books stay.
  EXPECT_EQ(Call("fifo_restore_state", R"({"key":"other"})"), R"({"result":true,"found":false})");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"3"})");

  // Reset leaves the saved state; restoring replaces every book, also books
  // made after the save.
  EXPECT_EQ(Call("fifo_reset", "{}"), R"({"result":true,"found":false})");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"0"})");
  ASSERT_EQ(AddLot("C", "late", "2024-05-01T00:00:00Z", "9", "1"), R"({"result":true,"found":false})");
  EXPECT_EQ(Call("fifo_restore_state", R"({"key":"y2024"})"), R"({"result":true,"found":true})");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"3"})");
  EXPECT_EQ(Balance("C"), R"({"result":true,"balance":"0"})");
  EXPECT_EQ(Call("fifo_dispose", R"({"account":"A","asset":"BTC","ts":"2024-01-03T00:00:00Z","amount":"2"})"),
            R"({"result":true,"matches":[{"lot_id":"L1","lot_ts":"2024-01-01T00:00:00Z","amount":"1",)"
            R"("cost_basis":"10","fee":"0","holding_days":2},{"lot_id":"L2","lot_ts":"2024-01-02T00:00:00Z",)"
            R"("amount":"1","cost_basis":"20","fee":"0","holding_days":1}],"matched_amount":"2","unmatched_amount":"0"})");

  // A second save under the key replaces the row; the empty key is a key.
  EXPECT_EQ(Call("fifo_save_state", R"({"key":"y2024"})"), R"({"result":true,"found":false})");
  EXPECT_EQ(Call("fifo_save_state", R"({"key":""})"), R"({"result":true,"found":false})");
  auto rows = h_.Find<PluginKV>("user_id = ? AND plugin_id = ?", {7, "report-a"}, {.order = "id"});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Namespace, "fifo");
  EXPECT_EQ((*rows)[0].Key, "y2024");
  EXPECT_NE((*rows)[0].Value.find(R"("remaining":"1")"), std::string::npos) << (*rows)[0].Value;
  EXPECT_EQ((*rows)[1].Key, "");

  // The next run of the plugin for the user starts empty and finds the state;
  // another user or another plugin does not.
  Rebuild(7, "report-a");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"0"})");
  EXPECT_EQ(Call("fifo_restore_state", R"({"key":"y2024"})"), R"({"result":true,"found":true})");
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"1"})");
  Rebuild(8, "report-a");
  EXPECT_EQ(Call("fifo_restore_state", R"({"key":"y2024"})"), R"({"result":true,"found":false})");
  Rebuild(7, "report-b");
  EXPECT_EQ(Call("fifo_restore_state", R"({"key":"y2024"})"), R"({"result":true,"found":false})");

  // A saved value that is not a state is refused and the books stay.
  ASSERT_TRUE(KVPut(h_, {.user_id = 7, .plugin_id = "report-b", .ns = "fifo", .key = "junk"}, "{not json").ok());
  ASSERT_EQ(AddLot("A", "keep", "2024-01-01T00:00:00Z", "4", "1"), R"({"result":true,"found":false})");
  const std::string junk = Call("fifo_restore_state", R"({"key":"junk"})");
  EXPECT_EQ(junk.rfind(R"({"result":false,"found":false,"error":"restore failed: )", 0), 0u) << junk;
  EXPECT_EQ(Balance("A"), R"({"result":true,"balance":"4"})");

  // A store that fails: the answer says so.
  ASSERT_TRUE(h_.Exec("DROP TABLE taxes_plugin_kv").ok());
  EXPECT_EQ(Call("fifo_save_state", R"({"key":"y2024"})"),
            R"({"result":false,"found":false,"error":"failed to save state"})");
  EXPECT_EQ(Call("fifo_restore_state", R"({"key":"y2024"})"), R"({"result":true,"found":false})");
}

INSTANTIATE_TEST_SUITE_P(Engines, FifoHostFunctions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace taxes
