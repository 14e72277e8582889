// Traces at a browser socket while a node is fed far more signals than the
// trace queues hand over: the test edition on SQLite, a signed-in user's
// instance of a control node wired to a counter wired to a last-value node,
// 10,000 signals a second injected into the control node's "trigger" for
// five seconds, and the "pipe-signal-trace" pushes counted per emitting node.
//   datapipes_trace_rate [seconds]
// Prints the signals fed per second and the traces per second of each node.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/datapipes/manager.hpp"
#include "db/store.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "web/ws_client.hpp"

namespace fs = std::filesystem;
using njson = nlohmann::json;

namespace {

njson Post(testsupport::RawClient& c, const std::string& path, const njson& body) {
  return njson::parse(c.Send("POST", path, body.dump()).body, nullptr, false);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "datapipes_trace_rate: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("pipes-trace-rate-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  int rc = 0;
  {
    testsupport::RunningServer server(
        testsupport::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dir = dir});
    if (!server.Unavailable().empty()) return Fail(server.Unavailable());
    if (!server.WaitReady()) return Fail("server not ready");
    testsupport::RawClient client(server.Port());
    client.SignUpAndIn("bench@example.com", "bench", "Secret-pass-1");
    if (Post(client, "/api/apps/enable", {{"appId", "brimel_datapipes"}})["result"] != true) return Fail("enable");
    Post(client, "/api/datapipes/blueprint/create", {{"name", "rate"}});
    njson list = njson::parse(client.Send("GET", "/api/datapipes/blueprint/list").body, nullptr, false);
    const auto bp = list["data"]["lastOpened"].get<std::int64_t>();
    auto node = [](const char* id, const char* type) { return njson{{"id", id}, {"data", {{"nodeType", type}}}}; };
    auto wire = [](const char* from, const char* out, const char* to, const char* in) {
      return njson{{"id", std::string(from) + to},
                  {"sourceNodeId", from},
                  {"sourcePortName", out},
                  {"targetNodeId", to},
                  {"targetPortName", in}};
    };
    njson saved = Post(client, "/api/datapipes/blueprint/save",
                      {{"id", bp},
                       {"nodes", {node("form", "control"), node("count", "counter"), node("seen", "lastValue")}},
                       {"connections", {wire("form", "trigger", "count", "set"), wire("count", "value", "seen", "set")}}});
    if (saved["result"] != true) return Fail("save: " + saved.dump());
    njson made = Post(client, "/api/datapipes/instance/create", {{"name", "rate"}, {"blueprintId", bp}});
    if (made["result"] != true) return Fail("create: " + made.dump());
    const auto id = made["data"]["id"].get<std::uint64_t>();
    if (Post(client, "/api/datapipes/instance/start", {{"id", id}})["result"] != true) return Fail("start");
    auto sock = testsupport::BrowserSocket(server.Port(), client);
    if (!sock) return Fail("socket");

    std::atomic<bool> feeding{true};
    std::atomic<long> fed{0};
    std::thread feeder([&] {
      // Ten signals every millisecond on the real clock.
      auto next = std::chrono::steady_clock::now();
      while (feeding.load()) {
        for (int i = 0; i < 10; ++i) {
          if (!datapipes::GetManager().InjectSignal(id, "form", "trigger", datapipes::Value())) fed++;
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
    std::map<std::string, long> traces;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::string data = testsupport::NextPush(*sock, "pipe-signal-trace", std::chrono::milliseconds(200));
      if (data.empty()) continue;
      njson t = njson::parse(data, nullptr, false);
      if (t.is_object()) traces[t["trace"]["sourceNodeID"].get<std::string>()]++;
    }
    feeding = false;
    feeder.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %10.0f\n", "signals fed per second", static_cast<double>(fed.load()) / secs);
    for (const auto& [node, n] : traces) {
      std::printf("traces per second from %-5s %10.1f\n", node.c_str(), static_cast<double>(n) / secs);
    }
    if (traces.empty()) rc = Fail("no traces arrived");
    Post(client, "/api/datapipes/instance/stop", {{"id", id}});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
