#include "webcli/part.hpp"

#include "web/app.hpp"
#include "webcli/webcli.hpp"

namespace webcli {

server::Part ServerPart() {
  return {.name = "web command line", .routes = server::Hook(&webcli::Start)};
}

}  // namespace webcli
