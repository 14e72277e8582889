#include "plugin_common/trading/market.hpp"

#include "global/format.hpp"

namespace plugin_common::trading {

const std::vector<std::string_view>& AssetTypes() {
  static const std::vector<std::string_view> kAll = {kAssetSpot,    kAssetPerpetual,        kAssetFutures,
                                                     kAssetOption,  kAssetInversePerpetual, kAssetInverseFutures};
  return kAll;
}

bool AssetType::Valid() const {
  for (std::string_view known : AssetTypes()) {
    if (*this == known) return true;
  }
  return false;
}

bool AssetType::IsDerivative() const {
  return *this == kAssetPerpetual || *this == kAssetFutures || *this == kAssetInversePerpetual ||
         *this == kAssetInverseFutures;
}

std::string Market::Key() const {
  std::string key = AssetType + ":" + Symbol;
  if (!Address.empty()) key += "@" + Address;
  return key;
}

bool Market::UsesContracts() const { return QuantityDenomination == kDenominationContracts; }

void Market::Describe(rec::Record<Market>& r) {
  r.Name("trading.Market");
  // Each field's option-map key is its JSON key, so a parameter map decodes
  // with the same names the wire uses.
  auto field = [&r](const char* name, auto member, const char* key) {
    return r.Field(name, member).Json(key).Map(key);
  };
  field("Label", &Market::Label, "label");
  field("Symbol", &Market::Symbol, "symbol");
  field("Base", &Market::Base, "base");
  field("Quote", &Market::Quote, "quote");
  field("AssetType", &Market::AssetType, "assetType");
  field("Address", &Market::Address, "address").OmitEmpty();
  field("PriceTick", &Market::PriceTick, "priceTick");
  field("QuantityTick", &Market::QuantityTick, "quantityTick");
  field("MinQuantity", &Market::MinQuantity, "minQuantity");
  field("MaxQuantity", &Market::MaxQuantity, "maxQuantity").OmitEmpty();
  field("MinNotional", &Market::MinNotional, "minNotional").OmitEmpty();
  field("MaxNotional", &Market::MaxNotional, "maxNotional").OmitEmpty();
  field("MakerFee", &Market::MakerFee, "makerFee").OmitEmpty();
  field("TakerFee", &Market::TakerFee, "takerFee").OmitEmpty();
  field("LiquidationFee", &Market::LiquidationFee, "liquidationFee").OmitEmpty();
  field("MaxLeverage", &Market::MaxLeverage, "maxLeverage").OmitEmpty();
  field("InitialMarginRate", &Market::InitialMarginRate, "initialMarginRate").OmitEmpty();
  field("MaintenanceMarginRate", &Market::MaintenanceMarginRate, "maintenanceMarginRate").OmitEmpty();
  field("FundingInterval", &Market::FundingInterval, "fundingInterval").OmitEmpty();
  field("FundingCap", &Market::FundingCap, "fundingCap").OmitEmpty();
  field("FundingFloor", &Market::FundingFloor, "fundingFloor").OmitEmpty();
  field("ContractSize", &Market::ContractSize, "contractSize").OmitEmpty();
  field("ContractSizeAsset", &Market::ContractSizeAsset, "contractSizeAsset").OmitEmpty();
  field("ExpiryTimestamp", &Market::ExpiryTimestamp, "expiryTimestamp").OmitEmpty();
  field("Status", &Market::Status, "status").OmitEmpty();
  field("QuantityDenomination", &Market::QuantityDenomination, "quantityDenomination").OmitEmpty();
  field("SettlementAsset", &Market::SettlementAsset, "settlementAsset").OmitEmpty();
  field("PricePrecision", &Market::PricePrecision, "pricePrecision").OmitEmpty();
  field("QuantityPrecision", &Market::QuantityPrecision, "quantityPrecision").OmitEmpty();
}

std::string DescribeMarketRef(const Market& ref) {
  auto trim = [](std::string s) {
    const auto first = s.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return std::string();
    const auto last = s.find_last_not_of(" \t\n\r\v\f");
    return s.substr(first, last - first + 1);
  };
  std::string out = ref.Symbol;
  if (!ref.AssetType.empty()) out = ref.AssetType + " " + out;
  if (!ref.Address.empty()) out = trim(out + " @" + ref.Address);
  return trim(std::move(out));
}

global::Result<Market> FindMarket(const std::vector<Market>& markets, const Market& ref) {
  if (ref.Symbol.empty() && ref.Address.empty()) {
    return global::Error::New("market reference needs a symbol or an address");
  }
  std::vector<const Market*> matches;
  for (const auto& m : markets) {
    if (!ref.Symbol.empty() && m.Symbol != ref.Symbol) continue;
    if (!ref.AssetType.empty() && m.AssetType != ref.AssetType) continue;
    if (!ref.Address.empty() && m.Address != ref.Address) continue;
    matches.push_back(&m);
  }
  if (matches.empty()) return global::Errorf("market %s not found", DescribeMarketRef(ref));
  if (matches.size() == 1) return *matches.front();
  std::string keys;
  for (const Market* m : matches) {
    if (!keys.empty()) keys += ", ";
    keys += m->Key();
  }
  return global::Errorf("market %q is ambiguous (%s): specify assetType", ref.Symbol, keys);
}

}  // namespace plugin_common::trading
