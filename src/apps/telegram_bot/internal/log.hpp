#pragma once
// The bot app's logger: its lines carry the app's ID.

#include "global/package_log.hpp"

namespace telegram_bot {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"brimel_telegram_bot">(); }

}  // namespace telegram_bot
