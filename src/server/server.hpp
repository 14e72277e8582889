#pragma once
// The `serve` command: brings the system up in one fixed order, hands the
// built web application to the listeners and returns when they stop.
//
// The order is a contract. Later steps read what earlier ones set up (main
// database, settings, data directory, session store), and route groups take
// their middleware as it stands when they are made. Each subsystem slots in
// at its step in `Run`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "server/this_program.hpp"

namespace web {
class App;
class RouteGroup;
}

namespace server {

/// What a caller adds to start-up.
struct RunHooks {
  /// The executable's edition and further apps (main passes ThisProgram()).
  Program program;
  /// Called where the apps register their routes, after every core route
  /// and before the access rules are rebuilt.
  std::function<void(web::App&, web::RouteGroup& api)> register_routes;
  /// Ending it stops the server as SIGINT or SIGTERM does (a program that
  /// runs the server among other work, and tests, whose other threads may
  /// not all block the signals).
  context::Context stop = context::Background();
  /// Called once the listeners accept, with the plain HTTP port (the one
  /// the system chose when the address asks for port 0).
  std::function<void(std::uint16_t http_port)> on_listening;
};

/// Runs the server until an interrupt or a failing listener stops it.
/// Returns an error that stops the program (a route that cannot be
/// registered among them), or nothing after an orderly shutdown.
global::Error Run(const cmd::Context& ctx, const RunHooks& hooks = {});

/// The command line of this run (set first thing by Run).
const cmd::Context& CommandLine();

struct State;
/// Installs a fresh state of one run (Run and the commands that start the
/// server's packages make one next to their services::Services).
global::Installed<State> InstallState();

/// The database flags of a command (`serve`, `rotate-encryption-secret`).
struct MainDBOptions {
  std::string db_type;
  std::string db_path;
  std::string db_dsn;
};

/// Opens the main database and installs its counters. SQLite takes the
/// absolute form of `db_path`; PostgreSQL needs a DSN ("Postgres DSN must be
/// provided when using postgres database type"); other types are refused by
/// the database layer.
global::Error InitMainDB(const MainDBOptions& options);
/// InitMainDB with the `serve` flags.
global::Error InitMainDB(const cmd::Context& ctx);

/// The configuration flags of a command; empty texts leave the stored
/// settings alone.
struct ConfigOptions {
  std::string data_dir;
  std::string session_cookie_name;
  /// The master secret; empty reads it from the credential store, which
  /// makes and stores a new one when it holds none and the database holds
  /// nothing sealed (with sealed values the start stops instead).
  std::string encryption_secret;
  /// Whether a generated core key that no longer opens is replaced (serve)
  /// or left as stored (maintenance commands).
  bool replace_unreadable_keys = true;
  /// Whether a secret that opens none of the stored sealed values stops the
  /// start (serve). A rotation judges that itself: a repeated run finds
  /// everything under the new secret already.
  bool require_sealed_open = true;
};

/// Access tables, the master secret (the settings seal their secrets with
/// it), the settings store and its core catalogue, then the data directory
/// and session cookie name, then the process-wide data directory from the
/// stored `appdata.basedir`.
global::Error InitConfig(const ConfigOptions& options);
/// InitConfig with the `serve` flags.
global::Error InitConfig(const cmd::Context& ctx);

/// The `rotate-encryption-secret` command: checks both secrets, opens the
/// main database and the settings store from the command's flags as
/// start-up does (under the old secret; the credential store is never
/// read for the old secret when `old_secret` is empty), refuses an old
/// secret under which nothing sealed opens (unless all of it opens under the
/// new one), then re-seals every stored secret from `old_secret` to
/// `new_secret`, part by part (a rotation line "%s re-encrypted" after each). The
/// first failing part ends it with "rotating %s: %w"; parts done before it
/// stay done. Run while no server uses the database.
/// Then the apps the program registers, recorded on a route-less registry,
/// re-seal their own data ("rotating apps: %w"). The credential store then
/// holds the new secret, the one it replaced beside it
/// ("encryption-secret.old"), so a plain restart opens the data.
/// `ready` runs once the database is locked and the old secret is found to
/// open it, before the first value moves.
global::Error RotateEncryptionSecret(const cmd::Context& ctx, std::string_view old_secret,
                                     std::string_view new_secret, const Program& program = {},
                                     const std::function<void()>& ready = {});

/// The services that start before the web application; their periodic
/// work runs on `timers`.
void InitServices(const cmd::Context& ctx, concurrency::Executor& timers);

/// The web application with its root middleware; `cpus` (the --cpus flag)
/// sizes its threads, 0 the CPUs the process may use.
std::unique_ptr<web::App> NewApp(std::size_t cpus = 0);

/// TLS is on when the setting `tls.enabled` is, or when the TLS address,
/// certificate and key flags are all given.
bool TlsEnabled(const cmd::Context& ctx);

/// A graceful shutdown of every listener with a 10-second deadline.
void ShutdownApp(web::App& app);

}  // namespace server
