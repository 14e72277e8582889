#include "trading_lib/market/candle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace market {
namespace {

TEST(Candle, JSONRoundTripKeepsDigitsAndTimes) {
  Candle c;
  c.Open = num::FromString("101.2500");
  c.High = num::FromString("1E+3");
  c.Low = num::FromString("-0.5");
  c.Close = num::FromString("100");
  c.OpenTime = global::Time::FromUnix(1700000000);
  c.CloseTime = global::Time::FromUnix(1700000059, 500000000);
  c.IsClosed = true;
  c.Index = 42;
  const std::string text = c.ToJSON();
  EXPECT_EQ(text,
            "{\"open\":\"101.2500\",\"high\":\"1E+3\",\"low\":\"-0.5\",\"close\":\"100\",\"vol\":null,"
            "\"openTime\":\"2023-11-14T22:13:20Z\",\"closeTime\":\"2023-11-14T22:14:19.5Z\","
            "\"isClosed\":true,\"index\":42}");
  auto back = Candle::FromJSON(nlohmann::json::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->ToJSON(), text);
  EXPECT_EQ(back->Vol, nullptr);
  EXPECT_EQ(back->CloseTime.Unix(), 1700000059);
}

TEST(Candle, ReadsBareNumbersAndRefusesBadValues) {
  auto ok = Candle::FromJSON(nlohmann::json::parse(R"({"close": 12.5, "vol": 3, "index": 7})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(num::Print(ok->Close), "12.5");
  EXPECT_EQ(num::Print(ok->Vol), "3");
  EXPECT_EQ(ok->Index, 7);
  EXPECT_EQ(ok->Open, nullptr);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"open": "abc"})", "candle: open: invalid decimal \"abc\""},
      {R"({"high": true})", "candle: high: expected a decimal"},
      {R"({"isClosed": 1})", "candle: isClosed: expected a boolean"},
      {R"({"index": 1.5})", "candle: index: expected an integer"},
      {R"({"openTime": 5})", "candle: openTime: expected a time"},
      {R"([])", "candle: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = Candle::FromJSON(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_FALSE(Candle::FromJSON(nlohmann::json::parse(R"({"closeTime": "yesterday"})")).ok());
}

}  // namespace
}  // namespace market
