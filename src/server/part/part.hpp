#pragma once
// One part of the program as start-up and the rotate-encryption-secret
// command see it. Each package that joins start-up returns its own from
// `ServerPart()` in its `part.hpp`; the server's parts list puts them in
// order. This library sits below every such package, so none of them links
// the server itself.
//
//   server::Part notes::ServerPart() {
//     return {.name = "notes",
//             .init = [](server::PartContext&) { return notes::Init(); },  // tables, settings
//             .routes = [](server::PartContext& p) { notes::RegisterRoutes(p.api); return server::None(); },
//             .rotate_label = "notes", .rotate = notes::RotateEncryption};
//   }
//
// Start-up runs every `start` in list order at the services step, every
// `init` at the protected-routes step, then every `routes`. Rotation runs
// every `rotate` in list order, then the apps' own.

#include <functional>
#include <string_view>

#include "global/error.hpp"

// Only named here: a part's own source includes what its hooks use, so this
// record links nothing above the error type.
namespace cmd {
struct Context;
}  // namespace cmd
namespace concurrency {
class Executor;
}  // namespace concurrency
namespace edition {
struct Edition;
}  // namespace edition
namespace enc {
struct Rotation;
}  // namespace enc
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
  /// The program's edition record; null: the build's own.
  const edition::Edition* edition = nullptr;
};

/// One part's contributions; every hook may be empty.
struct Part {
  std::string_view name;
  /// A service that starts with the core services, before the web
  /// application exists (the app log, which every later step may send to).
  std::function<global::Error(concurrency::Executor& timers)> start;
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

}  // namespace server
