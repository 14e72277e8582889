// The terminal_testedition program serves the test edition.
#include "server/this_program.hpp"
#include "testedition/stock.hpp"

namespace server {

const Program& ThisProgram() {
  static const Program kProgram = testedition::StockProgram();
  return kProgram;
}

}  // namespace server
