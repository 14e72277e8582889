#include "apps/telegram_bot/aitools/part.hpp"

#include "apps/telegram_bot/aitools/aitools.hpp"

namespace telegram_bot::aitools {

server::Part ServerPart() {
  // Registered in every edition; the registry offers the scope only to users
  // who enabled the bot app.
  return {.name = "telegram bot scope", .init = server::Hook(&telegram_bot::aitools::Register)};
}

}  // namespace telegram_bot::aitools
