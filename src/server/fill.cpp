#include "server/fill.hpp"

#include <cstdint>
#include <string_view>

#include "aichat/compat.hpp"
#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "aichat/scrape_url.hpp"
#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "httpclient/address_policy.hpp"
#include "httpclient/keys.hpp"
#include "server/apps.hpp"
#include "server/parts.hpp"
#include "services/services.hpp"
#include "session/session.hpp"
#include "ttl/ttl.hpp"

namespace server {

namespace {

// The objects kept before every part's: those of the low packages that
// nearly every part reads (the main database, the bus, the master secret,
// the settings, the outbound address policy, the sessions, the expiring
// downloads), and the AI chat's, which the parts' scopes and tools join.
// Each ends after every part's object.
void KeepShared(services::Services& services) {
  services.Keep(db::InstallMainState());
  events::Bus& bus = services.Keep(events::InstallBus());
  // Once the executor has stopped and before anything ends: the subscribers
  // the bus runs in the background still use the objects kept here.
  services.BeforeEnd([&bus] { bus.WaitBackground(); });
  services.Keep(enc::InstallMaster());
  services.Keep(conf::InstallState());
  // Read at every request, so an administrator's change applies at once.
  services.Keep(httpclient::InstallAddressPolicy(
      [] { return conf::Instance(conf::kCoreAppID).Get(0, httpclient::kOutboundAllowedHosts); }));
  services.Keep(session::InstallDefaults());
  services.Keep(ttl::InstallDefault());
  // The AI chat offers an app's scopes and tools to the users who enabled
  // the app; the registry, which stands above the AI chat, is asked at each
  // listing, once it is made.
  services.Keep(aichat::InstallState([](std::string_view app_id, std::uint64_t user_id) {
    apps::Registry* registry = apps::Get();
    return registry != nullptr && registry->IsEnabled(app_id, user_id);
  }));
  services.Keep(aichat::InstallConfirmState());
  services.Keep(aichat::InstallCompatState());
  services.Keep(aichat::InstallScraper());
}

}  // namespace

void FillCoreServices(services::Services& services) {
  KeepShared(services);
  // Each part keeps its objects after those of the parts above it, which it
  // may use: the later ones end first.
  for (const Part& part : Parts()) {
    if (part.state) part.state(services);
  }
}

void FillServices(services::Services& services) {
  FillCoreServices(services);
  FillAppServices(services);
}

}  // namespace server
