#include "services/services.hpp"

#include "conf/config.hpp"
#include "httpclient/keys.hpp"

namespace services {

Services::Services()
    : timers_(std::make_unique<concurrency::Executor>()),
      main_db_(db::InstallMainState()),
      plugin_counters_(pluginmgr::pstats::InstallState()),
      bus_(events::InstallBus()),
      encryptors_(enc::InstallMaster()),
      settings_(conf::InstallState()),
      // Read at every request, so an administrator's change applies at once.
      address_policy_(httpclient::InstallAddressPolicy(
          [] { return conf::Instance(conf::kCoreAppID).Get(0, httpclient::kOutboundAllowedHosts); })),
      roles_(accessctl::InstallState()),
      sessions_(session::InstallDefaults()),
      tokens_(auth::InstallJWTState()),
      sockets_(ws::InstallRegistry()),
      backend_logs_(backendlogging::InstallState()),
      monitor_(monitor::InstallState()),
      accounts_(user::InstallRouteState()),
      gateway_(externalapi::InstallRegistry()),
      mcp_(mcp::InstallRegistry()),
      app_log_(applog::InstallState()),
      jobs_(bgjobs::InstallState()),
      notification_secrets_(notifications::InstallSecretTable()),
      notifications_(notifications::InstallRegistry()),
      request_log_(requestlog::InstallState()),
      system_(sysinfo::InstallState()),
      file_picker_(fsbrowse::InstallPickerState()),
      web_cli_(webcli::cmdonlineservices::InstallState()),
      online_services_(online_services::InstallState()),
      scheduler_(scheduler::InstallState()),
      ai_jobs_(aijobs::InstallState()),
      user_scripts_(userscripts::InstallRegistry()),
      whiteboard_core_(whiteboard::corert::InstallPool()),
      apps_(apps::InstallState()),
      ai_tools_(aichat::InstallState()),
      ai_confirms_(aichat::InstallConfirmState()),
      ai_surface_(aichat::InstallCompatState()),
      scraper_(aichat::InstallScraper()),
      taxes_ai_tools_(taxes::aitools::InstallState()),
      strategy_ai_tools_(zelk5::yqv::aitools::InstallState()),
      staking_(dashboard::staking::InstallState()),
      pipe_catalogue_(datapipes::nodereg::InstallCatalogue()),
      pipe_logs_(datapipes::logging::InstallState()),
      pipe_manager_(datapipes::InstallManager()),
      pipe_confirmations_(datapipes::InstallConfirmations()),
      pipe_plugins_(datapipes::pluginaccess::InstallAccess()),
      telegram_bot_(telegram_bot::core::InstallState()),
      chat_confirm_notifiers_(agents::InstallChatConfirmNotifiers()),
      telegram_bot_commands_(telegram_bot::commands::InstallRegistry()),
      script_proxy_(scriptproxy::InstallState()),
      rate_limits_(ratelimit::InstallState()),
      rate_limit_history_(ratelimit::history::InstallState()),
      ai_providers_(aiproviders::registry::InstallState()),
      downloads_(ttl::InstallDefault()),
      notification_endpoints_(notifications::InstallEndpointState()),
      certificates_(letsencrypt::InstallState()),
      log_exports_(backendlogging::InstallExportState()),
      ai_catalogue_(aiproviders::catalog::InstallState()),
      ai_descriptors_(aiproviders::InstallDescriptorState()),
      cli_runtimes_(agentcore::InstallCLIRegistry()),
      acp_handles_(acpruntime::InstallState()),
      coding_agents_(datasrc::builtin::acp::InstallState()),
      copilot_cli_(datasrc::builtin::ai::InstallCliState()),
      plugin_artifacts_(pluginmgr::InstallArtifactState()),
      plugin_repo_locks_(pluginmgr::InstallUserLocks()),
      plugin_host_(pluginmgr::InstallState()),
      data_sources_(datasrc::InstallState()),
      dispatched_commands_(datasrc::commands::InstallState()),
      plugin_managers_(pluginmgr::InstallManagerState()),
      datasrc_plugins_(datasrc::plugin::InstallState()),
      online_services_routes_(online_services::routes::InstallState()),
      ddns_(ddns::InstallState()),
      strategies_(zelk5::yqv::manager::InstallStratManager()) {}

Services::~Services() {
  // Nothing periodic may start while the objects it uses are ending.
  timers_->Stop();
  bus_->WaitBackground();
}

}  // namespace services
