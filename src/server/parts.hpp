#pragma once
// Every part of the program that joins start-up and the maintenance
// commands, in one table. A new package adds one entry to `Parts()` (and
// `SERVER_PART` to its terminal_library call); start-up and the
// rotate-encryption-secret command then pick up what it offers:
//
//   {.name = "notes",
//    .init = [](PartContext&) { return notes::Init(); },          // tables, settings
//    .routes = [](PartContext& p) { notes::RegisterRoutes(p.api); return global::Error{}; },
//    .rotate_label = "notes", .rotate = notes::RotateEncryption},
//
// Start-up runs every `start` in table order at the services step, every
// `init` at the protected-routes step, then every `routes`. Rotation runs
// every `rotate` in table order, then the apps' own.

#include <functional>
#include <string_view>
#include <vector>

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "edition/edition.hpp"
#include "enc/enc.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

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

/// The parts in start-up order.
const std::vector<Part>& Parts();

}  // namespace server
