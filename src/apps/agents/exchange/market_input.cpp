#include "apps/agents/exchange/market_input.hpp"

#include <array>
#include <cctype>

#include "global/format.hpp"
#include "plugin_common/utils/parsing.hpp"

namespace agents::exchange {

const std::string_view kMarketSchemaFragment =
    R"({"description":"market identity: object {symbol, assetType, address?} — or a shorthand string like \"SOL/USDT perpetual\"",)"
    R"("anyOf":[{"type":"object","properties":{"symbol":{"type":"string","description":"venue symbol, e.g. SOLUSDT"},)"
    R"("assetType":{"type":"string","enum":["spot","perpetual","futures","option"]},"address":{"type":"string"}},)"
    R"("required":["symbol","assetType"],"additionalProperties":false},)"
    R"({"type":"string","description":"shorthand: \"SOL/USDT perpetual\", \"ETH/USDT:PERP\", \"BTCUSDT\""}]})";

void ExchangeMarketInput::Describe(rec::Record<ExchangeMarketInput>& r) {
  r.Name("agents.ExchangeMarketInput");
  r.Field("Symbol", &ExchangeMarketInput::Symbol).Json("symbol").Doc("venue symbol, e.g. SOLUSDT");
  r.Field("AssetType", &ExchangeMarketInput::AssetType)
      .Json("assetType")
      .Doc("spot | perpetual | futures | option — REQUIRED for trading tools; reads may omit when unambiguous");
  r.Field("Address", &ExchangeMarketInput::Address)
      .Json("address")
      .OmitEmpty()
      .Doc("optional on-chain address (DEX pools)");
}

global::Error ExchangeMarketInput::DecodeJSON(const json::Value& j, ExchangeMarketInput& out, const std::string& path) {
  if (!j.is_string()) return rec::DecodeRecord(j, out, path);
  auto parsed = ParseMarketShorthand(j.get_ref<const std::string&>());
  if (!parsed.ok()) return parsed.error();
  out = std::move(parsed).value();
  return {};
}

std::optional<std::string> MarketKeywordAssetType(std::string_view token) {
  std::string lower(token);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "perp" || lower == "swap" || lower == "perpetual") return "perpetual";
  if (lower == "spot") return "spot";
  if (lower == "future" || lower == "futures") return "futures";
  if (lower == "option" || lower == "options") return "option";
  return std::nullopt;
}

global::Result<ExchangeMarketInput> ParseMarketShorthand(std::string_view text) {
  const std::string_view trimmed = plugin_common::utils::TrimSpace(text);
  if (trimmed.empty()) return global::Error::New("empty market");
  constexpr std::string_view kSeparators = " ,/:;|";
  std::string symbol;
  std::string asset_type;
  bool keyword = false;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    if (kSeparators.find(trimmed[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    std::size_t end = trimmed.find_first_of(kSeparators, i);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view token = trimmed.substr(i, end - i);
    if (auto type = MarketKeywordAssetType(token)) {
      asset_type = *type;
      keyword = true;
    } else {
      symbol += token;
    }
    i = end;
  }
  for (char& ch : symbol) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!keyword) {
    constexpr std::array<std::string_view, 6> kSuffixes = {"-PERP", "_PERP", "-PERPETUAL", "_PERPETUAL", "-SWAP",
                                                           "_SWAP"};
    for (std::string_view suffix : kSuffixes) {
      if (symbol.size() >= suffix.size() && symbol.ends_with(suffix)) {
        symbol.resize(symbol.size() - suffix.size());
        asset_type = "perpetual";
        break;
      }
    }
  }
  if (symbol.empty()) return global::Errorf("could not parse market %q (no symbol)", trimmed);
  return ExchangeMarketInput{.Symbol = std::move(symbol), .AssetType = std::move(asset_type)};
}

}  // namespace agents::exchange
