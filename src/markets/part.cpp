#include "markets/part.hpp"

#include <cstdlib>

#include "concurrency/executor.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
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

void DeclareSettings(conf::Rows& rows) {
  // After the general switches the core declares.
  rows.In(conf::Section::kGeneral);
  {
    auto& s = rows.Add(kResetMarkets, "U", "Reset Markets", 2, 3);
    s.Description = "Replace your markets with the default set.";
    s.GuiType = "button";
    s.Options = {{"label", "Reset"},
                 {"confirmation",
                  "Are you sure you want to reset your markets to the default set? This will remove all your custom "
                  "markets."},
                 {"confirmButtonLabel", "Yes, Reset Markets"},
                 {"cancelButtonLabel", "Cancel"}};
  }
  rows.In(conf::Section::kRegistration, conf::Rank::kRegistrationMarkets);
  rows.Add(kMarketsSeedEnabled, "GA", "Default Markets for New Accounts").Description =
      "Fill a new account's market list from the Coinbase Exchange product list (one request per sign-up). Off: new "
      "accounts start with an empty list.";
}

server::Part ServerPart() {
  return {.name = "markets",
          .start = server::Hook(&Start),
          .settings = &DeclareSettings,
          .routes = server::Hook(&markets::RegisterRoutes)};
}

}  // namespace markets
