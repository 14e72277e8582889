#include "letsencrypt/http01.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <thread>

#include "global/format.hpp"

namespace letsencrypt {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
constexpr auto kReadLimit = std::chrono::seconds(10);

using Tokens = std::shared_ptr<std::map<std::string, std::string>>;

// One exchange per connection: read a bounded request, answer, close.
void Serve(tcp::socket socket, std::shared_ptr<std::mutex> mu, Tokens tokens) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto buffer = std::make_shared<beast::flat_buffer>(8192);
  auto parser = std::make_shared<http::request_parser<http::empty_body>>();
  parser->header_limit(8192);
  stream->expires_after(kReadLimit);
  http::async_read(*stream, *buffer, *parser, [stream, buffer, parser, mu, tokens](beast::error_code ec, std::size_t) {
    if (ec) return;
    const auto& req = parser->get();
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
    res->set(http::field::content_type, "text/plain");
    std::string_view target(req.target().data(), req.target().size());
    if ((req.method() == http::verb::get || req.method() == http::verb::head) && target.starts_with(kPrefix)) {
      std::lock_guard lock(*mu);
      if (auto it = tokens->find(std::string(target.substr(kPrefix.size()))); it != tokens->end()) {
        res->result(http::status::ok);
        res->body() = it->second;
      }
    }
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  });
}

}  // namespace

struct HTTP01Solver::Server {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::thread thread;

  void Accept(Tokens tokens) {
    acceptor.async_accept([this, tokens](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) Serve(std::move(s), mu, tokens);
      Accept(tokens);
    });
  }

  ~Server() {
    net::post(io, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

HTTP01Solver::HTTP01Solver(std::string port, std::string address)
    : port_(std::move(port)), address_(std::move(address)),
      tokens_(std::make_shared<std::map<std::string, std::string>>()) {}

HTTP01Solver::~HTTP01Solver() = default;

std::uint16_t HTTP01Solver::Port() const {
  return server_ ? server_->acceptor.local_endpoint().port() : 0;
}

global::Error HTTP01Solver::Present(const std::string&, const std::string& token, const std::string& key_auth) {
  std::lock_guard lock(mu_);
  if (!server_) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    if (ec != std::errc() || p != port_.data() + port_.size() || port > 65535) {
      return global::Errorf("could not start the HTTP-01 listener on port %s: not a port", port_);
    }
    auto s = std::make_unique<Server>();
    beast::error_code err;
    auto bind = [&](const net::ip::address& addr, bool dual) {
      err.clear();
      tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
      s->acceptor.open(ep.protocol(), err);
      if (err) return false;
      if (dual) s->acceptor.set_option(net::ip::v6_only(false), err);
      s->acceptor.set_option(net::socket_base::reuse_address(true), err);
      s->acceptor.bind(ep, err);
      if (!err) s->acceptor.listen(net::socket_base::max_listen_connections, err);
      if (err) {
        beast::error_code ignored;
        s->acceptor.close(ignored);
        return false;
      }
      return true;
    };
    bool ok = false;
    if (!address_.empty()) {
      ok = bind(net::ip::make_address(address_, err), false);
    } else {
      ok = bind(net::ip::address_v6::any(), true) || bind(net::ip::address_v4::any(), false);
    }
    if (!ok) return global::Errorf("could not start the HTTP-01 listener on port %s: %s", port_, err.message());
    {
      std::lock_guard tl(*s->mu);
      tokens_->clear();
    }
    s->Accept(tokens_);
    s->thread = std::thread([srv = s.get()] { srv->io.run(); });
    // The map is shared with the server's handlers under the server's lock.
    std::lock_guard tl(*s->mu);
    (*tokens_)[token] = key_auth;
    server_ = std::move(s);
    return {};
  }
  std::lock_guard tl(*server_->mu);
  (*tokens_)[token] = key_auth;
  return {};
}

global::Error HTTP01Solver::CleanUp(const std::string&, const std::string& token, const std::string&) {
  std::unique_ptr<Server> done;
  {
    std::lock_guard lock(mu_);
    if (!server_) return {};
    bool empty = false;
    {
      std::lock_guard tl(*server_->mu);
      tokens_->erase(token);
      empty = tokens_->empty();
    }
    if (empty) done = std::move(server_);
  }
  return {};  // `done` stops the listener here, outside the lock
}

}  // namespace letsencrypt
