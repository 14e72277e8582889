#pragma once
// The six exchange tools of the AI chat (scope "ai"): four reads and two
// trades. A trade first shows the user a card and goes out only when the
// user approves it while the call is still live; a declined card answers
// kDeclined and sends nothing.
//
// Start-up calls RegisterTools once, before the server serves.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "apps/agents/exchange/accounts.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"

namespace agents::exchange {

inline constexpr std::string_view kDeclined = "Declined: no order was sent.";

/// The tools in registration order: exchange_connections, _positions,
/// _orders, _balances, _place_order, _cancel_orders.
std::vector<aichat::ScopeTool> AITools();
/// Adds AITools to the AI registry.
void RegisterTools();

/// The order card's eight lines (Connection, Market, Side, Type, Quantity,
/// Price, Trigger, Flags) for the order as the model wrote it.
std::vector<aichat::ConfirmField> ExchangeOrderConfirmFields(const datasrc::core::Connection& conn,
                                                             const ExchangeOrderInput& order);

/// "perpetual:BTCUSDT", or the symbol alone without an asset type.
std::string MarketText(const ExchangeMarketInput& m);

/// Reads a chat tool's input leniently: unknown keys are ignored, absent
/// ones stay zero, a blank input reads as {}; a failure is "invalid
/// parameters: %w".
template <class T>
global::Error DecodeToolInput(std::string_view input, T& out) {
  bool blank = true;
  for (char ch : input) blank = blank && std::isspace(static_cast<unsigned char>(ch));
  if (blank) return {};
  if (auto err = rec::FromJSON(input, out)) return global::Errorf("invalid parameters: %w", err);
  return {};
}

}  // namespace agents::exchange
