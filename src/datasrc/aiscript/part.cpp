#include "datasrc/aiscript/part.hpp"

#include "datasrc/aiscript/aiscript.hpp"

namespace aiscript {

server::Part ServerPart() {
  // run_script follows the AI package's own tools.
  return {.name = "AI script tool", .init = server::Hook(&aiscript::RegisterTool)};
}

}  // namespace aiscript
