#include "web/routes.hpp"

#include <vector>

#include "global/format.hpp"

namespace web {

global::Result<std::string> RoutePattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t open = path.find_first_of("{}", at);
    if (open == std::string_view::npos) {
      out.append(path.substr(at));
      break;
    }
    if (path[open] == '}') return global::Errorf("unopened brace in route %q", path);
    out.append(path.substr(at, open - at));
    const std::size_t close = path.find('}', open);
    if (close == std::string_view::npos) return global::Errorf("unclosed brace in route %q", path);
    // A parameter is a whole segment: "/a{id}" or "/{id}x" would be matched
    // as text by the router.
    if ((open > 0 && path[open - 1] != '/') || (close + 1 < path.size() && path[close + 1] != '/')) {
      return global::Errorf("parameter must be a whole segment in route %q", path);
    }
    std::string_view spec = path.substr(open + 1, close - open - 1);
    std::string_view type;
    if (auto colon = spec.find(':'); colon != std::string_view::npos) {
      type = spec.substr(colon + 1);
      spec = spec.substr(0, colon);
    }
    if (spec.empty() || spec.find_first_of("{/") != std::string_view::npos) {
      return global::Errorf("malformed parameter in route %q", path);
    }
    out += ':';
    out.append(spec);
    if (type == "int") out += "<int>";
    at = close + 1;
  }
  return out;
}

namespace internal {

global::Error MountRow(RouteGroup& group, std::string_view method, std::string_view path, Handler handler,
                       std::span<const Guard> guards, RouteOptions options) {
  auto pattern = RoutePattern(path);
  if (!pattern.ok()) return pattern.error();
  std::vector<Handler> chain;
  chain.reserve(guards.size() + 1);
  for (Guard g : guards) chain.emplace_back(g);
  chain.push_back(std::move(handler));
  group.Handle(method, *pattern, std::move(chain), options);
  return {};
}

}  // namespace internal

global::Error Mount(RouteGroup& group, std::span<const Route<>> table) {
  return internal::MountEach(group, table, [](auto fn) { return Handler(fn); });
}

}  // namespace web
