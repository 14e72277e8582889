#include "appcore/part.hpp"

#include <string>

#include "appcore/keys.hpp"
#include "conf/rows.hpp"
#include "edition/edition.hpp"

namespace apps {

void DeclareSettings(conf::Rows& rows) {
  // Among the web client's own state, after the model catalogue's last sync.
  rows.In(conf::Section::kClientState, conf::Rank::kClientMenuOrder);
  rows.Add(kMenuAppsOrder, "UH", "App Menu Order").DefaultValue = nullptr;
  // The first row of its section: the sign-up switch and the markets follow.
  rows.In(conf::Section::kRegistration);
  rows.Add(std::string(kRegistrationDefaultApps.name), conf::kTypeStrings, json::Value(rows.Edition().DefaultApps),
           "GAH", "Default Apps", 1);
  rows.FollowsEdition(kRegistrationDefaultApps.name);
  // The list of the first versions, before the welcome app.
  rows.WasDefault(kRegistrationDefaultApps.name, json::Value::array({"brimel_dashboard"}),
                  json::Value::array({"brimel_dashboard", "brimel_welcome"}));
}

server::Part SettingsPart() { return {.name = "app registry settings", .settings = &DeclareSettings}; }

}  // namespace apps
