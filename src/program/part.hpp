#pragma once
// One part of the program as start-up and the rotate-encryption-secret
// command see it. Each package that joins start-up returns its own from
// `ServerPart()` in its `part.hpp`; the server's parts list puts them in
// order. This library sits below every such package, so none of them links
// the server itself.
//
//   server::Part notes::ServerPart() {
//     return {.name = "notes",
//             .state = &notes::KeepState,           // its process-wide objects
//             .settings = &notes::DeclareSettings,  // its core settings
//             .init = server::Hook(&notes::Init),   // tables
//             .routes = server::Hook(&notes::RegisterRoutes),
//             .rotate_label = "notes", .rotate = notes::RotateEncryption};
//   }
//
// Filling the program's services runs every `state` in list order, so the
// parts' objects end in reverse list order. Start-up runs every `start` in
// list order at the services step, every `init` at the protected-routes
// step, then every `routes`. Rotation runs every `rotate` in list order,
// then the apps' own.

#include <functional>
#include <string_view>
#include <type_traits>

#include "global/error.hpp"

// Only named here: a part's own source includes what its hooks use, so this
// record links nothing above the error type.
namespace cmd {
struct Context;
}  // namespace cmd
namespace conf {
class Rows;
}  // namespace conf
namespace concurrency {
class Executor;
}  // namespace concurrency
namespace edition {
struct Edition;
}  // namespace edition
namespace enc {
struct Rotation;
}  // namespace enc
namespace services {
class Services;
}  // namespace services
namespace web {
class App;
class RouteGroup;
}  // namespace web

namespace server {

/// What a part's hooks get at start-up.
struct PartContext {
  const cmd::Context& command_line;
  web::App& app;
  web::RouteGroup& api;
  /// Runs the parts' periodic work; stopped before their objects end.
  concurrency::Executor& timers;
  /// The program's process-wide objects, the parts' among them.
  services::Services& services;
  /// The program's edition record; null: the build's own.
  const edition::Edition* edition = nullptr;
};

/// One part's contributions; every hook may be empty.
struct Part {
  std::string_view name;
  /// Keeps the part's process-wide objects in the program's services
  /// (`services.Keep(pkg::InstallState())`, `services.BeforeEnd(...)`).
  /// Called in list order when the services are filled, before any other
  /// hook: an object ends before those of the parts listed above it, so a
  /// part keeps its objects after those of the packages it uses.
  std::function<void(services::Services&)> state;
  /// A service that starts with the core services, before the web
  /// application exists (the app log, which every later step may send to).
  std::function<global::Error(concurrency::Executor& timers)> start;
  /// Adds the part's rows to the core settings catalogue (conf/rows.hpp).
  /// Called whenever the catalogue is built, before any part starts, so
  /// every setting is defined before it is read.
  std::function<void(conf::Rows&)> settings;
  /// Services, tables and settings the part needs before any route exists.
  std::function<global::Error(PartContext&)> init;
  /// Its routes, after every part's `init`.
  std::function<global::Error(PartContext&)> routes;
  /// Re-seals the part's stored secrets from the old master secret to the
  /// new one; `rotate_label` names it in "[rotation] %s re-encrypted".
  std::string_view rotate_label;
  std::function<global::Error(const enc::Rotation&)> rotate;
};

/// What a hook returns when it has nothing that can fail.
inline global::Error None() { return {}; }

namespace internal {

template <class F, class... Args>
global::Error Outcome(F& f, Args&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Args&...>>) {
    f(args...);
    return None();
  } else {
    return f(args...);
  }
}

template <class>
inline constexpr bool kUnsupported = false;

}  // namespace internal

/// A hook that calls `f` with what it asks of its step, so a part names its
/// functions instead of wrapping each in a lambda. As a `start` hook `f` takes
/// the timers' executor or nothing; as an `init` or `routes` hook it takes the
/// whole context, the application and the `/api` group (in that order), the
/// `/api` group and the timers' executor, the `/api` group, the application,
/// the command line, or nothing. A function that returns nothing cannot fail;
/// one that returns an error fails the step with it, unchanged.
template <class F>
auto Hook(F f) {
  // The refusals name the step's type, so that they are checked only when
  // the hook is called with it (clang checks an assertion that depends on F
  // alone already where Hook is instantiated).
  return [f](auto& step) mutable -> global::Error {
    using Given = std::remove_cvref_t<decltype(step)>;
    if constexpr (std::is_same_v<Given, concurrency::Executor>) {
      if constexpr (std::is_invocable_v<F&, concurrency::Executor&>) {
        return internal::Outcome(f, step);
      } else if constexpr (std::is_invocable_v<F&>) {
        return internal::Outcome(f);
      } else {
        static_assert(internal::kUnsupported<Given>, "a start hook takes the executor or nothing");
      }
    } else if constexpr (std::is_invocable_v<F&, PartContext&>) {
      return internal::Outcome(f, step);
    } else if constexpr (std::is_invocable_v<F&, web::App&, web::RouteGroup&>) {
      return internal::Outcome(f, step.app, step.api);
    } else if constexpr (std::is_invocable_v<F&, web::RouteGroup&, concurrency::Executor&>) {
      return internal::Outcome(f, step.api, step.timers);
    } else if constexpr (std::is_invocable_v<F&, web::RouteGroup&>) {
      return internal::Outcome(f, step.api);
    } else if constexpr (std::is_invocable_v<F&, web::App&>) {
      return internal::Outcome(f, step.app);
    } else if constexpr (std::is_invocable_v<F&, const cmd::Context&>) {
      return internal::Outcome(f, step.command_line);
    } else if constexpr (std::is_invocable_v<F&>) {
      return internal::Outcome(f);
    } else {
      static_assert(internal::kUnsupported<Given>, "no form of the start-up context fits this hook");
    }
  };
}

}  // namespace server
