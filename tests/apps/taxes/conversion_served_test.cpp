// Conversion into the cost-basis currency in the running test edition, on
// SQLite and PostgreSQL, against a scripted venue whose one-minute candles
// exist only in chosen windows: each way a trade's and a transfer's values
// are found, failing chains tried in turn, the price cache read before any
// request, inverted hops, and products and quotients against Python's
// decimal module.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/taxes/conversion.hpp"
#include "apps/taxes/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "testedition/fake_exchange.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::Decimal;
using taxes::types::PricePoint;
using taxes::types::PriceRoute;
using TradeRow = taxes::types::Trade;
using taxes::types::Transfer;

Decimal D(const char* s) { return *Decimal::Parse(s); }

// What Python's decimal module computes for each line of `exprs` (with
// Decimal as D and `inv(x)`, 1/x to 16 places half away from zero), in
// plain notation without trailing zeros.
std::vector<std::string> Python(const std::vector<std::string>& exprs) {
  std::string script =
      "from decimal import Decimal as D, getcontext, ROUND_HALF_UP\n"
      "getcontext().prec = 300\n"
      "def inv(x): return (D(1) / x).quantize(D('1e-16'), rounding=ROUND_HALF_UP)\n"
      "def div(a, b): return (a / b).quantize(D('1e-16'), rounding=ROUND_HALF_UP)\n"
      "def plain(x):\n"
      "    s = format(x, 'f')\n"
      "    if '.' in s: s = s.rstrip('0').rstrip('.')\n"
      "    return '0' if s in ('', '-0') else s\n";
  for (const std::string& e : exprs) script += "print(plain(" + e + "))\n";
  const std::string path = (fs::temp_directory_path() / ("conv-oracle-" + std::to_string(::getpid()) + ".py")).string();
  {
    std::ofstream(path) << script;
  }
  std::vector<std::string> out;
  FILE* p = ::popen(("python3 '" + path + "'").c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  fs::remove(path);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

class TaxesConversion : public TaxesServed {
 protected:
  void ExtendProgram(server::Program& program) override {
    venue_->ohlcv = [this](const datasrc::core::Command& cmd) { return Candles(cmd); };
    program.slot_fillers.push_back(
        [script = venue_] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, script); });
  }

  void SetUp() override {
    TaxesServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    venue_conn_ = AddConnection(uid_);
    other_conn_ = AddConnection(uid_ + 1);
  }


  // A candle market of the venue: its open and close, offered only in
  // windows of at least `window` minutes; "fail" answers a failure.
  struct Market {
    std::string open;
    std::string close;
    int window = 5;
    bool fail = false;
  };

  datasrc::core::Response Candles(const datasrc::core::Command& cmd) {
    const std::string pair = cmd.Params["market"].value("symbol", "");
    auto start = global::ParseRFC3339(cmd.Params.value("startTime", ""));
    auto end = global::ParseRFC3339(cmd.Params.value("endTime", ""));
    std::lock_guard lk(mu_);
    const int window = start.ok() && end.ok() ? static_cast<int>((end->UnixMilli() - start->UnixMilli()) / 60000) : -1;
    asked_.push_back({pair, window, end.ok() ? end->UnixMilli() : -1, cmd.Params.value("endTime", "")});
    auto it = markets_.find(pair);
    if (it != markets_.end() && it->second.fail) {
      return pluginmgr::types::FailureResponse("market closed");
    }
    json list = json::array();
    if (it != markets_.end() && window >= it->second.window) {
      list.push_back({{"openTime", 1}, {"open", "999"}, {"close", "999"}});
      list.push_back({{"openTime", 2}, {"open", it->second.open}, {"close", it->second.close}});
    }
    return datasrc::core::Response{.Result = true, .Data = list};
  }

  void Price(const std::string& pair, Market m) {
    std::lock_guard lk(mu_);
    markets_[pair] = std::move(m);
  }

  std::uint64_t Route(const std::string& from, const std::string& to, std::uint64_t conn = 0) {
    PriceRoute r{.UserID = uid_, .FromCurrency = from, .ToCurrency = to, .ConnectionID = conn ? conn : venue_conn_,
                 .Pair = from + "/" + to, .SortOrder = routes_++};
    EXPECT_FALSE(store_.Insert(r));
    return r.ID;
  }

  struct Asked {
    std::string pair;
    int window;
    std::int64_t end_ms;
    std::string end_text;
  };
  std::vector<Asked> AskedSoFar() {
    std::lock_guard lk(mu_);
    return asked_;
  }

  json ConvertValue(const std::string& from, const std::string& to, const std::string& value, const std::string& ts) {
    return Post("/price-routes/convert-value", {{"fromCurrency", from}, {"toCurrency", to}, {"value", value}, {"ts", ts}});
  }

  // Waits until the user's last conversion card is completed.
  bool WaitConverted(std::size_t jobs) {
    return testsupport::WaitUntil([&] {
      auto done = db::MainDB().Count<bgjobs::Job>("title = ? AND status = ?", {"Converting Records", "completed"});
      return done.ok() && *done >= static_cast<std::int64_t>(jobs);
    });
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  std::mutex mu_;
  std::map<std::string, Market> markets_;
  std::vector<Asked> asked_;
  std::uint64_t venue_conn_ = 0, other_conn_ = 0;
  std::int64_t routes_ = 0;
  const global::Time when_ = global::Time::Date(2024, 3, 1, 12, 30, 42, 0, global::Location::UTC());
};

TEST_P(TaxesConversion, TradesAndTransfersAreValuedEachTheirWay) {
  Route("BTC", "USDT");
  Route("BTC", "EUR");
  Price("BTC/USDT", {"65432.1", "65000"});
  Price("BTC/EUR", {"60123.456789", "60000"});
  taxes::types::RouteHop kept{.RouteID = 999, .Pair = "KEPT"};

  auto trade = [&](const char* quote, const char* price, const char* value) {
    TradeRow t;
    t.UserID = uid_;
    t.Ts = when_;
    t.Asset = "BTC";
    t.Quote = quote;
    t.Price = D(price);
    t.Value = D(value);
    t.Status = "imported";
    return t;
  };
  TradeRow direct = trade("EUR", "100.5", "201");
  direct.PriceRoute = {kept};
  TradeRow routed = trade("USDT", "3456.789", "6913.578");
  routed.Fee = {.Currency = "EUR", .Amount = D("1.5")};
  routed.QuoteFee = {.Currency = "BTC", .Amount = D("0.001")};
  TradeRow manual = trade("USDT", "10", "20");
  manual.QuotePriceC = D("0.5");
  manual.PriceRoute = {kept};
  TradeRow derived = trade("XYZ", "3", "6");
  TradeRow lost = trade("DOGE", "0", "1");
  for (TradeRow* t : {&direct, &routed, &manual, &derived, &lost}) ASSERT_FALSE(taxes::types::InsertTrade(store_, *t));

  auto transfer = [&](const char* asset, const char* amount) {
    Transfer t;
    t.UserID = uid_;
    t.Ts = when_;
    t.Asset = asset;
    t.Amount = D(amount);
    t.Status = "imported";
    return t;
  };
  Transfer euros = transfer("EUR", "5");
  Transfer coins = transfer("BTC", "0.5");
  coins.Fee = D("0.0001");
  coins.FeeCurrency = "BTC";
  Transfer empty = transfer("ETH", "0");
  Transfer unknown = transfer("DOGE", "1");
  for (Transfer* t : {&euros, &coins, &empty, &unknown}) ASSERT_FALSE(taxes::types::InsertTransfer(store_, *t));

  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  ASSERT_EQ(Post("/conversion/start", json::object())["result"], true);
  ASSERT_TRUE(WaitConverted(1));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-records-updated"), "null");
  auto card = db::MainDB().First<bgjobs::Job>("title = ?", {"Converting Records"});
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->Description, "Converted 5 trades, 4 transfers (2 errors)");
  EXPECT_EQ(card->Icon, "refresh");

  const auto want = Python({
      "inv(D('65432.1')) * D('60123.456789')",                        // routed quote price
      "D('3456.789') * inv(D('65432.1')) * D('60123.456789')",        // routed price
      "D('6913.578') * inv(D('65432.1')) * D('60123.456789')",        // routed value
      "D('0.001') * D('60123.456789')",                               // routed quote fee
      "div(D('60123.456789'), D('3'))",                               // derived quote price
      "D('6') * div(D('60123.456789'), D('3'))",                      // derived value
      "D('0.5') * D('60123.456789')",                                 // coins value
      "D('0.0001') * D('60123.456789')",                              // coins fee
  });
  ASSERT_EQ(want.size(), 8u) << "python3 did not answer";

  auto t = [&](const TradeRow& r) { return *store_.First<TradeRow>("id = ?", {r.ID}); };
  TradeRow got = t(direct);
  EXPECT_EQ(got.PriceC.String(), "100.5");
  EXPECT_EQ(got.ValueC.String(), "201");
  EXPECT_EQ(got.QuotePriceC.String(), "1");
  EXPECT_EQ(got.PriceConvertedBy, "direct");
  EXPECT_EQ(got.QuotePriceConvertedBy, "direct");
  ASSERT_EQ(got.PriceRoute.size(), 1u) << "the route fields stay";
  EXPECT_EQ(got.Status, "converted");

  got = t(routed);
  EXPECT_EQ(got.QuotePriceC.String(), want[0]);
  EXPECT_EQ(got.PriceC.String(), want[1]);
  EXPECT_EQ(got.ValueC.String(), want[2]);
  EXPECT_EQ(got.PriceConvertedBy, "route");
  ASSERT_EQ(got.QuotePriceRoute.size(), 2u);
  EXPECT_TRUE(got.QuotePriceRoute[0].Invert);
  EXPECT_EQ(got.QuotePriceRoute[0].FromCurrency, "BTC");
  EXPECT_EQ(got.PriceRoute.size(), 2u);
  EXPECT_EQ(got.Fee.AmountC.String(), "1.5");
  EXPECT_EQ(got.Fee.ConvertedBy, "direct");
  EXPECT_EQ(got.QuoteFee.AmountC.String(), want[3]);
  EXPECT_EQ(got.QuoteFee.ConvertedBy, "route");
  EXPECT_EQ(got.QuoteFee.Route.size(), 1u);

  got = t(manual);
  EXPECT_EQ(got.QuotePriceConvertedBy, "manual");
  EXPECT_EQ(got.PriceC.String(), "5");
  EXPECT_EQ(got.ValueC.String(), "10");
  EXPECT_TRUE(got.PriceRoute.empty()) << "a kept quote price has no route";

  got = t(derived);
  EXPECT_EQ(got.QuotePriceConvertedBy, "trade-price");
  EXPECT_EQ(got.QuotePriceC.String(), want[4]);
  EXPECT_EQ(got.ValueC.String(), want[5]);
  ASSERT_EQ(got.PriceRoute.size(), 1u);
  EXPECT_EQ(got.PriceRoute[0].Pair, "BTC/EUR");

  got = t(lost);
  EXPECT_EQ(got.Status, "error");
  EXPECT_EQ(got.ConversionError, "quote conversion failed: no price route found from DOGE to EUR");

  auto tr = [&](const Transfer& r) { return *store_.First<Transfer>("id = ?", {r.ID}); };
  Transfer g = tr(euros);
  EXPECT_EQ(g.PriceC.String(), "1");
  EXPECT_EQ(g.ValueC.String(), "5");
  EXPECT_EQ(g.PriceConvertedBy, "direct");
  g = tr(coins);
  EXPECT_EQ(g.PriceC.String(), "60123.456789");
  EXPECT_EQ(g.ValueC.String(), want[6]);
  EXPECT_EQ(g.FeeC.String(), want[7]);
  EXPECT_EQ(g.FeePriceC.String(), "60123.456789");
  EXPECT_EQ(g.FeeConvertedBy, "route");
  EXPECT_EQ(g.FeeRoute.size(), 1u) << "the fee in the asset reuses its route";
  g = tr(empty);
  EXPECT_EQ(g.Status, "converted");
  EXPECT_EQ(g.PriceConvertedBy, "") << "a zero amount leaves the price alone";
  g = tr(unknown);
  EXPECT_EQ(g.Status, "error");
  EXPECT_EQ(g.ConversionError, "asset price conversion failed: no price route found from DOGE to EUR");

  // One candle per market and minute was asked for; a second run reads the cache.
  const std::size_t asked = AskedSoFar().size();
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(*store_.Count<PricePoint>(), 2);
  // A trade and a transfer share an id: a named id selects both.
  ASSERT_EQ(routed.ID, coins.ID);
  ASSERT_EQ(Post("/conversion/reconvert", {{"recordIds", {routed.ID}}})["result"], true);
  ASSERT_TRUE(WaitConverted(2));
  auto second = db::MainDB().Find<bgjobs::Job>("title = ? AND status = ?", {"Converting Records", "completed"});
  ASSERT_TRUE(second.ok());
  bool listed = false;
  for (const auto& j : *second) listed = listed || j.Description == "Converted 1 trades, 1 transfers (0 errors)";
  EXPECT_TRUE(listed);
  EXPECT_EQ(AskedSoFar().size(), asked);
  EXPECT_EQ(t(routed).ValueC.String(), want[2]);

  // Reset: nothing for an empty list; the named records become unconverted.
  EXPECT_EQ(Post("/conversion/reset", {{"recordIds", json::array()}}),
            json::parse(R"({"result":false,"data":null,"code":0})"));
  EXPECT_EQ(t(routed).Status, "converted");
  json reset = Post("/conversion/reset", {{"recordIds", {routed.ID}}});
  EXPECT_EQ(reset["data"], json({{"trades", 1}, {"transfers", 1}})) << reset;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-records-updated"), "null");
  EXPECT_EQ(tr(coins).Status, "imported");
  EXPECT_TRUE(tr(coins).FeeC.IsZero());
  got = t(routed);
  EXPECT_EQ(got.Status, "imported");
  EXPECT_TRUE(got.PriceC.IsZero());
  EXPECT_TRUE(got.QuotePriceRoute.empty());
  EXPECT_EQ(got.QuoteFee.ConvertedBy, "");

  // A history id names one kind only, though the other kind has the same id.
  const std::string trade_uid = "trade:" + std::to_string(routed.ID);
  const std::string transfer_uid = "transfer:" + std::to_string(coins.ID);
  ASSERT_EQ(Post("/conversion/reconvert", {{"recordIds", {trade_uid}}})["result"], true);
  ASSERT_TRUE(WaitConverted(3));
  EXPECT_EQ(t(routed).Status, "converted");
  EXPECT_EQ(tr(coins).Status, "imported") << "the transfer of the same id is left alone";
  reset = Post("/conversion/reset", {{"recordIds", {transfer_uid}}});
  EXPECT_EQ(reset["data"], json({{"trades", 0}, {"transfers", 1}})) << reset;
  EXPECT_EQ(t(routed).Status, "converted") << "the trade of the same id keeps its conversion";
  reset = Post("/conversion/reset", {{"recordIds", {trade_uid, "transfer:x"}}});
  EXPECT_EQ(reset, json::parse(R"({"result":false,"data":"Invalid record id","code":1009})"));
  EXPECT_EQ(t(routed).Status, "converted") << "a refused list changes nothing";
}

// The job stores its conversions a batch at a time: a run longer than one
// batch saves every record, and a row the store refuses inside a batch
// costs only itself.
TEST_P(TaxesConversion, ConversionsAreStoredInBatchesThatSurviveARefusedRow) {
  std::vector<TradeRow> trades(taxes::kConversionSaveBatch + 44);
  for (std::size_t i = 0; i < trades.size(); ++i) {
    TradeRow& t = trades[i];
    t.UserID = uid_;
    t.TxID = "batch-" + std::to_string(i);
    t.Ts = when_;
    t.Asset = "BTC";
    t.Quote = "EUR";
    t.Price = D("2");
    t.Value = D("4");
    t.Status = "imported";
    ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
  }
  ASSERT_EQ(Post("/conversion/start", json::object())["result"], true);
  ASSERT_TRUE(WaitConverted(1));
  EXPECT_EQ(*store_.Count<TradeRow>("user_id = ? AND status = 'converted' AND value_c = '4'", {uid_}),
            static_cast<std::int64_t>(trades.size()));

  // A row the store refuses: the other two of its batch are saved.
  const bool sqlite = GetParam() == db::Dialect::kSQLite;
  ASSERT_TRUE(store_
                  .Exec(sqlite ? "CREATE TRIGGER refuse_boom BEFORE UPDATE ON taxes_trade "
                                 "WHEN NEW.conversion_error = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END"
                               : "ALTER TABLE taxes_trade ADD CONSTRAINT refuse_boom CHECK (conversion_error <> 'boom')")
                  .ok());
  std::vector<TradeRow> three(trades.begin(), trades.begin() + 3);
  for (std::size_t i = 0; i < three.size(); ++i) {
    three[i].Status = "error";
    three[i].ConversionError = i == 1 ? "boom" : "saved " + std::to_string(i);
  }
  std::vector<std::size_t> failed;
  taxes::SaveConversions(store_, three, [&](std::size_t i, const global::Error& err) {
    EXPECT_TRUE(err) << "a failure without an error";
    failed.push_back(i);
  });
  EXPECT_EQ(failed, std::vector<std::size_t>{1});
  auto stored = [&](const TradeRow& t) { return store_.First<TradeRow>("id = ?", {t.ID})->ConversionError; };
  EXPECT_EQ(stored(three[0]), "saved 0");
  EXPECT_EQ(stored(three[1]), "") << "the refused row keeps what it had";
  EXPECT_EQ(stored(three[2]), "saved 2");
}

TEST_P(TaxesConversion, LookupsTryWindowsChainsAndTheCache) {
  // The shortest window with a candle ends the requests for a hop.
  Route("ETH", "EUR");
  Price("ETH/EUR", {"3000.25", "3100", 120});
  json one = ConvertValue("ETH", "EUR", "2", "2024-03-01T12:30:42Z");
  ASSERT_EQ(one["result"], true) << one;
  EXPECT_EQ(one["data"], json({{"convertedValue", "6000.5"}, {"convertedBy", "ETH/EUR"}, {"price", "3000.25"}}));
  auto asked = AskedSoFar();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].window, 5);
  EXPECT_EQ(asked[1].window, 60);
  EXPECT_EQ(asked[2].window, 120);
  EXPECT_EQ(asked[2].end_ms, when_.Truncate(std::chrono::minutes(1)).UnixMilli());
  EXPECT_EQ(asked[2].end_text.find('.'), std::string::npos) << asked[2].end_text;
  // The same minute comes from the cache; a later second of it too.
  EXPECT_EQ(ConvertValue("ETH", "EUR", "1", "2024-03-01T12:30:05Z")["data"]["price"], "3000.25");
  EXPECT_EQ(AskedSoFar().size(), 3u);
  // A cached row is used without any request.
  PricePoint cached{.ConnectionID = venue_conn_, .Pair = "ETH/EUR", .TsMinute = when_.UnixMilli() + 3600000 - 42000,
                    .Open = D("1"), .Close = D("7")};
  ASSERT_FALSE(store_.Insert(cached));
  ASSERT_FALSE(conf::Instance("brimel_taxes").SetString(uid_, "conversion.priceSource", "close"));
  EXPECT_EQ(ConvertValue("ETH", "EUR", "1", "2024-03-01T13:30:00Z")["data"]["price"], "7");
  ASSERT_FALSE(conf::Instance("brimel_taxes").SetString(uid_, "conversion.priceSource", "Close"));
  EXPECT_EQ(ConvertValue("ETH", "EUR", "1", "2024-03-01T13:30:00Z")["data"]["price"], "1") << "only close is close";
  EXPECT_EQ(AskedSoFar().size(), 3u);

  // An inverted hop at price zero fails naming its pair.
  Route("SOL", "EUR");
  Price("SOL/EUR", {"0", "0"});
  json zero = ConvertValue("EUR", "SOL", "1", "2024-03-01T12:00:00Z");
  EXPECT_EQ(zero["code"], 1000);
  EXPECT_NE(zero["data"].get<std::string>().find("zero price encountered for SOL/EUR"), std::string::npos) << zero;

  // Six chains from X to EUR on markets without candles: five are tried,
  // each failing route left out of the next.
  for (int i = 0; i < 6; ++i) {
    const std::string mid = "M" + std::to_string(i);
    Route("X", mid);
    Route(mid, "EUR");
    Price("X/" + mid, {"1", "1", i == 2 ? 5 : 100000, i == 2});
    Price(mid + "/EUR", {"1", "1", 100000});
  }
  json failed = ConvertValue("X", "EUR", "1", "2024-03-01T12:00:00Z");
  ASSERT_EQ(failed["code"], 1000) << failed;
  const std::string text = failed["data"];
  EXPECT_EQ(text.rfind("**All routes failed for X \u2192 EUR**\n\n1. `X/M0 \u2192 M0/EUR` \u2014 no candles returned for X/M0 on "
                       "connection " + std::to_string(venue_conn_) + " at 2024-03-01 ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("(tried 5m, 60m, 120m, 180m, 240m, 300m and 360m windows)"), std::string::npos);
  EXPECT_NE(text.find("\n3. `X/M2 \u2192 M2/EUR` \u2014 failed to fetch price for X/M2 on connection"), std::string::npos);
  EXPECT_NE(text.find(": market closed\n4. `X/M3"), std::string::npos) << text;
  EXPECT_NE(text.find("\n5. `X/M4 \u2192 M4/EUR`"), std::string::npos);
  EXPECT_EQ(text.find("\n6. "), std::string::npos);
  EXPECT_EQ(text.find("M5"), std::string::npos);

  // A route on another user's connection prices nothing, and is not asked.
  Route("ADA", "EUR", other_conn_);
  Price("ADA/EUR", {"1", "1"});
  const std::size_t before = AskedSoFar().size();
  json foreign = ConvertValue("ADA", "EUR", "1", "2024-03-01T12:00:00Z");
  EXPECT_EQ(foreign["data"], "no price route found from ADA to EUR") << foreign;
  EXPECT_EQ(AskedSoFar().size(), before);

  struct Bad {
    const char* value;
    const char* ts;
    const char* message;
  };
  for (const Bad& b : {Bad{"1", "2024-03-01", "Invalid timestamp format"}, Bad{"abc", "2024-03-01T12:00:00Z", "Invalid value"}}) {
    json r = ConvertValue("ETH", "EUR", b.value, b.ts);
    EXPECT_EQ(r["code"], 1009) << r;
    EXPECT_EQ(r["data"], b.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesConversion, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
