#pragma once
// What the taxes app's source files share: the app's logger.

#include <cstdint>

#include "global/logging.hpp"

namespace taxes::internal {

inline constexpr std::string_view kTag = "brimel_taxes";

/// The app's logger: its lines carry the app ID, so the backend log store
/// files them under the app.
const logging::Logger& Log();

}  // namespace taxes::internal
