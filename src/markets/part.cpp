#include "markets/part.hpp"

#include <cstdlib>

#include "concurrency/executor.hpp"
#include "conf/config.hpp"
#include "global/logging.hpp"
#include "markets/keys.hpp"
#include "markets/markets.hpp"
#include "web/app.hpp"

namespace markets {

namespace {

constexpr const char* kMarketsBaseURLVariable = "KVT_TERMINAL_MARKETS_BASE_URL";

// The product list that seeds new users' markets; a mirror (or a test's
// loopback server) may stand in for the exchange.
void Start() {
  markets::InitOptions options;
  if (const char* base = std::getenv(kMarketsBaseURLVariable); base != nullptr && *base != '\0') {
    options.products_base_url = base;
  }
  options.seed_enabled = [] { return conf::Instance(conf::kCoreAppID).Get(0, markets::kMarketsSeedEnabled); };
  if (options.seed_enabled()) {
    logging::Infof("outbound: market list for each new account from %s (turn off: set %s to false)",
                   options.products_base_url, markets::kMarketsSeedEnabled.name);
  } else {
    logging::Infof("outbound: market list for new accounts is off (turn on: set %s to true)",
                   markets::kMarketsSeedEnabled.name);
  }
  markets::Init(options);
}

}  // namespace

server::Part ServerPart() {
  return {.name = "markets", .start = server::Hook(&Start), .routes = server::Hook(&markets::RegisterRoutes)};
}

}  // namespace markets
