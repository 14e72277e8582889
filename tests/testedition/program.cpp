// The terminal_testedition program serves the test edition.
#include <unistd.h>

#include <cstdlib>

#include "apps/telegram_bot/core/core.hpp"
#include "datasrc/manager.hpp"
#include "server/this_program.hpp"
#include "testedition/calls.hpp"
#include "testedition/fake_exchange.hpp"
#include "testedition/fake_solana.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/scripts_app.hpp"
#include "testedition/testedition.hpp"

namespace server {

const Program& ThisProgram() {
  static const Program kProgram = [] {
    Program p = testedition::WithPluginsApp(testedition::WithScriptsApp(testedition::MakeProgram()));
    // Each instance its own call ports and relay range: a test runs several
    // on one machine (support/served_instance.hpp hands each its range).
    const char* range = std::getenv(testedition::kRelayRangeVariable);
    p.app_preparers.push_back(testedition::CallsOfTestServer(
        testedition::ParseRelayRange(range ? range : "").value_or(testedition::RelayRangeFor(::getpid()))));
    p.slot_fillers.push_back([] { testedition::OfferFakeExchange(datasrc::StartupHooks().register_builtins); });
    p.slot_fillers.push_back([] { testedition::OfferFakeSolana(datasrc::StartupHooks().register_builtins); });
    // A run by hand points the Telegram bots at a fake Bot API.
    p.slot_fillers.push_back([] {
      if (const char* base = std::getenv("TERMINAL_TEST_TELEGRAM_API"); base != nullptr && *base != '\0') {
        telegram_bot::core::Current().endpoints.base_url = base;
      }
    });
    return p;
  }();
  return kProgram;
}

}  // namespace server
