#pragma once
// The agents app's machine routes under its API prefix: everyone lists
// their machines and reads their status; only a role that allows
// everything creates, changes, tests, deletes and removes the helper (a
// bare 403 otherwise). No reply carries a key.

#include <functional>
#include <memory>

#include "apps/agents/agents.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

class MachineRoutes {
 public:
  MachineRoutes(Store* store, std::shared_ptr<remote::Manager> mgr) : store_(store), mgr_(std::move(mgr)) {}
  /// Mounts the seven routes; requests after `self` ended write nothing.
  /// Names the acting user of a request (the external API's key owner);
  /// the cookie session's user until set. Set before the routes serve.
  void SetUserOf(std::function<std::uint64_t(web::Ctx&)> user) { user_of_ = std::move(user); }
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<MachineRoutes>& self);

  void List(web::Ctx& c);
  void Status(web::Ctx& c);
  void Create(web::Ctx& c);
  void Update(web::Ctx& c);
  void Delete(web::Ctx& c);
  void Test(web::Ctx& c);
  void RemoveHelper(web::Ctx& c);

 private:
  std::uint64_t User(web::Ctx& c) const;
  Store* store_;
  std::shared_ptr<remote::Manager> mgr_;
  std::function<std::uint64_t(web::Ctx&)> user_of_;
};

}  // namespace agents
