// The reference for the HTTP layer's overhead: the least a Beast server can
// do to answer "hello" (one event loop per thread, SO_REUSEPORT acceptors, a
// read/write loop per connection, no routing, no worker hand-off). Any
// "/bytes/N" answers N bytes (at most 1 MiB) from one kept buffer: the
// transport's own ceiling for a reply of that size.
//   web_bare_server 127.0.0.1:18081 [threads]
// Without a thread count it runs one loop per CPU it may run on (its
// affinity mask), so under taskset it gets as many as the program does.

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using reuse_port = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

const std::string& Filler() {
  static const std::string kFiller(kMaxBytes, 'x');
  return kFiller;
}

// The N of "/bytes/N"; -1 for any other target.
long BytesAsked(std::string_view target) {
  constexpr std::string_view kPrefix = "/bytes/";
  if (target.substr(0, kPrefix.size()) != kPrefix) return -1;
  const long n = std::strtol(std::string(target.substr(kPrefix.size())).c_str(), nullptr, 10);
  return n < 0 ? -1 : static_cast<long>(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxBytes));
}

net::awaitable<void> Session(tcp::socket sock) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buffer, req, kAwait);
    if (ec) break;
    if (const long bytes = BytesAsked(req.target()); bytes >= 0) {
      http::response<http::span_body<const char>> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = {Filler().data(), static_cast<std::size_t>(bytes)};
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, kAwait);
      if (wec || !res.keep_alive()) break;
      continue;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "hello";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, kAwait);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> Accept(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kAwait);
    if (ec) continue;
    sock.set_option(tcp::no_delay(true));
    net::co_spawn(acc.get_executor(), Session(std::move(sock)), net::detached);
  }
}

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:18081";
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  if (threads == 0) {
    cpu_set_t mask;
    threads = sched_getaffinity(0, sizeof(mask), &mask) == 0 ? static_cast<unsigned>(CPU_COUNT(&mask))
                                                             : std::thread::hardware_concurrency();
  }
  auto colon = address.rfind(':');
  tcp::endpoint ep(net::ip::make_address(address.substr(0, colon)),
                   static_cast<unsigned short>(std::atoi(address.c_str() + colon + 1)));
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    auto acc = std::make_unique<tcp::acceptor>(*loops.back());
    acc->open(ep.protocol());
    acc->set_option(net::socket_base::reuse_address(true));
    acc->set_option(reuse_port(true));
    acc->bind(ep);
    acc->listen(net::socket_base::max_listen_connections);
    net::co_spawn(*loops.back(), Accept(*acc), net::detached);
    acceptors.push_back(std::move(acc));
  }
  std::printf("bare server on %s with %u threads\n", address.c_str(), threads);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (auto& l : loops) pool.emplace_back([&l] { l->run(); });
  for (auto& t : pool) t.join();
}
