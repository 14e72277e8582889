// The bare side of bench/externalapi/run_feed_stream.sh: the web layer's
// own WebSocket send of given frames, with nothing of the gateway or the
// agents app in between. Every connection to /bare is sent each line of the
// frames file as one text frame, in order, as soon as it opens.
//
//   extapi_bench_bare_feed <frames-file>
//
// Prints the port it listens on (127.0.0.1) and serves until its standard
// input ends.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/websocket.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: extapi_bench_bare_feed <frames-file>\n");
    return 2;
  }
  auto frames = std::make_shared<std::vector<std::string>>();
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) frames->push_back(line);
  }
  if (frames->empty()) {
    std::fprintf(stderr, "extapi_bench_bare_feed: no frames in %s\n", argv[1]);
    return 1;
  }
  web::App app;
  app.WebSocket("/bare", {.on_open = [frames](web::WsConn& c) {
                  for (const std::string& f : *frames)
                    if (!c.Send(f)) return;
                }});
  auto port = app.Listen("127.0.0.1:0");
  if (!port.ok()) {
    std::fprintf(stderr, "extapi_bench_bare_feed: listen: %s\n", port.error().Text().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  (void)app.Shutdown(std::chrono::seconds(2));
  return 0;
}
