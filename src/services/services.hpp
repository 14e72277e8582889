#pragma once
// The process-wide objects of one server: the main database handle, the
// settings store, the event bus, the master-secret encryptors, the session
// and token state, the role caches, the account routes' limiters, the
// browser-socket registry, the backend log store, the process monitor, the
// external API gateway, the MCP server, the app log, the background jobs,
// the notification channels, the request log, the system page's state, the
// web command line's services client, the online services' link routes
// and dynamic DNS, the task scheduler, the AI job manager, the script
// engines, the whiteboard core's script pool, the app registry, the AI
// tool registry with its pending confirmations and the page scraper's
// browser, the outside-script proxy,
// the outbound rate limiter with its history, the notification channels'
// endpoints and their secret keys, the certificate endpoints and operation
// lock, the expiring downloads and the log exports' directory, the AI model
// catalogue's source and the provider descriptors' check, the file picker's
// root, the taxes app's and the strategy app's AI tools, the data pipes' node catalogue and
// instance log, the agent CLI runtimes and the coding
// agents' live handles, the Copilot CLI factory, the plugin counters, data
// artifacts, repository locks and recipes, the per-app plugin managers, the
// data-source manager with its route group, start-up slots and plugin dump
// watcher, the pool its dispatched commands run on, the database operation
// counters (with the main database), the strategy manager, and the executor
// that runs their periodic tasks.
//
// What stays process-wide is constant or caches what compiled-in or
// installed data already decide (record table layouts, libmagic handles),
// one-time library set-up (OpenSSL, curl, libvips, V8's platform, SIGPIPE),
// logging that must work during exit, the random source, the default clock,
// the stack-capture signal, and atomics that only number things.
//
// Start-up makes one `Services` before its first step and keeps it until
// the server has stopped; a test makes a fresh one in one line:
//
//   services::Services services;          // everything empty, installed
//   db::LoadMainDB(...);              // fills services' main database
//   conf::Instance("app")...;         // reads services' settings store
//
// Each package keeps reading its own entry points (db::MainDB,
// conf::Instance, events::Default, ...); while a Services lives they reach
// its objects. Services nest last in, first out: when one ends, the objects
// installed before it come back.

#include <memory>

#include "accessctl/access.hpp"
#include "aijobs/aijobs.hpp"
#include "acpruntime/runtime.hpp"
#include "agentcore/cli.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/descriptors.hpp"
#include "aiproviders/registry/registry.hpp"
#include "appcore/registry.hpp"
#include "applog/applog.hpp"
#include "apps/taxes/aitools/aitools.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/pluginaccess/pluginaccess.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "apps/whiteboard/corert/corert.hpp"
#include "backendlogging/backendlogging.hpp"
#include "bgjobs/bgjobs.hpp"
#include "datasrc/aichat/compat.hpp"
#include "datasrc/aichat/confirm.hpp"
#include "datasrc/aichat/registry.hpp"
#include "datasrc/aichat/scrape_url.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "datasrc/builtin/ai/sources.hpp"
#include "datasrc/commands/commands.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "auth/jwt.hpp"
#include "concurrency/executor.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "ddns/ddns.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "externalapi/manager.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "global/slot.hpp"
#include "httpclient/address_policy.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "mcp/manager.hpp"
#include "monitor/monitor.hpp"
#include "notifications/channels.hpp"
#include "notifications/registry.hpp"
#include "online_services/client.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/recipes.hpp"
#include "online_services/routes/routes.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"
#include "requestlog/requestlog.hpp"
#include "apps/agents/chat_confirm.hpp"
#include "scheduler/scheduler.hpp"
#include "scriptproxy/scriptproxy.hpp"
#include "sysinfo/sysinfo.hpp"
#include "ttl/ttl.hpp"
#include "userscripts/engine.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"
#include "session/session.hpp"
#include "user/user.hpp"
#include "ws/ws.hpp"
#include "zelk5/yqv/aitools/aitools.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace services {

class Services {
 public:
  /// Makes and installs a fresh object for every package.
  Services();
  /// Stops the executor and lets the bus's background subscribers finish,
  /// then ends every object, the later ones first.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  /// Periodic work of the packages above (expiry purges, limiter sweeps).
  concurrency::Executor& Timers() { return *timers_; }

 private:
  // Made in this order and ended in the reverse one: a package's object
  // goes before those of the packages it uses. The executor ends last, as
  // the objects cancel their tasks on it when they end (it is stopped
  // first).
  std::unique_ptr<concurrency::Executor> timers_;
  global::Installed<db::MainState> main_db_;
  // Read by the process monitor's sampler until the monitor ends.
  global::Installed<pluginmgr::pstats::State> plugin_counters_;
  global::Installed<events::Bus> bus_;
  global::Installed<enc::Master> encryptors_;
  global::Installed<conf::internal::Registry> settings_;
  global::Installed<httpclient::AddressPolicyState> address_policy_;
  global::Installed<accessctl::internal::State> roles_;
  global::Installed<session::Defaults> sessions_;
  global::Installed<auth::JWTState> tokens_;
  global::Installed<ws::Registry> sockets_;
  global::Installed<backendlogging::State> backend_logs_;
  global::Installed<monitor::State> monitor_;
  global::Installed<user::RouteState> accounts_;
  global::Installed<externalapi::Registry> gateway_;
  global::Installed<mcp::Registry> mcp_;
  global::Installed<applog::State> app_log_;
  global::Installed<bgjobs::State> jobs_;
  global::Installed<notifications::SecretTable> notification_secrets_;
  global::Installed<notifications::ServiceRegistry> notifications_;
  global::Installed<requestlog::State> request_log_;
  global::Installed<sysinfo::internal::State> system_;
  global::Installed<fsbrowse::PickerState> file_picker_;
  global::Installed<webcli::cmdonlineservices::internal::State> web_cli_;
  global::Installed<online_services::internal::State> online_services_;
  global::Installed<scheduler::State> scheduler_;
  // Its runs and schedules use the scheduler and the main database.
  global::Installed<aijobs::State> ai_jobs_;
  global::Installed<userscripts::internal::Registry> user_scripts_;
  // Its runtimes are disposed when it ends, while V8 is still up.
  global::Installed<whiteboard::corert::Pool> whiteboard_core_;
  global::Installed<apps::State> apps_;
  global::Installed<aichat::State> ai_tools_;
  global::Installed<aichat::ConfirmState> ai_confirms_;
  global::Installed<aichat::CompatState> ai_surface_;
  global::Installed<aichat::Scraper> scraper_;
  global::Installed<taxes::aitools::State> taxes_ai_tools_;
  global::Installed<zelk5::yqv::aitools::State> strategy_ai_tools_;
  global::Installed<dashboard::staking::State> staking_;
  // The data pipes' node catalogue, instance log store and instance
  // manager (ended first: its runners write the log).
  global::Installed<datapipes::nodereg::Catalogue> pipe_catalogue_;
  global::Installed<datapipes::logging::State> pipe_logs_;
  global::Installed<datapipes::ManagerState> pipe_manager_;
  global::Installed<datapipes::Confirmations> pipe_confirmations_;
  global::Installed<datapipes::pluginaccess::Access> pipe_plugins_;
  global::Installed<telegram_bot::core::State> telegram_bot_;
  // Who hears of chat sessions' confirmations (the bot's bridge).
  global::Installed<agents::ChatConfirmNotifiers> chat_confirm_notifiers_;
  global::Installed<telegram_bot::commands::Registry> telegram_bot_commands_;
  global::Installed<scriptproxy::State> script_proxy_;
  global::Installed<ratelimit::State> rate_limits_;
  global::Installed<ratelimit::history::State> rate_limit_history_;
  global::Installed<aiproviders::registry::State> ai_providers_;
  global::Installed<ttl::Downloads> downloads_;
  global::Installed<notifications::EndpointState> notification_endpoints_;
  global::Installed<letsencrypt::State> certificates_;
  global::Installed<backendlogging::ExportState> log_exports_;
  global::Installed<aiproviders::catalog::State> ai_catalogue_;
  global::Installed<aiproviders::DescriptorState> ai_descriptors_;
  global::Installed<agentcore::CLIRegistry> cli_runtimes_;
  global::Installed<acpruntime::State> acp_handles_;
  global::Installed<datasrc::builtin::acp::State> coding_agents_;
  global::Installed<datasrc::builtin::ai::CliState> copilot_cli_;
  global::Installed<pluginmgr::ArtifactState> plugin_artifacts_;
  global::Installed<pluginmgr::UserLocks> plugin_repo_locks_;
  global::Installed<pluginmgr::State> plugin_host_;
  global::Installed<datasrc::State> data_sources_;
  global::Installed<datasrc::commands::State> dispatched_commands_;
  global::Installed<pluginmgr::ManagerState> plugin_managers_;
  global::Installed<datasrc::plugin::State> datasrc_plugins_;
  // First to end: the token refresh loop, the verification waits and the
  // routes' limiters.
  global::Installed<online_services::routes::internal::State> online_services_routes_;
  global::Installed<ddns::internal::State> ddns_;
  // Ended before everything its strategies use (the database, the data
  // sources, the sockets).
  global::Installed<zelk5::yqv::manager::StratManager> strategies_;
};

}  // namespace services
