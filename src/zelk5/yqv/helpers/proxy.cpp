#include "zelk5/yqv/helpers/proxy.hpp"

#include "datasrc/query.hpp"
#include "global/format.hpp"

namespace zelk5::yqv::helpers {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string LegacyYqvProxySymbol(const std::string& symbol) { return "ORDERLY_" + Trim(symbol); }

std::string YqvProxySymbol(std::uint64_t account_id, const plugin_common::trading::Market& m) {
  if (account_id == 0 || m.AssetType.empty()) return LegacyYqvProxySymbol(m.Symbol);
  std::string market = std::string(m.AssetType) + ":" + m.Symbol;
  if (!m.Address.empty()) market += "@" + m.Address;
  for (char& c : market) {
    if (c == '/' || c == ':' || c == '@') c = '_';
  }
  return ::global::Sprintf("YQV_%d_%s", account_id, market);
}

::global::Result<std::uint64_t> GetMarketProxyConnID(std::uint64_t user_id) {
  datasrc::ConnectionsQuery q{.UserID = user_id, .Categories = {"cex"}};
  auto rows = q.Execute();
  if (!rows.ok()) return ::global::Errorf("get connections: %w", rows.error());
  for (const auto& c : *rows) {
    if (c.Service == "market_proxy" && (!c.PluginID.has_value() || c.PluginID->empty())) return c.ID;
  }
  return std::uint64_t{0};
}

}  // namespace zelk5::yqv::helpers
