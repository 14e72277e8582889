#pragma once
// The administrator's view of the outbound limiter and its controls: the
// routes under /system/ratelimits (list, one host in detail, incidents,
// inbound limiters, override, clear, pause, resume) and the table
// `ratelimit_overrides`, which keeps overrides across restarts.
//
//   if (auto err = ratelimit::admin::Init(); err) logging::Errorf(...);
//   ratelimit::admin::RegisterRoutes(api);   // the protected /api group

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/rec.hpp"
#include "ratelimit/types.hpp"
#include "web/app.hpp"

namespace ratelimit::admin {

/// One stored override of a host.
struct OverrideRow {
  std::string Host;
  std::vector<Rule> Rules;
  std::optional<double> TradingReserve;
  std::int64_t UpdatedAt = 0;
  std::uint64_t UpdatedBy = 0;
  static void Describe(rec::Record<OverrideRow>& r);
};

/// A window of the list and detail views.
struct Window {
  std::string Name;
  std::int64_t LengthMs = 0;
  std::int64_t StepMs = 0;
};
/// "1h", "24h" (also for an empty value) or "7d"; anything else is an error.
global::Result<Window> ParseWindow(std::string_view value);

/// The longest host an override may name, in characters.
inline constexpr std::size_t kMaxHostCharacters = 255;

/// The first fault of an override request, or no error: an empty host, one
/// longer than kMaxHostCharacters, a bad rule or a reserve outside [0, 0.9].
global::Error ValidateOverride(const std::string& host, const std::vector<Rule>& rules,
                               const std::optional<double>& reserve);

/// Creates the overrides table in the main database and applies the stored
/// overrides to the process-wide registry.
global::Error Init();
/// The routes, on the protected /api group; administrators only.
global::Error RegisterRoutes(web::RouteGroup& api);

}  // namespace ratelimit::admin
