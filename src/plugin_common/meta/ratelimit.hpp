#pragma once
// Rate-limit rules that a plugin declares in its manifest for a network
// target it calls. The host's plugin manager reads them and its outbound
// request limiter enforces them; the limits on the values (non-empty ID,
// positive Limit and WindowMs, non-negative Burst, a known Scope) are checked
// there, not here.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "global/rec.hpp"

namespace plugin_common::meta {

/// Whose budget a rule counts: empty (the target's), "ip" or "credential"
/// (one budget per data-source connection).
using RateLimitScope = std::string;

inline constexpr const char* kScopeIP = "ip";
inline constexpr const char* kScopeCredential = "credential";

/// One rule of a target's `limits` list. The builders take the rule by value
/// and return a changed copy, so calls chain and the original stays as it
/// was:
///
///   RateLimitRule{.ID = "api", .Limit = 10, .WindowMs = 1000}.PerCredential().ForPaths({"/orders"})
struct RateLimitRule {
  std::string ID;
  std::string Label;
  std::int64_t Limit = 0;     // requests (or cost units) per window
  std::int64_t WindowMs = 0;  // window length in milliseconds
  std::int64_t Burst = 0;     // bucket capacity; 0 means Limit
  RateLimitScope Scope;
  bool PerKeyEnabled = false;  // a separate budget per rate key a request names
  bool CostWeighted = false;   // a request counts with its declared cost
  std::vector<std::string> Paths;  // URL path prefixes; empty: every request

  RateLimitRule WithLabel(std::string label) const;
  RateLimitRule WithBurst(std::int64_t burst) const;
  /// Scope "credential".
  RateLimitRule PerCredential() const;
  RateLimitRule PerKey() const;
  RateLimitRule Weighted() const;
  /// Replaces the path list with a copy of `paths`; no paths empties it.
  RateLimitRule ForPaths(std::vector<std::string> paths) const;
  RateLimitRule ForPaths(std::initializer_list<std::string> paths) const {
    return ForPaths(std::vector<std::string>(paths));
  }
  /// ForPaths("/a", "/b"); ForPaths() empties the list.
  template <class... P>
    requires(std::is_convertible_v<const P&, std::string_view> && ...)
  RateLimitRule ForPaths(const P&... paths) const {
    return ForPaths(std::vector<std::string>{std::string(paths)...});
  }

  static void Describe(rec::Record<RateLimitRule>& r);
};

}  // namespace plugin_common::meta
