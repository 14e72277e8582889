#include "letsencrypt/part.hpp"

#include "letsencrypt/letsencrypt.hpp"
#include "letsencrypt/routes.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace letsencrypt {

server::Part ServerPart() {
  // After the dynamic DNS routes: a DDNS name is what a certificate is issued
  // for when no domains are set. The scheduler exists (its part's init ran
  // first).
  return {.name = "certificates",
          .state = [](services::Services& services) { services.Keep(letsencrypt::InstallState()); },
          .routes = server::Hook(&letsencrypt::RegisterRoutes)};
}

}  // namespace letsencrypt
