#pragma once
// A small blocking HTTP/1.1 connection for tests over 127.0.0.1; every call
// has a deadline.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace web::testing {

class SocketConn {
 public:
  /// Connects to 127.0.0.1:`port`, from the loopback address `from` when one
  /// is given (127.0.0.2 is a second client address on Linux).
  explicit SocketConn(std::uint16_t port, const std::string& from = {}) : stream_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    if (!from.empty()) {
      auto& sock = stream_.socket();
      sock.open(boost::asio::ip::tcp::v4(), ec_);
      if (!ec_) sock.bind({boost::asio::ip::make_address(from), 0}, ec_);
      if (ec_) return;
    }
    stream_.async_connect(ep, [this](boost::beast::error_code ec) { ec_ = ec; });
    Run();
  }

  bool Connected() const { return !ec_; }

  /// Writes raw bytes.
  bool WriteRaw(const std::string& data) {
    ec_ = {};
    boost::asio::async_write(stream_, boost::asio::buffer(data), [this](boost::beast::error_code ec, std::size_t) { ec_ = ec; });
    Run();
    return !ec_;
  }

  /// Reads one response; nullopt on error, close or timeout.
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> Read(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 << 20);
    ec_ = {};
    bool finished = false;
    boost::beast::http::async_read(stream_, buf_, parser, [&](boost::beast::error_code ec, std::size_t) {
      ec_ = ec;
      finished = true;
    });
    Run(timeout);
    if (!finished) {
      stream_.socket().cancel();
      Run();
      return std::nullopt;
    }
    if (ec_) return std::nullopt;
    return parser.release();
  }

  /// Every byte until the server closes the connection; nullopt on error
  /// or timeout.
  std::optional<std::string> ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[16384];
    for (;;) {
      ec_ = {};
      bool finished = false;
      std::size_t got = 0;
      stream_.async_read_some(boost::asio::buffer(chunk), [&](boost::beast::error_code ec, std::size_t n) {
        ec_ = ec;
        got = n;
        finished = true;
      });
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      Run(std::max(left, std::chrono::milliseconds(1)));
      if (!finished) {
        stream_.socket().cancel();
        Run();
        return std::nullopt;
      }
      out.append(chunk, got);
      if (ec_ == boost::asio::error::eof) return out;
      if (ec_) return std::nullopt;
    }
  }

  /// True when the server closed the connection (read sees end of stream).
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    char c;
    ec_ = {};
    bool finished = false;
    stream_.async_read_some(boost::asio::buffer(&c, 1), [&](boost::beast::error_code ec, std::size_t) {
      ec_ = ec;
      finished = true;
    });
    Run(timeout);
    if (!finished) {
      stream_.socket().cancel();
      Run();
      return false;
    }
    return ec_ == boost::asio::error::eof || ec_ == boost::asio::error::connection_reset;
  }

 private:
  void Run(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ioc_.restart();
    ioc_.run_for(timeout);
  }

  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  boost::beast::error_code ec_;
};

}  // namespace web::testing
