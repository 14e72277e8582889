#include "plugin_common/trading/ohlcv.hpp"

namespace plugin_common::trading {

void OHLCVRecord::Describe(rec::Record<OHLCVRecord>& r) {
  r.Name("trading.OHLCVRecord");
  r.Field("OpenTime", &OHLCVRecord::OpenTime).Json("openTime");
  r.Field("Open", &OHLCVRecord::Open).Json("open");
  r.Field("High", &OHLCVRecord::High).Json("high");
  r.Field("Low", &OHLCVRecord::Low).Json("low");
  r.Field("Close", &OHLCVRecord::Close).Json("close");
  r.Field("Volume", &OHLCVRecord::Volume).Json("volume");
  r.Field("IsClosed", &OHLCVRecord::IsClosed).Json("isClosed").OmitEmpty();
}

}  // namespace plugin_common::trading
