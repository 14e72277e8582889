#include <any>

#include "accessctl/access.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"

namespace accessctl {

std::uint64_t CurrentRoleID(web::Ctx& c) {
  if (const auto* id = c.LocalsAs<std::uint64_t>(kCurrentRoleIDKey)) return *id;
  return static_cast<std::uint64_t>(session::GetID(c, session::kRoleID));
}

std::optional<UserStanding> LoadUserStanding(std::uint64_t user_id) {
  auto rows = db::MainDB().Query("SELECT active, role_id FROM users WHERE id = ?", {user_id});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return UserStanding{.role_id = static_cast<std::uint64_t>(rows->rows[0][1].Int()), .active = rows->rows[0][0].Bool()};
}

web::Handler AclMiddleware() {
  return [](web::Ctx& c) {
    const std::uint64_t user_id = session::GetUserID(c);
    // One primary-key read per request and no cache, so a deactivation or a
    // role change applies to the very next request.
    auto rows = db::MainDB().Query("SELECT id, active, role_id FROM users WHERE id = ?", {user_id});
    if (!rows.ok() || rows->empty() || !rows->rows[0][1].Bool()) {
      c.Status(401);
      c.SendJSON(global::FailBody(global::kCodeAccountDisabled, std::string("Your account has been disabled.")));
      c.StopExecution();
      return;
    }
    const auto role_id = static_cast<std::uint64_t>(rows->rows[0][2].Int());
    c.SetLocals(std::string(kCurrentRoleIDKey), role_id);
    if (!IsAllowAll(role_id)) {
      const std::string_view path = c.Path();
      for (auto prefix : AdminPathPrefixes()) {
        if (path.starts_with(prefix)) {
          // A bare 403: no body, not even the error handler's.
          c.Status(403);
          c.StopExecution();
          return;
        }
      }
    }
    c.Next();
  };
}

}  // namespace accessctl
