#pragma once
// The HTTP application: route groups, middleware chains, listeners.
//
//   web::App app({.io_threads = 4, .worker_threads = 32});
//   app.UseRouter(web::Compress());          // before routing, every request
//   app.Use(RequestLogger);                  // copied into later groups
//   auto api = app.Group("/api");            // takes the root chain as it is now
//   api.Use(JwtCheck);
//   api.Get("/users/:id<int>", GetUser);
//   app.Listen("127.0.0.1:8080");
//   app.Wait();
//
// Middleware chains are copied: a group takes its parent's middleware when it
// is made, a route takes its group's middleware when it is added. A later
// `Use` reaches only groups and routes made after it.
//
// Registration (Use, groups, routes, error handler, resolver) happens on one
// thread before the first `Listen`; the router is read without locks while
// serving. Each request is served as a suspendable task (concurrency/task.hpp):
// on the worker pool, or, for routes declared quick, on the I/O thread that
// read it. A wait inside a task parks the request and frees the thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "web/ctx.hpp"
#include "web/websocket.hpp"

namespace boost::asio::ssl {
class context;
}

namespace web {

namespace internal {
class AppCore;
struct GroupState;
}  // namespace internal

/// The header rate a client must keep up once its grace has passed: any
/// real client sends its header at once, far faster than this.
inline constexpr std::size_t kMinHeaderRate = 128;
inline constexpr std::chrono::milliseconds kHeaderRateGrace{5000};
/// A connection this young never makes room for another: it has had no
/// time to send its request yet.
inline constexpr std::chrono::milliseconds kEvictionGrace{10};

struct AppOptions {
  /// I/O threads, each with its own event loop and acceptor; 0: one per
  /// CPU the process may use (concurrency::UsableCPUs).
  std::size_t io_threads = 0;
  /// The most worker threads that run handlers; 0: four per usable CPU.
  /// Workers start as requests need them, and those idle for a while end,
  /// down to one.
  std::size_t worker_threads = 0;
  /// Requests waiting for a worker before new ones get 503.
  std::size_t worker_queue = 16384;
  std::size_t max_header_bytes = 16 * 1024;
  /// The body cap of a route that declares none (RouteOptions::max_body).
  /// A larger body gets 413, with or without Content-Length; a declared
  /// length over the cap is refused before any of the body is read.
  std::size_t max_body_bytes = 1024 * 1024;
  /// Memory that request bodies may hold at once across the App (0: no
  /// cap). A request whose body would take it over gets 503 at once.
  std::size_t max_body_bytes_in_flight = 256 * 1024 * 1024;
  /// Deadline for a request's header once its first byte has come, and again
  /// for its body once the header is in.
  std::chrono::milliseconds read_timeout{30000};
  /// Besides read_timeout, a header must keep coming at min_header_rate
  /// bytes a second on average once header_rate_grace has passed since its
  /// first byte (0: no minimum rate). A client that trickles its header a
  /// byte at a time cannot hold a connection for the whole timeout.
  std::size_t min_header_rate = kMinHeaderRate;
  std::chrono::milliseconds header_rate_grace = kHeaderRateGrace;
  /// How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  /// How long a new connection may stay silent before its first byte (after
  /// the TLS handshake on HTTPS).
  std::chrono::milliseconds first_byte_timeout{10000};
  /// A quick route that holds its I/O thread longer than this at a stretch
  /// is reported: `on_io_hold` when set, else a warning naming the route (at
  /// most one a second). 0: not watched.
  std::chrono::microseconds io_hold_limit{5000};
  std::function<void(std::string_view method, std::string_view route, std::chrono::microseconds held)> on_io_hold;
  /// Open connections in all (0: no cap); never more than three quarters of
  /// the descriptor limit, the rest stays for files, databases and outbound
  /// calls. A connection over a cap is closed as soon as it is accepted.
  std::size_t max_connections = 10000;
  /// Open connections from one client address (0: no cap). Behind a reverse
  /// proxy every connection comes from the proxy's address.
  std::size_t max_connections_per_address = 256;
  /// With max_connections open, a new connection whose address holds less
  /// than its share of the cap takes the place of the connection with the
  /// least progress (the slowest header, or one kept alive without a
  /// request) of the address holding the most; one whose address holds its
  /// share already, only of its own address's slowest header. Connections
  /// being served never make room, nor connections younger than this.
  std::chrono::milliseconds eviction_grace = kEvictionGrace;
};

/// Options of one route.
struct RouteOptions {
  /// The route's body cap; 0: the App's max_body_bytes.
  std::size_t max_body = 0;
  /// The status a body over the cap is refused with, before the route's
  /// handlers run; 0: 413. A route that answers an unreadable body with its
  /// own status (a JSON route's 400) sets it so both read the same.
  int too_large_status = 0;
  /// The route's middleware and handlers never block: no database write
  /// that may wait on a lock, no outbound call, child process or long
  /// computation. Its requests are served on the I/O thread that read them,
  /// with no hand-off to the worker pool. Waits through
  /// concurrency::WaitUntil (rate limits) park the request, not the thread.
  /// An I/O thread held longer than AppOptions::io_hold_limit is reported
  /// with the route. Other routes run on the worker pool, where waits park
  /// the same way.
  bool quick = false;
};

/// For routes that never block: `app.Get("/crumb", web::kQuick, Crumb);`.
inline constexpr RouteOptions kQuick{.quick = true};

/// The body cap of routes that take files (uploads, and the signed external
/// API calls that may carry them): `{.max_body = web::kUploadBodyBytes}`.
inline constexpr std::size_t kUploadBodyBytes = 16 * 1024 * 1024;

/// Raises the process's soft limit of open descriptors to its hard limit and
/// returns the limit now in force (0: unlimited). The program calls it once
/// at start, before it makes an App, which sizes its connection cap from it.
global::Result<std::uint64_t> RaiseDescriptorLimit();

/// Supplies the TLS context for each new connection; called on an I/O thread
/// for every accepted connection, so a certificate reload takes effect for
/// the next handshake. A null result refuses the connection.
using TlsContextSupplier = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

struct ListenOptions {
  /// Set for HTTPS.
  TlsContextSupplier tls;
};

struct RouteInfo {
  std::string method;  // "GET", ... ; ALL routes are listed once per method
  std::string path;    // full pattern with group prefixes
};

class App;

/// A route group. Copies share it. Not thread-safe (registration happens
/// before serving).
class RouteGroup {
 public:
  /// Adds middleware for routes and subgroups made after this call.
  RouteGroup& Use(Handler middleware);
  /// A subgroup under `prefix` that takes this group's middleware as it is now.
  RouteGroup Group(std::string_view prefix);

  /// Adds a route; `handlers` run after the group's middleware, in order.
  void Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers,
              RouteOptions options = {});
  template <class... H>
  void Get(std::string_view path, H&&... h) { Handle("GET", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void Post(std::string_view path, H&&... h) { Handle("POST", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void Put(std::string_view path, H&&... h) { Handle("PUT", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void Patch(std::string_view path, H&&... h) { Handle("PATCH", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void Delete(std::string_view path, H&&... h) { Handle("DELETE", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void Head(std::string_view path, H&&... h) { Handle("HEAD", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void Options(std::string_view path, H&&... h) { Handle("OPTIONS", path, {Handler(std::forward<H>(h))...}); }
  /// Every method not routed separately on the same path.
  template <class... H>
  void All(std::string_view path, H&&... h) { Handle("ALL", path, {Handler(std::forward<H>(h))...}); }
  /// The same with route options: `api.Post("/upload", {.max_body = 16 << 20}, Upload);`.
  template <class... H>
  void Get(std::string_view path, RouteOptions o, H&&... h) {
    Handle("GET", path, {Handler(std::forward<H>(h))...}, o);
  }
  template <class... H>
  void Delete(std::string_view path, RouteOptions o, H&&... h) {
    Handle("DELETE", path, {Handler(std::forward<H>(h))...}, o);
  }
  template <class... H>
  void Post(std::string_view path, RouteOptions o, H&&... h) {
    Handle("POST", path, {Handler(std::forward<H>(h))...}, o);
  }
  template <class... H>
  void Put(std::string_view path, RouteOptions o, H&&... h) {
    Handle("PUT", path, {Handler(std::forward<H>(h))...}, o);
  }
  template <class... H>
  void Patch(std::string_view path, RouteOptions o, H&&... h) {
    Handle("PATCH", path, {Handler(std::forward<H>(h))...}, o);
  }
  template <class... H>
  void All(std::string_view path, RouteOptions o, H&&... h) {
    Handle("ALL", path, {Handler(std::forward<H>(h))...}, o);
  }

  /// A WebSocket endpoint: a GET route whose middleware runs before the
  /// upgrade; request locals become the connection's locals, response headers
  /// set by middleware (cookies) go into the handshake answer. A plain GET
  /// gets 426.
  void WebSocket(std::string_view path, WsHandlers handlers, WsOptions options = {});

  /// The group's full prefix.
  const std::string& Prefix() const;

 private:
  friend class App;
  explicit RouteGroup(std::shared_ptr<internal::GroupState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::GroupState> state_;
};

class App {
 public:
  explicit App(AppOptions options = {});
  /// Shuts down with a zero deadline when still running.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// Middleware that runs before routing for every request, matched or not
  /// (compression, request log of misses). Not copied: always current.
  void UseRouter(Handler middleware);
  /// Root middleware, copied into groups and routes made afterwards.
  void Use(Handler middleware);
  /// A group under `prefix` that takes the root middleware as it is now.
  RouteGroup Group(std::string_view prefix);
  /// The root group (routes without prefix).
  RouteGroup& Root();

  template <class... H>
  void Get(std::string_view path, H&&... h) { Root().Get(path, std::forward<H>(h)...); }
  template <class... H>
  void Post(std::string_view path, H&&... h) { Root().Post(path, std::forward<H>(h)...); }
  template <class... H>
  void Put(std::string_view path, H&&... h) { Root().Put(path, std::forward<H>(h)...); }
  template <class... H>
  void Patch(std::string_view path, H&&... h) { Root().Patch(path, std::forward<H>(h)...); }
  template <class... H>
  void Delete(std::string_view path, H&&... h) { Root().Delete(path, std::forward<H>(h)...); }
  template <class... H>
  void Head(std::string_view path, H&&... h) { Root().Head(path, std::forward<H>(h)...); }
  template <class... H>
  void Options(std::string_view path, H&&... h) { Root().Options(path, std::forward<H>(h)...); }
  template <class... H>
  void All(std::string_view path, H&&... h) { Root().All(path, std::forward<H>(h)...); }
  template <class... H>
  void Post(std::string_view path, RouteOptions o, H&&... h) { Root().Post(path, o, std::forward<H>(h)...); }
  template <class... H>
  void Put(std::string_view path, RouteOptions o, H&&... h) { Root().Put(path, o, std::forward<H>(h)...); }
  template <class... H>
  void Patch(std::string_view path, RouteOptions o, H&&... h) { Root().Patch(path, o, std::forward<H>(h)...); }
  template <class... H>
  void All(std::string_view path, RouteOptions o, H&&... h) { Root().All(path, o, std::forward<H>(h)...); }
  void WebSocket(std::string_view path, WsHandlers handlers, WsOptions options = {}) {
    Root().WebSocket(path, std::move(handlers), options);
  }

  /// Middleware in front of the error handler (error responses do not pass
  /// the route's chain).
  void UseError(Handler middleware);
  /// Runs for routing misses (404, 405 with Allow) and for StopWithStatus
  /// with a status of 400 or more. The status is already set; the default
  /// writes the status text.
  void SetErrorHandler(Handler handler);
  /// Decides `Ctx::ClientIP` (trusted-proxy headers); default: the peer.
  void SetClientAddressResolver(std::function<std::string(Ctx&)> resolver);

  /// Every route in registration order.
  std::vector<RouteInfo> Routes() const;

  /// Binds `address` ("host:port", ":port", "port"; port 0 picks one) and
  /// starts serving it. Returns the bound port. The first call starts the
  /// I/O threads and the worker pool.
  global::Result<std::uint16_t> Listen(std::string_view address, ListenOptions options = {});
  /// Blocks until Shutdown has finished.
  void Wait();
  /// Stops accepting, closes idle connections, lets in-flight requests finish
  /// (their answers carry "Connection: close") and closes WebSockets with
  /// 1001. Connections still open at the deadline are cut. Safe to call from
  /// any thread and more than once. Fails when connections had to be cut.
  global::Error Shutdown(std::chrono::milliseconds deadline);

  /// The shared core (test client, internal use).
  internal::AppCore& Core() { return *core_; }

 private:
  std::shared_ptr<internal::AppCore> core_;
  RouteGroup root_;
};

}  // namespace web
