#include "plugin_common/trading/ohlcv.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace plugin_common::trading {
namespace {

TEST(OHLCVRecord, GoldenJSON) {
  OHLCVRecord open{.OpenTime = 1710115200, .Open = "65000.10", .High = "65100", .Low = "64950.5",
                   .Close = "65010.00", .Volume = "12.34500000"};
  // Checked by hand against the candle record's declaration: openTime,
  // open, high, low, close, volume in that order and always written (the
  // open time as whole seconds, the prices and volume as the text given,
  // an empty text as ""), isClosed last and left out while false.
  testing::ExpectGolden("ohlcv_open", rec::ToJSON(open));
  open.IsClosed = true;
  testing::ExpectGolden("ohlcv_closed", rec::ToJSON(open));
  testing::ExpectGolden("ohlcv_zero", rec::ToJSON(OHLCVRecord{}));
}

TEST(OHLCVRecord, DecodesSecondsAndText) {
  OHLCVRecord r;
  auto err = rec::FromJSON(R"({"openTime":60,"open":"1.0","high":"2","low":"0.5","close":"1.5",
                               "volume":"0.00000000","isClosed":true})",
                           r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r, (OHLCVRecord{60, "1.0", "2", "0.5", "1.5", "0.00000000", true}));
}

}  // namespace
}  // namespace plugin_common::trading
