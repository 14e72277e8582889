// The analyses on candles built in the test: candle conversion, indicator
// parameters and readings at their thresholds, the overview row, swing
// pivots, level clustering, divergences, the volume profile and position
// sizing, each at the edges where a rule switches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/agents/exchange/ta_core.hpp"

namespace {

namespace ex = agents::exchange;
using market::Candle;

num::Num N(const std::string& s) { return num::FromString(s); }

Candle C(const std::string& o, const std::string& h, const std::string& l, const std::string& c,
         const std::string& v = "1", std::int64_t t = 0) {
  Candle out;
  out.Open = N(o);
  out.High = N(h);
  out.Low = N(l);
  out.Close = N(c);
  out.Vol = N(v);
  out.OpenTime = global::Time::FromUnix(t);
  return out;
}

// Candles closing at `closes`, each one unit high and low around its close,
// an hour apart.
std::vector<Candle> Closes(const std::vector<int>& closes, int volume = 1) {
  std::vector<Candle> out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const int c = closes[i];
    out.push_back(C(std::to_string(c), std::to_string(c + 1), std::to_string(c - 1), std::to_string(c),
                    std::to_string(volume), 1000 + 3600 * static_cast<std::int64_t>(i)));
  }
  return out;
}

// Candles whose highs and lows are given; closes in the middle.
std::vector<Candle> HighsLows(const std::vector<std::pair<int, int>>& hl) {
  std::vector<Candle> out;
  for (std::size_t i = 0; i < hl.size(); ++i) {
    const auto [h, l] = hl[i];
    const std::string mid = std::to_string((h + l) / 2);
    out.push_back(C(mid, std::to_string(h), std::to_string(l), mid, "1", 100 * static_cast<std::int64_t>(i)));
  }
  return out;
}

TEST(TACandles, RecordsBecomeCandlesOldestFirstAndBadNumbersFailTheFetch) {
  using plugin_common::trading::OHLCVRecord;
  const std::vector<OHLCVRecord> newest_first = {{.OpenTime = 300, .Open = "3", .High = "4", .Low = "2", .Close = "3.50", .Volume = "7"},
                                                 {.OpenTime = 100, .Open = "1", .High = "2", .Low = "0.5", .Close = "1", .Volume = "0"},
                                                 {.OpenTime = 200, .Open = "2", .High = "3", .Low = "1", .Close = "2", .Volume = "1"}};
  auto got = ex::TACandlesFromRecords(newest_first);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Only the first and last are compared: the list is reversed, not sorted.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].OpenTime.Unix(), 200);
  EXPECT_EQ((*got)[1].OpenTime.Unix(), 100);
  EXPECT_EQ((*got)[2].OpenTime.Unix(), 300);
  EXPECT_EQ(ex::TADecimalText((*got)[2].Close), "3.50");
  EXPECT_EQ(ex::TACandleRows(*got, 1), R"([{"time":300,"open":"3","high":"4","low":"2","close":"3.50","volume":"7"}])");

  struct Bad {
    const char* field;
    OHLCVRecord record;
  };
  const OHLCVRecord good{.OpenTime = 1, .Open = "1", .High = "1", .Low = "1", .Close = "1", .Volume = "1"};
  std::vector<Bad> bad = {{"open", good}, {"high", good}, {"low", good}, {"close", good}, {"volume", good}};
  bad[0].record.Open = "";
  bad[1].record.High = "1,5";
  bad[2].record.Low = "NaN";
  bad[3].record.Close = "abc";
  bad[4].record.Volume = "1e";
  for (const Bad& b : bad) {
    auto r = ex::TACandlesFromRecords({good, b.record});
    ASSERT_FALSE(r.ok()) << b.field;
    EXPECT_NE(r.error().Text().find(std::string("fetch candles: candle 1: ") + b.field + " "), std::string::npos)
        << r.error().Text();
  }
}

// Significant digits of a decimal text (leading zeros and the point
// left out, trailing zeros counted).
std::size_t Digits(const std::string& text) {
  std::size_t n = 0;
  bool started = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') continue;
    started = started || ch != '0';
    n += started;
  }
  return n;
}

TEST(TACandles, DecimalTextHasAtMostTheContextsDigitsAndZeroIsZero) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"3.50", "3.50"},
      {"0E-2029", "0"},
      {"-0.000", "0"},
      {"0E+7", "0"},
      {"1E+3", "1000"},
      {"0.00012", "0.00012"},
      {"1.2345678901234567890", "1.234567890123457"},
      {"-98765432109876543.21", "-98765432109876540"},
      {"70.00000000000000", "70.00000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const num::Num x = N(c.in);
    ASSERT_FALSE(num::IsNaN(x));
    EXPECT_EQ(ex::TADecimalText(x), c.want);
  }
  EXPECT_EQ(ex::TADecimalText(num::NaN()), "NaN");
}

// On a market that never moves the averages' differences are zeros whose
// exponent falls with every step; every reply still carries short numbers.
TEST(TAIndicators, FlatMarketValuesStayShort) {
  const std::vector<Candle> flat = Closes(std::vector<int>(300, 100));
  for (const char* name : {"sma", "ema", "rsi", "macd", "atr", "bollinger", "stochastic", "adx", "obv", "vwap", "roc",
                           "aroon"}) {
    SCOPED_TRACE(name);
    auto r = ex::TAComputeIndicator(flat, name, 0, 0, 100, 0);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    for (const auto& [key, value] : r->Current) {
      EXPECT_LE(Digits(value), 16u) << key << " " << value;
      EXPECT_LE(value.size(), 24u) << key << " " << value;
    }
    for (const auto& [key, list] : r->Series) {
      for (const auto& value : list) {
        EXPECT_LE(Digits(value), 16u) << key << " " << value;
        EXPECT_LE(value.size(), 24u) << key << " " << value.substr(0, 40);
      }
    }
  }
  auto macd = ex::TAComputeIndicator(flat, "macd", 0, 0, 100, 0);
  ASSERT_TRUE(macd.ok());
  EXPECT_EQ(macd->Current.at("line"), "0");
  EXPECT_EQ(macd->Current.at("signal"), "0");
  EXPECT_EQ(macd->Current.at("hist"), "0");
  EXPECT_EQ(macd->Series.at("hist").back(), "0");
  // A hundred values of each of three series: a few kilobytes at most.
  EXPECT_LT(macd->ToJSON().size(), 4000u);
  EXPECT_EQ(ex::TAOverviewRow(flat, "1h")["macdHist"], "0");
}

TEST(TACandles, IndicatorFetchSizesStayWithinTheirBounds) {
  struct Case {
    const char* name;
    std::int64_t period;
    std::int64_t want;
  };
  // The name is lower-cased but not trimmed: " bb" sizes like any other.
  const Case cases[] = {{"rsi", 0, 160},   {"sma", 200, 470}, {"BB", 20, 160},   {"bollinger", 300, 360},
                        {"adx", 99, 160},  {"MACD", 0, 160},  {"ema", 480, 1000}, {" bb", 300, 670}};
  for (const Case& c : cases) EXPECT_EQ(ex::TAIndicatorFetchSize(c.name, c.period), c.want) << c.name;
}

TEST(TACandles, MarketIdentityAndConnectionChoice) {
  std::vector<ex::Market> markets(3);
  markets[0].Symbol = markets[1].Symbol = "SOLUSDT";
  markets[0].AssetType = "spot";
  markets[1].AssetType = "perpetual";
  markets[2].Symbol = "BTCUSDT";
  markets[2].AssetType = "perpetual";
  markets[2].Address = "0xabc";

  ex::Market sol{.Symbol = "SOLUSDT"};
  EXPECT_EQ(ex::TAResolveMarketIdentity(markets, sol).Text(),
            "market \"SOLUSDT\" is ambiguous on this connection (assetTypes: perpetual, spot) — specify assetType");
  ex::Market none{.Symbol = "XRPUSDT"};
  EXPECT_EQ(ex::TAResolveMarketIdentity(markets, none).Text(),
            "no market \"XRPUSDT\" on this connection — check the symbol, or pass assetType (spot | perpetual | "
            "futures | option)");
  ex::Market btc{.Symbol = "BTCUSDT"};
  EXPECT_FALSE(ex::TAResolveMarketIdentity(markets, btc));
  EXPECT_EQ(btc.AssetType, "perpetual");
  EXPECT_EQ(btc.Address, "0xabc");
  ex::Market given{.Symbol = "NOPE", .AssetType = "spot"};
  EXPECT_FALSE(ex::TAResolveMarketIdentity(markets, given));
  EXPECT_FALSE(ex::TAFindMarket(markets, given).has_value());
  EXPECT_EQ(ex::TAFindMarket(markets, {.Symbol = "SOLUSDT", .AssetType = "perpetual"})->AssetType, "perpetual");

  using datasrc::core::Connection;
  auto conn = [](std::uint64_t id, std::vector<std::string> f) { return Connection{.ID = id, .Features = std::move(f)}; };
  struct Case {
    std::vector<Connection> conns;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {{conn(1, {"getOHLCV"}), conn(2, {"getOHLCV", "createOrders"})}, 2},
      {{conn(1, {"getOHLCV", "createOrders"}), conn(2, {"getOHLCV", "createOrders"})}, 1},
      {{conn(1, {"createOrders"}), conn(2, {"getOHLCV"}), conn(3, {"getohlcv", "createOrders"})}, 2},
      {{conn(1, {"createOrders"})}, 0},
  };
  for (const Case& c : cases) {
    const Connection* got = ex::TAChooseConnection(c.conns);
    EXPECT_EQ(got == nullptr ? 0 : got->ID, c.want);
  }
}

TEST(TAIndicators, NamesParametersAndTails) {
  const std::vector<Candle> sixty = Closes(std::vector<int>(60, 50));
  EXPECT_EQ(ex::TAComputeIndicator(Closes({1, 2, 3, 4}), "sma", 0, 0, 0, 0).error().Text(),
            "need at least 5 candles, got 4");
  EXPECT_EQ(ex::TAComputeIndicator(sixty, "wma", 0, 0, 0, 0).error().Text(),
            "unknown indicator \"wma\" (supported: sma ema rsi macd atr bollinger stochastic adx obv vwap roc "
            "aroon)");

  auto rsi = ex::TAComputeIndicator(sixty, " RSI ", 0, 0, 0, 0);
  ASSERT_TRUE(rsi.ok());
  EXPECT_EQ(rsi->Indicator, "rsi");
  EXPECT_EQ(rsi->Params, json::Value({{"period", 14}}));
  EXPECT_EQ(rsi->Series.at("rsi").size(), 20u);

  struct Tail {
    std::int64_t tail;
    std::size_t want;
  };
  for (const Tail& t : {Tail{0, 20}, Tail{101, 20}, Tail{100, 60}, Tail{7, 7}}) {
    EXPECT_EQ(ex::TAComputeIndicator(sixty, "ema", 5, 0, t.tail, 0)->Series.at("ema").size(), t.want) << t.tail;
  }
  const std::vector<Candle> many = Closes(std::vector<int>(150, 50));
  EXPECT_EQ(ex::TAComputeIndicator(many, "ema", 5, 0, 100, 0)->Series.at("ema").size(), 100u);

  auto bb = ex::TAComputeIndicator(sixty, "bb", 0, 0, 0, 0);
  EXPECT_EQ(bb->Indicator, "bb");
  EXPECT_EQ(json::Dump(bb->Params), R"({"mult":2,"period":20})");
  auto stoch = ex::TAComputeIndicator(sixty, "stoch", 0, 0, 0, 0);
  EXPECT_EQ(json::Dump(stoch->Params), R"({"d":3,"period":14})");
  auto macd = ex::TAComputeIndicator(sixty, "macd", 50, 0, 0, 0);
  EXPECT_EQ(json::Dump(macd->Params), R"({"fast":12,"signal":9,"slow":26})");
  auto obv = ex::TAComputeIndicator(sixty, "obv", 0, 0, 0, 0);
  EXPECT_EQ(obv->ToJSON().find("\"params\""), std::string::npos) << obv->ToJSON();
  auto vwap = ex::TAComputeIndicator(sixty, "vwap", 0, 0, 0, 0);
  EXPECT_EQ(json::Dump(vwap->Params), R"({"mode":"rolling","period":20})");

  auto aroon = ex::TAComputeIndicator(Closes({5, 6, 7, 8, 9, 10}), "aroon", 0, 0, 0, 0);
  EXPECT_EQ(aroon->Reading, "not enough data yet");
  EXPECT_EQ(aroon->Current.at("up"), "NaN");
  EXPECT_EQ(aroon->Current.at("down"), "NaN");

  auto sma = ex::TAComputeIndicator(sixty, "sma", 0, 0, 0, 0);
  EXPECT_EQ(sma->Reading, "price sits exactly on the SMA");
  EXPECT_EQ(ex::TAReadingPriceVsMA(N("110"), N("100"), "EMA"), "price is 10.0% above the EMA");
  EXPECT_EQ(ex::TAReadingPriceVsMA(N("90"), N("100"), "VWAP"), "price is 10.0% below the VWAP");
  EXPECT_EQ(ex::TAPercent(N("1"), N("0")), "NaN");
  EXPECT_EQ(ex::TAPercent(N("1"), num::NaN()), "NaN");

  // Four changes of +7 -3 +7 -3 seed RSI(4) at exactly 70.
  auto seventy = ex::TAComputeIndicator(Closes({100, 107, 104, 111, 108}), "rsi", 4, 0, 0, 0);
  ASSERT_TRUE(seventy.ok());
  EXPECT_EQ(seventy->Current.at("rsi"), "70.00000000000000");
  EXPECT_EQ(seventy->Reading, "RSI 70.00000000000000 — overbought (>=70)");
  // The reading's ">=" is escaped in the reply text.
  EXPECT_NE(seventy->ToJSON().find("overbought (\\u003e=70)"), std::string::npos) << seventy->ToJSON();
}

TEST(TAIndicators, ReadingsSwitchAtTheirThresholds) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {ex::TAReadingRSI(N("70")), "RSI 70 — overbought (>=70)"},
      {ex::TAReadingRSI(N("69.99")), "RSI 69.99 — neutral"},
      {ex::TAReadingRSI(N("30")), "RSI 30 — oversold (<=30)"},
      {ex::TAReadingRSI(num::NaN()), "not enough data yet"},
      {ex::TAReadingStochastic(N("80")), "%K in the overbought zone (≥80)"},
      {ex::TAReadingStochastic(N("20")), "%K in the oversold zone (≤20)"},
      {ex::TAReadingStochastic(N("50")), "%K mid-range"},
      {ex::TAReadingADX(N("25"), N("30"), N("10")), "strong trend, +DI above \u2212DI (uptrend)"},
      {ex::TAReadingADX(N("25"), N("10"), N("10")), "strong trend, \u2212DI above +DI (downtrend)"},
      {ex::TAReadingADX(N("24.9"), N("30"), N("10")), "weak/no trend (ADX < 25)"},
      {ex::TAReadingBollinger(N("1")), "price sits at 100% of the band width"},
      {ex::TAReadingBollinger(N("1.01")), "price closed above the upper band"},
      {ex::TAReadingBollinger(N("-0.2")), "price closed below the lower band"},
      {ex::TAReadingBollinger(N("0.25")), "price sits at 25.00% of the band width"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TAIndicators, OverviewRowWithoutEMA50StillCarriesTheIndicators) {
  std::vector<int> closes;
  for (int i = 0; i < 30; ++i) closes.push_back(100 + (i % 4) * 2 - i / 3);
  const json::Value row = ex::TAOverviewRow(Closes(closes, 5), "4h");
  EXPECT_EQ(row["trend"], "insufficient data");
  EXPECT_EQ(row["timeframe"], "4h");
  for (const char* key : {"rsi14", "macdHist", "atrPercent", "bollingerPercentB", "adx14"}) {
    EXPECT_TRUE(row.contains(key)) << key;
  }
  EXPECT_NE(row["rsi14"], "NaN");
  const json::Value short_row = ex::TAOverviewRow(Closes({1, 2, 3, 4}), "1d");
  EXPECT_EQ(short_row.size(), 3u) << short_row;
}

TEST(TAStructure, SwingPivotsNeedAStrictWindowOnBothSides) {
  std::vector<std::pair<int, int>> ten(10, {10, 5});
  ten[5] = {20, 1};
  EXPECT_TRUE(ex::TASwingPivots(HighsLows(ten), 5).empty());
  auto eleven = ten;
  eleven.push_back({10, 5});
  eleven[4] = {15, 2};  // bar 4 has only four bars on its left
  const auto pivots = ex::TASwingPivots(HighsLows(eleven), 5);
  // Bar 5 is an outside bar: the highest high and the lowest low of its window,
  // recorded once, as a high.
  ASSERT_EQ(pivots.size(), 1u);
  EXPECT_EQ(pivots[0].Index, 5u);
  EXPECT_TRUE(pivots[0].High);
  EXPECT_EQ(pivots[0].PriceS, "20");
  EXPECT_EQ(pivots[0].Time, 500);

  // Equal highs five bars apart disqualify both; one lower and the other
  // one is a swing high.
  std::vector<std::pair<int, int>> equal(16, {10, 5});
  equal[5] = {20, 5};
  equal[10] = {20, 5};
  EXPECT_TRUE(ex::TASwingPivots(HighsLows(equal), 5).empty());
  equal[10] = {19, 5};
  const auto one = ex::TASwingPivots(HighsLows(equal), 5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Index, 5u);
}

TEST(TAStructure, LevelsClusterByRunningMean) {
  auto pivot = [](const char* price, std::int64_t t) {
    return ex::TAPivot{.Time = t, .Price = N(price), .PriceS = price};
  };
  const auto levels = ex::TAClusterLevels({pivot("100", 1), pivot("100.4", 3), pivot("100.9", 2)}, N("100.2"), 0.5);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].ToJSON(), R"({"price":"100.9","touches":1,"kind":"resistance","lastTouch":2})");
  // A mean equal to the close is support.
  EXPECT_EQ(levels[1].ToJSON(), R"({"price":"100.2","touches":2,"kind":"support","lastTouch":3})");
}

TEST(TAStructure, DivergencesNeedAKnownOscillator) {
  const auto candles = Closes(std::vector<int>(40, 10));
  EXPECT_EQ(ex::TADivergences(candles, "RSI", 5).error().Text(), "oscillator must be rsi or macd");
  auto none = ex::TADivergences(candles, "macd", 5);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, json::Value::array());
}

TEST(TAProfile, BinsPointOfControlAndValueArea) {
  EXPECT_EQ(ex::TAVolumeProfile(std::vector<market::Candle>{C("1", "2", "1", "1")}, 5).error().Text(), "need at least 2 candles");
  const std::string degenerate = "degenerate window (zero range or zero volume)";
  EXPECT_EQ(ex::TAVolumeProfile(std::vector<market::Candle>{C("1", "2", "2", "2"), C("2", "2", "2", "2")}, 5).error().Text(), degenerate);
  EXPECT_EQ(ex::TAVolumeProfile(std::vector<market::Candle>{C("1", "3", "1", "2", "0"), C("2", "4", "2", "3", "0")}, 5).error().Text(),
            degenerate);

  auto one = ex::TAVolumeProfile(std::vector<market::Candle>{C("1", "3", "1", "2", "4"), C("2", "4", "2", "3", "6")}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(json::Dump(*one),
            R"({"bins":[{"high":"4","inValueArea":true,"isPOC":true,"low":"1","percent":"100","volume":"10"}],)"
            R"("poc":"1","valueAreaHigh":"4","valueAreaLow":"1"})");

  // Range 0..30 in three bins of 10; volumes 5, 10, 5 (target 14): the
  // middle bin, then the lower one on the tie. A typical price at the highest
  // high lands in the top bin.
  auto three = ex::TAVolumeProfile(std::vector<market::Candle>{C("5", "5", "0", "5", "5"), C("15", "15", "15", "15", "10"),
                                    C("30", "30", "30", "30", "5")},
                                   3);
  ASSERT_TRUE(three.ok());
  const json::Value& bins = (*three)["bins"];
  EXPECT_EQ(bins[2]["volume"], "5");
  EXPECT_EQ(bins[1]["isPOC"], true);
  EXPECT_EQ(bins[0]["inValueArea"], true);
  EXPECT_EQ(bins[2]["inValueArea"], false);
  EXPECT_EQ((*three)["valueAreaLow"], "0");
  EXPECT_EQ((*three)["valueAreaHigh"], "20");
  EXPECT_EQ((*three)["poc"], "10");
}

TEST(TASizing, RiskStopsTicksAndMinimums) {
  std::vector<Candle> candles;
  for (int i = 0; i < 20; ++i) candles.push_back(C("100", "100", "100", "100"));
  for (const char* risk : {"0", "-5", "abc", "NaN", ""}) {
    EXPECT_EQ(ex::TAPositionSize(candles, risk, "90", std::nullopt, 0).error().Text(),
              "riskAmount must be a positive decimal string")
        << risk;
  }
  EXPECT_EQ(ex::TAPositionSize(candles, "10", "x", std::nullopt, 0).error().Text(),
            "stopPrice must be a positive decimal string");
  EXPECT_EQ(ex::TAPositionSize(candles, "10", "", std::nullopt, 0).error().Text(),
            "provide either stopPrice or atrMultiple");
  const std::string zero = "stop distance is zero (stop equals the entry price)";
  EXPECT_EQ(ex::TAPositionSize(candles, "10", "100", std::nullopt, 0).error().Text(), zero);
  EXPECT_EQ(ex::TAPositionSize(candles, "10", "", std::nullopt, 1.5).error().Text(), zero);
  EXPECT_EQ(ex::TAPositionSize({candles.begin(), candles.begin() + 10}, "10", "", std::nullopt, 1.5).error().Text(),
            "not enough candles for ATR(14)");

  // 1.23456 = 1.23456 / 1.
  auto both = ex::TAPositionSize(candles, "1.23456", "99", std::nullopt, 2.5);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(json::Dump(*both),
            R"({"atrMultiple":2.5,"effectiveRisk":"1.23456","entryPrice":"100","notional":"123.45600","quantity":"1.23456",)"
            R"("rawQuantity":"1.23456","stopDistance":"1","stopPriceAbove":"101","stopPriceBelow":"99"})");

  ex::Market meta;
  meta.QuantityTick = " 0.001 ";
  meta.MinQuantity = "";
  auto ticked = ex::TAPositionSize(candles, "1.23456", "99", meta, 0);
  ASSERT_TRUE(ticked.ok());
  // The floored quantity keeps the digits of the arithmetic.
  EXPECT_EQ((*ticked)["quantity"], "1.23400");
  EXPECT_EQ((*ticked)["rawQuantity"], "1.23456");
  EXPECT_EQ((*ticked)["quantityTick"], " 0.001 ");
  EXPECT_EQ((*ticked)["minQuantity"], "");
  meta.MinQuantity = "2";
  EXPECT_EQ(ex::TAPositionSize(candles, "1.23456", "99", meta, 0).error().Text(),
            "quantity 1.23400 is below the market minimum 2 — raise the risk or tighten the stop");

  // Ticks and minimums that cannot be used are refused; nothing divides by them.
  struct Bad {
    const char* tick;
    const char* min;
    const char* want;
  };
  const Bad bad[] = {{"0", "", "market quantityTick \"0\" is not a positive decimal"},
                     {"abc", "", "market quantityTick \"abc\" is not a positive decimal"},
                     {"-0.1", "", "market quantityTick \"-0.1\" is not a positive decimal"},
                     {"0.001", "two", "market minQuantity \"two\" is not a decimal"}};
  for (const Bad& b : bad) {
    meta.QuantityTick = b.tick;
    meta.MinQuantity = b.min;
    EXPECT_EQ(ex::TAPositionSize(candles, "1.23456", "99", meta, 0).error().Text(), b.want);
  }
}

}  // namespace
