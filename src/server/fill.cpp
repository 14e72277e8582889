#include "server/fill.hpp"

#include <cstdint>
#include <string_view>

#include "accessctl/access.hpp"
#include "acpruntime/runtime.hpp"
#include "agentcore/cli.hpp"
#include "aichat/compat.hpp"
#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "aichat/scrape_url.hpp"
#include "aijobs/aijobs.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/descriptors.hpp"
#include "aiproviders/registry/registry.hpp"
#include "appcore/registry.hpp"
#include "applog/applog.hpp"
#include "auth/jwt.hpp"
#include "backendlogging/backendlogging.hpp"
#include "bgjobs/bgjobs.hpp"
#include "conf/config.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "datasrc/builtin/ai/sources.hpp"
#include "datasrc/commands/commands.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "db/store.hpp"
#include "ddns/ddns.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "externalapi/manager.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "httpclient/address_policy.hpp"
#include "httpclient/keys.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "mcp/manager.hpp"
#include "monitor/monitor.hpp"
#include "notifications/channels.hpp"
#include "notifications/registry.hpp"
#include "online_services/client.hpp"
#include "online_services/routes/routes.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"
#include "requestlog/requestlog.hpp"
#include "scheduler/scheduler.hpp"
#include "scriptproxy/scriptproxy.hpp"
#include "session/session.hpp"
#include "sysinfo/sysinfo.hpp"
#include "ttl/ttl.hpp"
#include "user/user.hpp"
#include "userscripts/engine.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"
#include "ws/ws.hpp"
#include "zelk5/yqv/aitools/aitools.hpp"
#include "server/apps.hpp"
#include "services/services.hpp"

namespace server {

void FillCoreServices(services::Services& services) {
  // Each object goes after those of the packages it uses: the later ones
  // end first. The main database, the bus, the master secret and the
  // settings come first, as nearly everything reads them.
  services.Keep(db::InstallMainState());
  // Read by the process monitor's sampler until the monitor ends.
  services.Keep(pluginmgr::pstats::InstallState());
  events::Bus& bus = services.Keep(events::InstallBus());
  // Once the executor has stopped and before anything ends: the subscribers
  // the bus runs in the background still use the objects kept here.
  services.BeforeEnd([&bus] { bus.WaitBackground(); });
  services.Keep(enc::InstallMaster());
  services.Keep(conf::InstallState());
  // Read at every request, so an administrator's change applies at once.
  services.Keep(httpclient::InstallAddressPolicy(
      [] { return conf::Instance(conf::kCoreAppID).Get(0, httpclient::kOutboundAllowedHosts); }));
  services.Keep(accessctl::InstallState());
  services.Keep(session::InstallDefaults());
  services.Keep(auth::InstallJWTState());
  services.Keep(ws::InstallRegistry());
  services.Keep(backendlogging::InstallState());
  services.Keep(monitor::InstallState());
  services.Keep(user::InstallRouteState());
  services.Keep(externalapi::InstallRegistry());
  services.Keep(mcp::InstallRegistry());
  services.Keep(applog::InstallState());
  services.Keep(bgjobs::InstallState());
  services.Keep(notifications::InstallSecretTable());
  services.Keep(notifications::InstallRegistry());
  services.Keep(requestlog::InstallState());
  services.Keep(sysinfo::InstallState());
  services.Keep(fsbrowse::InstallPickerState());
  services.Keep(webcli::cmdonlineservices::InstallState());
  services.Keep(online_services::InstallState());
  services.Keep(scheduler::InstallState());
  // Its runs and schedules use the scheduler and the main database.
  services.Keep(aijobs::InstallState());
  services.Keep(userscripts::InstallRegistry());
  services.Keep(apps::InstallState());
  // The AI chat offers an app's scopes and tools to the users who enabled
  // the app; the registry is asked at each listing, once it is made.
  services.Keep(aichat::InstallState([](std::string_view app_id, std::uint64_t user_id) {
    apps::Registry* registry = apps::Get();
    return registry != nullptr && registry->IsEnabled(app_id, user_id);
  }));
  services.Keep(aichat::InstallConfirmState());
  services.Keep(aichat::InstallCompatState());
  services.Keep(aichat::InstallScraper());
  services.Keep(zelk5::yqv::aitools::InstallState());
  services.Keep(scriptproxy::InstallState());
  services.Keep(ratelimit::InstallState());
  // Its tickers run on the monitor's host and use the limiters: kept after
  // both, it takes them off the host before either ends.
  services.Keep(ratelimit::history::InstallState());
  services.Keep(aiproviders::registry::InstallState());
  services.Keep(ttl::InstallDefault());
  services.Keep(notifications::InstallEndpointState());
  services.Keep(letsencrypt::InstallState());
  services.Keep(backendlogging::InstallExportState());
  services.Keep(aiproviders::catalog::InstallState());
  services.Keep(aiproviders::InstallDescriptorState());
  services.Keep(agentcore::InstallCLIRegistry());
  services.Keep(acpruntime::InstallState());
  services.Keep(datasrc::builtin::acp::InstallState());
  services.Keep(datasrc::builtin::ai::InstallCliState());
  services.Keep(pluginmgr::InstallArtifactState());
  services.Keep(pluginmgr::InstallUserLocks());
  services.Keep(pluginmgr::InstallState());
  services.Keep(datasrc::InstallState());
  services.Keep(datasrc::commands::InstallState());
  services.Keep(pluginmgr::InstallManagerState());
  services.Keep(datasrc::plugin::InstallState());
  // The first of the core packages' to end (the apps' end before them): the
  // token refresh loop, the verification waits and the routes' limiters,
  // whose threads read the settings and the main database.
  services.Keep(online_services::routes::InstallState());
  services.Keep(ddns::InstallState());
}

void FillServices(services::Services& services) {
  FillCoreServices(services);
  FillAppServices(services);
}

}  // namespace server
