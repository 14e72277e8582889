#include "web/ws_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/host.hpp"
#include "web/internal/log.hpp"
#include "web/internal/pch.hpp"
#include "web/internal/ws_stream.hpp"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
using PlainWs = internal::WsStream<beast::tcp_stream>;
using TlsWs = internal::WsStream<beast::ssl_stream<beast::tcp_stream>>;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Env(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return "";
}

// Whether no_proxy names the host: "*", the host itself, or a domain it
// lies under (with or without the leading dot); an entry's port, when
// given, must match too.
bool NoProxy(const std::string& host, const std::string& port) {
  const std::string list = Env("no_proxy", "NO_PROXY");
  const std::string h = Lower(host);
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string e = Lower(list.substr(at, end - at));
    at = end + 1;
    e.erase(0, e.find_first_not_of(" \t"));
    e.erase(e.find_last_not_of(" \t") + 1);
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string eport;
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) {
      eport = e.substr(colon + 1);
      e = e.substr(0, colon);
    }
    if (!eport.empty() && eport != port) continue;
    if (e.starts_with(".")) e = e.substr(1);
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

struct Proxy {
  std::string host, port, authorization;
};

// The proxy for the target, if the environment names one.
global::Result<std::optional<Proxy>> ProxyFor(bool secure, const std::string& host, const std::string& port) {
  std::string raw = secure ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
  if (raw.empty()) raw = Env("all_proxy", "ALL_PROXY");
  if (raw.empty() || IsLoopbackHost(host) || NoProxy(host, port)) return std::optional<Proxy>{};
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = boost::urls::parse_uri(raw);
  if (!u) return global::Errorf("invalid proxy URL in the environment");
  if (Lower(std::string(u->scheme())) != "http") {
    return global::Errorf("proxy scheme %q is not supported (http only)", std::string(u->scheme()));
  }
  Proxy p;
  p.host = std::string(u->host_address());
  if (p.host.starts_with("[") && p.host.ends_with("]")) p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    const std::string cred = std::string(u->user()) + ":" + std::string(u->password());
    std::string out(beast::detail::base64::encoded_size(cred.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), cred.data(), cred.size()));
    p.authorization = "Basic " + out;
  }
  return std::optional<Proxy>(std::move(p));
}

// CONNECT host:port through the proxy on `stream`.
net::awaitable<global::Error> Tunnel(beast::tcp_stream& stream, const std::string& host, const std::string& port,
                                     const Proxy& proxy) {
  namespace http = beast::http;
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
  if (wec) co_return global::Errorf("proxy %s:%s: %s", proxy.host, proxy.port, wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, kAwait);
  if (rec) co_return global::Errorf("proxy %s:%s: %s", proxy.host, proxy.port, rec.message());
  if (parser.get().result() != http::status::ok) {
    co_return global::Errorf("proxy refused CONNECT %s: %d %s", authority, parser.get().result_int(),
                             std::string(parser.get().reason()));
  }
  if (buf.size() != 0) co_return global::Errorf("proxy sent data before the tunnel opened");
  co_return global::Error{};
}
}  // namespace

struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  WsClientOptions options;
  net::io_context ioc{1};
  std::thread thread;
  std::shared_ptr<ssl::context> tls_ctx;
  std::shared_ptr<PlainWs> plain;
  std::shared_ptr<TlsWs> tls;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsReceived> inbox;
  bool ended = false;
  int close_code = 0;
  bool reader_waits_for_room = false;  // under mu

  // Keeps run() going after the read loop so late writes still get answers.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // Touched only on the I/O thread.
  net::steady_timer read_deadline{ioc};
  net::steady_timer room{ioc};
  // Set on the I/O thread before it closes the socket; writers read it to
  // report their failure as the deadline's.
  std::atomic<bool> deadline_passed{false};
  bool cut = false;

  template <class WsPtr>
  void CloseSocket(const WsPtr& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws->ws).socket().close(ignored);
  }
  void CloseSocketNow() {
    if (plain) CloseSocket(plain);
    if (tls) CloseSocket(tls);
    room.cancel();
  }

  internal::WsTransport& Transport() {
    if (plain) return *plain;
    return *tls;
  }

  void End(const WsEnd& why) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      close_code = why.code;
    }
    cv.notify_all();
    read_deadline.cancel();
    if (options.on_close) options.on_close(why.code, why.reason);
    if (options.on_end) options.on_end(why);
  }

  template <class WsPtr>
  net::awaitable<void> ReadLoop(const WsPtr& ws) {
    beast::flat_buffer buf;
    WsEnd why;
    for (;;) {
      buf.clear();
      while (options.pause_when_full && !deadline_passed && !cut) {
        {
          std::lock_guard lk(mu);
          if (inbox.size() < options.max_queued_messages) break;
          reader_waits_for_room = true;
        }
        room.expires_at(net::steady_timer::time_point::max());
        co_await room.async_wait(kAwait);
      }
      auto [ec, n] = co_await ws->ws.async_read(buf, kAwait);
      if (ec) {
        why.code = ws->EndCode(ec);
        why.reason = std::string(ws->ws.reason().reason.c_str());
        why.peer_closed = ec == websocket::error::closed;
        if (why.peer_closed) {
        } else if (deadline_passed) {
          why.error = global::Error::New("i/o timeout");
        } else if (cut) {
          why.error = global::Error::New("connection cut");
        } else if (ec == websocket::error::message_too_big) {
          why.error = global::Error::New("message too big");
        } else {
          why.error = global::Error::New(ec.message());
        }
        break;
      }
      WsReceived m{beast::buffers_to_string(buf.data()), ws->ws.got_binary() ? WsType::kBinary : WsType::kText};
      if (options.on_message) {
        options.on_message(WsMessage{m.data, m.type});
        continue;
      }
      bool overflow = false;
      {
        std::lock_guard lk(mu);
        if (inbox.size() >= options.max_queued_messages) {
          overflow = true;
        } else {
          inbox.push_back(std::move(m));
        }
      }
      if (overflow && options.pause_when_full) {
        continue;  // cannot happen: the loop waits for room first
      }
      if (overflow) {
        Log().Warnf("websocket client: %d messages not read; closing", options.max_queued_messages);
        ws->Close(kWsClosePolicy, "receive queue full");
        continue;
      }
      cv.notify_one();
    }
    ws->MarkClosed();
    CloseSocket(ws);
    End(why);
  }

  template <class WsPtr>
  net::awaitable<global::Error> Handshake(const WsPtr& ws, const std::string& host, const std::string& port,
                                          const std::string& target, bool secure) {
    auto& lowest = beast::get_lowest_layer(ws->ws);
    std::optional<Proxy> proxy;
    if (options.use_env_proxy) {
      auto p = ProxyFor(secure, host, port);
      if (!p.ok()) co_return p.error();
      proxy = std::move(*p);
    }
    const std::string& dial_host = proxy ? proxy->host : host;
    const std::string& dial_port = proxy ? proxy->port : port;
    tcp::resolver resolver(ioc);
    lowest.expires_after(options.connect_timeout);
    auto [rec, results] = co_await resolver.async_resolve(dial_host, dial_port, kAwait);
    if (rec) co_return global::Errorf("websocket dial %s: %s", dial_host, rec.message());
    if (options.check_address) {
      global::Error refused;
      std::vector<tcp::endpoint> allowed;
      for (const auto& r : results) {
        auto e = options.check_address(dial_host, r.endpoint().data());
        if (!e) {
          allowed.push_back(r.endpoint());
        } else if (!refused) {
          refused = e;
        }
      }
      if (allowed.empty()) co_return global::Errorf("websocket dial %s: %w", dial_host, refused);
      results = tcp::resolver::results_type::create(allowed.begin(), allowed.end(), dial_host, dial_port);
    }
    auto [cec, ep] = co_await lowest.async_connect(results, kAwait);
    if (cec) co_return global::Errorf("websocket dial %s:%s: %s", dial_host, dial_port, cec.message());
    beast::error_code oec;
    lowest.socket().set_option(tcp::no_delay(true), oec);
    if (proxy) {
      if (auto err = co_await Tunnel(lowest, host, port, *proxy)) co_return err;
    }
    if constexpr (std::is_same_v<WsPtr, std::shared_ptr<TlsWs>>) {
      auto& tls_stream = ws->ws.next_layer();
      if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str())) {
        co_return global::Errorf("websocket dial %s: cannot set server name", host);
      }
      tls_stream.set_verify_callback(ssl::host_name_verification(host));
      auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
      if (hec) co_return global::Errorf("websocket TLS handshake with %s: %s", host, hec.message());
    }
    (void)secure;
    lowest.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options.connect_timeout;
    if (options.idle_timeout.count() > 0) {
      t.idle_timeout = options.idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws->ws.set_option(t);
    if (options.on_ping || options.on_pong) {
      ws->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping && options.on_ping) options.on_ping(payload);
        if (kind == websocket::frame_type::pong && options.on_pong) options.on_pong(payload);
      });
    }
    ws->ws.read_message_max(options.max_message_bytes);
    auto headers = options.headers;
    ws->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string host_header = host;
    if (!((secure && port == "443") || (!secure && port == "80"))) host_header += ":" + port;
    websocket::response_type answer;
    auto [hsec] = co_await ws->ws.async_handshake(answer, host_header, target, kAwait);
    if (hsec) {
      const int status = static_cast<int>(answer.result_int());
      if (status != 0 && status != 101) {
        co_return global::Error::WithPayload(
            global::Sprintf("websocket handshake with %s: bad status %d", host, status), WsHandshakeRefused{status});
      }
      co_return global::Errorf("websocket handshake with %s: %s", host, hsec.message());
    }
    co_return global::Error{};
  }
};

namespace {

// Parameters by value: the frame must not point into the caller. `done` is
// set before Connect returns and not touched afterwards.
net::awaitable<void> Run(WsClient::Impl* raw, std::string host, std::string port, std::string target, bool secure,
                         std::promise<global::Error>* done) {
  global::Error err;
  if (raw->plain) {
    err = co_await raw->Handshake(raw->plain, host, port, target, secure);
  } else {
    err = co_await raw->Handshake(raw->tls, host, port, target, secure);
  }
  done->set_value(err);
  if (err) co_return;
  if (raw->plain) {
    co_await raw->ReadLoop(raw->plain);
  } else {
    co_await raw->ReadLoop(raw->tls);
  }
}

}  // namespace

global::Result<std::unique_ptr<WsClient>> WsClient::Connect(std::string_view url, WsClientOptions options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return global::Errorf("invalid websocket URL");
  std::string scheme(parsed->scheme());
  bool secure;
  if (scheme == "ws") {
    secure = false;
  } else if (scheme == "wss") {
    secure = true;
  } else {
    return global::Errorf("websocket URL scheme must be ws or wss, not %q", scheme);
  }
  std::string host(parsed->host_address());
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  if (secure) {
    impl->tls_ctx = impl->options.tls_context;
    if (!impl->tls_ctx) {
      impl->tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      impl->tls_ctx->set_default_verify_paths();
      impl->tls_ctx->set_verify_mode(ssl::verify_peer);
    }
    impl->tls = std::make_shared<TlsWs>(impl->options.max_send_queue_bytes, impl->ioc, *impl->tls_ctx);
  } else {
    impl->plain = std::make_shared<PlainWs>(impl->options.max_send_queue_bytes, impl->ioc);
  }

  std::promise<global::Error> done;
  auto fut = done.get_future();
  Impl* raw = impl.get();
  net::co_spawn(impl->ioc, Run(raw, host, port, target, secure, &done), [](std::exception_ptr e) {
    if (e) Log().Errorf("websocket client task failed");
  });
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  global::Error err = fut.get();
  if (err) {
    impl->ioc.stop();
    impl->thread.join();
    return err;
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() {
  impl_->Transport().Close(kWsCloseGoingAway, {});
  // Give the close frame a moment to leave, then stop the loop.
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return impl_->ended; });
  }
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
// Waits for a write's answer from the I/O thread.
struct WriteWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
};

// Queues one frame with an answer; null when the stream is closed.
std::shared_ptr<WriteWait> QueueWithAnswer(WsClient::Impl& impl, std::string data, WsType type, bool ping) {
  auto w = std::make_shared<WriteWait>();
  auto done = [w](beast::error_code ec) {
    {
      std::lock_guard lk(w->mu);
      w->done = true;
      w->ec = ec;
    }
    w->cv.notify_all();
  };
  bool queued = impl.plain ? impl.plain->SendThen(std::move(data), type, ping, done)
                           : impl.tls->SendThen(std::move(data), type, ping, done);
  return queued ? w : nullptr;
}
}  // namespace

// A write that finds the socket closed, or fails, after the read deadline
// passed failed because that deadline closed it: the deadline's error.
namespace {
global::Error DeadlineError() { return global::Error::New("i/o timeout"); }
}  // namespace

global::Error WsClient::Write(std::string data, WsType type) {
  auto w = QueueWithAnswer(*impl_, std::move(data), type, false);
  if (!w) return impl_->deadline_passed ? DeadlineError() : global::Error(global::errs::kClosed);
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  if (w->ec) return impl_->deadline_passed ? DeadlineError() : global::Errorf("write: %s", w->ec.message());
  return {};
}

global::Error WsClient::WriteWithin(std::string data, std::chrono::steady_clock::time_point deadline, WsType type) {
  auto w = QueueWithAnswer(*impl_, std::move(data), type, false);
  if (!w) return impl_->deadline_passed ? DeadlineError() : global::Error(global::errs::kClosed);
  std::unique_lock lk(w->mu);
  if (!w->cv.wait_until(lk, deadline, [&] { return w->done; })) {
    lk.unlock();
    Cut();
    return global::Error::New("i/o timeout");
  }
  if (w->ec) return impl_->deadline_passed ? DeadlineError() : global::Errorf("write: %s", w->ec.message());
  return {};
}

global::Error WsClient::Ping(std::string payload, std::chrono::steady_clock::time_point deadline) {
  auto w = QueueWithAnswer(*impl_, std::move(payload), WsType::kText, true);
  if (!w) return impl_->deadline_passed ? DeadlineError() : global::Error(global::errs::kClosed);
  std::unique_lock lk(w->mu);
  if (!w->cv.wait_until(lk, deadline, [&] { return w->done; })) {
    lk.unlock();
    Cut();
    return global::Error::New("i/o timeout");
  }
  if (w->ec) return impl_->deadline_passed ? DeadlineError() : global::Errorf("write ping: %s", w->ec.message());
  return {};
}

void WsClient::SetReadDeadline(std::chrono::steady_clock::time_point at) {
  Impl* raw = impl_.get();
  net::post(raw->ioc, [raw, at] {
    raw->read_deadline.expires_at(at);
    raw->read_deadline.async_wait([raw](beast::error_code ec) {
      if (ec) return;  // moved or cancelled
      raw->deadline_passed = true;
      raw->CloseSocketNow();
    });
  });
}

void WsClient::Cut() {
  Impl* raw = impl_.get();
  if (raw->plain) raw->plain->MarkClosed();
  if (raw->tls) raw->tls->MarkClosed();
  net::post(raw->ioc, [raw] {
    raw->cut = true;
    raw->CloseSocketNow();
  });
}

bool WsClient::Send(std::string data, WsType type) { return impl_->Transport().Send(std::move(data), type); }

void WsClient::Close(int code, std::string reason) { impl_->Transport().Close(code, std::move(reason)); }

bool WsClient::IsOpen() const { return impl_->Transport().IsOpen(); }

global::Result<WsReceived> WsClient::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  bool ready = impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  if (!impl_->inbox.empty()) {
    WsReceived m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    if (impl_->reader_waits_for_room) {
      impl_->reader_waits_for_room = false;
      Impl* raw = impl_.get();
      net::post(raw->ioc, [raw] { raw->room.cancel(); });
    }
    return m;
  }
  if (!ready) return global::errs::kTimeout;
  return global::errs::kClosed;
}

int WsClient::CloseCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ended ? impl_->close_code : 0;
}

}  // namespace web
