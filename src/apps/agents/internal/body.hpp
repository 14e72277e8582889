#pragma once
// The JSON body of an agents route and its optional members.

#include <optional>
#include <string>
#include <vector>

#include "apps/agents/internal/log.hpp"
#include "global/json.hpp"
#include "web/ctx.hpp"

namespace agents::internal {

/// The body as a JSON object (an empty body is {}); a malformed one is
/// answered with a bare 400.
inline bool Body(web::Ctx& c, json::Value& out) {
  auto v = json::Parse(c.Body().empty() ? std::string_view("{}") : c.Body());
  if (!v.ok() || !v->is_object()) {
    Log().Warnf("malformed body on %s", std::string(c.Path()));
    c.Status(400);
    return false;
  }
  out = std::move(v).value();
  return true;
}

/// A member that is present and not null.
template <class T>
std::optional<T> Opt(const json::Value& b, const char* key) {
  if (!b.contains(key) || b[key].is_null()) return std::nullopt;
  return json::ValueOr<T>(b, key, T{});
}

/// A present, non-null list member: its string entries in order (others
/// are left out).
inline std::optional<std::vector<std::string>> OptStrings(const json::Value& b, const char* key) {
  if (!b.contains(key) || b[key].is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (!b[key].is_array()) return out;
  for (const json::Value& e : b[key])
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace agents::internal
