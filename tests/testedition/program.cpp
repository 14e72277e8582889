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
    testedition::OfferFakeExchange(datasrc::StartupHooks().register_builtins);
    return testedition::WithPluginsApp(testedition::WithScriptsApp(testedition::MakeProgram()));
  }();
  return kProgram;
}

}  // namespace server
