#include "plugin_common/trading/market.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/mapstruct.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace trading = plugin_common::trading;
using trading::Market;

const std::filesystem::path kTestData = MARKET_TESTDATA_DIR;

std::string Golden(const std::string& name) {
  std::string text = testsupport::ReadFile((kTestData / name).string());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every field set to a value that is not empty, so that every key appears.
Market Full() {
  return {.Label = "PERP BTC",
          .Symbol = "BTC-PERP",
          .Base = "BTC",
          .Quote = "USD",
          .AssetType = "inverse_perpetual",
          .Address = "0x5f3b",
          .PriceTick = "0.10",
          .QuantityTick = "0.1",
          .MinQuantity = "0.1",
          .MaxQuantity = "1000000",
          .MinNotional = "0.00000001",
          .MaxNotional = "5000000",
          .MakerFee = "-0.00025",
          .TakerFee = "0.00075",
          .LiquidationFee = "0.005",
          .MaxLeverage = "100",
          .InitialMarginRate = "0.01",
          .MaintenanceMarginRate = "0.005",
          .FundingInterval = 28800,
          .FundingCap = "0.0375",
          .FundingFloor = "-0.0375",
          .ContractSize = "100",
          .ContractSizeAsset = "USD",
          .ExpiryTimestamp = 1735286400,
          .Status = "TRADING",
          .QuantityDenomination = "contracts",
          .SettlementAsset = "BTC",
          .PricePrecision = 2,
          .QuantityPrecision = 1};
}

TEST(MarketJSON, EveryKeyInOrderWithDecimalTextsAsWritten) {
  EXPECT_EQ(rec::ToJSON(Full()), Golden("market_full.json"));
  Market back;
  ASSERT_FALSE(rec::FromJSON(Golden("market_full.json"), back));
  EXPECT_EQ(back, Full());
}

TEST(MarketJSON, EmptyMarketKeepsOnlyTheKeysThatAreNeverLeftOut) {
  EXPECT_EQ(rec::ToJSON(Market{}), Golden("market_empty.json"));
  // A decimal text "0" is a value, not an empty one.
  Market zero{.MaxQuantity = "0"};
  EXPECT_NE(rec::ToJSON(zero).find(R"("maxQuantity":"0")"), std::string::npos);
}

TEST(MarketJSON, ParameterMapsUseTheWireKeys) {
  auto map = json::Parse(Golden("market_full.json"));
  ASSERT_TRUE(map.ok());
  Market m;
  auto err = global::MapToStruct(*map, m);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m, Full());
  json::Value out;
  ASSERT_FALSE(global::StructToMap(m, out));
  EXPECT_EQ(out, *map);
}

TEST(AssetType, ValidAndDerivativeAreExactAndCaseSensitive) {
  struct Case {
    std::string type;
    bool valid;
    bool derivative;
  };
  const Case cases[] = {
      {"spot", true, false},           {"perpetual", true, true},         {"futures", true, true},
      {"option", true, false},         {"inverse_perpetual", true, true}, {"inverse_futures", true, true},
      {"Spot", false, false},          {"", false, false},                {"spot ", false, false},
      {"PERPETUAL", false, false},     {"future", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    trading::AssetType t(c.type);
    EXPECT_EQ(t.Valid(), c.valid);
    EXPECT_EQ(t.IsDerivative(), c.derivative);
  }
}

TEST(Market, KeyAndUsesContracts) {
  EXPECT_EQ((Market{.Symbol = "S", .AssetType = "spot", .Address = "A"}).Key(), "spot:S@A");
  EXPECT_EQ((Market{.Symbol = "BTC-USD", .AssetType = "perpetual"}).Key(), "perpetual:BTC-USD");
  EXPECT_EQ((Market{.Symbol = "BTC-USD"}).Key(), ":BTC-USD");

  EXPECT_TRUE((Market{.QuantityDenomination = "contracts"}).UsesContracts());
  EXPECT_FALSE((Market{.QuantityDenomination = "Contracts"}).UsesContracts());
  EXPECT_FALSE((Market{.QuantityDenomination = "base"}).UsesContracts());
  EXPECT_FALSE(Market{}.UsesContracts());
}

TEST(FindMarket, PicksTheOneMarketTheReferenceNames) {
  const std::vector<Market> list = {
      {.Symbol = "BTC-USD", .AssetType = "spot"},
      {.Symbol = "BTC-USD", .AssetType = "perpetual"},
      {.Symbol = "ETH-USD", .AssetType = "spot"},
      {.Symbol = "PEPE-SOL", .AssetType = "spot", .Address = "A1"},
      {.Symbol = "PEPE-SOL", .AssetType = "spot", .Address = "A2"},
      {.Symbol = "WIF-SOL", .AssetType = "spot", .Address = "A3"},
  };
  struct Case {
    std::string name;
    Market ref;
    std::string want_key;    // the market found
    std::string want_error;  // or the failure
  };
  const Case cases[] = {
      {"no symbol, no address", {.AssetType = "spot"}, "", "market reference needs a symbol or an address"},
      {"not found, symbol is case-sensitive", {.Symbol = "btc-usd"}, "", "market btc-usd not found"},
      {"not found with type", {.Symbol = "DOGE-USD", .AssetType = "spot"}, "", "market spot DOGE-USD not found"},
      {"not found by address", {.Address = "A9"}, "", "market @A9 not found"},
      {"not found by symbol and address", {.Symbol = "PEPE-SOL", .AssetType = "spot", .Address = "A3"}, "",
       "market spot PEPE-SOL @A3 not found"},
      {"ambiguous symbol", {.Symbol = "BTC-USD"}, "",
       R"(market "BTC-USD" is ambiguous (spot:BTC-USD, perpetual:BTC-USD): specify assetType)"},
      {"ambiguous names the asset type for an address too", {.Symbol = "PEPE-SOL", .AssetType = "spot"}, "",
       R"(market "PEPE-SOL" is ambiguous (spot:PEPE-SOL@A1, spot:PEPE-SOL@A2): specify assetType)"},
      {"the asset type settles it", {.Symbol = "BTC-USD", .AssetType = "perpetual"}, "perpetual:BTC-USD", ""},
      {"a unique symbol", {.Symbol = "ETH-USD"}, "spot:ETH-USD", ""},
      {"symbol and address must both agree", {.Symbol = "PEPE-SOL", .Address = "A2"}, "spot:PEPE-SOL@A2", ""},
      {"address alone", {.Address = "A3"}, "spot:WIF-SOL@A3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = trading::FindMarket(list, c.ref);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->Key(), c.want_key);
    } else {
      ASSERT_FALSE(got.ok()) << got->Key();
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(FindMarket, ReferenceTextTrimsItsBlanks) {
  EXPECT_EQ(trading::DescribeMarketRef({.Symbol = "BTC-USD", .AssetType = "spot"}), "spot BTC-USD");
  EXPECT_EQ(trading::DescribeMarketRef({.Symbol = "BTC-USD"}), "BTC-USD");
  EXPECT_EQ(trading::DescribeMarketRef({.Address = "A"}), "@A");
  EXPECT_EQ(trading::DescribeMarketRef({.AssetType = "spot", .Address = "A"}), "spot  @A");
  EXPECT_EQ(trading::DescribeMarketRef({.Symbol = " X ", .AssetType = ""}), "X");
}

}  // namespace
