#pragma once
// What the chat app's source files share: the app's logger.

#include "global/logging.hpp"

namespace chat::internal {

/// The app's logger: its lines carry the app ID as their tag and as their
/// app ID field, so the backend log store files them under the app.
const logging::Logger& Log();

}  // namespace chat::internal
