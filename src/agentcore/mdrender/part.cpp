#include "agentcore/mdrender/part.hpp"

#include "agentcore/mdrender/mdrender.hpp"

namespace mdrender {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "agent message rendering",
          .init =
              [](PartContext&) {
                // The Markdown converter, lexers and sanitiser policy are built
                // here, before any request renders an agent message.
                mdrender::Warm();
                return None();
              }};
}

}  // namespace mdrender
