// The apps' own objects, beside the apps' list (apps.cpp) and in its order.
#include "apps/agents/chat_confirm.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/pluginaccess/pluginaccess.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "apps/taxes/aitools/aitools.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "apps/whiteboard/corert/corert.hpp"
#include "server/apps.hpp"
#include "services/services.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace server {

void FillAppServices(services::Services& services) {
  // In the apps' order (ConstructApps), after the core packages'.
  // Who hears of chat sessions' confirmations (the Telegram bot's bridge
  // registers there), kept before the bot.
  services.Keep(agents::InstallChatConfirmNotifiers());
  services.Keep(dashboard::staking::InstallState());
  // The data pipes' node catalogue, instance log store and instance
  // manager: the manager goes after the log store and ends first, as its
  // runners write the log.
  services.Keep(datapipes::nodereg::InstallCatalogue());
  services.Keep(datapipes::logging::InstallState());
  services.Keep(datapipes::InstallManager());
  services.Keep(datapipes::InstallConfirmations());
  services.Keep(datapipes::pluginaccess::InstallAccess());
  services.Keep(taxes::aitools::InstallState());
  // Its runtimes are disposed when it ends, while V8 is still up.
  services.Keep(whiteboard::corert::InstallPool());
  services.Keep(telegram_bot::core::InstallState());
  services.Keep(telegram_bot::commands::InstallRegistry());
  // The edition's strategy app, last: its manager ends before everything
  // its strategies use (the database, the data sources, the sockets).
  services.Keep(zelk5::yqv::manager::InstallStratManager());
}

}  // namespace server
