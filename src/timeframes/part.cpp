#include "timeframes/part.hpp"

#include "concurrency/executor.hpp"
#include "timeframes/timeframes.hpp"
#include "web/app.hpp"

namespace timeframes {

server::Part ServerPart() {
  return {.name = "timeframes",
          .start = server::Hook(&timeframes::Init),
          .routes = server::Hook(&timeframes::RegisterRoutes)};
}

}  // namespace timeframes
