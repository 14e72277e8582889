#include "user/part.hpp"

#include "concurrency/executor.hpp"
#include "enc/enc.hpp"
#include "user/user.hpp"
#include "web/app.hpp"

namespace user {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "users",
          .routes =
              [](PartContext& p) {
                return user::RegisterUserRoutes(p.app, p.api, {.executor = &p.timers});
              },
          .rotate_label = "user totp secrets",
          .rotate = [](const enc::Rotation& r) { return user::RotateEncryption(r); }};
}

server::Part AdminPart() {
  using server::None;
  using server::PartContext;
  return {.name = "user administration",
          .routes =
              [](PartContext& p) {
                return user::RegisterUserAdminRoutes(p.api);
              }};
}

}  // namespace user
