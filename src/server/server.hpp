#pragma once
// The `serve` command: brings the system up in one fixed order, hands the
// built web application to the listeners and returns when they stop.
//
// The order is a contract. Later steps read what earlier ones set up (main
// database, settings, data directory, session store), and route groups take
// their middleware as it stands when they are made. Each subsystem slots in
// at its step in `Run`.

#include <memory>
#include <string>

#include "cmd/flags.hpp"
#include "global/error.hpp"

namespace web {
class App;
}

namespace server {

/// Runs the server until an interrupt or a failing listener stops it.
/// Returns an error that stops the program, or nothing after an orderly
/// shutdown.
global::Error Run(const cmd::Context& ctx);

/// The command line of this run (set first thing by Run).
const cmd::Context& CommandLine();

/// Opens the main database from the flags and installs its counters.
global::Error InitMainDB(const cmd::Context& ctx);

/// The master secret (flag or credential store; the settings seal their
/// secrets with it), then the settings store, data directory and session
/// cookie name from the flags.
global::Error InitConfig(const cmd::Context& ctx);

/// The services that start before the web application.
void InitServices(const cmd::Context& ctx);

/// The web application with its root middleware.
std::unique_ptr<web::App> NewApp();

/// TLS is on when the setting `tls.enabled` is, or when the TLS address,
/// certificate and key flags are all given.
bool TlsEnabled(const cmd::Context& ctx);

/// A graceful shutdown of every listener with a 10-second deadline.
void ShutdownApp(web::App& app);

}  // namespace server
