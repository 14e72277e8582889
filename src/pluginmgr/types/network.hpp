#pragma once
// The network targets a plugin may reach, compiled once per instance and
// then only read (no lock).
//
//   auto set = NewNetworkHostRuleSet(info.Resources.AllowedNetworkTargets);
//   if (!set.ok()) return global::Errorf("failed to create network host rule set: %w", set.error());
//   set->HasMatch("https://api.example.com/v1/orders");
//
// A pattern names a scheme, a host (with its port when the admitted URLs
// carry one) and an optional path; a path ending in "/*" admits every path
// that begins with the part before it (a plain character prefix). There are
// no host wildcards: "https://*.h/*" names the literal host "*.h".

#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "pluginmgr/types/plugin_info.hpp"

namespace pluginmgr::types {

/// One compiled target.
struct CompiledTarget {
  std::string Scheme;  // lower case
  std::string Host;    // lower case, with the port as written
  std::string Path;    // lower case; "" for "https://h/*"
  bool IsWildcard = false;
};

class NetworkTargetRuleSet {
 public:
  NetworkTargetRuleSet() = default;
  /// Whether `url` is admitted by one of the targets, judged in its normal
  /// form (httpclient::NormalizeURL), the form a request must then be sent
  /// in. A URL that does not parse or normalise, or has no scheme or host,
  /// is admitted by none.
  bool HasMatch(std::string_view url) const;
  /// No targets: the plugin has no network access.
  bool Empty() const { return rules_.empty(); }
  const std::vector<CompiledTarget>& Rules() const { return rules_; }

 private:
  friend global::Result<NetworkTargetRuleSet> NewNetworkHostRuleSet(const std::vector<NetworkTargetRule>& rules);
  std::vector<CompiledTarget> rules_;
};

/// Compiles the targets in order, skipping those with an empty pattern.
/// Fails with "invalid pattern %s: %v" for a pattern that does not parse as
/// an absolute URL with a host, or does not normalise.
global::Result<NetworkTargetRuleSet> NewNetworkHostRuleSet(const std::vector<NetworkTargetRule>& rules);

}  // namespace pluginmgr::types
