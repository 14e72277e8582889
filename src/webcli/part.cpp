#include "webcli/part.hpp"

#include "web/app.hpp"
#include "webcli/webcli.hpp"

namespace webcli {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "web command line",
          .routes =
              [](PartContext& p) {
                return webcli::Start(p.api);
              }};
}

}  // namespace webcli
