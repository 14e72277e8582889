#include "apps/market_proxy/types/candle.hpp"

namespace market_proxy {

void Candle::Describe(rec::Record<Candle>& r) {
  r.Name("types.Candle");
  r.Field("Symbol", &Candle::Symbol).Json("symbol");
  r.Field("OpenTime", &Candle::OpenTime).Json("time");
  r.Field("Open", &Candle::Open).Json("open");
  r.Field("High", &Candle::High).Json("high");
  r.Field("Low", &Candle::Low).Json("low");
  r.Field("Close", &Candle::Close).Json("close");
  r.Field("Volume", &Candle::Volume).Json("volume");
  r.Field("IsClosed", &Candle::IsClosed).Json("isClosed").OmitEmpty();
}

}  // namespace market_proxy
