#include "server/server.hpp"

#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "accessctl/access.hpp"
#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "externalapi/auth.hpp"
#include "externalapi/manager.hpp"
#include "files/files.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "migration/migration.hpp"
#include "migration/scripts/scripts.hpp"
#include "server/listeners.hpp"
#include "ttl/ttl.hpp"
#include "session/log_store.hpp"
#include "session/session.hpp"
#include "session/settings.hpp"
#include "sqlitesession/sqlitesession.hpp"
#include "web/app.hpp"
#include "user/user.hpp"
#include "web/compress.hpp"
#include "web/ctx.hpp"
#include "ws/ws.hpp"
#include "zelk5/migrations.hpp"

namespace server {

namespace {

std::mutex g_ctx_mu;
cmd::Context g_ctx;

// Sealed rows found when this start made a new master secret; probed as the
// secret loads, reported once the core migrations have run.
scripts::FreshKeyFindings g_fresh_key_findings;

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
        logging::Infof("Received %s, shutting down", sig == SIGINT ? "interrupt" : "termination signal");
        fn_();
        return;
      }
    }
  }

  std::function<void()> fn_;
  std::jthread thread_;
};

}  // namespace

const cmd::Context& CommandLine() {
  std::lock_guard lock(g_ctx_mu);
  return g_ctx;
}

global::Error InitMainDB(const MainDBOptions& options) {
  const std::string& type = options.db_type;
  std::string dsn;
  if (type == "sqlite") {
    auto abs = Absolute(options.db_path);
    if (!abs.ok()) return global::Errorf("Failed to get absolute path for database dir: %v", abs.error());
    dsn = *abs;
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
  // The process monitor samples db::ReadsPerSecGauge("main") and
  // db::WritesPerSecGauge("main") once it is part of the build.
  return {};
}

global::Error InitMainDB(const cmd::Context& ctx) {
  return InitMainDB({.db_type = ctx.serve.db_type, .db_path = ctx.serve.db_path, .db_dsn = ctx.serve.db_dsn});
}

// The master secret: the flag, else the credential store, else a new one.
// The settings seal their secrets with it, so it is loaded before the core
// catalogue is declared.
void LoadMasterSecret(const std::string& encryption_secret) {
  std::unique_ptr<enc::CredentialStore> store;
  if (encryption_secret.empty()) {
    auto def = enc::FileCredentialStore::Default();
    if (!def.ok()) {
      global::NewExtError(global::kCodeInternal, global::Errorf("credential store: %w", def.error())).Fatal("security");
      return;
    }
    store = std::move(def).value();
  }
  (void)enc::Init({.encryption_secret = encryption_secret, .credential_store = store.get()});
  conf::SetEncryptorSource({.ForUser = [](std::uint64_t id) { return enc::ForUser(id); },
                            .ForSystem = [] { return enc::ForSystem(); }});
  // Probed before the catalogue seals its own new keys, which a fresh
  // secret does not strand; reported after the core migrations.
  g_fresh_key_findings = scripts::ProbeFreshKeyCiphertext(db::MainDB(), enc::FreshSecretGenerated());
}

global::Error InitConfig(const ConfigOptions& options) {
  accessctl::Init();
  LoadMasterSecret(options.encryption_secret);
  conf::Init();
  conf::SetupSettings();
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  if (!options.data_dir.empty()) {
    auto abs = Absolute(options.data_dir);
    if (!abs.ok()) return global::Errorf("failed to resolve data directory: %v", abs.error());
    if (auto err = core.SetString(0, conf::keys::kAppDataBaseDir.name, *abs); err) {
      return global::Errorf("failed to persist data directory: %v", err);
    }
  }
  if (!options.session_cookie_name.empty()) {
    if (auto err = core.SetString(0, conf::keys::kCookieName.name, options.session_cookie_name); err) {
      return global::Errorf("invalid session cookie name %q: %v", options.session_cookie_name, err);
    }
  }
  std::string base = core.MustString(0, conf::keys::kAppDataBaseDir.name);
  files::SetAppDataBaseDir(base);
  logging::Infof("Application data directory: %s", base);
  return {};
}

global::Error InitConfig(const cmd::Context& ctx) {
  return InitConfig({.data_dir = ctx.serve.data_dir,
                     .session_cookie_name = ctx.serve.session_cookie_name,
                     .encryption_secret = ctx.serve.encryption_secret});
}

void InitServices(const cmd::Context& ctx) {
  (void)ctx;
  // Run-once migrations need the encryptors (loaded with the configuration);
  // a failure ends the process.
  (void)migration::RunMigrations();
  scripts::ReportFreshKeyFindings(g_fresh_key_findings);
  g_fresh_key_findings = {};
}

std::unique_ptr<web::App> NewApp() {
  auto app = std::make_unique<web::App>();
  // Compression ahead of routing; Range requests are skipped by the
  // middleware itself, chat media are served as stored.
  app->UseRouter(web::Compress({.skip = [](web::Ctx& c) { return c.Path().starts_with("/extapi/chat/v1/media/"); }}));
  // Cross-origin isolation on every response, errors included.
  auto isolation = [](web::Ctx& c) {
    c.Set("Cross-Origin-Opener-Policy", "same-origin");
    c.Set("Cross-Origin-Embedder-Policy", "credentialless");
    c.Next();
  };
  app->Use(isolation);
  app->UseError(isolation);
  // One rule for the client address of every request: forwarded-address
  // headers count only when the peer is a trusted proxy.
  app->SetClientAddressResolver(externalapi::ClientAddressResolver());
  return app;
}

bool TlsEnabled(const cmd::Context& ctx) {
  if (conf::Instance(conf::kCoreAppID).Get(0, conf::keys::kTLSEnabled)) return true;
  const auto& f = ctx.serve;
  return !f.tls_address.empty() && !f.tls_cert.empty() && !f.tls_key.empty();
}

void ShutdownApp(web::App& app) {
  if (auto err = app.Shutdown(std::chrono::seconds(10)); err) {
    logging::Errorf("Shutdown did not finish cleanly: %v", err);
  }
}

global::Result<session::StorePtr> SetupSessions(const cmd::Context& ctx, web::App& app) {
  std::string cookie = conf::Instance(conf::kCoreAppID).Get(0, conf::keys::kCookieName);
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
    logging::Infof("Using LevelDB for session storage at %s", f.session_db_path);
    auto opened = session::OpenLogStoreDB(f.session_db_path);
    if (!opened.ok()) return global::Errorf("failed to create session database: %v", opened.error());
    store = *opened;
  } else if (f.session_db_type == "sqlite") {
    logging::Infof("Using SQLite for session storage at %s", f.session_db_path);
    auto file = sqlitesession::OpenFile(f.session_db_path);
    if (!file.ok()) return global::Errorf("failed to create session database: %v", file.error());
    auto opened = sqlitesession::New(*file);
    if (!opened.ok()) return global::Errorf("failed to create session database: %v", opened.error());
    store = *opened;
  } else {
    return global::Errorf("unsupported session database type: %s", f.session_db_type);
  }
  return session::EnableSessionsFromSettings(app, store, {.quiet = f.session_db_no_logging});
}

global::Error SetupAuth(const cmd::Context& ctx, web::App& app, web::RouteGroup& pub, web::RouteGroup& api,
                        bool tls) {
  web::Handler csrf = auth::SetupCSRF(ctx.serve.address, ctx.serve.tls_address, tls);
  app.Use(csrf);
  api.Use(csrf);
  pub.Use(csrf);
  if (auto err = auth::EnableJWT(api); err) return err;
  api.Use(accessctl::AclMiddleware());
  return {};
}

global::Error Run(const cmd::Context& ctx, const RunHooks& hooks) {
  InterruptListener::BlockSignals();

  // 1. The command line, for the parts that read it later.
  {
    std::lock_guard lock(g_ctx_mu);
    g_ctx = ctx;
  }
  // 2. Main database.
  if (auto err = InitMainDB(ctx); err) return err;
  // 3. Configuration.
  if (auto err = InitConfig(ctx); err) return err;
  // 4. Services.
  InitServices(ctx);

  // 5. The web application and its root middleware.
  std::unique_ptr<web::App> app = NewApp();

  // 6. Route groups made from the root as it stands now.
  web::RouteGroup extapi = app->Group("/extapi");
  web::RouteGroup mcp = app->Group("/mcp");
  web::RouteGroup pub = app->Group("/public");
  web::RouteGroup pubrest = app->Group("/pubrest");
  (void)mcp;
  ttl::RegisterRoutes(pubrest);  // expiring download links

  // 8. Sessions: the session middleware joins the root chain.
  auto sessions = SetupSessions(ctx, *app);
  if (!sessions.ok()) return sessions.error();
  session::StorePtr session_store = *sessions;

  // 9. The /api group carries the session middleware from here on.
  web::RouteGroup api = app->Group("/api");

  // 10. CSRF on the root, /api and /public; token and access checks on /api.
  bool tls = TlsEnabled(ctx);
  if (auto err = SetupAuth(ctx, *app, pub, api, tls); err) return err;

  // 11. Interrupt: close the session store, publish Shutdown, stop the
  //     listeners.
  InterruptListener interrupt([&app, session_store] {
    if (session_store) {
      if (auto err = session_store->Close(); err) logging::Errorf("Failed to close session store: %v", err);
    }
    events::Default().Publish(events::Shutdown{});
    ShutdownApp(*app);
  });

  // 13. Protected routes.
  app->Get("/crumb", auth::CrumbHandler());
  api.Get("/user/crumb", auth::CrumbHandler());
  if (auto err = externalapi::Init(); err) return global::Errorf("failed to initialize external API: %w", err);
  user::RegisterUserRoutes(*app, api);
  accessctl::RegisterRoleRoutes(api);
  accessctl::RegisterAclRoutes(*app, api);
  accessctl::RegisterRoleAppRoutes(api);
  user::RegisterUserAdminRoutes(api);
  // Administrators' external API routes; /api admits only allow-all roles
  // to /api/external_api.
  externalapi::GetManager()->RegisterAdminRoutes(api);
  // Each user's own API keys; writing them asks for the second factor.
  if (auto err = externalapi::GetManager()->RegisterKeyRoutes(api, user::VerifyCodeInRequest()); err) return err;
  ws::Start(*app, accessctl::CheckAclAccess,
            {.verify_token = [](std::string_view token) -> global::Error {
               auto signer = auth::DefaultSigner();
               if (!signer) return global::Error::New("token check is not set up");
               auto verified = signer->Verify(token);
               return verified.ok() ? global::Error{} : verified.error();
             },
             // The origins the CSRF check trusts.
             .trusted_origins = auth::TrustedOrigins(
                 ctx.serve.address, ctx.serve.tls_address,
                 conf::Instance(conf::kCoreAppID).Get(0, conf::keys::kCSRFTrustedDomains)),
             .lookup_user = [](std::uint64_t user_id) -> std::optional<ws::UserStanding> {
               auto u = accessctl::LoadUserStanding(user_id);
               if (!u) return std::nullopt;
               return ws::UserStanding{.role_id = u->role_id, .active = u->active};
             }});

  // 15. Apps. The edition's run-once migrations come with its hook; the
  //     strategy app they prepare is registered after them.
  if (auto err = zelk5::RunMigrations(); err) return err;
  if (hooks.register_routes) hooks.register_routes(*app, api);
  //     Access rules are rebuilt from every route registered so far.
  accessctl::UpdateAcl(*app);

  // 16. External endpoints are mounted once every part has declared its own.
  if (auto err = externalapi::GetManager()->Initialize(extapi); err) {
    return global::Errorf("failed to mount external API endpoints: %w", err);
  }

  // 17. Listeners.
  if (tls) {
    conf::Config& core = conf::Instance(conf::kCoreAppID);
    std::string cert = !ctx.serve.tls_cert.empty() ? ctx.serve.tls_cert : core.Get(0, conf::keys::kTLSCertFile);
    std::string key = !ctx.serve.tls_key.empty() ? ctx.serve.tls_key : core.Get(0, conf::keys::kTLSKeyFile);
    return ServeDual(*app, ctx.serve.address, ctx.serve.tls_address, cert, key);
  }
  logging::Infof("Starting server without TLS");
  return ServePlain(*app, ctx.serve.address);
}

}  // namespace server
