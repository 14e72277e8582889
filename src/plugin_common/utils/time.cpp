#include "plugin_common/utils/time.hpp"

#include "global/timebucket.hpp"

namespace plugin_common::utils {

// One implementation for host and plugins: a second copy of the calendar
// arithmetic could drift, and candles would then open at different times on
// the two sides of the contract.

global::Time StartOfMinute(const global::Time& t) { return global::StartOfMinute(t); }
global::Time StartOfHour(const global::Time& t) { return global::StartOfHour(t); }
global::Time StartOfDay(const global::Time& t) { return global::StartOfDay(t); }
global::Time StartOfWeek(const global::Time& t) { return global::StartOfWeek(t); }
global::Time StartOfMonth(const global::Time& t) { return global::StartOfMonth(t); }
global::Time StartOfYear(const global::Time& t) { return global::StartOfYear(t); }

}  // namespace plugin_common::utils
