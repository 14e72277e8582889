#include "server/server.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "accessctl/access.hpp"
#include "aijobs/aijobs.hpp"
#include "appcore/registry.hpp"
#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "auth/keys.hpp"
#include "bgjobs/bgjobs.hpp"
#include "conf/config.hpp"
#include "db/instance_lock.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "dictation/dictation.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "externalapi/auth.hpp"
#include "externalapi/manager.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "frontend/frontend.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "server/internal/log.hpp"
#include "global/slot.hpp"
#include "mcp/manager.hpp"
#include "migration/migration.hpp"
#include "migration/scripts/scripts.hpp"
#include "monitor/monitor.hpp"
#include "program/keys.hpp"
#include "ratelimit/history/history.hpp"
#include "requestlog/requestlog.hpp"
#include "scheduler/scheduler.hpp"
#include "server/apps.hpp"
#include "server/listeners.hpp"
#include "server/memory.hpp"
#include "server/parts.hpp"
#include "server/fill.hpp"
#include "services/services.hpp"
#include "session/keys.hpp"
#include "session/log_store.hpp"
#include "session/session.hpp"
#include "session/settings.hpp"
#include "sqlitesession/sqlitesession.hpp"
#include "ttl/ttl.hpp"
#include "updatecheck/updatecheck.hpp"
#include "user/user.hpp"
#include "web/app.hpp"
#include "web/compress.hpp"
#include "web/ctx.hpp"
#include "ws/ws.hpp"

namespace server {

namespace {

}  // namespace

struct State {
  std::mutex mu;  // guards ctx
  cmd::Context ctx;
  // Sealed rows found when this start made a new master secret; probed as
  // the secret loads, reported once the core migrations have run.
  scripts::FreshKeyFindings fresh_key_findings;
};

namespace {

State& CurrentState() { return global::SlotOf<State>().Get(); }

global::Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return global::Error::New(ec.message());
  return abs.lexically_normal().string();
}

// Runs the shutdown callback once on SIGINT or SIGTERM. The signals are
// blocked in every thread and taken by this one, so no handler runs on an
// arbitrary thread.
class InterruptListener {
 public:
  explicit InterruptListener(std::function<void()> on_interrupt) : fn_(std::move(on_interrupt)) {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~InterruptListener() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  /// Blocks the two signals for the calling thread and every thread it
  /// starts later; call before any thread is made.
  static void BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  void Loop(std::stop_token st) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!st.stop_requested()) {
      timespec wait{0, 200'000'000};
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) {
        Log().Infof("Received %s, shutting down", sig == SIGINT ? "interrupt" : "termination signal");
        fn_();
        return;
      }
    }
  }

  std::function<void()> fn_;
  std::jthread thread_;
};

}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

const cmd::Context& CommandLine() {
  State& st = CurrentState();
  std::lock_guard lock(st.mu);
  return st.ctx;
}

namespace {

// The main database's read and write rates, sampled by the process monitor.
void RegisterMainDBGauges() {
  monitor::Register(
      "db.main.reads_per_sec", db::ReadsPerSecGauge("main"),
      {monitor::WithCategory("Database"), monitor::WithLabel("Main DB Reads/s"),
       monitor::WithDescription("Queries and rows read from the main database per second, counted over the time "
                                "since the previous sample.\n\n**Watch for:** a rate that keeps climbing while "
                                "the number of users and open pages stays the same, which points at a polling "
                                "loop or a query run once per row.")});
  monitor::Register(
      "db.main.writes_per_sec", db::WritesPerSecGauge("main"),
      {monitor::WithCategory("Database"), monitor::WithLabel("Main DB Writes/s"),
       monitor::WithDescription("Inserts, updates, deletes and raw statements run on the main database per "
                                "second, counted over the time since the previous sample.\n\n**Watch for:** "
                                "sustained bursts without matching user activity; every write takes the "
                                "database's single write lock.")});
}

}  // namespace

global::Error InitMainDB(const MainDBOptions& options) {
  const std::string& type = options.db_type;
  std::string dsn;
  if (type == "sqlite") {
    auto abs = Absolute(options.db_path);
    if (!abs.ok()) return global::Errorf("Failed to get absolute path for database dir: %v", abs.error());
    dsn = *abs;
    if (auto err = db::PreparePrivateFile(dsn); err) return err;
  } else if (type == "postgres") {
    if (options.db_dsn.empty()) {
      return global::Error::New("Postgres DSN must be provided when using postgres database type");
    }
    dsn = options.db_dsn;
  } else {
    dsn = options.db_dsn;  // the database layer refuses the type with a fatal line
  }
  if (auto err = db::LoadMainDB(db::GetDialect(type, dsn)); err) return err;
  db::RegisterCallbacks(db::MainDB(), "main");
  RegisterMainDBGauges();
  return {};
}

global::Error InitMainDB(const cmd::Context& ctx) {
  return InitMainDB({.db_type = ctx.serve.db_type, .db_path = ctx.serve.db_path, .db_dsn = ctx.serve.db_dsn});
}

// The master secret: the flag, else the credential store, else a new one.
// The settings seal their secrets with it, so it is loaded before the core
// catalogue is declared. A new secret is made only for a database that
// holds nothing sealed: over sealed values it would strand them, and every
// user with a second factor could no longer sign in.
global::Error LoadMasterSecret(const std::string& encryption_secret, bool require_sealed_open) {
  std::unique_ptr<enc::FileCredentialStore> store;
  if (encryption_secret.empty()) {
    auto def = enc::FileCredentialStore::Default();
    if (!def.ok()) {
      global::NewExtError(global::kCodeInternal, global::Errorf("credential store: %w", def.error())).Fatal("security");
      return global::Errorf("credential store: %w", def.error());
    }
    store = std::move(def).value();
    auto held = store->Get(enc::kCredentialService, enc::kCredentialAccount);
    if (!held.ok() && held.error().Is(enc::kCredentialNotFound)) {
      const auto found = scripts::ProbeFreshKeyCiphertextEverywhere(true);
      if (found.total > 0) {
        return global::Errorf(
            "no encryption secret is available (none given with --encryption-secret, none in %s), but the database "
            "holds %d sealed value(s) in %v; a new secret would not open them. Restore the secret to that file or "
            "pass it with --encryption-secret",
            store->PathOf(enc::kCredentialService, enc::kCredentialAccount), found.total, found.affected);
      }
    }
  }
  (void)enc::Init({.encryption_secret = encryption_secret, .credential_store = store.get()});
  conf::SetEncryptorSource({.ForUser = [](std::uint64_t id) { return enc::ForUser(id); },
                            .ForSystem = [] { return enc::ForSystem(); }});
  // Probed before the catalogue seals its own new keys, which a fresh
  // secret does not strand; reported after the core migrations.
  CurrentState().fresh_key_findings = scripts::ProbeFreshKeyCiphertextEverywhere(enc::FreshSecretGenerated());
  // A secret that opens none of the sealed values is the wrong one; the
  // catalogue would otherwise replace keys it cannot read.
  if (!require_sealed_open) return {};
  auto trial = scripts::TrySealedValues(db::MainDB(), scripts::DefaultSealers());
  if (!trial.ok()) return global::Errorf("failed to check the sealed values: %w", trial.error());
  if (trial->sealed > 0 && trial->opened == 0) {
    return global::Errorf("the encryption secret %s opens none of the %d sealed value(s) in %v; start with the secret "
                          "this database was sealed with",
                          encryption_secret.empty() ? "from the credential store" : "given", trial->sealed,
                          trial->tried);
  }
  return {};
}

global::Error InitConfig(const ConfigOptions& options) {
  accessctl::Init();
  if (auto err = LoadMasterSecret(options.encryption_secret, options.require_sealed_open); err) return err;
  conf::Init();
  // The parts' rows join the core's before the catalogue is declared.
  conf::SetPartRows(SettingRows());
  conf::SetupSettings({.replace_unreadable_keys = options.replace_unreadable_keys});
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  if (!options.data_dir.empty()) {
    auto abs = Absolute(options.data_dir);
    if (!abs.ok()) return global::Errorf("failed to resolve data directory: %v", abs.error());
    // Checked before it is stored: a directory that cannot be used would
    // otherwise break every later start too.
    if (auto err = db::PreparePrivateDir(*abs); err) return global::Errorf("--data-dir: %v", err);
    if (auto err = core.SetString(0, server::kAppDataBaseDir.name, *abs); err) {
      return global::Errorf("failed to persist data directory: %v", err);
    }
  }
  if (!options.session_cookie_name.empty()) {
    if (auto err = core.SetString(0, session::kCookieName.name, options.session_cookie_name); err) {
      return global::Errorf("invalid session cookie name %q: %v", options.session_cookie_name, err);
    }
  }
  std::string base = core.MustString(0, server::kAppDataBaseDir.name);
  if (auto err = db::PreparePrivateDir(base); err) {
    return global::Errorf("application data directory (setting %s): %v", server::kAppDataBaseDir.name, err);
  }
  files::SetAppDataBaseDir(base);
  Log().Infof("Application data directory: %s", base);
  return {};
}

global::Error InitConfig(const cmd::Context& ctx) {
  return InitConfig({.data_dir = ctx.serve.data_dir,
                     .session_cookie_name = ctx.serve.session_cookie_name,
                     .encryption_secret = ctx.serve.encryption_secret});
}

void InitServices(const cmd::Context& ctx, concurrency::Executor& timers) {
  (void)ctx;
  // Jobs that the previous process left running are marked as errored
  // before anything starts new ones.
  bgjobs::Init({.executor = &timers});
  // Run-once migrations need the encryptors (loaded with the configuration);
  // a failure ends the process.
  (void)migration::RunMigrations();
  scripts::ReportFreshKeyFindings(std::exchange(CurrentState().fresh_key_findings, {}));
  // Without its database the monitor stays off; the server runs on.
  if (auto err = monitor::Init(); err) Log().Errorf("Failed to initialize system monitor: %v", err);
  // The limiter's history lives in the monitor's database and runs on its
  // tickers; without the monitor it stays off too.
  if (auto err = ratelimit::history::StartOnMonitor(); err) {
    Log().Errorf("Failed to initialize rate limit history: %v", err);
  }
}

std::unique_ptr<web::App> NewApp(std::size_t cpus) {
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  auto app = std::make_unique<web::App>(web::AppOptions{
      // 0 leaves both to the CPUs the process may use.
      .io_threads = cpus,
      .worker_threads = 4 * cpus,
      .max_connections = static_cast<std::size_t>(std::max<std::int64_t>(0, core.Get(0, server::kMaxConnections))),
      .max_connections_per_address =
          static_cast<std::size_t>(std::max<std::int64_t>(0, core.Get(0, server::kMaxConnectionsPerAddress))),
  });
  // Compression ahead of routing; Range requests are skipped by the
  // middleware itself, chat media and dictation models are served as stored.
  app->UseRouter(web::Compress({.skip = [](web::Ctx& c) {
    return c.Path().starts_with("/extapi/chat/v1/media/") || c.Path().starts_with(dictation::kModelPathPrefix);
  }}));
  // The request log first on the root and on the error chain, so it sees
  // every request and every error response before anything else.
  web::Handler request_log = requestlog::Init();
  app->Use(request_log);
  app->UseError(request_log);
  // Cross-origin isolation on every response, errors included.
  auto isolation = [](web::Ctx& c) {
    c.Set("Cross-Origin-Opener-Policy", "same-origin");
    c.Set("Cross-Origin-Embedder-Policy", "credentialless");
    c.Next();
  };
  app->Use(isolation);
  app->UseError(isolation);
  // Over HTTPS, browsers are told to stay on it (the setting switches it off).
  auto hsts = [](web::Ctx& c) {
    if (c.IsTLS() && conf::Instance(conf::kCoreAppID).Get(0, server::kHSTSEnabled)) {
      c.Set("Strict-Transport-Security", "max-age=31536000");
    }
    c.Next();
  };
  app->Use(hsts);
  app->UseError(hsts);
  app->Use(frontend::ServiceWorkerHeader);
  // One rule for the client address of every request: forwarded-address
  // headers count only when the peer is a trusted proxy.
  app->SetClientAddressResolver(externalapi::ClientAddressResolver());
  return app;
}

bool TlsEnabled(const cmd::Context& ctx) {
  if (conf::Instance(conf::kCoreAppID).Get(0, server::kTLSEnabled)) return true;
  const auto& f = ctx.serve;
  return !f.tls_address.empty() && !f.tls_cert.empty() && !f.tls_key.empty();
}

// A stop ends within 10 s. Requests still running get this long to finish;
// then their contexts end, which stops the plugin code, scripts and waits
// running for them, and the rest of the stop fits in what is left.
constexpr std::chrono::seconds kRequestGrace{7};

void ShutdownApp(web::App& app) {
  if (auto err = app.Shutdown(kRequestGrace); err) {
    Log().Errorf("Shutdown did not finish cleanly: %v", err);
  }
}

global::Result<session::StorePtr> SetupSessions(const cmd::Context& ctx, web::App& app,
                                                concurrency::Executor& timers) {
  std::string cookie = conf::Instance(conf::kCoreAppID).Get(0, session::kCookieName);
  if (!cookie.empty()) {
    if (auto err = session::CheckCookieName(cookie); err) {
      return global::Errorf("invalid session cookie name %q: %v", cookie, err);
    }
  }
  // A stored key that cannot be used stops start-up: running with an empty
  // key would refuse every cookie, and a fresh one would sign everyone out
  // while hiding the damaged setting.
  if (auto err = session::CheckStoredCookieKeys(session::CoreSettingsAccess()); err) return err;
  const auto& f = ctx.serve;
  session::StorePtr store;
  if (f.session_db_type == cmd::kSessionStoreLevelDB) {
    Log().Infof("Using LevelDB for session storage at %s", f.session_db_path);
    auto opened = session::OpenLogStoreDB(f.session_db_path);
    if (!opened.ok()) return global::Errorf("failed to create session database: %v", opened.error());
    store = *opened;
  } else if (f.session_db_type == "sqlite") {
    Log().Infof("Using SQLite for session storage at %s", f.session_db_path);
    if (auto err = db::PreparePrivateFile(f.session_db_path); err) {
      return global::Errorf("failed to create session database: %v", err);
    }
    auto file = sqlitesession::OpenFile(f.session_db_path);
    if (!file.ok()) return global::Errorf("failed to create session database: %v", file.error());
    auto opened = sqlitesession::New(*file);
    if (!opened.ok()) return global::Errorf("failed to create session database: %v", opened.error());
    store = *opened;
  } else {
    return global::Errorf("unsupported session database type: %s", f.session_db_type);
  }
  return session::EnableSessionsFromSettings(app, store, {.quiet = f.session_db_no_logging, .executor = &timers});
}

global::Error SetupAuth(const cmd::Context& ctx, web::App& app, web::RouteGroup& pub, web::RouteGroup& api,
                        bool tls, concurrency::Executor& timers) {
  web::Handler csrf = auth::SetupCSRF(ctx.serve.address, ctx.serve.tls_address, tls);
  app.Use(csrf);
  api.Use(csrf);
  pub.Use(csrf);
  if (auto err = auth::EnableJWT(api, &timers); err) return err;
  api.Use(accessctl::AclMiddleware());
  return {};
}

namespace {

// The files only the server itself may touch, before any of them is
// opened: no user-facing file feature reaches them.
void RegisterServerPaths(const cmd::Context& ctx) {
  const auto& f = ctx.serve;
  files::ClearServerPaths();
  if (f.db_type == "sqlite") files::AddServerDatabase(f.db_path);
  if (f.session_db_type == cmd::kSessionStoreLevelDB) {
    files::AddServerPath(f.session_db_path);
  } else {
    files::AddServerDatabase(f.session_db_path);
  }
  if (!f.tls_key.empty()) files::AddServerPath(f.tls_key);
  if (!f.tls_cert.empty()) files::AddServerPath(f.tls_cert);
  if (!f.data_dir.empty()) files::AddServerPath(f.data_dir);
  // The credential store's directory holds the master secret.
  if (auto store = enc::FileCredentialStore::Default(); store.ok()) {
    const std::string& base = (*store)->BaseDir();
    // A directory named for it is the store's alone; under a shared
    // configuration directory only the store's own folder is.
    const char* own = std::getenv(std::string(enc::kCredentialDirEnv).c_str());
    files::AddServerPath(own != nullptr && *own != '\0' ? base : base + "/" + std::string(enc::kCredentialService));
  }
}

// What start-up has built so far; each step below adds to it.
struct StartUp {
  const cmd::Context& ctx;
  const RunHooks& hooks;
  services::Services& services;
  std::unique_ptr<web::App> app;
  std::optional<web::RouteGroup> extapi, mcp, pub, pubrest, api;
  session::StorePtr session_store;
  bool tls = false;
  bool listening = false;  // the listeners were started
  std::unique_ptr<InterruptListener> interrupt;
  // Held until Run returns: no second process serves the same database or
  // the same data directory.
  std::unique_ptr<db::InstanceLock> instance_lock, data_dir_lock;
  // The caller's stop context, which acts as an interrupt does.
  std::optional<context::Registration> stop;
};

using Step = global::Error (*)(StartUp&);

global::Error StepCommandLine(StartUp& s) {
  {
    State& st = CurrentState();
    std::lock_guard lock(st.mu);
    st.ctx = s.ctx;
  }
  RegisterServerPaths(s.ctx);
  return {};
}

// Before anything is opened or created: a mistyped flag costs nothing.
global::Error StepCheckFlags(StartUp& s) {
  const auto& f = s.ctx.serve;
  if (auto err = CheckListenFlags(f.address, f.tls_address, f.tls_cert, f.tls_key)) return err;
  // A port another server holds stops the start here, before a database,
  // a secret or a directory is made. With TLS flags the plain listener is
  // on localhost.
  if (f.tls_cert.empty()) return CheckPortFree("--address", f.address);
  if (auto err = CheckPortFree("--address", "localhost:" + HTTPPortOf(f.address))) return err;
  return CheckPortFree("--tls-address", f.tls_address);
}

// Before the main database is opened, so no migration runs under a second
// process. PostgreSQL serializes its writers itself.
global::Error StepInstanceLock(StartUp& s) {
  if (s.ctx.serve.db_type != "sqlite") return {};
  auto abs = Absolute(s.ctx.serve.db_path);
  if (!abs.ok()) return global::Errorf("database path %s: %v", s.ctx.serve.db_path, abs.error());
  // The database file is made, its directory is not: a mistyped path says so.
  const std::string dir = std::filesystem::path(*abs).parent_path().string();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return global::Errorf("--db-path %s: the directory %s does not exist; create it or name the database file in "
                          "an existing one",
                          s.ctx.serve.db_path, dir);
  }
  auto lock = db::LockInstance(*abs);
  if (!lock.ok()) return lock.error();
  s.instance_lock = std::move(lock).value();
  return {};
}

global::Error StepMainDB(StartUp& s) { return InitMainDB(s.ctx); }

global::Error StepConfig(StartUp& s) {
  if (auto err = InitConfig(s.ctx); err) return err;
  // The settings may name the TLS files instead of the flags.
  if (s.ctx.serve.tls_key.empty()) {
    conf::Config& core = conf::Instance(conf::kCoreAppID);
    files::AddServerPath(core.Get(0, server::kTLSKeyFile));
    files::AddServerPath(core.Get(0, server::kTLSCertFile));
  }
  // Before any part writes below it; on PostgreSQL the only guard against
  // two servers sharing one set of files.
  auto lock = db::LockDirectory(files::AppDataBaseDir());
  if (!lock.ok()) return lock.error();
  s.data_dir_lock = std::move(lock).value();
  return {};
}

global::Error StepServices(StartUp& s) {
  InitServices(s.ctx, s.services.Timers());
  for (const SlotFiller& fill : s.hooks.program.slot_fillers) {
    if (fill) fill();
  }
  for (const Part& part : Parts()) {
    if (!part.start) continue;
    if (auto err = part.start(s.services.Timers()); err) return err;
  }
  return {};
}

global::Error StepWebApp(StartUp& s) {
  s.app = NewApp(s.ctx.serve.cpus);
  return {};
}

// Groups take the root middleware as it stands now, so they come before
// the session middleware.
global::Error StepGroups(StartUp& s) {
  s.extapi = s.app->Group("/extapi");
  s.mcp = s.app->Group("/mcp");
  s.pub = s.app->Group("/public");
  s.pubrest = s.app->Group("/pubrest");
  return {};
}

global::Error StepPublicRoutes(StartUp& s) {
  if (auto err = ttl::RegisterRoutes(*s.pubrest, s.services.Timers())) return err;  // expiring download links
  return frontend::RegisterPublicRoutes(*s.app, *s.pub, *s.pubrest);
}

global::Error StepSessions(StartUp& s) {
  auto sessions = SetupSessions(s.ctx, *s.app, s.services.Timers());
  if (!sessions.ok()) return sessions.error();
  s.session_store = *sessions;
  return {};
}

// Made after the sessions, so every /api route carries the session start.
global::Error StepApiGroup(StartUp& s) {
  s.api = s.app->Group("/api");
  return {};
}

global::Error StepAuth(StartUp& s) {
  s.tls = TlsEnabled(s.ctx);
  return SetupAuth(s.ctx, *s.app, *s.pub, *s.api, s.tls, s.services.Timers());
}

// An interrupt stops the listeners: no new connection is accepted, and the
// requests and sockets in flight finish (10 s at most). What must see them
// finish (the Shutdown subscribers, the session store) is stopped after the
// listeners have returned, in Stop below.
global::Error StepInterrupt(StartUp& s) {
  web::App* app = s.app.get();
  s.interrupt = std::make_unique<InterruptListener>([app] { ShutdownApp(*app); });
  s.stop.emplace(s.hooks.stop.OnCancel([app] { ShutdownApp(*app); }));
  return {};
}

// The web client's files, its index page and the error handler that
// answers unknown page addresses with it.
global::Error StepFrontend(StartUp& s) { return frontend::SetupFrontend(*s.app, {.debug = s.ctx.global.debug}); }

global::Error StepProtectedRoutes(StartUp& s) {
  PartContext p{.command_line = s.ctx,
                .app = *s.app,
                .api = *s.api,
                .timers = s.services.Timers(),
                .services = s.services,
                .edition = s.hooks.program.edition ? &*s.hooks.program.edition : nullptr};
  for (const Part& part : Parts()) {
    if (!part.init) continue;
    if (auto err = part.init(p); err) return err;
  }
  for (const Part& part : Parts()) {
    if (!part.routes) continue;
    if (auto err = part.routes(p); err) return err;
  }
  return {};
}

// The registry, then every app the edition lists (each app's Setup adds its
// routes, endpoints and settings), then the edition hook. Access rules are
// rebuilt from every route registered so far.
global::Error StepApps(StartUp& s) {
  apps::Init({.command_line = &s.ctx,
              .main_app = s.app.get(),
              .pub = &*s.pub,
              .pubrest = &*s.pubrest,
              .api = &*s.api,
              .timers = &s.services.Timers(),
              .services = &s.services});
  RegisterApps(*apps::Get(), s.hooks.program);
  if (auto err = RegisterEditionApps(*apps::Get(), s.hooks.program); err) return err;
  if (s.hooks.register_routes) s.hooks.register_routes(*s.app, *s.api);
  frontend::InitStartRouteUpdater();
  accessctl::UpdateAcl(*s.app);
  updatecheck::Init(scheduler::Main());
  // The AI job manager registers the callbacks of the stored jobs' tasks.
  aijobs::Init();
  // Every app has registered its task callbacks: the stored tasks start.
  if (auto err = scheduler::LoadMainTasks(); err) Log().Errorf("Failed to load scheduled tasks: %v", err);
  events::Default().Publish(events::MainSchedulerReady{});
  return {};
}

// Mounted once every part has declared its endpoints.
global::Error StepExternalEndpoints(StartUp& s) {
  if (auto err = externalapi::GetManager()->Gate().Initialize(*s.extapi); err) {
    return global::Errorf("failed to mount external API endpoints: %w", err);
  }
  // Browsers may reach /mcp only from the origins the CSRF check trusts.
  auto origins = auth::TrustedOrigins(s.ctx.serve.address, s.ctx.serve.tls_address,
                                      conf::Instance(conf::kCoreAppID).Get(0, auth::kCSRFTrustedDomains));
  if (auto err = mcp::Initialize(*s.mcp, {.trusted_origins = std::move(origins)}); err) {
    return global::Errorf("failed to mount MCP server: %w", err);
  }
  return {};
}

global::Error StepListeners(StartUp& s) {
  s.listening = true;
  if (s.tls) {
    conf::Config& core = conf::Instance(conf::kCoreAppID);
    const auto& f = s.ctx.serve;
    std::string cert = !f.tls_cert.empty() ? f.tls_cert : core.Get(0, server::kTLSCertFile);
    std::string key = !f.tls_key.empty() ? f.tls_key : core.Get(0, server::kTLSKeyFile);
    ServeDualOptions options;
    if (s.hooks.on_listening) {
      options.on_listening = [&s](const DualListening& l) { s.hooks.on_listening(l.http_port); };
    }
    return ServeDual(*s.app, f.address, f.tls_address, cert, key, options);
  }
  Log().Infof("Starting server without TLS");
  return ServePlain(*s.app, s.ctx.serve.address, s.hooks.on_listening);
}

// After the listeners have returned (or start-up failed): nothing is in
// flight any more. The Shutdown subscribers run once the server has served
// (they flush what the requests left), then the session store closes, so no
// request in flight ever meets a closed store.
void Stop(StartUp& s) {
  if (s.listening) events::Default().Publish(events::Shutdown{});
  if (s.session_store) {
    if (auto err = s.session_store->Close(); err) Log().Errorf("Failed to close session store: %v", err);
  }
}

// The start-up order. Later steps read what earlier ones set up, and route
// groups take their middleware as it stands when they are made.
constexpr Step kSteps[] = {
    StepCommandLine,  StepCheckFlags, StepInstanceLock, StepMainDB, StepConfig,   StepServices,    StepWebApp,
    StepGroups,       StepPublicRoutes, StepSessions, StepApiGroup, StepAuth,
    StepInterrupt,    StepFrontend, StepProtectedRoutes, StepApps, StepExternalEndpoints, StepListeners,
};

}  // namespace

global::Error Run(const cmd::Context& ctx, const RunHooks& hooks) {
  InterruptListener::BlockSignals();
  // Gives the heap back after bursts; runs on the services' executor, so it
  // is made before them and ends after them.
  Trimmer trimmer;
  // Outlives everything start-up builds; the packages' objects end with it.
  services::Services services;
  FillServices(services);
  // This run's own: its command line and what start-up carries between steps.
  global::Installed<State> state = InstallState();
  trimmer.Start(services.Timers());
  StartUp s{.ctx = ctx, .hooks = hooks, .services = services};
  global::Error err;
  for (Step step : kSteps) {
    if ((err = step(s))) break;
  }
  Stop(s);
  return err;
}

}  // namespace server
