#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace notifications {

/// The notification routes, the sign-in notifier and the re-sealing of service credentials.
server::Part ServerPart();
/// Its rows of the core settings catalogue: each user's desktop
/// notifications and Telegram chats.
void DeclareSettings(conf::Rows& rows);

}  // namespace notifications
