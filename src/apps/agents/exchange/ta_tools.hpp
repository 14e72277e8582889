#pragma once
// The seven read-only market-analysis tools: in the AI chat (scope "ai",
// registered at start-up in every edition) and on the terminal MCP server
// (scope "agents.marketdata.read", declared when the agents app is set up).
// Both fetch the candles of the caller's own connections and answer the
// reply envelope of ta_core.hpp.

#include <vector>

#include "aichat/registry.hpp"
#include "global/error.hpp"

namespace agents::exchange {

/// market_candles, ta_indicator, ta_pivots, ta_overview, ta_divergence,
/// volume_profile, position_size, in this order.
std::vector<aichat::ScopeTool> TAAITools();
/// Adds TAAITools to the AI registry.
void RegisterTATools();

/// Declares the seven tools on the MCP server; the first failed declaration
/// ends the registration and is returned (those before it stay).
global::Error RegisterTAMCPTools();

}  // namespace agents::exchange
