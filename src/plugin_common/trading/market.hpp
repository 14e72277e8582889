#pragma once
// Markets as exchange plugins and the host both describe them: one tradable
// instrument of one venue (a spot pair, a perpetual or dated future, an
// option, an on-chain token pair). Plugins return lists of `Market` and get
// them back inside command parameters, so the JSON form below is part of the
// plugin wire:
//
//   {"label":"BTC/USD","symbol":"BTC-USD","base":"BTC","quote":"USD",
//    "assetType":"spot","priceTick":"0.01","quantityTick":"0.00000001",
//    "minQuantity":"","status":"TRADING","pricePrecision":2,...}
//
// Amounts are decimal numbers written as text and kept exactly as written
// ("0.010" stays "0.010"); nothing here parses them. Code that computes with
// one parses it with decimal::Parse.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/rec.hpp"

namespace plugin_common::trading {

/// A decimal number as text ("0.01"), exactly as the venue or the user gave
/// it; empty means "not given".
using DecimalText = std::string;

/// The kind of instrument a market trades. Six values are known (the
/// constants below); comparisons are exact and case-sensitive.
struct AssetType : std::string {
  static constexpr const char* kTypeName = "trading.AssetType";
  AssetType() = default;
  AssetType(std::string text) : std::string(std::move(text)) {}  // NOLINT: a text is an asset type
  AssetType(const char* text) : std::string(text) {}              // NOLINT
  AssetType(std::string_view text) : std::string(text) {}         // NOLINT

  /// One of the six known values.
  bool Valid() const;
  /// perpetual, futures, inverse_perpetual, inverse_futures. An option is a
  /// valid asset type but not a derivative here.
  bool IsDerivative() const;
};

inline constexpr std::string_view kAssetSpot = "spot";
inline constexpr std::string_view kAssetPerpetual = "perpetual";
inline constexpr std::string_view kAssetFutures = "futures";
inline constexpr std::string_view kAssetOption = "option";
inline constexpr std::string_view kAssetInversePerpetual = "inverse_perpetual";
inline constexpr std::string_view kAssetInverseFutures = "inverse_futures";

/// The six known asset types in the order above.
const std::vector<std::string_view>& AssetTypes();

/// The unit in which a market counts its quantities. Only "contracts" is
/// interpreted (see Market::UsesContracts).
struct QuantityDenomination : std::string {
  static constexpr const char* kTypeName = "trading.QuantityDenomination";
  QuantityDenomination() = default;
  QuantityDenomination(std::string text) : std::string(std::move(text)) {}  // NOLINT
  QuantityDenomination(const char* text) : std::string(text) {}              // NOLINT
  QuantityDenomination(std::string_view text) : std::string(text) {}         // NOLINT
};

inline constexpr std::string_view kDenominationContracts = "contracts";

/// One market. JSON keys and option-map keys are the camelCase names shown
/// in Describe; the keys marked OmitEmpty are left out when their text is
/// empty or their number zero. Stored flattened in the host's `markets`
/// table, one column per field (snake_case).
struct Market {
  std::string Label;   ///< display name
  std::string Symbol;  ///< the venue's symbol, such as "BTC-USD"
  std::string Base;    ///< base asset
  std::string Quote;   ///< quote asset
  ::plugin_common::trading::AssetType AssetType;
  std::string Address;  ///< on-chain address of the instrument, where it has one
  DecimalText PriceTick;     ///< smallest price step
  DecimalText QuantityTick;  ///< smallest quantity step
  DecimalText MinQuantity;   ///< smallest order quantity
  DecimalText MaxQuantity;
  DecimalText MinNotional;  ///< smallest order value in the quote asset
  DecimalText MaxNotional;
  DecimalText MakerFee;
  DecimalText TakerFee;
  DecimalText LiquidationFee;
  DecimalText MaxLeverage;
  DecimalText InitialMarginRate;
  DecimalText MaintenanceMarginRate;
  std::int64_t FundingInterval = 0;  ///< as the plugin gives it; the host never reads it
  DecimalText FundingCap;
  DecimalText FundingFloor;
  DecimalText ContractSize;
  std::string ContractSizeAsset;
  std::int64_t ExpiryTimestamp = 0;  ///< as the plugin gives it; the host never reads it
  std::string Status;                ///< as the venue reports it ("TRADING" in seeded markets)
  ::plugin_common::trading::QuantityDenomination QuantityDenomination;
  std::string SettlementAsset;
  std::int64_t PricePrecision = 0;     ///< decimal places of prices
  std::int64_t QuantityPrecision = 0;  ///< decimal places of quantities

  /// The market's identity: asset type, ":", symbol, and "@" with the
  /// address when there is one ("spot:BTC-USD", "spot:PEPE-SOL@So11...").
  std::string Key() const;
  /// Quantities are counted in contracts (denomination exactly "contracts").
  bool UsesContracts() const;

  bool operator==(const Market&) const = default;

  static void Describe(rec::Record<Market>& r);
};

/// Picks the one market of `markets` that `ref` names. Only the reference's
/// Symbol, AssetType and Address are read; each non-empty one must equal the
/// market's (exact bytes). Fails with
///   "market reference needs a symbol or an address" (no symbol, no address),
///   "market %s not found" (DescribeMarketRef of the reference),
///   "market %q is ambiguous (%s): specify assetType" (the reference's
///   symbol; the keys of every match in list order, joined by ", ").
global::Result<Market> FindMarket(const std::vector<Market>& markets, const Market& ref);

/// A reference as the not-found message shows it: "spot BTC-USD",
/// "BTC-USD", "@<address>", "BTC-USD @<address>".
std::string DescribeMarketRef(const Market& ref);

}  // namespace plugin_common::trading
