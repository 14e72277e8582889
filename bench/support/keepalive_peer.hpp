#pragma once
// A keep-alive HTTP/1.1 peer on 127.0.0.1 for benchmarks: a Beast coroutine
// per connection on one thread of its own, every request answered with the
// same reply. Made once per program and kept until exit:
//
//   static auto& peer = *new benchsupport::KeepAlivePeer({.body = "{}"});
//   client.Send({.method = "GET", .url = peer.URL() + "/v1/ticker"});

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace benchsupport {

/// What the peer answers to every request (status 200).
struct PeerReply {
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class KeepAlivePeer {
 public:
  explicit KeepAlivePeer(PeerReply reply)
      : reply_(std::move(reply)), acceptor_(loop_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(loop_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~KeepAlivePeer() {
    loop_.stop();
    thread_.join();
  }
  KeepAlivePeer(const KeepAlivePeer&) = delete;
  KeepAlivePeer& operator=(const KeepAlivePeer&) = delete;

  /// "127.0.0.1:<port>"
  std::string Host() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  /// "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + Host(); }
  /// Connections accepted since the last call; resets the count.
  long TakeAccepted() { return accepted_.exchange(0, std::memory_order_relaxed); }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::awaitable<void> Session(tcp::socket sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buffer, req, kAwait);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, reply_.content_type);
      for (const auto& [name, value] : reply_.headers) res.set(name, value);
      res.body() = reply_.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, kAwait);
      if (wec || !res.keep_alive()) break;
    }
  }

  boost::asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      accepted_.fetch_add(1, std::memory_order_relaxed);
      sock.set_option(tcp::no_delay(true));
      boost::asio::co_spawn(loop_, Session(std::move(sock)), boost::asio::detached);
    }
  }

  const PeerReply reply_;
  boost::asio::io_context loop_{1};
  tcp::acceptor acceptor_;
  std::atomic<long> accepted_{0};
  std::thread thread_;
};

}  // namespace benchsupport
