#pragma once
// A loopback HTTP/1.1 peer for harnesses whose parser reads a service's
// answer: one connection at a time on 127.0.0.1, each request answered by
// the handler and the connection closed. Nothing is kept between requests,
// so it serves millions of them without growing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace fuzz {

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class ReplyServer {
 public:
  /// The request's target (path and query) and body to the answer.
  using Handler = std::function<Answer(std::string_view target, std::string_view body)>;

  explicit ReplyServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    thread_.detach();  // lives as long as the harness
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    std::size_t want = 0;
    std::string head = in.substr(0, head_end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
      want = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    }
    while (in.size() - head_end - 4 < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view line(in.data(), in.find("\r\n"));
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    std::string_view target = sp1 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a = handler_(target, std::string_view(in).substr(head_end + 4, want));
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      a.body;
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace fuzz
