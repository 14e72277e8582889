#include "agentcore/mdrender/part.hpp"

#include "agentcore/mdrender/mdrender.hpp"

namespace mdrender {

server::Part ServerPart() {
  // The Markdown converter is built here, before any request renders an
  // agent message; the lexers wait for the first code block.
  return {.name = "agent message rendering", .init = server::Hook(&mdrender::Warm)};
}

}  // namespace mdrender
