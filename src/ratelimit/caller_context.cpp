#include "ratelimit/caller_context.hpp"

#include "global/json.hpp"

namespace ratelimit {

namespace {

// Private keys: only this package reads or writes these slots.
const context::Key kCallerKey{"ratelimit.caller"};
const context::Key kHintsKey{"ratelimit.hints"};

}  // namespace

context::Context WithCaller(const context::Context& c, Caller caller) {
  return context::WithValue(c, kCallerKey, std::move(caller));
}

std::optional<Caller> CallerFrom(const context::Context& c) {
  if (const Caller* caller = c.ValueAs<Caller>(kCallerKey)) return *caller;
  return std::nullopt;
}

context::Context WithHints(const context::Context& c, Hints hints) {
  return context::WithValue(c, kHintsKey, std::move(hints));
}

Hints HintsFrom(const context::Context& c) {
  if (const Hints* h = c.ValueAs<Hints>(kHintsKey)) return *h;
  return {};
}

std::string JSONRPCMethod(std::string_view body) {
  // The program's parser refuses nesting past its cap instead of recursing.
  auto doc = json::Parse(body);
  if (!doc.ok() || !doc->is_object()) return "";
  auto it = doc->find("method");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace ratelimit
