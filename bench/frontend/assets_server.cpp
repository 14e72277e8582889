// Serves the web client twice for bench/frontend/run_wrk.sh: /assets/* from
// the files packed into the program (as the server does) and /disk/* from
// the same tree on disk through web::Static, the reference.
//   frontend_assets_server 127.0.0.1:18090 <source>/frontend-dist

#include <cstdio>
#include <string>

#include "frontend/frontend.hpp"
#include "web/app.hpp"
#include "web/static_files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <address> <frontend-dist directory>\n", argv[0]);
    return 2;
  }
  web::App app;
  app.Get("/disk/*", web::Static(argv[2]));
  if (auto err = frontend::SetupFrontend(app, {.uploads_dir = argv[2]})) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  auto port = app.Listen(argv[1]);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().Text().c_str());
    return 1;
  }
  app.Wait();
  return 0;
}
