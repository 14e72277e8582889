#include "auth/part.hpp"

#include "auth/csrf.hpp"
#include "web/app.hpp"
#include "web/routes.hpp"

namespace auth {
namespace {

// The same answer at the root and under /api; quick, it reads only the
// request's token.
constexpr web::Route<> kRootRoutes[] = {
    {"GET", "/crumb", &Crumb, web::kQuick},
};
constexpr web::Route<> kAPIRoutes[] = {
    {"GET", "/user/crumb", &Crumb, web::kQuick},
};

}  // namespace

server::Part ServerPart() {
  return {.name = "crumb", .routes = server::Hook([](web::App& app, web::RouteGroup& api) -> global::Error {
            if (auto err = web::Mount(app.Root(), kRootRoutes)) return err;
            return web::Mount(api, kAPIRoutes);
          })};
}

}  // namespace auth
