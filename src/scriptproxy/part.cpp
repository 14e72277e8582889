#include "scriptproxy/part.hpp"

#include "scriptproxy/scriptproxy.hpp"
#include "web/app.hpp"

namespace scriptproxy {

server::Part ServerPart() {
  // The code editor's files, fetched once and kept.
  return {.name = "outside scripts", .routes = server::Hook(&scriptproxy::CacheScripts)};
}

}  // namespace scriptproxy
