#include <map>

#include "accessctl/access.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "user/internal.hpp"
#include "user/internal/log.hpp"
#include "user/internal/profile_cache.hpp"
#include "user/records.hpp"
#include "user/user.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace user {

namespace {

void ListUsers(web::Ctx& c) {
  auto users = db::MainDB().Find<types::User>();
  if (!users.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch users.", users.error());
  std::map<std::uint64_t, std::string> names;
  if (auto roles = accessctl::GetRoles()) {
    for (const auto& r : *roles) names[r.ID] = r.Name;
  }
  std::vector<AdminUserItem> items;
  items.reserve(users->size());
  for (const auto& u : *users) {
    auto it = names.find(u.RoleID);
    items.push_back({.ID = u.ID,
                     .Email = u.Email,
                     .Username = u.Username,
                     .Active = u.Active,
                     .RoleID = u.RoleID,
                     .RoleName = it == names.end() ? std::string() : it->second,
                     .CreatedAt = u.CreatedAt});
  }
  global::ReplyOK(c, items);
}

void SaveUser(web::Ctx& c) {
  SaveUserReq req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t self = session::GetUserID(c);
  std::string sets;
  db::Args args;
  if (req.RoleID != 0) {
    if (req.ID == self) {
      return global::ReplyFail(c, Log(), global::kCodeNotAllowed, "You cannot change your own role.",
                               global::Error::New("cannot change own role"));
    }
    if (!accessctl::GetRoleByID(req.RoleID)) {
      return global::ReplyFail(c, Log(), global::kCodeNotFound, "Role not found.",
                               global::Error::New("role not found"));
    }
    sets += "role_id = ?";
    args.push_back(req.RoleID);
  }
  if (req.Active) {
    if (!*req.Active && req.ID == self) {
      return global::ReplyFail(c, Log(), global::kCodeNotAllowed, "You cannot disable your own account.",
                               global::Error::New("cannot disable own account"));
    }
    if (!sets.empty()) sets += ", ";
    sets += "active = ?";
    args.push_back(*req.Active);
  }
  if (!sets.empty()) {
    args.push_back(req.ID);
    auto r = db::MainDB().Exec("UPDATE users SET " + sets + " WHERE id = ?", args);
    // Also after a failure: whether the row changed is then unknown.
    ForgetUser(req.ID);
    if (!r.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save user.", r.error());
    ws::Broadcast("admin", "users-changed", nullptr);
    if (req.Active && !*req.Active) ws::CloseUserConnections(req.ID);
  }
  global::ReplyOK(c);
}

void DeleteUser(web::Ctx& c) {
  DeleteUserReq req;
  if (!global::ReadJSON(c, req)) return;
  auto count = db::MainDB().Count<types::User>();
  if (!count.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to count users.", count.error());
  if (*count <= 1) {
    return global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Cannot delete the last remaining user.",
                             global::Error::New("cannot delete the last user"));
  }
  if (req.ID == session::GetUserID(c)) {
    return global::ReplyFail(c, Log(), global::kCodeNotAllowed, "You cannot delete your own account.",
                             global::Error::New("cannot delete own account"));
  }
  auto r = db::MainDB().DeleteWhere<types::User>("id = ?", {req.ID});
  ForgetUser(req.ID);
  conf::ForgetUserSettings(req.ID);
  if (!r.ok()) {
    if (r.error().Is(global::errs::kNotFound))
      return global::ReplyFail(c, Log(), global::kCodeNotFound, "User not found.", r.error());
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete user.", r.error());
  }
  Log().Infof("User %d deleted by admin", req.ID);
  ws::Broadcast("admin", "users-changed", nullptr);
  ws::CloseUserConnections(req.ID);
  global::ReplyOK(c);
}

}  // namespace

global::Error RegisterUserAdminRoutes(web::RouteGroup& api) {
  static constexpr web::Route<> kRoutes[] = {
      {"GET", "/user/admin/list", &ListUsers},
      {"POST", "/user/admin/save", &SaveUser},
      {"POST", "/user/admin/delete", &DeleteUser},
  };
  return web::Mount(api, kRoutes);
}

}  // namespace user
