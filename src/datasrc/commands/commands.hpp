#pragma once
// The command routes of /api/datasrc: one command to one of the user's
// connections, answered at once (the bare Response, HTTP 400 when it
// failed) or later over the browser socket ("datasrc-command-result"), and
// the user's own AI model entries.
//
//   POST   /connections/{connectionID}/command
//   POST   /connections/{connectionID}/command/dispatch  (getModels only)
//   GET    /user-models[?service=]
//   POST   /user-models
//   DELETE /user-models/{id}

#include "concurrency/worker_pool.hpp"
#include "global/slot.hpp"
#include "web/app.hpp"

namespace datasrc::commands {

/// Mounts the routes on the "/datasrc" group.
void RegisterRoutes(web::RouteGroup& g);

/// Dispatched commands run on a pool of this many threads, with at most
/// kDispatchQueue waiting; a full pool refuses the dispatch.
inline constexpr std::size_t kDispatchThreads = 4;
inline constexpr std::size_t kDispatchQueue = 256;

struct State;
/// Installs a fresh dispatch state for the owner's lifetime; ending it
/// waits for the dispatched commands still running.
global::Installed<State> InstallState();
/// The pool this server's dispatched commands run on.
concurrency::WorkerPool& DispatchPool();

}  // namespace datasrc::commands
