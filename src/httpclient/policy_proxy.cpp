#include "httpclient/policy_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "global/format.hpp"
#include "httpclient/address_policy.hpp"

namespace httpclient {

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Answer(int fd, int status, std::string_view reason, std::string_view text) {
  SendAll(fd, global::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                              "Connection: close\r\n\r\n%s",
                              status, reason, static_cast<std::int64_t>(text.size()), text));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port", "[v6]:port" or "host" (with `default_port`).
bool SplitHostPort(std::string_view authority, std::string& host, std::string& port, std::string_view default_port) {
  if (authority.empty()) return false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) {
      port = std::string(default_port);
    } else if (rest.front() == ':' && rest.size() > 1) {
      port = std::string(rest.substr(1));
    } else {
      return false;
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(authority);
      port = std::string(default_port);
    } else {
      host = std::string(authority.substr(0, colon));
      port = std::string(authority.substr(colon + 1));
    }
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Connects to the first address of `host` that the policy allows, within
// the deadline; the error says why none was used.
global::Result<int> Connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                            int stop_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return global::Errorf("cannot resolve %s: %s", host, ::gai_strerror(rc));
  }
  const AllowList allow = CurrentAllowList();
  global::Error last = global::Errorf("no address for %s", host);
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    std::optional<IPAddress> addr = FromSockaddr(ai->ai_addr);
    if (!addr) continue;
    if (global::Error refused = CheckAddress(allow, host, *addr)) {
      last = refused;
      continue;
    }
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) continue;
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // The stop pipe ends the wait at once when the proxy stops.
      pollfd p[2] = {{.fd = s, .events = POLLOUT, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(p, 2, MillisLeft(deadline)) >= 1 && p[1].revents == 0 && p[0].revents != 0 &&
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        rc = 0;
      } else {
        errno = err != 0 ? err : ETIMEDOUT;
      }
    }
    if (rc == 0) {
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
      fd = s;
    } else {
      last = global::Errorf("connect to %s: %s", addr->Text(), std::strerror(errno));
      ::close(s);
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return last;
  return fd;
}

// Copies both ways until one side closes or nothing moves for `idle`.
void Relay(int a, int b, std::chrono::milliseconds idle, int stop_fd) {
  char buf[16 * 1024];
  for (;;) {
    pollfd p[3] = {{.fd = a, .events = POLLIN, .revents = 0},
                   {.fd = b, .events = POLLIN, .revents = 0},
                   {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    int n = ::poll(p, 3, static_cast<int>(idle.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || p[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      if (!SendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace

global::Result<std::unique_ptr<PolicyProxy>> PolicyProxy::Start(PolicyProxyOptions options) {
  std::unique_ptr<PolicyProxy> proxy(new PolicyProxy(options));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return global::Errorf("proxy socket: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return global::Errorf("proxy listen: %s", std::strerror(err));
  }
  if (::pipe2(proxy->stop_pipe_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    return global::Errorf("proxy pipe: %s", std::strerror(err));
  }
  proxy->listen_fd_ = fd;
  proxy->port_ = ntohs(addr.sin_port);
  proxy->acceptor_ = std::thread([p = proxy.get()] { p->AcceptLoop(); });
  return proxy;
}

PolicyProxy::~PolicyProxy() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (Worker& w : workers_) w.thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string PolicyProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void PolicyProxy::Track(int fd, bool add) {
  std::lock_guard lock(mu_);
  if (add) {
    open_fds_.push_back(fd);
  } else {
    std::erase(open_fds_, fd);
  }
}

void PolicyProxy::AcceptLoop() {
  while (!stopping_) {
    workers_.remove_if([](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    pollfd p[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                   {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
    bool full;
    {
      std::lock_guard lock(mu_);
      full = serving_ >= options_.max_connections;
    }
    // While full, new connections wait in the listen queue; a finished
    // worker is noticed within the poll's tick.
    int n = ::poll(full ? p + 1 : p, full ? 1 : 2, full ? 50 : 1000);
    if (n < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (full || n <= 0 || p[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++serving_;
      open_fds_.push_back(fd);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          Serve(fd);
                          Track(fd, false);
                          ::close(fd);
                          {
                            std::lock_guard lock(mu_);
                            --serving_;
                          }
                          done->store(true);
                        }),
                        done});
  }
}

void PolicyProxy::Serve(int fd) {
  const Clock::time_point deadline = Clock::now() + options_.head_timeout;
  std::string head;
  std::size_t end = std::string::npos;
  char buf[4096];
  while (end == std::string::npos) {
    if (head.size() > options_.max_head_bytes) return Answer(fd, 431, "Request Header Fields Too Large", "");
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, MillisLeft(deadline)) <= 0 || p[1].revents != 0) return;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    head.append(buf, static_cast<std::size_t>(got));
    end = head.find("\r\n\r\n");
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // keeps the last header line's CRLF

  const std::size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Answer(fd, 400, "Bad Request", "malformed request line");
  const std::string method(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);

  std::string host, port, forward;
  if (method == "CONNECT") {
    if (!SplitHostPort(target, host, port, "443")) return Answer(fd, 400, "Bad Request", "malformed target");
  } else {
    // Absolute form only: "http://host[:port]/path?query".
    if (Lower(target.substr(0, 7)) != "http://") return Answer(fd, 400, "Bad Request", "only http:// targets");
    std::string_view after = target.substr(7);
    std::size_t slash = after.find_first_of("/?");
    std::string_view authority = after.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return Answer(fd, 400, "Bad Request", "user information");
    if (!SplitHostPort(authority, host, port, "80")) return Answer(fd, 400, "Bad Request", "malformed target");
    std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
    if (path.front() == '?') path = "/" + path;
    forward = method + " " + path + " " + std::string(version) + "\r\n";
    // The origin answers one request and closes: a second request on this
    // connection could name another host.
    std::string_view headers = std::string_view(head).substr(line_end + 2);
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view h = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      std::string name = Lower(h.substr(0, h.find(':')));
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
          name == "proxy-authorization") {
        continue;
      }
      forward.append(h).append("\r\n");
    }
    forward += "Connection: close\r\n\r\n";
    forward += rest;
  }

  global::Result<int> upstream = Connect(host, port, Clock::now() + options_.head_timeout, stop_pipe_[0]);
  if (!upstream.ok()) {
    if (upstream.error().Is(kErrAddressNotAllowed)) return Answer(fd, 403, "Forbidden", upstream.error().Text());
    return Answer(fd, 502, "Bad Gateway", upstream.error().Text());
  }
  const int up = *upstream;
  Track(up, true);
  bool ok = method == "CONNECT" ? SendAll(fd, "HTTP/1.1 200 Connection Established\r\n\r\n") &&
                                      (rest.empty() || SendAll(up, rest))
                                : SendAll(up, forward);
  if (ok) Relay(fd, up, options_.idle_timeout, stop_pipe_[0]);
  Track(up, false);
  ::close(up);
}

}  // namespace httpclient
