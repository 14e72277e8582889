#include "testedition/market_proxy_app.hpp"

#include <algorithm>

#include "apps/market_proxy/app.hpp"

namespace testedition {

server::Program WithMarketProxyApp(server::Program p) {
  if (!p.edition) p.edition = edition::Current();
  auto& apps = p.edition->AvailableApps;
  if (std::find(apps.begin(), apps.end(), market_proxy::kAppID) == apps.end()) {
    apps.push_back(std::string(market_proxy::kAppID));
  }
  p.app_registrars.push_back([](const server::RegisterAppFn& register_app) {
    register_app(std::make_shared<market_proxy::MarketProxy>());
  });
  return p;
}

}  // namespace testedition
