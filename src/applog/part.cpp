#include "applog/part.hpp"

#include "applog/applog.hpp"
#include "concurrency/executor.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace applog {

server::Part ServerPart() {
  return {.name = "app log",
          .state = [](services::Services& services) { services.Keep(applog::InstallState()); },
          .start = server::Hook([](concurrency::Executor& timers) { applog::Init({.executor = &timers}); }),
          .routes = server::Hook(&applog::RegisterRoutes)};
}

}  // namespace applog
