#include "server/shared_parts.hpp"

#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "httpclient/address_policy.hpp"
#include "httpclient/keys.hpp"
#include "services/services.hpp"

namespace server {
namespace {

void DeclareOutboundSettings(conf::Rows& rows) {
  // After the external API's switches and the file picker's root, which
  // their parts declare.
  rows.In(conf::Section::kSecurity, conf::Rank::kSecurityOutbound);
  rows.Add(httpclient::kOutboundAllowedHosts, "GA", "Outbound Allowed Hosts").Description =
      "Internal hosts, addresses and networks (CIDR, e.g. 192.168.1.0/24) that webhooks, ntfy servers, AI "
      "provider base URLs and the AI's web tools may reach. Loopback, private, link-local and multicast "
      "addresses are refused unless listed here.";
}

}  // namespace

Part MainDatabasePart() {
  return {.name = "main database",
          .state = [](services::Services& services) { services.Keep(db::InstallMainState()); }};
}

Part OutboundPart() {
  return {.name = "outbound address policy",
          .state =
              [](services::Services& services) {
                // Read at every request, so an administrator's change applies
                // at once.
                services.Keep(httpclient::InstallAddressPolicy(
                    [] { return conf::Instance(conf::kCoreAppID).Get(0, httpclient::kOutboundAllowedHosts); }));
              },
          .settings = &DeclareOutboundSettings};
}

}  // namespace server
