#pragma once
// The Coinbase Exchange product list as seeding reads it, and its
// conversion into market records.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/rec.hpp"
#include "plugin_common/trading/market.hpp"

namespace markets::internal {

/// One entry of GET /products. Only id, the currencies, the increments,
/// display_name, min_market_funds, status and trading_disabled are used.
struct CoinbaseProduct {
  std::string ID;
  std::string BaseCurrency;
  std::string QuoteCurrency;
  std::string QuoteIncrement;
  std::string BaseIncrement;
  std::string DisplayName;
  std::string MinMarketFunds;
  bool MarginEnabled = false;
  bool PostOnly = false;
  bool LimitOnly = false;
  bool CancelOnly = false;
  std::string Status;
  std::string StatusMessage;
  bool TradingDisabled = false;
  bool FxStablecoin = false;
  std::string MaxSlippagePercentage;
  bool AuctionMode = false;
  std::string HighBidLimitPercentage;

  static void Describe(rec::Record<CoinbaseProduct>& r);
};

/// The digits after the first "." of a decimal text, trailing zeros
/// included ("0.01" 2, "1.50" 2, "1" 0).
std::int64_t CountDecimalPlaces(std::string_view text);

/// The spot market of a product: label, symbol, currencies, ticks, minimum
/// notional, precisions from the increments, and the status: "TRADING" for
/// an online product open for trading, else the venue's status in upper
/// case (an online product with trading disabled is "ONLINE").
plugin_common::trading::Market ParseCoinbaseProductToMarketInfo(const CoinbaseProduct& p);

}  // namespace markets::internal
