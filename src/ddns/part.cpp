#include "ddns/part.hpp"

#include "concurrency/executor.hpp"
#include "conf/rows.hpp"
#include "ddns/ddns.hpp"
#include "ddns/keys.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace ddns {

void DeclareSettings(conf::Rows& rows) {
  rows.In(conf::Section::kDDNS);
  rows.Add(kHostname, "GIH", "DDNS Hostname");
  rows.Add(kIsActive, "GIH", "Active");
  rows.Add(kRegistrationUserID, "GHC", "DDNS Registration User ID");
  rows.Add(kLastReportedIP, "GIH", "Last Reported IP");
  rows.Add(kLastIPUpdate, "GIH", "Last IP Update");
  rows.Add(kLastUpdateError, "GIH", "Last Update Error");
}

server::Part StatePart() {
  return {.name = "dynamic DNS state",
          .state = [](services::Services& services) { services.Keep(ddns::InstallState()); }};
}

server::Part ServerPart() {
  // After the online-services routes; the scheduler exists (its part's init
  // ran first).
  return {.name = "dynamic DNS", .settings = &DeclareSettings, .routes = server::Hook(&ddns::RegisterRoutes)};
}

}  // namespace ddns
