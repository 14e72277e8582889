// Seeding a user's list from the product list: the conversion of one
// product, and every way the product list can fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "markets/internal/coinbase.hpp"
#include "markets/markets.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using markets::internal::CoinbaseProduct;

const std::filesystem::path kTestData = MARKETS_TESTDATA_DIR;

TEST(CountDecimalPlaces, CountsEveryDigitAfterTheFirstPoint) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0.01", 2}, {"0.00000001", 8}, {"1.50", 2}, {"1", 0}, {"", 0}, {"10.", 0}, {".5", 1}, {"1.2.3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markets::internal::CountDecimalPlaces(c.text), c.want);
  }
}

TEST(ParseCoinbaseProduct, ConvertsToASpotMarket) {
  const CoinbaseProduct btc{.ID = "BTC-USD",
                            .BaseCurrency = "BTC",
                            .QuoteCurrency = "USD",
                            .QuoteIncrement = "0.01",
                            .BaseIncrement = "0.00000001",
                            .DisplayName = "BTC/USD",
                            .MinMarketFunds = "1",
                            .MarginEnabled = true,
                            .Status = "online",
                            .MaxSlippagePercentage = "0.02"};
  const auto m = markets::internal::ParseCoinbaseProductToMarketInfo(btc);
  EXPECT_EQ(rec::ToJSON(m), R"({"label":"BTC/USD","symbol":"BTC-USD","base":"BTC","quote":"USD","assetType":"spot",)"
                            R"("priceTick":"0.01","quantityTick":"0.00000001","minQuantity":"","minNotional":"1",)"
                            R"("status":"TRADING","pricePrecision":2,"quantityPrecision":8})");

  struct Case {
    std::string name;
    std::string status;
    bool trading_disabled;
    std::string want;
  };
  const Case cases[] = {
      {"online and open", "online", false, "TRADING"},
      {"online, trading disabled", "online", true, "ONLINE"},
      {"delisted", "delisted", false, "DELISTED"},
      {"status compared exactly", "Online", false, "ONLINE"},
      {"no status", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoinbaseProduct p = btc;
    p.Status = c.status;
    p.TradingDisabled = c.trading_disabled;
    EXPECT_EQ(markets::internal::ParseCoinbaseProductToMarketInfo(p).Status, c.want);
  }

  CoinbaseProduct bare{.ID = "X-Y"};
  const auto none = markets::internal::ParseCoinbaseProductToMarketInfo(bare);
  EXPECT_EQ(none.PricePrecision, 0);
  EXPECT_EQ(none.QuantityPrecision, 0);
}

class SeedingTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<markets::Market>(&h_);
  }
  std::int64_t Rows(std::uint64_t user_id) { return *h_.Count<markets::Market>("user_id = ?", {user_id}); }
};

TEST_P(SeedingTest, TableHasTheOwnerVenueCategoryAndMarketColumnsAndAnOwnerIndex) {
  // Another table's index on its own user_id column must not stand in for
  // the owner index of markets (index names are shared by all tables).
  ASSERT_TRUE(h_.Exec("CREATE TABLE other (user_id INTEGER)").ok());
  ASSERT_TRUE(h_.Exec("CREATE INDEX idx_user_id ON other (user_id)").ok());
  ASSERT_TRUE(h_.Exec("DROP TABLE markets").ok());
  db::EnsureTable<markets::Market>(&h_);

  const bool pg = GetParam() == db::Dialect::kPostgres;
  auto columns = pg ? h_.Query("SELECT column_name AS name FROM information_schema.columns WHERE table_schema = "
                               "current_schema() AND table_name = 'markets' ORDER BY ordinal_position")
                    : h_.Query("SELECT name FROM pragma_table_info('markets') ORDER BY cid");
  ASSERT_TRUE(columns.ok()) << columns.error().Text();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < columns->size(); ++i) names.push_back(columns->At(i, "name").String());
  const std::vector<std::string> want = {
      "id", "user_id", "exchange", "category", "label", "symbol", "base", "quote", "asset_type", "address",
      "price_tick", "quantity_tick", "min_quantity", "max_quantity", "min_notional", "max_notional", "maker_fee",
      "taker_fee", "liquidation_fee", "max_leverage", "initial_margin_rate", "maintenance_margin_rate",
      "funding_interval", "funding_cap", "funding_floor", "contract_size", "contract_size_asset", "expiry_timestamp",
      "status", "quantity_denomination", "settlement_asset", "price_precision", "quantity_precision"};
  EXPECT_EQ(names, want);

  auto index = pg ? h_.Query("SELECT indexdef AS def FROM pg_indexes WHERE schemaname = current_schema() AND "
                             "tablename = 'markets' AND indexdef LIKE '%(user_id)%'")
                  : h_.Query("SELECT name AS def FROM pragma_index_list('markets') WHERE name LIKE '%user_id%'");
  ASSERT_TRUE(index.ok()) << index.error().Text();
  EXPECT_EQ(index->size(), 1u) << "no index on markets.user_id";
}

TEST_P(SeedingTest, AFailingProductListLeavesTheListEmptyWithOneErrorLine) {
  const std::string products = testsupport::ReadFile((kTestData / "products").string());
  // Past the default cap of 8 MiB: a valid list padded with blanks.
  const std::string padded = products + std::string(markets::kMaxProductListBytes, ' ');
  std::string unlisted = products;
  for (std::string::size_type at = 0; (at = unlisted.find("-USD\"", at)) != std::string::npos;) {
    unlisted.replace(at, 5, "-GBP\"");
  }

  struct Case {
    std::string name;
    int status;
    std::string body;
    std::uint64_t cap;        // 0: the default
    bool unreachable;         // no server at all
    std::string want_error;   // the start of the one error line; empty: none
    std::int64_t want_rows;
  };
  const Case cases[] = {
      {"server error page", 500, "<html>busy</html>", 0, false, "[markets] Failed to decode coinbase markets: ", 0},
      {"an object, not a list", 200, R"({"message":"Forbidden"})", 0, false,
       "[markets] Failed to decode coinbase markets: ", 0},
      {"a product of the wrong shape", 200, R"([{"id":"BTC-USD","trading_disabled":"no"}])", 0, false,
       "[markets] Failed to decode coinbase markets: ", 0},
      {"nothing listening", 200, "", 0, true, "[markets] Failed to fetch coinbase markets: ", 0},
      {"over a small cap", 200, products, 1024, false, "[markets] Failed to fetch coinbase markets: ", 0},
      {"over the default cap", 200, padded, 0, false, "[markets] Failed to fetch coinbase markets: ", 0},
      {"none of the seven listed", 200, unlisted, 0, false, "", 0},
      {"an empty list", 200, "[]", 0, false, "", 0},
      // The status is not looked at: a product list is a product list.
      {"a list under another status", 404, products, 0, false, "", 6},
  };
  std::uint64_t user_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++user_id;
    testsupport::LoopbackHTTPServer server([&c](const testsupport::Request&) {
      return testsupport::Reply{.status = c.status, .reason = "X", .body = c.body};
    });
    const testsupport::RefusingLoopbackPort refusing;
    markets::InitOptions options{.products_base_url = c.unreachable
                                                          ? "http://127.0.0.1:" + std::to_string(refusing.Port())
                                                          : server.URL()};
    if (c.cap != 0) options.max_product_list_bytes = c.cap;

    logging::Capture log;
    markets::CreateDefaultMarkets(h_, user_id, options);
    EXPECT_EQ(Rows(user_id), c.want_rows);
    int errors = 0;
    for (const auto& line : log.Lines()) {
      if (line.level != logging::Level::kError) continue;
      ++errors;
      EXPECT_TRUE(line.message.starts_with(c.want_error)) << line.message;
    }
    EXPECT_EQ(errors, c.want_error.empty() ? 0 : 1) << log.Text();
    if (c.cap != 0 || c.body.size() > markets::kMaxProductListBytes) {
      EXPECT_TRUE(log.Contains(logging::Level::kError, "response body too large")) << log.Text();
    }
  }
}

TEST_P(SeedingTest, ADatabaseFailureIsLoggedAndLeavesTheTableAsItWas) {
  const std::string products = testsupport::ReadFile((kTestData / "products").string());
  testsupport::LoopbackHTTPServer server(
      [&products](const testsupport::Request&) { return testsupport::Reply{.body = products}; });

  // The insert fails: nothing is written, one line says so.
  ASSERT_TRUE(h_.Exec("ALTER TABLE markets DROP COLUMN status").ok());
  {
    logging::Capture log;
    markets::CreateDefaultMarkets(h_, 1, {.products_base_url = server.URL()});
    EXPECT_EQ(server.Requests().size(), 1u);
    ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
    EXPECT_TRUE(log.Lines()[0].message.starts_with("[markets] Failed to create initial markets: ")) << log.Text();
    auto left = h_.Query("SELECT COUNT(*) AS n FROM markets");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->At(0, "n"), db::Value(0));
  }

  // The count fails: nothing is fetched.
  ASSERT_TRUE(h_.Exec("DROP TABLE markets").ok());
  logging::Capture log;
  markets::CreateDefaultMarkets(h_, 1, {.products_base_url = server.URL()});
  EXPECT_EQ(server.Requests().size(), 1u);
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_TRUE(log.Lines()[0].message.starts_with("[markets] Failed to count markets: ")) << log.Text();

  logging::Capture reset_log;
  markets::ResetMarkets(h_, 1, {.products_base_url = server.URL()});
  ASSERT_EQ(reset_log.Lines().size(), 1u) << reset_log.Text();
  EXPECT_TRUE(reset_log.Lines()[0].message.starts_with("[markets] Failed to delete markets: ")) << reset_log.Text();
}

INSTANTIATE_TEST_SUITE_P(Dialects, SeedingTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
