#pragma once
// A WebSocket client for ws:// and wss:// (plugin streams, the chat relay,
// tests).
//
//   auto c = web::WsClient::Connect("wss://host/stream", {.headers = {{"X-API-Key", key}}});
//   if (!c.ok()) return c.error();
//   (*c)->Send(R"({"op":"subscribe"})");
//   auto msg = (*c)->Receive(std::chrono::seconds(5));
//
// Each client runs one I/O thread of its own. Send, Write, Ping, Close,
// Cut, SetReadDeadline and Receive are thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global/error.hpp"
#include "web/websocket.hpp"

namespace boost::asio::ssl {
class context;
}

namespace web {

/// Why a connection ended, for `on_end`.
struct WsEnd {
  /// The peer sent a close frame (answered with one of the same code).
  bool peer_closed = false;
  int code = kWsCloseAbnormal;
  std::string reason;
  /// Otherwise what ended the read: the network error, "i/o timeout" when
  /// the read deadline passed, "message too big" over max_message_bytes,
  /// "connection cut" after Cut.
  global::Error error;
};

/// The payload of a handshake the server answered with another status than
/// 101 (err.As<WsHandshakeRefused>()).
struct WsHandshakeRefused {
  int status = 0;
};

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  /// Bounds resolving, connecting (through the proxy too), TLS and the
  /// WebSocket handshake.
  std::chrono::milliseconds connect_timeout{10000};
  /// Dial through the HTTP proxy the environment names with a CONNECT
  /// request: https_proxy (or HTTPS_PROXY) for wss://, http_proxy (or
  /// HTTP_PROXY) for ws://, each falling back to all_proxy; hosts listed in
  /// no_proxy, localhost and loopback addresses are dialled directly. TLS
  /// then runs end to end through the tunnel with the usual checks.
  bool use_env_proxy = false;
  std::size_t max_message_bytes = 16 << 20;
  std::size_t max_send_queue_bytes = 16 << 20;
  /// Messages kept for Receive before the connection is closed as not read.
  std::size_t max_queued_messages = 4096;
  /// Pings after half this time without traffic; closes after all of it.
  /// Zero: no pings and no idle limit of the client's own (the caller keeps
  /// time with SetReadDeadline).
  std::chrono::seconds idle_timeout{60};
  /// When true a full Receive queue holds reading back until Receive takes
  /// a message (back-pressure); when false the connection is closed.
  bool pause_when_full = false;
  /// Control frames seen while reading, on the I/O thread. A ping is
  /// answered with a pong of the same payload right after `on_ping`.
  std::function<void(std::string_view payload)> on_ping;
  std::function<void(std::string_view payload)> on_pong;
  /// Runs once on the I/O thread when the connection has ended, with why
  /// (after `on_close`).
  std::function<void(const WsEnd&)> on_end;
  /// For wss://; when null, a context that verifies the peer against the
  /// system's trust store and the host name.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  /// When set, messages go here (on the client's I/O thread; keep it short)
  /// instead of the Receive queue.
  std::function<void(WsMessage)> on_message;
  /// Runs once on the client's I/O thread when the connection has ended.
  std::function<void(int code, std::string_view reason)> on_close;
  /// When set, asked for every resolved address before connecting to it
  /// (`addr` is a sockaddr); an error skips the address, and when none is
  /// left the dial fails with the first error.
  std::function<global::Error(std::string_view host, const void* addr)> check_address;
};

struct WsReceived {
  std::string data;
  WsType type = WsType::kText;
};

class WsClient {
 public:
  /// Connects and completes the handshake within `connect_timeout`.
  static global::Result<std::unique_ptr<WsClient>> Connect(std::string_view url, WsClientOptions options = {});

  /// Closes (without waiting for the peer) and joins the I/O thread.
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  /// Queues a message; false once closed or when the send queue is full.
  bool Send(std::string data, WsType type = WsType::kText);
  /// Sends one data frame and waits until it is written (or failed), after
  /// the frames queued before it. No byte limit: the caller waits instead.
  global::Error Write(std::string data, WsType type = WsType::kText);
  /// As Write, but when `deadline` passes first the connection is cut and
  /// the result is "i/o timeout": a stalled peer holds the caller no longer.
  global::Error WriteWithin(std::string data, std::chrono::steady_clock::time_point deadline,
                            WsType type = WsType::kText);
  /// Sends a ping control frame (payload cut to 125 bytes) and waits until
  /// it is written; when `deadline` passes first the connection is cut and
  /// the result is "i/o timeout".
  global::Error Ping(std::string payload, std::chrono::steady_clock::time_point deadline);
  /// The connection ends with "i/o timeout" when no read completes before
  /// `at`; each call replaces the previous deadline.
  void SetReadDeadline(std::chrono::steady_clock::time_point at);
  /// Closes the network connection without a closing handshake.
  void Cut();
  /// Sends a close frame after the queued messages.
  void Close(int code = kWsCloseNormal, std::string reason = {});
  bool IsOpen() const;

  /// The next message. Fails with global::errs::kTimeout after `timeout`, or
  /// with global::errs::kClosed once the connection has ended and the queue
  /// is empty.
  global::Result<WsReceived> Receive(std::chrono::milliseconds timeout);

  /// The peer's close code once closed (1006 when the connection broke).
  int CloseCode() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
