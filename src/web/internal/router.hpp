#pragma once
// Path router: a tree of path segments with static parts, named parameters
// (`:id`, `:id<int>`) and a trailing wildcard (`*` or `*name`). Built on one
// thread before serving, then read concurrently without locks.

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global/error.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace web::internal {

using Chain = std::vector<Handler>;
using ChainPtr = std::shared_ptr<const Chain>;
using Params = std::vector<std::pair<std::string_view, std::string>>;

struct RouteEntry {
  std::string method;  // "ALL" for every method
  std::string path;
  ChainPtr chain;
  std::size_t max_body = 0;  // 0: the App's default
  bool quick = false;        // served on the I/O thread (RouteOptions::quick)
  int too_large_status = 413;  // a body over max_body (RouteOptions::too_large_status)
};

class Router {
 public:
  Router();
  ~Router();

  /// Adds a route. Fails on a malformed pattern and on a second route for
  /// the same method and pattern (also when only the parameter names or
  /// slashes differ); no route is added then.
  global::Error Add(std::string_view method, std::string_view pattern, ChainPtr chain, std::size_t max_body = 0,
                    bool quick = false, int too_large_status = 0);

  struct Match {
    const RouteEntry* route = nullptr;
    int status = 404;   // 404 or 405 when route is null
    std::string allow;  // methods of the path for a 405
  };
  /// Looks the normalised `path` (web/path.hpp: decoded, no empty, "." or
  /// ".." segments) up for `method`. Parameter values go to `params` as
  /// they stand in the path (names point into the router).
  Match Find(std::string_view method, std::string_view path, Params& params) const;

  std::vector<RouteInfo> Routes() const;

  struct Node;  // defined in router.cpp

 private:
  std::unique_ptr<Node> root_;
  std::deque<RouteEntry> entries_;
};

}  // namespace web::internal
