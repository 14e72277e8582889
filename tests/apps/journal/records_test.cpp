// The journal's records on SQLite and PostgreSQL: the nineteen tables, the
// per-user trade-ID index for non-empty IDs (a partial index, visible in
// the schema), one sync account per connection and per label, and the JSON
// of positions and variable definitions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/journal/store.hpp"
#include "apps/journal/types/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace journal::types;
using nlohmann::json;

class JournalRecords : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    journal::CreateTables(h_);
    journal::CreateIndexes(h_);
  }

  static Execution Fill(std::uint64_t user, std::string tx) {
    Execution e;
    e.UserID = user;
    e.TxID = std::move(tx);
    e.Symbol = "BTC-USD";
    e.Side = "buy";
    e.ExecutedAt = global::Time::FromUnix(1'700'000'000);
    return e;
  }
};

TEST_P(JournalRecords, EveryTableExistsAndAStartAgainOnlyExtends) {
  for (const rec::RecordInfo* m : Models()) {
    auto exists = db::TableExists(h_, m->table);
    ASSERT_TRUE(exists.ok());
    EXPECT_TRUE(*exists) << m->table;
  }
  ASSERT_EQ(Models().size(), 19u);
  EXPECT_EQ(Models().front()->table, "journal_execution");
  EXPECT_EQ(Models().back()->table, "journal_saved_view");
  Execution e = Fill(1, "kept");
  ASSERT_FALSE(h_.Insert(e));
  journal::CreateTables(h_);
  journal::CreateIndexes(h_);
  auto back = h_.First<Execution>("tx_id = ?", {std::string("kept")});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ID, e.ID);
}

TEST_P(JournalRecords, TradeIDsAreUniquePerUserWhenNotEmpty) {
  struct Case {
    std::string name;
    std::uint64_t user;
    std::string tx;
    bool refused;
  };
  // In order, against what the earlier cases stored.
  const std::vector<Case> cases = {
      {"first fill", 1, "t-1", false},
      {"same user, same ID", 1, "t-1", true},
      {"other user, same ID", 2, "t-1", false},
      {"empty ID", 1, "", false},
      {"empty ID again", 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Execution e = Fill(c.user, c.tx);
    global::Error err = h_.Insert(e);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << (err ? err.Text() : "");
    if (c.refused) {
      EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();
    }
  }
}

TEST_P(JournalRecords, TheTradeIDIndexIsPartialInTheSchema) {
  auto rows = GetParam() == db::Dialect::kPostgres
                  ? h_.Query("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                             {std::string("idx_journal_execution_user_txid")})
                  : h_.Query("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                             {std::string("idx_journal_execution_user_txid")});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  const std::string def = rows->rows[0][0].Text();
  EXPECT_NE(def.find("UNIQUE"), std::string::npos) << def;
  EXPECT_NE(def.find("WHERE"), std::string::npos) << def;
  EXPECT_NE(def.find("tx_id"), std::string::npos) << def;
}

TEST_P(JournalRecords, OneSyncAccountPerConnectionAndPerLabel) {
  struct Case {
    std::string name;
    std::uint64_t user, connection;
    std::string account;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"first", 1, 10, "Main", false},
      {"same connection, other label", 1, 10, "Other", true},
      {"other connection, same label", 1, 11, "Main", true},
      {"other connection and label", 1, 11, "Second", false},
      {"other user, same connection and label", 2, 10, "Main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncAccount a{.UserID = c.user, .ConnectionID = c.connection, .Account = c.account};
    global::Error err = h_.Insert(a);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << (err ? err.Text() : "");
  }
  auto back = h_.First<SyncAccount>("user_id = ? AND account = ?", {std::int64_t{1}, std::string("Second")});
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Enabled);
  EXPECT_EQ(back->ConnectionID, 11u);
}

TEST_P(JournalRecords, PositionsKeepDecimalsAndLeaveOutWhatIsUnset) {
  Position p;
  p.UserID = 3;
  p.Symbol = "ETH-USD";
  p.OpenedAt = global::Time::FromUnix(1'700'000'000);
  p.QtyTotal = *Decimal::Parse("0.123456789012345678901");
  p.RealizedPnLQuote = *Decimal::Parse("-9.79");
  ASSERT_FALSE(h_.Insert(p));
  auto back = h_.First<Position>("id = ?", {static_cast<std::int64_t>(p.ID)});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->QtyTotal.String(), "0.123456789012345678901");
  EXPECT_EQ(back->Status, "open");
  EXPECT_FALSE(back->ClosedAt.has_value());
  json j = json::parse(rec::ToJSON(*back));
  EXPECT_FALSE(j.contains("closedAt"));
  EXPECT_FALSE(j.contains("exclusionReason"));
  EXPECT_EQ(j["realizedPnLQuote"], "-9.79");
  EXPECT_EQ(j["qtyTotal"], "0.123456789012345678901");

  back->ClosedAt = global::Time::FromUnix(1'700'003'600);
  back->Status = "closed";
  back->ExclusionReason = "auto: held > 30 days";
  ASSERT_TRUE(h_.Update(*back).ok());
  auto closed = h_.First<Position>("id = ?", {static_cast<std::int64_t>(p.ID)});
  ASSERT_TRUE(closed.ok());
  ASSERT_TRUE(closed->ClosedAt.has_value());
  EXPECT_TRUE(closed->ClosedAt->Equal(global::Time::FromUnix(1'700'003'600)));
  j = json::parse(rec::ToJSON(*closed));
  EXPECT_TRUE(j.contains("closedAt"));
  EXPECT_EQ(j["exclusionReason"], "auto: held > 30 days");
  // Stored under the names the rest of the journal queries by.
  auto cols = h_.Query("SELECT realized_pnl_quote, realized_pnl_base, planned_sl, r_multiple FROM journal_position");
  ASSERT_TRUE(cols.ok()) << cols.error().Text();
}

TEST_P(JournalRecords, VariableDefinitionsStoreTheirListsAsJSON) {
  ExecutionVariableDefinition d{.UserID = 1, .Scope = "global", .Key = "entry_quality", .Label = "Entry quality",
                                .InputType = "select", .CaptureOn = "entry,review"};
  d.Options = std::vector<EVOption>{{"good", "Good"}, {"bad", "Bad"}};
  ASSERT_FALSE(h_.Insert(d));
  ExecutionVariableDefinition bare{.UserID = 1, .Scope = "global", .Key = "note", .Label = "Note",
                                   .InputType = "text", .CaptureOn = "review"};
  ASSERT_FALSE(h_.Insert(bare));
  auto rows = h_.Query("SELECT options, analytics_roles FROM journal_execution_variable ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(json::parse(rows->rows[0][0].Text()), json::parse(R"([{"value":"good","label":"Good"},{"value":"bad","label":"Bad"}])"));
  EXPECT_TRUE(rows->rows[1][0].IsNull() || rows->rows[1][0].Text() == "null") << rows->rows[1][0].Text();
  auto back = h_.First<ExecutionVariableDefinition>("key = ?", {std::string("entry_quality")});
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->Options.has_value());
  ASSERT_EQ(back->Options->size(), 2u);
  EXPECT_EQ((*back->Options)[1].Label, "Bad");
  auto none = h_.First<ExecutionVariableDefinition>("key = ?", {std::string("note")});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Options.has_value());
  const json j = json::parse(rec::ToJSON(*none));
  EXPECT_TRUE(j["options"].is_null());
  EXPECT_TRUE(j["analyticsRoles"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalRecords, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
