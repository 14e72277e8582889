#include "apps/agents/exchange/part.hpp"

#include "apps/agents/exchange/aitools.hpp"

namespace agents::exchange {

server::Part ServerPart() {
  return {.name = "exchange AI tools", .init = server::Hook([] { RegisterTools(); })};
}

}  // namespace agents::exchange
