#pragma once
// Files from a directory under a wildcard route.
//
//   app.Get("/assets/*", web::Static("./frontend-dist/assets", {.max_age = std::chrono::hours(24)}));
//
// The wildcard tail names the file below `root`; ".." segments and paths
// that resolve outside `root` (symbolic links included) answer 404. A
// directory answers its index file. Answers carry Last-Modified, ETag and
// Cache-Control and honour conditional and Range requests (see Ctx::SendFile).

#include <chrono>
#include <string>

#include "web/ctx.hpp"

namespace web {

struct StaticOptions {
  std::string index = "index.html";
  /// Cache-Control max-age; zero sends "no-cache" (revalidate every time).
  std::chrono::seconds max_age{0};
  /// The route parameter that holds the file path.
  std::string param = "*";
};

Handler Static(std::string root, StaticOptions options = {});

}  // namespace web
