#pragma once
// Route tables: an app's or package's routes as rows, mounted on a group
// by one call, so every route is declared the same way and reads as a list.
//
//   static constexpr web::Guard kAdminOnly[] = {RequireAdmin};
//   static constexpr web::Route<Notes> kRoutes[] = {
//       {"GET", "/notes/{id}", &Notes::Get},
//       {"POST", "/notes/create", &Notes::Create, {.max_body = 64 * 1024}},
//       {"POST", "/notes/purge", &Notes::Purge, {}, kAdminOnly},
//   };
//   if (auto err = web::Mount(api, *this, kRoutes)) return err;
//
// An owner that can end while its routes stay mounted (the router has no
// unmount) is passed as a `std::weak_ptr`: each request locks it, and once
// it has ended the handler writes nothing, so the request gets the router's
// answer for an empty handler (200 with an empty body).
//
//   if (auto err = web::Mount(api, weak_from_this(), kRoutes)) return err;
//
// A path names its parameters in braces: `{id}` takes any one segment,
// `{id:int}` only digits (another value is not routed), and any other type
// (`{id:uint64}`) says what the handler expects and leaves the parse to it,
// so a value that is not a number gets the handler's own answer.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "global/error.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace web {

/// A named check that runs before a route's handler (sign-in, role, switch):
/// it calls `c.Next()` to let the request through, or answers it.
using Guard = void (*)(Ctx&);

namespace internal {
template <class Owner>
struct HandlerOf {
  using type = void (Owner::*)(Ctx&);
};
template <>
struct HandlerOf<void> {
  using type = void (*)(Ctx&);
};
}  // namespace internal

/// One row of a route table. `Owner` is the class whose member functions
/// handle the routes; `void` for free functions.
template <class Owner = void>
struct Route {
  using Fn = typename internal::HandlerOf<Owner>::type;
  std::string_view method;  // "GET", "POST", ..., "ALL"
  std::string_view path;    // below the group's prefix, with {brace} parameters
  /// Null: the route is not mounted (a row that keeps its place in the
  /// table for a handler still to come).
  Fn handler = nullptr;
  /// Body cap (0: the App's) and the quick flag.
  RouteOptions options = {};
  /// Run in order after the group's middleware, before the handler.
  std::span<const Guard> guards = {};
};

/// The router's pattern of a path with brace parameters: "/a/{id}/b" ->
/// "/a/:id/b", "{id:int}" -> ":id<int>". Fails on an unclosed or empty
/// brace and on a brace inside a segment.
global::Result<std::string> RoutePattern(std::string_view path);

namespace internal {
global::Error MountRow(RouteGroup& group, std::string_view method, std::string_view path, Handler handler,
                       std::span<const Guard> guards, RouteOptions options);

// Mounts the rows with a handler in table order, each through the handler
// `bind` makes of its member pointer; stops at the first failure.
template <class Owner, class Bind>
global::Error MountEach(RouteGroup& group, std::span<const Route<Owner>> table, const Bind& bind) {
  for (const Route<Owner>& r : table) {
    if (r.handler == nullptr) continue;
    if (auto err = MountRow(group, r.method, r.path, bind(r.handler), r.guards, r.options)) return err;
  }
  return {};
}
}  // namespace internal

/// Mounts every row with a handler on `group`, in table order. Fails on the
/// first row whose path is malformed; the rows before it stay mounted (a
/// failed mount fails the start-up, so nothing is served with half a table).
template <class Owner>
  requires(!std::is_void_v<Owner>)
global::Error Mount(RouteGroup& group, Owner& owner, std::span<const Route<std::type_identity_t<Owner>>> table) {
  Owner* self = &owner;
  return internal::MountEach(group, table, [self](auto fn) -> Handler { return [self, fn](Ctx& c) { (self->*fn)(c); }; });
}

/// The same for an owner that may end before the routes: each request
/// locks `owner` and, once it has ended, returns without writing anything.
template <class Owner>
  requires(!std::is_void_v<Owner>)
global::Error Mount(RouteGroup& group, std::weak_ptr<Owner> owner,
                    std::span<const Route<std::type_identity_t<Owner>>> table) {
  return internal::MountEach(group, table, [&owner](auto fn) -> Handler {
    return [owner, fn](Ctx& c) {
      if (auto self = owner.lock()) ((*self).*fn)(c);
    };
  });
}

/// The same for a table of free functions.
global::Error Mount(RouteGroup& group, std::span<const Route<>> table);

}  // namespace web
