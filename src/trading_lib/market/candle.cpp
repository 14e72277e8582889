#include "trading_lib/market/candle.hpp"

namespace market {

std::string Candle::String() const {
  return "{" + num::Print(Open) + " " + num::Print(High) + " " + num::Print(Low) + " " + num::Print(Close) + " " +
         num::Print(Vol) + "}";
}

}  // namespace market
