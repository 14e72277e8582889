// Markets named as objects or as trader shorthand: the shorthand grammar,
// the record's decoding wherever it is nested, and the published schema
// fragment judged by Debian's python3-jsonschema.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/agents/exchange/accounts.hpp"
#include "apps/agents/exchange/market_input.hpp"
#include "support/run_process.hpp"

namespace {

using agents::exchange::ExchangeMarketInput;
using agents::exchange::ParseMarketShorthand;

TEST(MarketShorthand, ParsesTheTradersForms) {
  struct Case {
    std::string in, symbol, asset_type;
  };
  const std::vector<Case> cases = {
      {"SOL/USDT perpetual", "SOLUSDT", "perpetual"},
      {"ETH/USDT:PERP", "ETHUSDT", "perpetual"},
      {"eth usdt futures", "ETHUSDT", "futures"},
      {"BTCUSDT", "BTCUSDT", ""},
      {"BTC-USDT", "BTC-USDT", ""},
      {"btc-perp", "BTC", "perpetual"},
      {"ETH_SWAP", "ETH", "perpetual"},
      {"XBT-PERPETUAL", "XBT", "perpetual"},
      {"BTC-PERP spot", "BTC-PERP", "spot"},
      {"spot perp BTC", "BTC", "perpetual"},
      {"SPOT btc", "BTC", "spot"},
      {"eth Options", "ETH", "option"},
      {"SWAP|sol;usdt", "SOLUSDT", "perpetual"},
      {"  ,sol.x , future ", "SOL.X", "futures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseMarketShorthand(c.in);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Symbol, c.symbol);
    EXPECT_EQ(got->AssetType, c.asset_type);
    EXPECT_EQ(got->Address, "");
  }
}

TEST(MarketShorthand, RefusesWhatLeavesNoSymbol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"perp", R"(could not parse market "perp" (no symbol))"},
      {"/", R"(could not parse market "/" (no symbol))"},
      {" -PERP ", R"(could not parse market "-PERP" (no symbol))"},
      {"spot | swap", R"(could not parse market "spot | swap" (no symbol))"},
      {"   ", "empty market"},
      {"", "empty market"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = ParseMarketShorthand(in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), want);
  }
  EXPECT_FALSE(agents::exchange::MarketKeywordAssetType("perps"));
  EXPECT_EQ(agents::exchange::MarketKeywordAssetType("Future"), "futures");
}

TEST(MarketInput, DecodesBothFormsWhereverTheRecordIsNested) {
  ExchangeMarketInput m;
  ASSERT_FALSE(rec::FromJSON(R"(" SOL/USDT perpetual ")", m));
  EXPECT_EQ(m, (ExchangeMarketInput{.Symbol = "SOLUSDT", .AssetType = "perpetual"}));

  // The object form is kept as written.
  ASSERT_FALSE(rec::FromJSON(R"({"symbol":" solusdt ","assetType":"Perpetual","address":"0xab"})", m));
  EXPECT_EQ(m, (ExchangeMarketInput{.Symbol = " solusdt ", .AssetType = "Perpetual", .Address = "0xab"}));

  ExchangeMarketInput empty{.Symbol = "x"};
  ASSERT_FALSE(rec::FromJSON("null", empty));
  EXPECT_EQ(empty.Symbol, "x") << "null leaves the record as it was";

  agents::exchange::ExchangeOrderInput order;
  ASSERT_FALSE(rec::FromJSON(R"({"market":"btc-perp","side":"buy","type":"market","quantity":"1"})", order));
  EXPECT_EQ(order.Market, (ExchangeMarketInput{.Symbol = "BTC", .AssetType = "perpetual"}));
  EXPECT_EQ(order.Quantity, "1");

  auto err = rec::FromJSON(R"({"market":"perp","side":"buy"})", order);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(could not parse market "perp" (no symbol))");
  EXPECT_TRUE(rec::FromJSON(R"({"market":12})", order)) << "neither a string nor an object";

  // Written as the plain object; the address only when set.
  EXPECT_EQ(rec::ToJSON(ExchangeMarketInput{.Symbol = "A", .AssetType = "spot"}), R"({"symbol":"A","assetType":"spot"})");
}

TEST(MarketInput, TheSchemaDescribesTheRecordsFields) {
  const json::Value schema = rec::Schema<ExchangeMarketInput>();
  EXPECT_EQ(schema["properties"]["symbol"]["description"], "venue symbol, e.g. SOLUSDT");
  EXPECT_EQ(schema["properties"]["address"]["description"], "optional on-chain address (DEX pools)");
  EXPECT_EQ(schema["properties"]["assetType"]["description"],
            "spot | perpetual | futures | option — REQUIRED for trading tools; reads may omit when unambiguous");
}

TEST(MarketSchemaFragment, IsAValidSchemaThatAcceptsBothFormsAndNothingElse) {
  const std::string fragment(agents::exchange::kMarketSchemaFragment);
  // Compact: no white space between tokens.
  for (const std::string gap : {"\": ", ", \"", "{ ", " }", "[ ", "\n"}) {
    EXPECT_EQ(fragment.find(gap), std::string::npos) << gap;
  }
  const std::string script = R"(
import json, sys, jsonschema
schema = json.loads(sys.argv[1])
jsonschema.Draft7Validator.check_schema(schema)
v = jsonschema.Draft7Validator(schema)
for line in sys.stdin:
    print("ok" if v.is_valid(json.loads(line)) else "refused")
)";
  const std::string values =
      "\"SOL/USDT perpetual\"\n"
      "{\"symbol\":\"SOLUSDT\",\"assetType\":\"perpetual\"}\n"
      "{\"symbol\":\"SOLUSDT\",\"assetType\":\"perpetual\",\"address\":\"0x1\"}\n"
      "{\"symbol\":\"SOLUSDT\"}\n"
      "{\"symbol\":\"SOLUSDT\",\"assetType\":\"perpetual\",\"venue\":\"x\"}\n"
      "{\"symbol\":\"SOLUSDT\",\"assetType\":\"perp\"}\n"
      "7\n";
  auto r = testsupport::RunProcess({"/usr/bin/python3", "-c", script, fragment}, values);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok\nok\nok\nrefused\nrefused\nrefused\nrefused");
}

}  // namespace
