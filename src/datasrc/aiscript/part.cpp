#include "datasrc/aiscript/part.hpp"

#include "datasrc/aiscript/aiscript.hpp"

namespace aiscript {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "AI script tool",
          .init =
              [](PartContext&) {
                // run_script follows the AI package's own tools.
                aiscript::RegisterTool();
                return None();
              }};
}

}  // namespace aiscript
