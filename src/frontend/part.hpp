#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace frontend {

/// The web client's rows of the core settings catalogue; nothing else.
server::Part SettingsPart();
/// Its rows of the core settings catalogue: the start route a new account
/// opens on, and the content security policy sent with every page, whose
/// earlier default policies are brought up to the current one.
void DeclareSettings(conf::Rows& rows);

}  // namespace frontend
