#include "ddns/part.hpp"

#include "concurrency/executor.hpp"
#include "ddns/ddns.hpp"
#include "web/app.hpp"

namespace ddns {

server::Part ServerPart() {
  // After the online-services routes; the scheduler exists (its part's init
  // ran first).
  return {.name = "dynamic DNS", .routes = server::Hook(&ddns::RegisterRoutes)};
}

}  // namespace ddns
