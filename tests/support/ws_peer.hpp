#pragma once
// The npm "ws" upstream of tests/pluginmgr/ws_peer.js as a child process:
// started on loopback ports of its own, killed with the object.
//
//   testsupport::WsPeer peer;                 // plain only
//   if (!peer.ok()) GTEST_SKIP() << peer.why();
//   auto url = peer.Url("/echo");             // ws://127.0.0.1:N/echo
//
// Header-only; needs TERMINAL_SOURCE_DIR (the peer runs from the source
// tree with deps/node-ws).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "childproc/childproc.hpp"
#include "support/node_ws.hpp"

namespace testsupport {

class WsPeer {
 public:
  /// With `cert` and `key` (PEM files) the peer also serves wss://.
  explicit WsPeer(const std::string& cert = "", const std::string& key = "") {
    const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
    why_ = NodeWsMissing(modules);
    if (!why_.empty()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    std::vector<std::string> args = {std::string(TERMINAL_SOURCE_DIR) + "/tests/pluginmgr/ws_peer.js"};
    if (!cert.empty()) {
      args.push_back(cert);
      args.push_back(key);
    }
    const char* path = std::getenv("PATH");
    auto p = childproc::Process::Start({.program = NodePath(),
                                        .args = args,
                                        .env = {"NODE_PATH=" + modules, std::string("PATH=") + (path ? path : "/usr/bin")},
                                        .fds = {fds[1]},
                                        .stderr_fd = 2});
    ::close(fds[1]);
    if (!p.ok()) {
      ::close(fds[0]);
      why_ = p.error().Text();
      return;
    }
    proc_ = std::move(*p);
    std::string line;
    pollfd pfd{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0) {
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("port")) {
      why_ = "ws peer did not start: " + line;
      return;
    }
    port_ = j["port"].get<int>();
    if (j.contains("tlsPort")) tls_port_ = j["tlsPort"].get<int>();
  }

  bool ok() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  std::string Url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static std::string NodePath() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "/usr/bin/node";
  }

  std::unique_ptr<childproc::Process> proc_;
  std::string why_;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace testsupport
