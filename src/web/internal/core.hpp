#pragma once
// The shared state behind an App: router, chains, options and listeners.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/internal/exchange.hpp"
#include "web/internal/router.hpp"

namespace web::internal {

class Server;

struct RoutePlan {
  std::size_t max_body = 0;
  int too_large_status = 413;  // a body over max_body
  bool quick = false;
  // What serving the request would otherwise work out again: the
  // normalised path (or why the target has none) and the router's answer
  // for it, parameters included.
  std::string path;
  global::Error path_error;
  Router::Match match;
  Params params;
};

struct GroupState {
  AppCore* core = nullptr;
  std::string prefix;
  std::vector<Handler> middleware;
};

class AppCore {
 public:
  explicit AppCore(AppOptions options);
  ~AppCore();

  const AppOptions& Options() const { return options_; }

  /// Runs `ex` through the router-level middleware, routing, the route's
  /// chain and, for error statuses, the error chain; then finalises the
  /// response headers. Never throws.
  void Serve(Exchange& ex);

  void AddRoute(GroupState& group, std::string_view method, std::string_view path,
                std::vector<Handler> handlers, RouteOptions options);

  /// The body cap and the place of the route that `method` and the request
  /// `target` reach (the App's defaults for a miss or a target without one
  /// path form), with the path and match that Adopt hands to the request.
  /// Reads the router without locks: for the I/O threads once serving.
  RoutePlan PlanFor(std::string_view method, std::string_view target) const;

  /// Gives `ex` the path and route of `plan` (made by PlanFor for the same
  /// request), so Serve neither normalises nor routes it again.
  static void Adopt(Exchange& ex, RoutePlan&& plan);

  // Registration (before serving).
  std::vector<Handler> router_middleware;
  std::vector<Handler> error_middleware;
  Handler error_handler;
  std::function<std::string(Ctx&)> client_resolver;
  Router router;
  std::shared_ptr<GroupState> root;
  /// Every group in creation order (the root first); their middleware as it
  /// stands at Freeze answers paths under their prefix that no route matches.
  std::vector<std::shared_ptr<GroupState>> groups;

  /// The first route that could not be registered (malformed, duplicate,
  /// late); Listen refuses to start while it is set.
  global::Error RegistrationError() const { return registration_error_; }

  /// Builds the fixed chains from the registration so far.
  void Freeze();
  /// Freeze, unless nothing was registered since the last one. Thread-safe
  /// against itself, so test clients on several threads share one build.
  void FreezeIfChanged();
  /// Marks that routes, middleware or handlers were registered.
  void Changed() { registrations_.fetch_add(1, std::memory_order_relaxed); }
  /// Marks the registration closed: the router is read without locks now.
  void StartServing();
  bool Frozen() const { return frozen_; }

  std::unique_ptr<Server> server;

 private:
  void Dispatch(Ctx& ctx);
  void RunError(Ctx& ctx);
  void Finalize(Exchange& ex);

  /// The chain of the deepest group whose prefix holds `path`.
  const Chain& MissChainFor(std::string_view path) const;

  AppOptions options_;
  bool frozen_ = false;
  Chain router_chain_;
  Chain error_chain_;
  // (prefix, chain) by prefix length, longest first; among equal prefixes
  // the group made last comes first.
  std::vector<std::pair<std::string, Chain>> miss_chains_;
  global::Error registration_error_;
  std::atomic<std::uint64_t> registrations_{0};
  std::mutex freeze_mu_;
  std::uint64_t frozen_at_ = ~std::uint64_t{0};
};

}  // namespace web::internal
