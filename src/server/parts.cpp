#include "server/parts.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "accessctl/access.hpp"
#include "agentcore/mdrender/mdrender.hpp"
#include "applog/applog.hpp"
#include "apps/registry.hpp"
#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "backendlogging/backendlogging.hpp"
#include "backendlogging/routes.hpp"
#include "bgjobs/bgjobs.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "conf/rotation.hpp"
#include "datasrc/aichat/registry.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "datasrc/builtin/ai/setup.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "datasrc/datasrc.hpp"
#include "ddns/ddns.hpp"
#include "dictation/dictation.hpp"
#include "externalapi/manager.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "letsencrypt/routes.hpp"
#include "markets/markets.hpp"
#include "mcp/manager.hpp"
#include "monitor/aitools/aitools.hpp"
#include "monitor/monitor.hpp"
#include "notifications/notifications.hpp"
#include "online_services/client.hpp"
#include "online_services/routes/routes.hpp"
#include "pluginmgr/startup/startup.hpp"
#include "ratelimit/admin/admin.hpp"
#include "ratelimit/aitools/aitools.hpp"
#include "ratelimit/registry.hpp"
#include "scheduler/scheduler.hpp"
#include "scripting/runtime.hpp"
#include "scriptproxy/scriptproxy.hpp"
#include "settings/settings.hpp"
#include "system/system.hpp"
#include "themes/aitools/aitools.hpp"
#include "themes/themes.hpp"
#include "timeframes/timeframes.hpp"
#include "user/twofa.hpp"
#include "user/user.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"
#include "webcli/webcli.hpp"
#include "ws/ws.hpp"

namespace server {
namespace {

constexpr const char* kMarketsBaseURLVariable = "KVT_TERMINAL_MARKETS_BASE_URL";

global::Error None() { return {}; }

// The gateway's per-endpoint inbound limits join the outbound limiter's
// view as source "extapi", member for member.
void RegisterExtAPIInbound() {
  ratelimit::RegisterInbound("extapi", [] {
    std::vector<ratelimit::InboundStat> rows;
    for (auto& s : externalapi::GetManager()->Limits().InboundStats()) {
      rows.push_back({.Source = "extapi",
                      .Name = std::move(s.Name),
                      .Kind = std::move(s.Kind),
                      .Limit = std::move(s.Limit),
                      .Busiest = std::move(s.Busiest),
                      .BusiestValue = std::move(s.BusiestValue),
                      .Allowed = s.Allowed,
                      .Rejected = s.Rejected,
                      .AtCap = s.AtCap});
    }
    return rows;
  });
}

// The browser socket checks tokens as /api does and trusts the origins the
// CSRF check trusts.
ws::StartOptions SocketOptions(const cmd::Context& ctx) {
  return {.verify_token = [](std::string_view token) -> global::Error {
            auto signer = auth::DefaultSigner();
            if (!signer) return global::Error::New("token check is not set up");
            auto verified = signer->Verify(token);
            return verified.ok() ? global::Error{} : verified.error();
          },
          .trusted_origins =
              auth::TrustedOrigins(ctx.serve.address, ctx.serve.tls_address,
                                   conf::Instance(conf::kCoreAppID).Get(0, conf::keys::kCSRFTrustedDomains)),
          .lookup_user = [](std::uint64_t user_id) -> std::optional<ws::UserStanding> {
            auto u = accessctl::LoadUserStanding(user_id);
            if (!u) return std::nullopt;
            return ws::UserStanding{.role_id = u->role_id, .active = u->active};
          }};
}

std::vector<Part> MakeParts() {
  return {
      {.name = "backend logging",
       .start =
           [](concurrency::Executor&) {
             // First, so the later steps' lines are stored too. A log store
             // that cannot open leaves the terminal output as it was.
             if (auto err = backendlogging::Init(); err) {
               logging::Errorf("Failed to initialize backend logging: %v", err);
             }
             return None();
           },
       .routes =
           [](PartContext& p) -> global::Error {
             backendlogging::RegisterRoutes(p.api);
             if (auto err = backendlogging::RegisterExtApi(); err) {
               return global::Errorf("failed to register logging external API: %w", err);
             }
             return {};
           }},
      {.name = "settings",
       .rotate_label = "settings (conf)",
       .rotate = [](const enc::Rotation& r) { return conf::RotateEncryption(r); }},
      // The first init: parts and apps register callbacks and create tasks
      // during their own set-up; stored tasks load after the apps.
      {.name = "task scheduler",
       .init =
           [](PartContext&) {
             scheduler::InitMain();
             return None();
           }},
      // The global plugin start-up: the plugin tables, the core plugin
      // settings, the default repositories, the hourly plugin log clean-up
      // and the routes under /api/plugins.
      {.name = "plugins",
       .routes =
           [](PartContext& p) {
             pluginmgr::RegisterRoutes(p.api, (p.edition ? *p.edition : edition::Current()).DefaultPluginRepos);
             return None();
           }},
      {.name = "crumb",
       .routes =
           [](PartContext& p) {
             p.app.Get("/crumb", web::kQuick, auth::CrumbHandler());
             p.api.Get("/user/crumb", web::kQuick, auth::CrumbHandler());
             return None();
           }},
      {.name = "external API",
       .init =
           [](PartContext&) -> global::Error {
             if (auto err = externalapi::Init(); err) return global::Errorf("failed to initialize external API: %w", err);
             RegisterExtAPIInbound();
             return {};
           },
       .rotate_label = "externalapi keys",
       .rotate = [](const enc::Rotation& r) { return externalapi::RotateEncryption(r); }},
      {.name = "data-source connections",
       // Third of the rotation steps, after the settings and the API keys.
       .rotate_label = "datasrc connections",
       .rotate = [](const enc::Rotation& r) { return datasrc::RotateEncryption(r); }},
      {.name = "app log",
       .start =
           [](concurrency::Executor& timers) {
             applog::Init({.executor = &timers});
             return None();
           },
       .routes =
           [](PartContext& p) {
             applog::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "settings routes",
       .routes =
           [](PartContext& p) {
             settings::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "themes",
       .routes =
           [](PartContext& p) {
             themes::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "users",
       .routes =
           [](PartContext& p) {
             user::RegisterUserRoutes(p.app, p.api, {.executor = &p.timers});
             return None();
           },
       .rotate_label = "user totp secrets",
       .rotate = [](const enc::Rotation& r) { return user::RotateEncryption(r); }},
      {.name = "roles",
       .routes =
           [](PartContext& p) {
             accessctl::RegisterRoleRoutes(p.api);
             accessctl::RegisterAclRoutes(p.app, p.api);
             accessctl::RegisterRoleAppRoutes(p.api);
             return None();
           }},
      {.name = "user administration",
       .routes =
           [](PartContext& p) {
             user::RegisterUserAdminRoutes(p.api);
             return None();
           }},
      {.name = "markets",
       .start =
           [](concurrency::Executor&) {
             // The product list that seeds new users' markets; a mirror (or a
             // test's loopback server) may stand in for the exchange.
             markets::InitOptions options;
             if (const char* base = std::getenv(kMarketsBaseURLVariable); base != nullptr && *base != '\0') {
               options.products_base_url = base;
             }
             options.seed_enabled = [] {
               return conf::Instance(conf::kCoreAppID).Get(0, conf::keys::kMarketsSeedEnabled);
             };
             if (options.seed_enabled()) {
               logging::Infof("outbound: market list for each new account from %s (turn off: set %s to false)",
                              options.products_base_url, conf::keys::kMarketsSeedEnabled.name);
             } else {
               logging::Infof("outbound: market list for new accounts is off (turn on: set %s to true)",
                              conf::keys::kMarketsSeedEnabled.name);
             }
             markets::Init(options);
             return None();
           },
       .routes =
           [](PartContext& p) {
             markets::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "timeframes",
       .start =
           [](concurrency::Executor&) {
             timeframes::Init();
             return None();
           },
       .routes =
           [](PartContext& p) {
             timeframes::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "user scripts",
       .start =
           [](concurrency::Executor&) -> global::Error {
             // V8's one platform, then both engines, before any app builds
             // its script runtimes. A registry that outlived an earlier run
             // in this process keeps its engines.
             if (auto err = scripting::InitPlatform(); err) return global::Errorf("failed to start V8: %w", err);
             if (!userscripts::GetEngine(userscripts::kV8Language)) {
               userscripts::RegisterEngine(v8engine::New({}, {.slots = v8engine::kServerIsolates}));
             }
             if (!userscripts::GetEngine(userscripts::kIsolateLanguage)) {
               userscripts::RegisterEngine(isolateengine::New());
             }
             return {};
           }},
      {.name = "external API routes",
       .routes =
           [](PartContext& p) -> global::Error {
             // Administrators' routes (/api admits only allow-all roles to
             // /api/external_api), then each user's own keys, whose writes
             // ask for the second factor.
             externalapi::GetManager()->RegisterAdminRoutes(p.api);
             return externalapi::GetManager()->RegisterKeyRoutes(p.api, user::VerifyCodeInRequest());
           }},
      {.name = "MCP",
       .init =
           [](PartContext&) -> global::Error {
             if (auto err = mcp::Init(); err) return global::Errorf("failed to initialize MCP: %w", err);
             // Declarations of apps the user has not switched on are not
             // offered; IDs that name no app pass. The role is not asked.
             mcp::RegisterAppGate([](std::string_view app_id, std::uint64_t user_id) {
               apps::Registry* r = apps::Get();
               if (r == nullptr || !r->Find(app_id)) return true;
               return r->IsEnabled(app_id, user_id);
             });
             return {};
           },
       .routes =
           [](PartContext& p) {
             // After the gateway's key routes; /api/mcp admits only
             // allow-all roles, and the switch and key writes ask for the
             // second factor.
             return mcp::GetManager()->RegisterAdminRoutes(p.api, user::VerifyCodeInRequest());
           }},
      {.name = "background jobs",
       .routes =
           [](PartContext& p) {
             // Before the notification routes; the manager itself starts
             // with the services (InitServices).
             bgjobs::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "notifications",
       .routes =
           [](PartContext& p) {
             notifications::RegisterRoutes(p.api);
             // Sign-in notifications go only through the signed-in user's own
             // channel.
             user::SetSignInNotifier([](std::uint64_t user_id, std::int64_t service_id, const std::string& title,
                                        const std::string& message, const std::string& rcpt) -> global::Error {
               if (service_id <= 0) return global::Errorf("notification service %d not found", service_id);
               return notifications::SendForUser(user_id, static_cast<std::uint64_t>(service_id), title, message,
                                                 rcpt);
             });
             return None();
           },
       .rotate_label = "notification services",
       .rotate = [](const enc::Rotation& r) { return notifications::RotateEncryption(r); }},
      {.name = "online services",
       .init =
           [](PartContext& p) {
             online_services::SetCommandLineBaseURL(p.command_line.serve.online_services_override_base_url);
             online_services::routes::UseForWebCommandLine();
             return None();
           },
       .routes =
           [](PartContext& p) {
             online_services::routes::RegisterRoutes(p.api, p.timers);
             return None();
           }},
      {.name = "dynamic DNS",
       .routes =
           [](PartContext& p) {
             // After the online-services routes; the scheduler exists (its
             // part's init ran first).
             ddns::RegisterRoutes(p.api, p.timers);
             return None();
           }},
      {.name = "certificates",
       .routes =
           [](PartContext& p) {
             // After the dynamic DNS routes: a DDNS name is what a
             // certificate is issued for when no domains are set. The
             // scheduler exists (its part's init ran first).
             letsencrypt::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "file picker",
       .routes =
           [](PartContext& p) {
             // Opens the picker root (start-up ends when it cannot).
             fsbrowse::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "data sources",
       .init =
           [](PartContext&) {
             // The AI package's own scope and tools, before anything serves.
             aichat::RegisterBuiltins();
             // The AI providers, tables, catalogue sync and command routes
             // go into the manager's slots before its routes and Init.
             datasrc::builtin::ai::Install();
             // The coding-agent service after the AI services, its runtime
             // and the check on who may save its connections.
             datasrc::builtin::acp::Install();
             // The plugin recipes, the data sources' plugin manager and
             // its factory fill the plugin-system slots.
             datasrc::plugin::Install();
             return None();
           },
       .routes =
           [](PartContext& p) -> global::Error {
             // The routes first: each handler checks at request time that
             // the manager exists.
             datasrc::RegisterRoutes(p.api);
             if (auto err = datasrc::Init(); err) return global::Errorf("failed to initialize data sources: %v", err);
             if (auto err = datasrc::InitPluginSystem(); err) {
               return global::Errorf("failed to initialize data source plugin system: %v", err);
             }
             return {};
           }},
      {.name = "agent message rendering",
       .init =
           [](PartContext&) {
             // The Markdown converter, lexers and sanitiser policy are built
             // here, before any request renders an agent message.
             mdrender::Warm();
             return None();
           }},
      {.name = "AI script tool",
       .init =
           [](PartContext&) {
             // run_script follows the AI package's own tools.
             aiscript::RegisterTool();
             return None();
           }},
      {.name = "theme editor scope",
       .init =
           [](PartContext&) {
             // After the AI package's own scope, so "General" stays first.
             themes::aitools::RegisterScope();
             return None();
           }},
      {.name = "system statistics",
       .init =
           [](PartContext& p) {
             sysinfo::SetCommandLine(p.command_line);
             return None();
           },
       .routes =
           [](PartContext& p) {
             sysinfo::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "web command line",
       .routes =
           [](PartContext& p) {
             webcli::Start(p.api);
             return None();
           }},
      {.name = "outside scripts",
       .routes =
           [](PartContext& p) {
             // The code editor's files, fetched once and kept.
             scriptproxy::CacheScripts(p.api);
             return None();
           }},
      {.name = "process monitor",
       .init =
           [](PartContext&) {
             // The AI scope "system" with the metrics report and the stack dump.
             monitor::aitools::RegisterScope();
             monitor::aitools::RegisterTools();
             return None();
           },
       .routes =
           [](PartContext& p) {
             // The monitor itself starts with the services (InitServices).
             monitor::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "rate-limit admin",
       .init =
           [](PartContext&) {
             // After the history store, so the stored overrides meet a
             // registry whose history is installed.
             if (auto err = ratelimit::admin::Init(); err) {
               logging::Errorf("Failed to initialize rate limit admin: %v", err);
             }
             // The history and incident reports, in the AI scope "system".
             ratelimit::aitools::RegisterTools();
             return None();
           },
       .routes =
           [](PartContext& p) {
             ratelimit::admin::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "dictation",
       .routes =
           [](PartContext& p) {
             // The model files are served as stored: NewApp's compression
             // skips their prefix.
             dictation::RegisterRoutes(p.api);
             return None();
           }},
      {.name = "browser socket",
       .routes =
           [](PartContext& p) {
             ws::Start(p.app, accessctl::CheckAclAccess, SocketOptions(p.command_line));
             return None();
           }},
  };
}

}  // namespace

const std::vector<Part>& Parts() {
  static const std::vector<Part> kParts = MakeParts();
  return kParts;
}

}  // namespace server
