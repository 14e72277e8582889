#pragma once
// Blocking work inside a quick route. A quick route runs on the I/O thread
// that read its request; when one of its requests needs something that may
// block (a database write, an outbound call), it hands just that part to
// the worker pool and parks until it is done:
//
//   app.Post("/mcp", web::kQuick, [](web::Ctx& c) {
//     auto req = Parse(c.Body());                 // on the I/O thread
//     if (!req.may_block) return Answer(c, Run(req));
//     Result r;
//     if (!web::RunBlocking(c, [&] { r = Run(req); })) return c.StopWithStatus(503);
//     Answer(c, r);                               // on the I/O thread again
//   });
//
// No thread waits meanwhile: the I/O thread serves other connections while
// the request is parked, and the request's context (Ctx::Context) is
// cancelled as usual when its client goes away.

#include <functional>

#include "web/ctx.hpp"

namespace web {

/// Runs `work` where it may block and returns once it has returned. On a
/// quick route's I/O thread `work` runs as a task on the worker pool while
/// the request parks; anywhere else (a pool route, the test client) it runs
/// at once on the calling thread. `work` may use `c`: the chain does not
/// run while it does. An exception that leaves `work` comes out of this
/// call. False, without running `work`, when the pool refused it (queue
/// full or shutting down).
bool RunBlocking(Ctx& c, const std::function<void()>& work);

}  // namespace web
