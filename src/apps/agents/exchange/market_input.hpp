#pragma once
// How an exchange or analysis tool names a market: the plain object
// {"symbol", "assetType", "address"} or a trader's shorthand string.
//
//   agents::exchange::ExchangeMarketInput m;
//   rec::FromJSON(R"("SOL/USDT perpetual")", m);   // {"SOLUSDT", "perpetual", ""}
//   rec::FromJSON(R"({"symbol":"BTCUSDT","assetType":"spot"})", m);
//
// The object form is kept exactly as received (no trimming, no change of
// case); the trading operations trim it and the order contract's
// validation decides whether the asset type is known.

#include <optional>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace agents::exchange {

struct ExchangeMarketInput {
  std::string Symbol;
  std::string AssetType;
  std::string Address;

  static void Describe(rec::Record<ExchangeMarketInput>& r);
  /// A JSON string is parsed as shorthand (its failure is the decoding
  /// error); any other value decodes as the plain object, null leaving the
  /// record empty.
  static global::Error DecodeJSON(const json::Value& j, ExchangeMarketInput& out, const std::string& path);
  friend bool operator==(const ExchangeMarketInput&, const ExchangeMarketInput&) = default;
};

/// The asset type a whole token names, compared in lower case: "perp",
/// "swap", "perpetual" -> "perpetual"; "spot"; "future", "futures" ->
/// "futures"; "option", "options" -> "option". Empty for any other token.
std::optional<std::string> MarketKeywordAssetType(std::string_view token);

/// Parses "SOL/USDT perpetual", "ETH/USDT:PERP", "btc-perp" and the like:
/// tokens split at runs of blank , / : ; |; keyword tokens set the asset
/// type (the last one wins) and the rest join upper-cased into the symbol;
/// without a keyword a trailing -PERP, _PERP, -PERPETUAL, _PERPETUAL, -SWAP
/// or _SWAP is cut off and means "perpetual". Fails with "empty market" or
/// "could not parse market %q (no symbol)". The address is always empty.
global::Result<ExchangeMarketInput> ParseMarketShorthand(std::string_view text);

/// The JSON schema the AI-chat tools publish for a market, compact.
extern const std::string_view kMarketSchemaFragment;

}  // namespace agents::exchange
