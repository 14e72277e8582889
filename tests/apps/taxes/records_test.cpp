// The taxes records on SQLite and PostgreSQL: columns of embedded records
// behind their prefixes, the per-user transaction-ID indexes, the default
// status, the history view's shape, and import configurations sealed at
// rest and masked in JSON.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "codec/base64.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"

namespace {

using namespace taxes::types;
using nlohmann::json;

class TaxesRecords : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    taxes::CreateTables(h_);
    taxes::CreateTxIndexes(h_);
    auto err = taxes::RecreateHistoryView(h_);
    ASSERT_FALSE(err) << err.Text();
  }

  static Trade NewTrade(std::uint64_t user, std::string tx) {
    Trade t;
    t.UserID = user;
    t.TxID = std::move(tx);
    t.Ts = global::Time::Date(2024, 3, 15, 12, 0, 0, 0, global::Location::UTC());
    t.Asset = "BTC";
    return t;
  }
  static Transfer NewTransfer(std::uint64_t user, std::string tx) {
    Transfer t;
    t.UserID = user;
    t.TxID = std::move(tx);
    t.Ts = global::Time::Date(2024, 3, 16, 8, 0, 0, 0, global::Location::UTC());
    t.Asset = "ETH";
    return t;
  }

  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  std::string secret_;
};

TEST_P(TaxesRecords, TransactionIDsAreUniquePerUserAndRecordKindWhenNotEmpty) {
  struct Case {
    std::string name;
    std::uint64_t user;
    std::string tx;
    bool trade;
    bool refused;
  };
  // In order, against what the earlier cases stored.
  const std::vector<Case> cases = {
      {"first trade", 1, "tx-1", true, false},
      {"same user, same ID", 1, "tx-1", true, true},
      {"other user, same ID", 2, "tx-1", true, false},
      {"a transfer may share a trade's ID", 1, "tx-1", false, false},
      {"second transfer with that ID", 1, "tx-1", false, true},
      {"empty ID", 1, "", true, false},
      {"empty ID again", 1, "", true, false},
      {"empty transfer ID twice", 1, "", false, false},
      {"empty transfer ID twice, second", 1, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    global::Error err;
    if (c.trade) {
      Trade t = NewTrade(c.user, c.tx);
      err = InsertTrade(h_, t);
    } else {
      Transfer t = NewTransfer(c.user, c.tx);
      err = InsertTransfer(h_, t);
    }
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    if (c.refused) EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();
  }
  EXPECT_EQ(*h_.Count<Trade>(), 4);
  EXPECT_EQ(*h_.Count<Transfer>(), 3);
}

TEST_P(TaxesRecords, IndexesAreThePartialOnesAndStatusDefaultsToManual) {
  if (GetParam() == db::Dialect::kSQLite) {
    auto rows = h_.Query("SELECT sql FROM sqlite_master WHERE name = 'idx_trade_user_txid'");
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    EXPECT_EQ(rows->rows[0][0].Text(),
              "CREATE UNIQUE INDEX idx_trade_user_txid ON taxes_trade(user_id, tx_id) WHERE tx_id != ''");
  } else {
    auto rows = h_.Query("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_transfer_user_txid' AND "
                         "schemaname = current_schema()");
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    EXPECT_NE(rows->rows[0][0].Text().find("WHERE (tx_id <> ''::text)"), std::string::npos) << rows->rows[0][0].Text();
  }
  Trade t = NewTrade(1, "a");
  ASSERT_FALSE(InsertTrade(h_, t));
  auto stored = h_.First<Trade>("id = ?", {t.ID});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Status, "manual");
  Trade imported = NewTrade(1, "b");
  imported.Status = "imported";
  ASSERT_FALSE(InsertTrade(h_, imported));
  EXPECT_EQ(h_.First<Trade>("id = ?", {imported.ID})->Status, "imported");
}

TEST_P(TaxesRecords, EmbeddedRecordsAreColumnsBehindTheirPrefixAndNestedInJSON) {
  Trade t = NewTrade(1, "fee");
  t.Fee.Currency = "EUR";
  t.Fee.Amount = *Decimal::Parse("0.25");
  t.Fee.Route = {{.RouteID = 3, .Pair = "BTC/EUR", .FromCurrency = "BTC", .ToCurrency = "EUR"}};
  t.QuoteFee.Amount = *Decimal::Parse("1.5");
  t.Settlement.Currency = "USD";
  t.Props.IsDerivative = true;
  ASSERT_FALSE(InsertTrade(h_, t));
  auto rows = h_.Query(
      "SELECT fee_currency, fee_amount, fee_route, quote_fee_amount, settlement_currency, props_is_derivative "
      "FROM taxes_trade WHERE id = ?",
      {t.ID});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->rows[0];
  EXPECT_EQ(r[0].Text(), "EUR");
  EXPECT_EQ(r[1].Text(), "0.25");
  EXPECT_EQ(json::parse(r[2].Text()),
            json::parse(R"([{"routeId":3,"connectionId":0,"pair":"BTC/EUR","fromCurrency":"BTC","toCurrency":"EUR","invert":false}])"));
  EXPECT_EQ(r[3].Text(), "1.5");
  EXPECT_EQ(r[4].Text(), "USD");
  EXPECT_TRUE(r[5].Bool());

  auto back = h_.First<Trade>("id = ?", {t.ID});
  ASSERT_TRUE(back.ok()) << back.error().Text();
  json j = json::parse(rec::ToJSON(*back));
  EXPECT_EQ(j["fee"]["currency"], "EUR");
  EXPECT_EQ(j["fee"]["amount"], "0.25");
  EXPECT_EQ(j["props"]["isDerivative"], true);
  EXPECT_FALSE(j.contains("conversionError")) << "left out when empty";
  EXPECT_FALSE(j.contains("importedAt")) << "left out when null";
  EXPECT_FALSE(j.contains("feeCurrency")) << "the fee is not flattened into the trade's JSON";
}

TEST_P(TaxesRecords, HistoryViewGivesTradesAndTransfersOneShape) {
  Trade t = NewTrade(1, "t");
  t.Fee.Amount = *Decimal::Parse("0.1");
  t.QuotePriceC = *Decimal::Parse("0.9");
  ASSERT_FALSE(InsertTrade(h_, t));
  Transfer x = NewTransfer(1, "x");
  x.Source = "wallet";
  x.Destination = "exchange";
  x.Fee = *Decimal::Parse("0.01");
  x.Override.Enabled = true;
  ASSERT_FALSE(InsertTransfer(h_, x));
  auto rows = h_.Query(
      "SELECT record_type, uid, order_type, ticker, price, value, source, destination, fee, settlement_price_c, "
      "override_enabled, quote_fee_amount FROM taxes_history WHERE user_id = ? ORDER BY record_type",
      {1});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const auto& trade = rows->rows[0];
  EXPECT_EQ(trade[0].Text(), "trade");
  EXPECT_EQ(trade[1].Text(), "trade:" + std::to_string(t.ID));
  EXPECT_EQ(trade[2].Int(), 0);
  EXPECT_EQ(trade[6].Text(), "");
  EXPECT_EQ(trade[8].Text(), "0.1");
  EXPECT_EQ(trade[9].Text(), "0.9") << "a trade's settlement price is its quote price";
  EXPECT_FALSE(trade[10].Bool());
  const auto& transfer = rows->rows[1];
  EXPECT_EQ(transfer[0].Text(), "transfer");
  EXPECT_EQ(transfer[1].Text(), "transfer:" + std::to_string(x.ID));
  EXPECT_EQ(transfer[2].Int(), -1);
  EXPECT_EQ(transfer[3].Text(), "");
  EXPECT_EQ(transfer[4].Text(), "");
  EXPECT_EQ(transfer[5].Text(), "");
  EXPECT_EQ(transfer[6].Text(), "wallet");
  EXPECT_EQ(transfer[7].Text(), "exchange");
  EXPECT_EQ(transfer[8].Text(), "0.01");
  EXPECT_TRUE(transfer[10].Bool());
  EXPECT_EQ(transfer[11].String(), "0");

  // Read as records: the row record of the view.
  auto history = h_.Find<HistoryRecord>("user_id = ?", {1}, {.order = "record_type"});
  ASSERT_TRUE(history.ok()) << history.error().Text();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].UID, "trade:" + std::to_string(t.ID));
  EXPECT_EQ((*history)[1].OrderType, -1);
  EXPECT_EQ((*history)[1].Source, "wallet");
  EXPECT_TRUE((*history)[1].OverrideEnabled);
  json hj = json::parse(rec::ToJSON((*history)[1]));
  EXPECT_EQ(hj["recordType"], "transfer");
  EXPECT_EQ(hj["fee"], "0.01");
  EXPECT_EQ(hj["route"], "[]") << "the stored route text as a plain string";
  EXPECT_FALSE(hj.contains("conversionError"));

  if (GetParam() == db::Dialect::kPostgres) {
    auto opts = h_.Query("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'taxes_history' AND "
                         "relnamespace = current_schema()::regnamespace");
    ASSERT_TRUE(opts.ok() && opts->size() == 1) << (opts.ok() ? "" : opts.error().Text());
    EXPECT_EQ(opts->rows[0][0].Text(), "security_invoker=true");
  }
  // Recreated at every start: a second run finds the view and rebuilds it.
  auto again = taxes::RecreateHistoryView(h_);
  EXPECT_FALSE(again) << again.Text();
}

TEST_P(TaxesRecords, ImportConfigSealsEncryptFieldsAndMasksOnlyWithDefinitions) {
  const std::vector<ConfigField> fields = {
      {.Name = "apiSecret", .Encrypt = true, .Mask = true},
      {.Name = "region", .Encrypt = false, .Mask = false},
      {.Name = "token", .Encrypt = true, .Mask = false},
  };
  ImportConfig c{.UserID = 7, .PluginID = "kraken-import",
                 .Configuration = {{"apiSecret", "s3cret"}, {"region", "eu"}, {"token", ""}, {"extra", "x"}},
                 .Account = "Kraken"};
  c.SetConfigFields(fields);
  ASSERT_FALSE(InsertImportConfig(h_, c));
  EXPECT_NE(c.Configuration["apiSecret"], "s3cret") << "the record in memory holds ciphertext after a save";

  auto rows = h_.Query("SELECT configuration FROM taxes_import_config WHERE id = ?", {c.ID});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  json stored = json::parse(rows->rows[0][0].Text());
  EXPECT_NE(stored["apiSecret"], "s3cret");
  EXPECT_EQ(*enc::ForUser(7)->Decrypt(stored["apiSecret"].get<std::string>()), "s3cret");
  EXPECT_FALSE(enc::ForUser(8)->Decrypt(stored["apiSecret"].get<std::string>()).ok()) << "the owner's key only";
  EXPECT_EQ(stored["region"], "eu");
  EXPECT_EQ(stored["token"], "") << "an empty secret stays empty";

  // Read back without definitions: ciphertext, shown as stored.
  auto plain = h_.First<ImportConfig>("id = ?", {c.ID});
  ASSERT_TRUE(plain.ok());
  ASSERT_FALSE(plain->DecryptConfiguration());
  EXPECT_EQ(plain->Configuration["apiSecret"], stored["apiSecret"]);
  EXPECT_EQ(json::parse(plain->MarshalJSON())["configuration"]["apiSecret"], stored["apiSecret"]);

  // With definitions: plain values in memory, masked where declared in JSON.
  auto with = h_.First<ImportConfig>("id = ?", {c.ID});
  with->SetConfigFields(fields);
  ASSERT_FALSE(with->DecryptConfiguration());
  EXPECT_EQ(with->Configuration["apiSecret"], "s3cret");
  json shown = json::parse(with->MarshalJSON());
  EXPECT_EQ(shown["configuration"], json({{"apiSecret", "********"}, {"region", "eu"}, {"token", ""}, {"extra", "x"}}));
  EXPECT_FALSE(shown.contains("connection"));
  EXPECT_EQ(with->Configuration["apiSecret"], "s3cret") << "showing does not change the record";

  ImportConfig none{.UserID = 7, .ConnectionID = 3};
  ASSERT_FALSE(InsertImportConfig(h_, none));
  EXPECT_EQ(json::parse(h_.First<ImportConfig>("id = ?", {none.ID})->MarshalJSON())["configuration"], json::object());
}

TEST_P(TaxesRecords, RotationReSealsEveryOwnersImportConfigurations) {
  const std::vector<ConfigField> fields = {{.Name = "apiSecret", .Encrypt = true}, {.Name = "token", .Encrypt = true}};
  ImportConfig seven{.UserID = 7, .PluginID = "p", .Configuration = {{"apiSecret", "s3cret"}, {"region", "eu"}}};
  seven.SetConfigFields(fields);
  ASSERT_FALSE(InsertImportConfig(h_, seven));
  ImportConfig eight{.UserID = 8, .PluginID = "p", .Configuration = {{"token", "t0ken"}, {"apiSecret", ""}}};
  eight.SetConfigFields(fields);
  ASSERT_FALSE(InsertImportConfig(h_, eight));
  // Sealed under a secret that is neither the old nor the new one.
  auto third = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(third.ok());
  auto stray = enc::NewRotation(*third, *third);
  ASSERT_TRUE(stray.ok());
  const std::string foreign = *stray->OldForUser(9)->Encrypt("lost");
  ASSERT_FALSE(h_.Exec("INSERT INTO taxes_import_config(user_id, configuration) VALUES(9, ?)",
                       {json({{"apiSecret", foreign}}).dump()})
                   .error());

  auto next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(next.ok());
  auto r = enc::NewRotation(secret_, *next);
  ASSERT_TRUE(r.ok());
  auto stored = [&](std::uint64_t user) {
    auto rows = h_.Query("SELECT configuration FROM taxes_import_config WHERE user_id = ?", {user});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return json::parse(rows->rows[0][0].Text());
  };
  // Twice: a run that already moved a value leaves it alone.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(taxes::RotateImportConfigs(h_, *r).ok());
    const json s7 = stored(7), s8 = stored(8), s9 = stored(9);
    EXPECT_EQ(*r->NewForUser(7)->Decrypt(s7["apiSecret"].get<std::string>()), "s3cret");
    EXPECT_FALSE(r->OldForUser(7)->Decrypt(s7["apiSecret"].get<std::string>()).ok());
    EXPECT_EQ(s7["region"], "eu") << "plain values stay";
    EXPECT_EQ(*r->NewForUser(8)->Decrypt(s8["token"].get<std::string>()), "t0ken") << "each with its owner's key";
    EXPECT_EQ(s8["apiSecret"], "");
    EXPECT_EQ(s9["apiSecret"], foreign) << "what opens under neither key is kept";
  }
}

TEST_P(TaxesRecords, RotationTriesOnlySealedShapesOfPluginRowsAndSkipsWhatItCannotRead) {
  auto next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(next.ok());
  auto r = enc::NewRotation(secret_, *next);
  ASSERT_TRUE(r.ok());
  const std::string key = *r->OldForUser(3)->Encrypt("k3y");
  // Base64 of more than a sealing's nonce and tag, but never sealed.
  const std::string endpoint = codec::Base64Encode("https://exchange.example.com/api/v3/");
  struct Case {
    std::string name;
    std::string kinds;  // the columns connection_id, plugin_id as SQL
    std::string configuration;
    int resealed;
    int unreadable;
    bool key_moved;  // else the stored text stays byte for byte
  };
  const std::vector<Case> cases = {
      {"a key and an endpoint that only looks sealed", "NULL, 'p'",
       json({{"apiKey", key}, {"endpoint", endpoint}, {"region", "eu"}}).dump(), 1, 1, true},
      {"a connection import holds no secrets of its own", "5, NULL", json({{"apiKey", key}}).dump(), 0, 0, false},
      {"a configuration that is not JSON", "NULL, 'p'", "{\"apiKey\": ", 0, 1, false},
      {"a configuration of other than texts", "NULL, 'p'", json({{"apiKey", key}, {"n", 1}}).dump(), 0, 1, false},
      {"plain values only", "NULL, 'p'", "{\"region\":  \"eu\"}", 0, 0, false},
      {"neither a connection nor a plugin", "NULL, NULL", json({{"apiKey", key}}).dump(), 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(h_.Exec("DELETE FROM taxes_import_config").error());
    ASSERT_FALSE(h_.Exec("INSERT INTO taxes_import_config(user_id, connection_id, plugin_id, configuration) "
                         "VALUES(3, " + c.kinds + ", ?)",
                         {c.configuration})
                     .error());
    // A second row that rotates whatever the first one is.
    ASSERT_FALSE(h_.Exec("INSERT INTO taxes_import_config(user_id, plugin_id, configuration) VALUES(3, 'p', ?)",
                         {json({{"token", key}}).dump()})
                     .error());
    auto counts = taxes::RotateImportConfigs(h_, *r);
    ASSERT_TRUE(counts.ok()) << counts.error().Text();
    EXPECT_EQ(counts->resealed, c.resealed + 1);
    EXPECT_EQ(counts->unreadable, c.unreadable);
    auto rows = h_.Query("SELECT configuration FROM taxes_import_config ORDER BY id");
    ASSERT_TRUE(rows.ok() && rows->size() == 2);
    EXPECT_EQ(*r->NewForUser(3)->Decrypt(json::parse(rows->rows[1][0].Text())["token"].get<std::string>()), "k3y");
    const std::string stored = rows->rows[0][0].Text();
    if (!c.key_moved) {
      EXPECT_EQ(stored, c.configuration);
      continue;
    }
    const json moved = json::parse(stored);
    EXPECT_EQ(*r->NewForUser(3)->Decrypt(moved["apiKey"].get<std::string>()), "k3y");
    EXPECT_EQ(moved["endpoint"], endpoint);
    EXPECT_EQ(moved["region"], "eu");
    // Run again: the key is already under the new secret and stays.
    auto again = taxes::RotateImportConfigs(h_, *r);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->resealed, 0);
    EXPECT_EQ(again->already_new, 2);
    EXPECT_EQ(again->unreadable, 1);
    auto after = h_.Query("SELECT configuration FROM taxes_import_config ORDER BY id");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->rows[0][0].Text(), stored) << "a second run writes nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesRecords, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
