#pragma once
// The routes of a task's recorded changes: the list, a stored content, the
// diff of one change, and the undo of one change or of everything after a
// point. The run engine, which owns the recorder, mounts them on the
// agents app's group and says whether a task is running.
//
//   auto routes = std::make_shared<agents::ChangeRoutes>(store, recorder, [&](const std::string& id) { ... });
//   if (auto err = agents::ChangeRoutes::Mount(api, routes)) ...

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/agents/changes.hpp"
#include "apps/agents/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

class ChangeRoutes {
 public:
  /// Whether the task's run is active; undo is refused while it is.
  using RunningFn = std::function<bool(const std::string& task)>;
  ChangeRoutes(Store* store, ChangeRecorder* recorder, RunningFn running)
      : store_(store), recorder_(recorder), running_(std::move(running)) {}
  /// Names the acting user of a request (the external API's key owner);
  /// the cookie session's user until set. Set before the routes serve.
  void SetUserOf(std::function<std::uint64_t(web::Ctx&)> user) { user_of_ = std::move(user); }
  /// Mounts the five routes; requests after `self` ended write nothing.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<ChangeRoutes>& self);

  void List(web::Ctx& c);
  void Content(web::Ctx& c);
  void Diff(web::Ctx& c);
  void Revert(web::Ctx& c);
  void Restore(web::Ctx& c);

 private:
  std::uint64_t User(web::Ctx& c) const;
  /// The caller's task, refused (and answered) while it runs.
  std::optional<Session> UndoTask(web::Ctx& c) const;

  Store* store_;
  ChangeRecorder* recorder_;
  RunningFn running_;
  std::function<std::uint64_t(web::Ctx&)> user_of_;
};

}  // namespace agents
