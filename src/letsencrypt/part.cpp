#include "letsencrypt/part.hpp"

#include "letsencrypt/routes.hpp"
#include "web/app.hpp"

namespace letsencrypt {

server::Part ServerPart() {
  // After the dynamic DNS routes: a DDNS name is what a certificate is issued
  // for when no domains are set. The scheduler exists (its part's init ran
  // first).
  return {.name = "certificates", .routes = server::Hook(&letsencrypt::RegisterRoutes)};
}

}  // namespace letsencrypt
