#include "timeframes/part.hpp"

#include "concurrency/executor.hpp"
#include "timeframes/timeframes.hpp"
#include "web/app.hpp"

namespace timeframes {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "timeframes",
          .start =
              [](concurrency::Executor&) {
                timeframes::Init();
                return None();
              },
          .routes =
              [](PartContext& p) {
                return timeframes::RegisterRoutes(p.api);
              }};
}

}  // namespace timeframes
