#include "testedition/stock.hpp"

#include <unistd.h>

#include <cstdlib>

#include "apps/telegram_bot/core/core.hpp"
#include "datasrc/manager.hpp"
#include "global/logging.hpp"
#include "testedition/calls.hpp"
#include "testedition/fake_exchange.hpp"
#include "testedition/fake_solana.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/scripted_ai.hpp"
#include "testedition/scripts_app.hpp"
#include "testedition/testedition.hpp"

namespace testedition {

server::Program WithStockServices(server::Program p) {
  p = WithPluginsApp(WithScriptsApp(std::move(p)));
  // Each instance its own call ports and relay range: a test runs several
  // on one machine (support/served_instance.hpp hands each its range).
  const char* range = std::getenv(kRelayRangeVariable);
  p.app_preparers.push_back(CallsOfTestServer(ParseRelayRange(range ? range : "").value_or(RelayRangeFor(::getpid())),
                                              std::getenv(kCallsFromSettingsVariable) == nullptr));
  p.slot_fillers.push_back([] {
    auto script = OfferFakeExchange(datasrc::StartupHooks().register_builtins);
    // A run by hand (or a walk) gives the live candle streams a replay.
    if (const char* path = std::getenv(kStreamCandlesVariable); path != nullptr && *path != '\0') {
      auto candles = ReadStreamCandles(path);
      if (!candles.ok()) {
        logging::Errorf("Test stream candles refused: %v", candles.error());
        return;
      }
      script->stream_candles = std::move(*candles);
    }
    // ... a market scan it holds open while a file exists ...
    if (const char* path = std::getenv(kHoldMarketsVariable); path != nullptr && *path != '\0') {
      script->hold_markets_while = path;
    }
    // ... and the trade histories its connections report, by their region.
    if (const char* path = std::getenv(kTradeHistoryVariable); path != nullptr && *path != '\0') {
      auto trades = ReadRegionalTrades(path);
      if (!trades.ok()) {
        logging::Errorf("Test trade histories refused: %v", trades.error());
        return;
      }
      script->regional_trades = std::move(*trades);
      script->extra_features.push_back("getTradeHistory");
    }
  });
  p.slot_fillers.push_back([] { OfferFakeSolana(datasrc::StartupHooks().register_builtins); });
  // Model turns from the scripts of the file TERMINAL_TEST_AI_SCRIPTS names.
  p.slot_fillers.push_back([] { ServeAIScripts(datasrc::StartupHooks().register_builtins); });
  // A run by hand points the Telegram bots at a fake Bot API.
  p.slot_fillers.push_back([] {
    if (const char* base = std::getenv("TERMINAL_TEST_TELEGRAM_API"); base != nullptr && *base != '\0') {
      telegram_bot::core::Current().endpoints.base_url = base;
    }
  });
  return p;
}

server::Program StockProgram() { return WithStockServices(MakeProgram()); }

}  // namespace testedition
