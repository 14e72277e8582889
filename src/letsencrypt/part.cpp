#include "letsencrypt/part.hpp"

#include "letsencrypt/routes.hpp"
#include "web/app.hpp"

namespace letsencrypt {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "certificates",
          .routes =
              [](PartContext& p) {
                // After the dynamic DNS routes: a DDNS name is what a
                // certificate is issued for when no domains are set. The
                // scheduler exists (its part's init ran first).
                return letsencrypt::RegisterRoutes(p.api);
              }};
}

}  // namespace letsencrypt
