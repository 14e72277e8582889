#pragma once
// The core settings of the request log (group "Logging", "Request Logging").

#include "conf/key.hpp"

namespace requestlog {

inline constexpr conf::BoolKey kEnabled{"requestlog.enabled", false};
/// Minutes after which the log turns itself off; 0 keeps it on.
inline constexpr conf::IntKey kDeactivateAfter{"requestlog.deactivateAfter", 30};
/// When the log was last turned on.
inline constexpr conf::TimeKey kActivatedAt{"requestlog.activatedAt"};
/// A plain file name inside the data directory.
inline constexpr conf::TextKey kFilename{"requestlog.filename", "request.log"};
/// Path patterns of the requests logged.
inline constexpr conf::TextListKey kRules{"requestlog.rules"};
inline constexpr conf::BoolKey kLogRequestPayload{"requestlog.logRequestPayload", false};
inline constexpr conf::BoolKey kLogResponsePayload{"requestlog.logResponsePayload", false};
/// The size in KiB at which the file is rotated (the full one becomes
/// "<filename>.1"; a few older ones are kept, the oldest dropped).
inline constexpr conf::IntKey kMaxFileSizeKB{"requestlog.maxFileSizeKB", 10240};

}  // namespace requestlog
