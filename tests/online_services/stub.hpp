#pragma once
// A loopback stand-in for the online services: a blocking HTTP/1.1 server
// on 127.0.0.1 or ::1 (one request per connection, each on its own thread)
// whose replies a test scripts per path. Both families can share one port
// number, so "localhost:<port>" reaches either one depending on the family
// a client is pinned to.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http_server.hpp"

namespace ostest {

using testsupport::Reply;
using testsupport::Request;

class Stub {
 public:
  using Handler = std::function<Reply(const Request&)>;

  /// Listens on `host` ("127.0.0.1" or "::1") at `port` (0: any free one).
  /// Throws when the address cannot be bound.
  Stub(std::string host, int port, Handler handler);
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  int Port() const { return port_; }
  /// "http://127.0.0.1:<port>" or "http://[::1]:<port>".
  std::string URL() const;
  std::vector<Request> Requests() const;
  /// Requests whose target starts with `path`.
  std::vector<Request> RequestsTo(const std::string& path) const;
  void SetHandler(Handler handler);

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

/// A JSON envelope reply.
Reply Envelope(bool result, const std::string& data_json, int code = 0);

/// True when ::1 can be bound on this host.
bool HasIPv6Loopback();

}  // namespace ostest
