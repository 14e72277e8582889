#include "scriptproxy/part.hpp"

#include "scriptproxy/scriptproxy.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace scriptproxy {

server::Part ServerPart() {
  // The code editor's files, fetched once and kept; the cache's cleanup on
  // the shared timers.
  return {.name = "outside scripts",
          .state = [](services::Services& services) { services.Keep(scriptproxy::InstallState()); },
          .start = server::Hook(&scriptproxy::UseTimers),
          .routes = server::Hook(&scriptproxy::CacheScripts)};
}

}  // namespace scriptproxy
