#pragma once
// What the taxes app's source files share: the app's logger.

#include <cstdint>

#include "global/logging.hpp"

namespace taxes::internal {

/// The app's logger: its lines, and the failures its handlers answer, carry
/// the app ID as their tag and as their app ID field, so the backend log
/// store files them under the app.
const logging::Logger& Log();

}  // namespace taxes::internal
