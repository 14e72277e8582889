#include "user/part.hpp"

#include "concurrency/executor.hpp"
#include "enc/enc.hpp"
#include "user/user.hpp"
#include "web/app.hpp"

namespace user {

server::Part ServerPart() {
  return {.name = "users",
          .routes = server::Hook([](server::PartContext& p) {
            return user::RegisterUserRoutes(p.app, p.api, {.executor = &p.timers});
          }),
          .rotate_label = "user totp secrets",
          .rotate = user::RotateEncryption};
}

server::Part AdminPart() {
  return {.name = "user administration", .routes = server::Hook(&user::RegisterUserAdminRoutes)};
}

}  // namespace user
