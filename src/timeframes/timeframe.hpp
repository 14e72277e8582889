#pragma once
// The host's timeframe is the plugin contract's one type, so a timeframe
// that a plugin parses and one that the host stores align their candles
// alike. Its `Unit` reads and writes itself as a database value (the
// letter), which the table `timeframes` uses.
//
//   auto tf = timeframes::TimeframeFromString("4h");
//   tf->NextOpen(global::Time::Now());

#include "plugin_common/trading/timeframe.hpp"

namespace timeframes {

using Timeframe = plugin_common::trading::Timeframe;
using Unit = plugin_common::trading::Unit;
using Zone = plugin_common::trading::Zone;
using plugin_common::trading::TimeframeFromString;

}  // namespace timeframes
