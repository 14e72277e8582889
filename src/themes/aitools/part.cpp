#include "themes/aitools/part.hpp"

#include "themes/aitools/aitools.hpp"

namespace themes::aitools {

server::Part ServerPart() {
  // After the AI package's own scope, so "General" stays first.
  return {.name = "theme editor scope", .init = server::Hook(&themes::aitools::RegisterScope)};
}

}  // namespace themes::aitools
