#pragma once
// The test edition as the terminal_testedition program serves it: the test
// edition's apps with the plugins and scripts test apps, the fake exchange
// ("fake_exchange") and the fake Solana chain as built-in services, and the
// Telegram bots pointed at a fake Bot API when TERMINAL_TEST_TELEGRAM_API
// names one, and the scripted AI service when TERMINAL_TEST_AI_SCRIPTS names
// a file of model turns. A test that walks the program as a user would
// serves this.

#include "server/this_program.hpp"

namespace testedition {

/// Adds to `p` the test apps and services of the served program.
server::Program WithStockServices(server::Program p);

/// The program terminal_testedition serves.
server::Program StockProgram();

}  // namespace testedition
