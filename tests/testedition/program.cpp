// The terminal_testedition program serves the test edition.
#include "server/this_program.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/scripts_app.hpp"
#include "testedition/taxes_app.hpp"
#include "testedition/testedition.hpp"

namespace server {

const Program& ThisProgram() {
  static const Program kProgram =
      testedition::WithTaxesApp(testedition::WithPluginsApp(testedition::WithScriptsApp(testedition::MakeProgram())));
  return kProgram;
}

}  // namespace server
