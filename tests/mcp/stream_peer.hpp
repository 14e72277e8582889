#pragma once
// A client of mcp::StreamServer in tests: the server reads and writes one
// end of a socket pair on a thread of its own, the test the other end.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "global/json.hpp"
#include "mcp/stream.hpp"

namespace mcp {

// One served client: the server reads and writes one end of a socket pair.
class Peer {
 public:
  explicit Peer(std::shared_ptr<StreamServer> s) : server_(std::move(s)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    theirs_ = sv[1];
    serving_ = std::thread([this] {
      server_->Serve(theirs_);
      done_ = true;
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    serving_.join();
    ::close(fd_);
    ::close(theirs_);
  }
  void Send(const std::string& line) { (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL); }
  std::optional<json::Value> Next(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto v = json::Parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return v.ok() ? std::optional<json::Value>(*v) : std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  bool Done() const { return done_; }

 private:
  std::shared_ptr<StreamServer> server_;
  int fd_ = -1, theirs_ = -1;
  std::thread serving_;
  std::atomic<bool> done_{false};
  std::string buf_;
};

}  // namespace mcp
