#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "program/part.hpp"

namespace telegram {

/// The Bot API client's part: its row of the core settings catalogue.
server::Part ServerPart();
/// Its row of the core settings catalogue: the Bot API base URL, after the
/// notification channels' rows.
void DeclareSettings(conf::Rows& rows);

}  // namespace telegram
