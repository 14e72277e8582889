#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace apps {

/// The app registry's rows of the core settings catalogue; nothing else.
server::Part SettingsPart();
/// Its rows of the core settings catalogue: the order of the app menu and
/// the apps a new account gets, which follow the running edition.
void DeclareSettings(conf::Rows& rows);

}  // namespace apps
