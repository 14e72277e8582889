#include "server/parts.hpp"

#include <cstdint>
#include <string_view>

#include "accessctl/part.hpp"
#include "aichat/part.hpp"
#include "aijobs/part.hpp"
#include "agentcore/mdrender/part.hpp"
#include "aiproviders/part.hpp"
#include "appcore/part.hpp"
#include "appcore/registry.hpp"
#include "applog/part.hpp"
#include "apps/agents/exchange/part.hpp"
#include "apps/charts/part.hpp"
#include "apps/chat/aitools/aitools.hpp"
#include "apps/telegram_bot/aitools/part.hpp"
#include "apps/whiteboard/aitools.hpp"
#include "auth/part.hpp"
#include "backendlogging/part.hpp"
#include "bgjobs/part.hpp"
#include "conf/part.hpp"
#include "conf/state_part.hpp"
#include "datasrc/aiscript/part.hpp"
#include "datasrc/part.hpp"
#include "ddns/part.hpp"
#include "dictation/part.hpp"
#include "enc/part.hpp"
#include "events/part.hpp"
#include "externalapi/part.hpp"
#include "frontend/part.hpp"
#include "fsbrowse/part.hpp"
#include "letsencrypt/part.hpp"
#include "markets/part.hpp"
#include "mcp/part.hpp"
#include "monitor/part.hpp"
#include "notifications/part.hpp"
#include "online_services/routes/part.hpp"
#include "pluginmgr/startup/part.hpp"
#include "ratelimit/admin/part.hpp"
#include "requestlog/part.hpp"
#include "scheduler/part.hpp"
#include "scriptproxy/part.hpp"
#include "server/shared_parts.hpp"
#include "session/part.hpp"
#include "settings/part.hpp"
#include "sysinfo/part.hpp"
#include "telegram/part.hpp"
#include "themes/aitools/part.hpp"
#include "themes/part.hpp"
#include "timeframes/part.hpp"
#include "ttl/part.hpp"
#include "updatecheck/part.hpp"
#include "user/part.hpp"
#include "userscripts/part.hpp"
#include "webcli/part.hpp"
#include "zelk5/yqv/aitools/aitools.hpp"
#include "ws/part.hpp"

namespace server {

const std::vector<Part>& Parts() {
  // Each pass (state, start, init, routes, rotate) runs in this order; the
  // parts' objects end in the reverse order.
  static const std::vector<Part> kParts = {
      // The objects of the low packages that nearly every part reads, each
      // after those it uses: they end after every other part's object.
      MainDatabasePart(),
      events::StatePart(),
      enc::StatePart(),
      conf::StatePart(),
      OutboundPart(),
      session::ServerPart(),
      ttl::StatePart(),
      // The AI chat's, which the parts' scopes and tools join. The app
      // registry stands above the AI chat: the gate asks it at each
      // listing, once it is made.
      aichat::StatePart([](std::string_view app_id, std::uint64_t user_id) {
        apps::Registry* registry = apps::Get();
        return registry != nullptr && registry->IsEnabled(app_id, user_id);
      }),
      // Parts that only declare rows of the core catalogue, so their place
      // here changes nothing: the rows' sections and ranks place them.
      frontend::SettingsPart(),
      apps::SettingsPart(),
      // The registries of browser sockets and of rate limiters, before the
      // objects of the parts that send to them or take limiters from them
      // (the log stream, the external API, the AI providers).
      ws::RegistryPart(),
      ratelimit::admin::LimitersPart(),
      // First, so the later steps' lines are stored too.
      backendlogging::ServerPart(),
      // Rotation: the settings, then the API keys, then the connections.
      conf::ServerPart(),
      // The first init: parts and apps register callbacks and create tasks
      // during their own set-up; stored tasks load after the apps.
      scheduler::ServerPart(),
      // The global plugin start-up: the plugin tables, the core plugin
      // settings, the default repositories, the hourly plugin log clean-up
      // and the routes under /api/plugins.
      pluginmgr::ServerPart(),
      auth::ServerPart(),
      externalapi::ServerPart(),
      datasrc::ConnectionsPart(),
      applog::ServerPart(),
      settings::ServerPart(),
      themes::ServerPart(),
      // The chart templates' routes, served whether or not the chart app is.
      charts::TemplatesPart(),
      user::ServerPart(),
      accessctl::ServerPart(),
      user::AdminPart(),
      markets::ServerPart(),
      timeframes::ServerPart(),
      userscripts::ServerPart(),
      // Before MCP, whose routes follow the gateway's key routes.
      externalapi::RoutesPart(),
      mcp::ServerPart(),
      // Before the notification routes.
      bgjobs::ServerPart(),
      notifications::ServerPart(),
      telegram::ServerPart(),
      online_services::routes::ServerPart(),
      // After the online-services routes and the scheduler's init.
      ddns::ServerPart(),
      // After the dynamic DNS routes: a DDNS name is what a certificate is
      // issued for when no domains are set.
      letsencrypt::ServerPart(),
      fsbrowse::ServerPart(),
      // The AI providers' objects, before those of the data sources' AI
      // sources.
      aiproviders::StatePart(),
      datasrc::ServerPart(),
      mdrender::ServerPart(),
      // After the data sources: run_script follows the AI package's own tools.
      aiscript::ServerPart(),
      // After the AI package's own scope, so "General" stays first.
      themes::aitools::ServerPart(),
      // The whiteboard's scope and tools, before the apps are set up.
      whiteboard::AIToolsPart(),
      // The strategy app's scope and tools, before its Setup fills their
      // hooks.
      zelk5::yqv::aitools::ServerPart(),
      // The chat hooks' scope and tools, before the chat app's Setup wires
      // their capabilities.
      chat::aitools::ServerPart(),
      // The Telegram bot's scope and load_scope_context, in every edition.
      telegram_bot::aitools::ServerPart(),
      // The exchange tools of the AI chat, in every edition.
      agents::exchange::ServerPart(),
      // After the AI package's own scope too; the manager is made at the
      // apps step.
      aijobs::ServerPart(),
      sysinfo::ServerPart(),
      updatecheck::ServerPart(),
      requestlog::ServerPart(),
      webcli::ServerPart(),
      scriptproxy::ServerPart(),
      monitor::ServerPart(),
      ratelimit::admin::ServerPart(),
      dictation::ServerPart(),
      ws::ServerPart(),
      // Last, the objects that use the others' until they end. The main
      // scheduler's, after those of the parts whose tasks run on it: its
      // tasks stop before what they use ends.
      scheduler::StatePart(),
      // The AI jobs' runs and schedules use the scheduler.
      aijobs::StatePart(),
      // The first of the core objects to end: the online-services routes'
      // (the token refresh loop, the verification waits, the routes'
      // limiters) and, ending before them, the dynamic DNS updates, whose
      // threads read the settings and the main database.
      online_services::routes::StatePart(),
      ddns::StatePart(),
  };
  return kParts;
}

std::vector<conf::RowDeclarer> SettingRows() {
  std::vector<conf::RowDeclarer> out;
  for (const auto& part : Parts()) {
    if (part.settings) out.push_back(part.settings);
  }
  return out;
}

}  // namespace server
