#pragma once
// A minimal blocking HTTP/1.1 server on 127.0.0.1 for client tests. Each
// connection is served on its own thread; one request per connection
// (replies carry "Connection: close"). Handlers may block until the server
// is stopped (see `WaitForStop`), which is how tests make a peer that never
// answers.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackHTTPServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHTTPServer(Handler handler);
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int Port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string URL() const;
  /// The requests received so far.
  std::vector<Request> Requests() const;
  /// Number of connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  /// Blocks the calling handler until the server stops.
  void WaitForStop();
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
