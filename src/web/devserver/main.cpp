// A small server for trying the HTTP layer by hand and for load tests:
//   web_devserver 127.0.0.1:8080 [io_threads [worker_threads]]
// GET /hello answers "hello" on the I/O thread, GET /hello-pool the same
// through the worker pool; POST /json decodes and checks a small record
// and answers it in the envelope; /ws/echo echoes WebSocket messages.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "web/ctx.hpp"
#include "web/app.hpp"

namespace {

// A typical request record: two fields, two rules each.
struct Greeting {
  std::string Name;
  std::string Email;
  static void Describe(rec::Record<Greeting>& r) {
    r.Name("devserver.Greeting");
    r.Field("Name", &Greeting::Name).Json("name").Rules("required,min=3");
    r.Field("Email", &Greeting::Email).Json("email").Rules("required,email");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : "127.0.0.1:8080";

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  web::AppOptions options;
  if (argc > 2) options.io_threads = static_cast<std::size_t>(std::atoi(argv[2]));
  if (argc > 3) options.worker_threads = static_cast<std::size_t>(std::atoi(argv[3]));
  web::App app(options);
  app.Get("/hello", web::kQuick, [](web::Ctx& c) { c.SendString("hello"); });
  // The same answer through the worker pool, to show the hand-off's cost.
  app.Get("/hello-pool", [](web::Ctx& c) { c.SendString("hello"); });
  app.WebSocket("/ws/echo", {.on_message = [](web::WsConn& conn, web::WsMessage m) {
                  conn.Send(std::string(m.data), m.type);
                }});
  app.Post("/json", [](web::Ctx& c) {
    Greeting g;
    if (!global::ReadJSON(c, g)) return;
    global::ReplyOK(c, g);
  });

  auto port = app.Listen(address);
  if (!port.ok()) {
    logging::Errorf("%v", port.error());
    return 1;
  }
  logging::Infof("listening on %s (port %d)", address, *port);

  int sig = 0;
  sigwait(&signals, &sig);
  if (auto err = app.Shutdown(std::chrono::seconds(10))) {
    logging::Errorf("Shutdown did not finish cleanly: %v", err);
  }
  return 0;
}
