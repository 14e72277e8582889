// The terminal_testedition program serves the test edition.
#include "datasrc/manager.hpp"
#include "server/this_program.hpp"
#include "testedition/fake_exchange.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/scripts_app.hpp"
#include "testedition/testedition.hpp"

namespace server {

const Program& ThisProgram() {
  static const Program kProgram = [] {
    Program p = testedition::WithPluginsApp(testedition::WithScriptsApp(testedition::MakeProgram()));
    p.slot_fillers.push_back([] { testedition::OfferFakeExchange(datasrc::StartupHooks().register_builtins); });
    return p;
  }();
  return kProgram;
}

}  // namespace server
