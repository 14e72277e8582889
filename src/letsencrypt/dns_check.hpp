#pragma once
// Waiting for a DNS-01 record to be served before the CA is asked to look:
// the TXT record is queried every two seconds until it holds the value or
// the time-out passes.

#include <chrono>
#include <string>

#include "context/context.hpp"
#include "global/error.hpp"

namespace letsencrypt {

struct PropagationOptions {
  /// "host:port" of the resolver to ask; empty: the system's.
  std::string resolver;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds interval{std::chrono::seconds(2)};
};

/// The TXT strings served for `fqdn` (empty when none or on failure).
std::vector<std::string> LookupTXT(const std::string& fqdn, const std::string& resolver);

/// Returns once `fqdn` serves `value`; "DNS record %s not propagated within
/// %v" at the time-out, the context's error when it ends first.
global::Error WaitForTXT(const context::Context& ctx, const std::string& fqdn, const std::string& value,
                         const PropagationOptions& options);

}  // namespace letsencrypt
