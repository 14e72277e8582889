#include "web/ws_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "global/format.hpp"
#include "global/logging.hpp"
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

  internal::WsTransport& Transport() {
    if (plain) return *plain;
    return *tls;
  }

  void End(int code, std::string_view reason) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      close_code = code;
    }
    cv.notify_all();
    if (options.on_close) options.on_close(code, reason);
  }

  template <class WsPtr>
  net::awaitable<void> ReadLoop(const WsPtr& ws) {
    beast::flat_buffer buf;
    int code = 1006;
    std::string reason;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws->ws.async_read(buf, kAwait);
      if (ec) {
        code = ws->EndCode(ec);
        reason = std::string(ws->ws.reason().reason.c_str());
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
      if (overflow) {
        logging::Warnf("[web] websocket client: %d messages not read; closing", options.max_queued_messages);
        ws->Close(kWsClosePolicy, "receive queue full");
        continue;
      }
      cv.notify_one();
    }
    ws->MarkClosed();
    beast::error_code ignored;
    beast::get_lowest_layer(ws->ws).socket().close(ignored);
    End(code, reason);
  }

  template <class WsPtr>
  net::awaitable<global::Error> Handshake(const WsPtr& ws, const std::string& host, const std::string& port,
                                          const std::string& target, bool secure) {
    auto& lowest = beast::get_lowest_layer(ws->ws);
    tcp::resolver resolver(ioc);
    lowest.expires_after(options.connect_timeout);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    if (rec) co_return global::Errorf("websocket dial %s: %s", host, rec.message());
    auto [cec, ep] = co_await lowest.async_connect(results, kAwait);
    if (cec) co_return global::Errorf("websocket dial %s:%s: %s", host, port, cec.message());
    beast::error_code oec;
    lowest.socket().set_option(tcp::no_delay(true), oec);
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
    t.idle_timeout = options.idle_timeout;
    t.keep_alive_pings = true;
    ws->ws.set_option(t);
    ws->ws.read_message_max(options.max_message_bytes);
    auto headers = options.headers;
    ws->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string host_header = host;
    if (!((secure && port == "443") || (!secure && port == "80"))) host_header += ":" + port;
    auto [hsec] = co_await ws->ws.async_handshake(host_header, target, kAwait);
    if (hsec) co_return global::Errorf("websocket handshake with %s: %s", host, hsec.message());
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
    if (e) logging::Errorf("[web] websocket client task failed");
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
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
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
