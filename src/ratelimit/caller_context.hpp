#pragma once
// Who sends an outbound request, carried in the request's context, and the
// per-request key and cost hints for per-key and weighted rules.
//
//   auto c2 = ratelimit::WithCaller(c, {.Kind = "plugin", .PluginID = id, .Class = "trading"});

#include <optional>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "ratelimit/types.hpp"

namespace ratelimit {

/// A child of `c` that carries `caller`.
context::Context WithCaller(const context::Context& c, Caller caller);
/// The caller `c` carries, if any.
std::optional<Caller> CallerFrom(const context::Context& c);

/// Key and cost for requests whose senders want per-key or weighted accounting.
struct Hints {
  std::string key;
  int cost = 0;
};
/// A child of `c` that carries `hints`.
context::Context WithHints(const context::Context& c, Hints hints);
/// The hints `c` carries, or the empty key and 0.
Hints HintsFrom(const context::Context& c);

/// The text of a JSON object body's top-level "method" member, else "".
std::string JSONRPCMethod(std::string_view body);

}  // namespace ratelimit
