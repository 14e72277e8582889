#include "auth/part.hpp"

#include "auth/csrf.hpp"
#include "web/app.hpp"

namespace auth {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "crumb",
          .routes =
              [](PartContext& p) {
                p.app.Get("/crumb", web::kQuick, auth::CrumbHandler());
                p.api.Get("/user/crumb", web::kQuick, auth::CrumbHandler());
                return None();
              }};
}

}  // namespace auth
