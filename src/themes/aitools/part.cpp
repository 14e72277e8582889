#include "themes/aitools/part.hpp"

#include "themes/aitools/aitools.hpp"

namespace themes::aitools {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "theme editor scope",
          .init =
              [](PartContext&) {
                // After the AI package's own scope, so "General" stays first.
                themes::aitools::RegisterScope();
                return None();
              }};
}

}  // namespace themes::aitools
