#pragma once
// The core settings of the backend log store (group "Logging"); the core
// catalogue declares them from these keys.

#include "conf/key.hpp"

namespace backendlogging::keys {

inline constexpr conf::BoolKey kTerminalEnabled{"logging.terminal.enabled", true};
inline constexpr conf::BoolKey kDatabaseEnabled{"logging.database.enabled", true};
inline constexpr conf::IntKey kBatchSize{"logging.batchSize", 100};
/// Seconds.
inline constexpr conf::IntKey kFlushInterval{"logging.flushInterval", 5};
inline constexpr conf::IntKey kMaxRecords{"logging.maxRecords", 100000};
/// Days.
inline constexpr conf::IntKey kMaxAge{"logging.maxAge", 30};

/// Changes of keys with this prefix (app ID, a dot, "logging.") reconfigure
/// the capture.
inline constexpr std::string_view kChangePrefix = "app.logging.";

}  // namespace backendlogging::keys
