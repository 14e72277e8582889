#pragma once
// The routes over a task's whole log: fork, rewind, export, usage and
// compaction, each for the signed-in user's own task (path parameter
// "id"), refused while a run of the task is going where they change it.
//
//   auto routes = std::make_shared<agents::DurabilityRoutes>(agents::DurabilityRoutes::Options{
//       .store = store, .runs = runner, .compact = compact_without_a_run});
//   if (auto err = agents::DurabilityRoutes::Mount(api, routes)) return err;
//
// Rewind needs "fromSeq" in a readable body: a missing or unreadable one
// would otherwise cut the whole log, so it is refused (1009).

#include <cstdint>
#include <functional>
#include <memory>

#include "apps/agents/durability.hpp"
#include "apps/agents/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

/// The body cap of these routes, as of the task routes.
inline constexpr std::size_t kTaskBodyMax = 4 * 1024 * 1024;

class DurabilityRoutes {
 public:
  struct Options {
    Store* store = nullptr;
    /// The run engine; none means nothing runs.
    const RunningTasks* runs = nullptr;
    /// Compaction of a task without a run (the route's).
    std::function<global::Error(const context::Context&, const Session&)> compact;
    /// The signed-in user of a request; the cookie session's when empty.
    std::function<std::uint64_t(web::Ctx&)> user;
  };
  explicit DurabilityRoutes(Options o) : o_(std::move(o)) {}
  /// Mounts POST /sessions/{id}/fork, POST /sessions/{id}/rewind, GET
  /// /sessions/{id}/export, GET /sessions/{id}/usage and POST
  /// /sessions/{id}/compact; requests after `self` ended write nothing.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<DurabilityRoutes>& self);

  void Fork(web::Ctx& c);
  void Rewind(web::Ctx& c);
  void Export(web::Ctx& c);
  void Usage(web::Ctx& c);
  void CompactTask(web::Ctx& c);

 private:
  std::uint64_t User(web::Ctx& c) const;
  Options o_;
};

}  // namespace agents
