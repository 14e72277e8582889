#include "applog/part.hpp"

#include "applog/applog.hpp"
#include "concurrency/executor.hpp"
#include "web/app.hpp"

namespace applog {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "app log",
          .start =
              [](concurrency::Executor& timers) {
                applog::Init({.executor = &timers});
                return None();
              },
          .routes =
              [](PartContext& p) {
                return applog::RegisterRoutes(p.api);
              }};
}

}  // namespace applog
