#include "ddns/part.hpp"

#include "concurrency/executor.hpp"
#include "ddns/ddns.hpp"
#include "web/app.hpp"

namespace ddns {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "dynamic DNS",
          .routes =
              [](PartContext& p) {
                // After the online-services routes; the scheduler exists (its
                // part's init ran first).
                return ddns::RegisterRoutes(p.api, p.timers);
              }};
}

}  // namespace ddns
