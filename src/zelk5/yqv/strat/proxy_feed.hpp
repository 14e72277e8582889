#pragma once
// The server's side of the strategy's seams: candles from the market proxy
// through the user's "market_proxy" connection, orders through the
// account's exchange connection, events to the owner's browsers.

#include <cstdint>
#include <functional>
#include <memory>

#include "zelk5/yqv/strat/interfaces.hpp"

namespace zelk5::yqv::strat {

/// The market proxy of `user_id`'s built-in "market_proxy" connection.
std::shared_ptr<MarketFeed> NewProxyFeed(std::uint64_t user_id);

/// The exchange data source of one connection of the user.
std::shared_ptr<OrderClient> NewExchangeOrderClient(std::uint64_t user_id, std::uint64_t connection_id);

/// Pushes each event to the owner's browsers as a user message, then hands
/// it to `hook` when one is given (the external push).
using EventHook = std::function<void(std::uint64_t user_id, std::string_view event, const json::Value& payload)>;
std::shared_ptr<EventSink> NewUserMessageSink(EventHook hook = nullptr);

}  // namespace zelk5::yqv::strat
