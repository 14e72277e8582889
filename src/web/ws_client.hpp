#pragma once
// A WebSocket client for ws:// and wss:// (plugin streams, the chat relay,
// tests).
//
//   auto c = web::WsClient::Connect("wss://host/stream", {.headers = {{"X-API-Key", key}}});
//   if (!c.ok()) return c.error();
//   (*c)->Send(R"({"op":"subscribe"})");
//   auto msg = (*c)->Receive(std::chrono::seconds(5));
//
// Each client runs one I/O thread of its own. Send, Close and Receive are
// thread-safe.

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

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_message_bytes = 16 << 20;
  std::size_t max_send_queue_bytes = 16 << 20;
  /// Messages kept for Receive before the connection is closed as not read.
  std::size_t max_queued_messages = 4096;
  /// Pings after half this time without traffic; closes after all of it.
  std::chrono::seconds idle_timeout{60};
  /// For wss://; when null, a context that verifies the peer against the
  /// system's trust store and the host name.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  /// When set, messages go here (on the client's I/O thread; keep it short)
  /// instead of the Receive queue.
  std::function<void(WsMessage)> on_message;
  /// Runs once on the client's I/O thread when the connection has ended.
  std::function<void(int code, std::string_view reason)> on_close;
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
