#include "agentcore/mdrender/part.hpp"

#include "agentcore/mdrender/mdrender.hpp"

namespace mdrender {

server::Part ServerPart() {
  // The Markdown converter, lexers and sanitiser policy are built here,
  // before any request renders an agent message.
  return {.name = "agent message rendering", .init = server::Hook(&mdrender::Warm)};
}

}  // namespace mdrender
