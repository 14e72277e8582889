#pragma once
// A forward proxy on 127.0.0.1 for a program that opens its own connections
// (the headless browser). Pointed at it, the program reaches only what the
// outbound address policy (address_policy.hpp) allows: the proxy resolves
// each target itself, checks every address, and connects to the address it
// checked, so neither a name that resolves inward nor a changing answer gets
// past it.
//
//   auto proxy = PolicyProxy::Start({});
//   chromium --proxy-server=http://<proxy->Address()> --proxy-bypass-list=<-loopback>
//
// It speaks CONNECT (HTTPS, secure WebSockets) and absolute-form requests
// (plain HTTP, which it forwards with "Connection: close" and then relays
// until the origin closes). A refused target is answered "403 Forbidden"
// with the policy's text ("address not allowed: 127.0.0.1"), an unreachable
// one "502 Bad Gateway".

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global/error.hpp"

namespace httpclient {

struct PolicyProxyOptions {
  /// Connections served at once; more wait in the listen queue.
  int max_connections = 64;
  /// Largest request head read from the client.
  std::size_t max_head_bytes = 16 * 1024;
  /// For the client's request head, and for connecting to the target.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  /// A relayed connection with no traffic either way for this long ends.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

class PolicyProxy {
 public:
  /// Listens on 127.0.0.1 on a free port and serves from its own threads.
  static global::Result<std::unique_ptr<PolicyProxy>> Start(PolicyProxyOptions options = {});
  /// Stops accepting, ends every open connection and joins its threads.
  ~PolicyProxy();
  PolicyProxy(const PolicyProxy&) = delete;
  PolicyProxy& operator=(const PolicyProxy&) = delete;

  /// "127.0.0.1:<port>"
  std::string Address() const;
  int Port() const { return port_; }

 private:
  explicit PolicyProxy(PolicyProxyOptions options) : options_(options) {}
  void AcceptLoop();
  void Serve(int fd);
  void Track(int fd, bool add);

  PolicyProxyOptions options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_fds_;
  int serving_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;  // finished ones are joined by the acceptor
  std::thread acceptor_;
};

}  // namespace httpclient
