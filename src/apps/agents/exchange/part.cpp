#include "apps/agents/exchange/part.hpp"

#include "apps/agents/exchange/aitools.hpp"
#include "apps/agents/exchange/ta_tools.hpp"

namespace agents::exchange {

server::Part ServerPart() {
  return {.name = "exchange AI tools", .init = server::Hook([] {
            RegisterTools();
            RegisterTATools();
          })};
}

}  // namespace agents::exchange
