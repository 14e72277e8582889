#pragma once
// The names of the strategy's browser-socket events. Every event goes to
// the browsers of the trigger's owner.

#include <string>
#include <vector>

namespace zelk5::yqv::types {

inline constexpr const char* kEventStratStateUpdate = "yqv_strat_state_update";
inline constexpr const char* kEventStratUpdate = "yqv_strat_update";
inline constexpr const char* kEventRangeUpdated = "yqv_range_updated";
inline constexpr const char* kEventSignalCreated = "yqv_signal_created";
inline constexpr const char* kEventTradeOpened = "yqv_trade_opened";
inline constexpr const char* kEventTradeFailed = "yqv_trade_failed";
inline constexpr const char* kEventScaleOutExecuted = "yqv_scale_out_executed";
inline constexpr const char* kEventPositionClosed = "yqv_position_closed";

/// The eight names above in registration order.
const std::vector<std::string>& EventNames();

/// Adds the names to the browser socket's event register; once, at start.
void RegisterEvents();

}  // namespace zelk5::yqv::types
