#pragma once
// The scripted venue of the served strategy tests: one market, BTC-USD
// spot with its ticks, and one-minute candles at 105 (high 106, low 104)
// over the last three hours, so a custom range of 110 / 100 never breaks;
// and the test edition's program offering a scripted venue.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "datasrc/manager.hpp"
#include "global/json.hpp"
#include "global/time.hpp"
#include "server/this_program.hpp"
#include "testedition/fake_exchange.hpp"

namespace zelk5::yqv::testing {

inline void ScriptFlatVenue(testedition::FakeExchangeScript& venue) {
  venue.markets_cache_seconds = 0;
  venue.markets = json::Value::array(
      {{{"symbol", "BTC-USD"}, {"base", "BTC"}, {"quote", "USD"}, {"assetType", "spot"}, {"priceTick", "0.5"},
        {"quantityTick", "0.001"}, {"minQuantity", "0.002"}}});
  venue.ohlcv = [](const datasrc::core::Command&) {
    const std::int64_t now = ::global::Time::Now().Unix() / 60 * 60;
    json::Value out = json::Value::array();
    for (std::int64_t t = now - 180 * 60; t <= now; t += 60) {
      out.push_back({{"openTime", t}, {"open", "105"}, {"high", "106"}, {"low", "104"}, {"close", "105"},
                     {"volume", "1"}});
    }
    return datasrc::core::Response{.Result = true, .Data = out};
  };
}

/// A change of the program (ServedEditionTest's change_program_) that
/// offers `venue` as the built-in "venue" exchange.
inline std::function<server::Program(server::Program)> OfferingVenue(
    std::shared_ptr<testedition::FakeExchangeScript> venue) {
  return [venue = std::move(venue)](server::Program program) {
    program.slot_fillers.push_back(
        [script = venue] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, script); });
    return program;
  };
}

}  // namespace zelk5::yqv::testing
