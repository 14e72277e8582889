#pragma once
// Endpoint tables: an app's external endpoints as rows, declared to the
// gateway by one call, so every endpoint is written the same way and the
// table reads as the list key holders see (in table order).
//
//   static constexpr externalapi::Endpoint<Notes> kEndpoints[] = {
//       {.method = "GET", .path = "/notes", .scope = "notes.read", .description = "List notes",
//        .handler = &Notes::List},
//       {.method = "POST", .path = "/notes/create", .scope = "notes.write", .description = "Create a note",
//        .handler = &Notes::Create, .limit = {.rps = 2, .burst = 4}, .options = {.max_body = 64 * 1024}},
//   };
//   constexpr externalapi::EndpointTable kNotes{.app_id = "notes", .app_scope = "notes", .limit = {10, 20}};
//   if (auto err = externalapi::Mount(kNotes, *this, kEndpoints)) return err;
//
// A WebSocket row has the method "WS" and names its callbacks and limits in
// `socket`. The owner is held as given: a reference (the owner outlives the
// gateway), a `std::shared_ptr` (the endpoints keep it alive) or a
// `std::weak_ptr` (each call locks it; once it has ended a request gets an
// empty answer, a socket is refused and a disconnect does nothing). A table
// of free functions has no owner.
//
// The gateway mounts the declared rows under /extapi/<app scope>/<version>
// when it starts (Gateway::Initialize).

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace externalapi {

/// A token bucket as a table writes it; `rps` 0 in a row: the table's.
struct Limit {
  double rps = 0;
  int burst = 0;
  std::string_view scope = kScopeAPIKey;  // "api_key", "ip" (or "connection" for socket messages)
};

/// What every row of one table shares.
struct EndpointTable {
  std::string_view app_id;
  std::string_view app_scope;
  std::string_view version = "v1";
  /// The limit of a row without one of its own.
  Limit limit = {};
  /// Run in front of every row's own guards.
  std::span<const web::Guard> guards = {};
};

/// How one row is served besides its checks.
struct EndpointOptions {
  /// No API key: the gateway's signed-request check is left out (the
  /// endpoint checks its callers itself, or serves anyone).
  bool keyless = false;
  /// Left out of the lists key holders see.
  bool hidden = false;
  /// Served on the I/O thread that read the request; the handler hands
  /// whatever may block to web::RunBlocking.
  bool quick = false;
  /// The route's body cap; 0: web::kUploadBodyBytes.
  std::size_t max_body = 0;
};

namespace internal {
template <class Owner>
struct SocketFns {
  using Connect = global::Error (Owner::*)(WSConnection&);
  using Message = global::Error (Owner::*)(WSConnection&, std::string_view);
  using Disconnect = void (Owner::*)(WSConnection&);
};
template <>
struct SocketFns<void> {
  using Connect = global::Error (*)(WSConnection&);
  using Message = global::Error (*)(WSConnection&, std::string_view);
  using Disconnect = void (*)(WSConnection&);
};
}  // namespace internal

/// The callbacks and limits of a WebSocket row.
template <class Owner = void>
struct Socket {
  int max_connections_per_key = 0;
  int max_subscriptions_per_conn = 0;
  /// Frames a client may send.
  Limit messages = {};
  std::chrono::seconds ping_interval{0};
  std::chrono::seconds pong_timeout{0};
  /// A frame the client has not taken within this time drops the
  /// connection; zero: only the send-queue cap and the idle timeout do.
  std::chrono::milliseconds write_timeout{0};
  typename internal::SocketFns<Owner>::Connect on_connect = nullptr;
  /// Null: what a client sends is ignored.
  typename internal::SocketFns<Owner>::Message on_message = nullptr;
  typename internal::SocketFns<Owner>::Disconnect on_disconnect = nullptr;
};

/// One row of an endpoint table. `Owner` is the class whose member
/// functions serve the rows; `void` for free functions.
template <class Owner = void>
struct Endpoint {
  using Fn = typename web::internal::HandlerOf<Owner>::type;
  std::string_view method;  // "GET", "POST", "PUT", "DELETE" or "WS"
  std::string_view path;    // below /extapi/<app scope>/<version>, with {brace} parameters
  std::string_view scope;   // the scope a key needs
  std::string_view description;
  /// Null on an HTTP row: the row is not declared (it keeps its place for
  /// a handler still to come).
  Fn handler = nullptr;
  Limit limit = {};
  EndpointOptions options = {};
  /// Run in order after the gateway's checks and the table's guards,
  /// before the handler (or the socket's upgrade).
  std::span<const web::Guard> guards = {};
  /// The same for checks of the owner's own, run after `guards`.
  std::span<const Fn> steps = {};
  /// The callbacks and limits of a "WS" row.
  const Socket<Owner>* socket = nullptr;
};

namespace internal {

// The declaration of one row with everything but the owner's functions.
EndpointConfig RowConfig(const EndpointTable& table, std::string_view method, std::string_view path,
                         std::string_view scope, std::string_view description, const Limit& limit,
                         const EndpointOptions& options, std::span<const web::Guard> guards);
// The limits of a socket row.
WSConfig SocketConfig(int max_connections_per_key, int max_subscriptions_per_conn, const Limit& messages,
                      std::chrono::seconds ping_interval, std::chrono::seconds pong_timeout,
                      std::chrono::milliseconds write_timeout);
// Validates and registers (EndpointBuilder::Build's checks).
global::Error Register(EndpointConfig cfg);
// "<method> <path>: <err>".
global::Error Refused(std::string_view method, std::string_view path, const global::Error& err);

// Declares the rows in table order, each handler, step and socket callback
// run through `call` (`call(fn, args...)` invokes the owner's member `fn`
// with the arguments, or does nothing once a weakly held owner has ended);
// stops at the first failure.
template <class Owner, class Call>
global::Error MountEach(const EndpointTable& table, std::span<const Endpoint<Owner>> rows, const Call& call) {
  for (const Endpoint<Owner>& r : rows) {
    const bool ws = r.method == "WS";
    if (!ws && r.handler == nullptr) continue;
    EndpointConfig cfg = RowConfig(table, r.method, r.path, r.scope, r.description, r.limit, r.options, r.guards);
    for (auto step : r.steps) cfg.Middlewares.push_back([call, step](web::Ctx& c) { call(step, c); });
    if (!ws) {
      cfg.Handler = [call, fn = r.handler](web::Ctx& c) { call(fn, c); };
    } else if (const Socket<Owner>* s = r.socket) {
      auto ep = std::make_shared<WSEndpointConfig>();
      ep->Config = std::make_shared<WSConfig>(SocketConfig(s->max_connections_per_key, s->max_subscriptions_per_conn,
                                                           s->messages, s->ping_interval, s->pong_timeout,
                                                           s->write_timeout));
      if (auto fn = s->on_connect) ep->OnConnect = [call, fn](WSConnection& c) { return call(fn, c); };
      if (auto fn = s->on_message) {
        ep->OnMessage = [call, fn](WSConnection& c, std::string_view m) { return call(fn, c, m); };
      } else {
        ep->OnMessage = [](WSConnection&, std::string_view) { return global::Error(); };
      }
      if (auto fn = s->on_disconnect) ep->OnDisconnect = [call, fn](WSConnection& c) { call(fn, c); };
      cfg.WSEndpoint = std::move(ep);
    }
    if (auto err = Register(std::move(cfg))) return Refused(r.method, r.path, err);
  }
  return {};
}

}  // namespace internal

/// Declares every row of `rows` for the gateway, in table order. Fails,
/// "<method> <path>: <reason>", on the first row the gateway refuses (a method other than GET, POST, PUT,
/// DELETE or WS, an empty scope, a socket row without its callbacks, a
/// limit that is not positive, a key already declared, no gateway); the
/// rows before it stay declared (a failed declaration fails the start-up).
template <class Owner>
  requires(!std::is_void_v<Owner>)
global::Error Mount(const EndpointTable& table, Owner& owner,
                    std::span<const Endpoint<std::type_identity_t<Owner>>> rows) {
  Owner* self = &owner;
  return internal::MountEach<Owner>(table, rows, [self](auto fn, auto&&... args) { return (self->*fn)(args...); });
}

/// The same, the endpoints keeping `owner` alive.
template <class Owner>
  requires(!std::is_void_v<Owner>)
global::Error Mount(const EndpointTable& table, std::shared_ptr<Owner> owner,
                    std::span<const Endpoint<std::type_identity_t<Owner>>> rows) {
  return internal::MountEach<Owner>(table, rows,
                                    [owner](auto fn, auto&&... args) { return ((*owner).*fn)(args...); });
}

/// The same for an owner that may end first: each call locks it; once it
/// has ended a handler writes nothing and a socket callback fails.
template <class Owner>
  requires(!std::is_void_v<Owner>)
global::Error Mount(const EndpointTable& table, std::weak_ptr<Owner> owner,
                    std::span<const Endpoint<std::type_identity_t<Owner>>> rows) {
  return internal::MountEach<Owner>(table, rows, [owner](auto fn, auto&&... args) {
    using R = decltype(((*owner.lock()).*fn)(args...));
    if (auto self = owner.lock()) return ((*self).*fn)(args...);
    if constexpr (std::is_same_v<R, global::Error>) return global::Error::New("the endpoint's owner has ended");
    else return R();
  });
}

/// The same for a table of free functions.
global::Error Mount(const EndpointTable& table, std::span<const Endpoint<>> rows);

}  // namespace externalapi
