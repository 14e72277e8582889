#include "scriptproxy/part.hpp"

#include "scriptproxy/scriptproxy.hpp"
#include "web/app.hpp"

namespace scriptproxy {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "outside scripts",
          .routes =
              [](PartContext& p) {
                // The code editor's files, fetched once and kept.
                scriptproxy::CacheScripts(p.api);
                return None();
              }};
}

}  // namespace scriptproxy
