#include "accessctl/access.hpp"
#include "accessctl/internal/state.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"

namespace accessctl {

std::uint64_t CurrentRoleID(web::Ctx& c) {
  if (const std::uint64_t* id = c.Get(kCurrentRoleIDLocal)) return *id;
  return static_cast<std::uint64_t>(session::GetID(c, session::kRoleID));
}

std::uint64_t CurrentUserID(web::Ctx& c) {
  if (const std::uint64_t* id = c.Get(kCurrentUserIDLocal)) return *id;
  return session::GetUserID(c);
}

std::optional<UserStanding> LoadUserStanding(std::uint64_t user_id) {
  auto rows = db::MainDB().Query("SELECT active, role_id FROM users WHERE id = ?", {user_id});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return UserStanding{.role_id = static_cast<std::uint64_t>(rows->rows[0][1].Int()), .active = rows->rows[0][0].Bool()};
}

std::optional<UserStanding> CachedUserStanding(std::uint64_t user_id) {
  auto& st = internal::St();
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(st.standing_mu);
    if (auto it = st.standing.find(user_id); it != st.standing.end()) {
      return UserStanding{.role_id = it->second.role_id, .active = it->second.active};
    }
    generation = st.standing_generation;
  }
  auto loaded = LoadUserStanding(user_id);
  if (!loaded) return std::nullopt;
  std::unique_lock lock(st.standing_mu);
  // A change announced since the read may have made the row stale: use it
  // for this request, keep nothing.
  if (generation == st.standing_generation) {
    if (st.standing.size() >= kMaxCachedStandings) st.standing.clear();
    st.standing[user_id] = {.role_id = loaded->role_id, .active = loaded->active};
  }
  return loaded;
}

void ForgetUserStanding(std::uint64_t user_id) {
  auto& st = internal::St();
  std::unique_lock lock(st.standing_mu);
  st.standing.erase(user_id);
  ++st.standing_generation;
}

web::Handler AclMiddleware() {
  return [](web::Ctx& c) {
    const std::uint64_t user_id = session::GetUserID(c);
    // From memory after the user's first request; the user package drops
    // the entry whenever it changes the role or the active flag or deletes
    // the user, so the very next request sees the change.
    auto standing = user_id != 0 ? CachedUserStanding(user_id) : std::nullopt;
    if (!standing || !standing->active) {
      c.Status(401);
      c.SendJSON(global::FailBody(global::kCodeAccountDisabled, std::string("Your account has been disabled.")));
      c.StopExecution();
      return;
    }
    const auto role_id = standing->role_id;
    c.Set(kCurrentRoleIDLocal, role_id);
    c.Set(kCurrentUserIDLocal, user_id);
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
