#include "apps/charts/part.hpp"

#include "apps/charts/templates.hpp"

namespace charts {

server::Part TemplatesPart() {
  return {.name = "chart templates", .routes = server::Hook(&charts::RegisterTemplateRoutes)};
}

}  // namespace charts
