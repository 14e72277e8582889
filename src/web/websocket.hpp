#pragma once
// Server-side WebSocket connections.
//
//   app.WebSocket("/ws/echo", {.on_message = [](web::WsConn& c, web::WsMessage m) {
//     c.Send(std::string(m.data), m.type);
//   }});
//
// Callbacks run on the App's worker pool, one at a time per connection and in
// arrival order (the next message is read only after the callback returned).
// `Send` and `Close` may be called from any thread.

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/locals.hpp"

namespace web {

enum class WsType { kText, kBinary };

struct WsMessage {
  std::string_view data;
  WsType type = WsType::kText;
};

/// Close codes used by the layer.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseGoingAway = 1001;
inline constexpr int kWsClosePolicy = 1008;
inline constexpr int kWsCloseTooBig = 1009;
/// Never sent: what a connection that broke without a close frame reports.
inline constexpr int kWsCloseAbnormal = 1006;

namespace internal {
/// The transport behind a connection (server session or client).
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  virtual bool Send(std::string data, WsType type) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual bool IsOpen() const = 0;
};
}  // namespace internal

/// One accepted WebSocket connection. Handles are shared: callbacks receive
/// the same object for the connection's whole life; keep a
/// `std::shared_ptr<WsConn>` (from `Shared()`) to send later from elsewhere.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  /// `locals` are the upgrading request's (named values convert).
  WsConn(std::shared_ptr<internal::WsTransport> transport, std::string client_ip, web::Locals locals);

  /// Queues a message; false when the connection is closed or its send queue
  /// is over the limit (the connection is then closed as too slow).
  bool Send(std::string data, WsType type = WsType::kText);
  /// Sends a close frame after the queued messages.
  void Close(int code = kWsCloseNormal, std::string reason = {});
  bool IsOpen() const;

  /// Values copied from the upgrading request's locals, plus later ones.
  /// Thread-safe; returns a copy.
  std::any Locals(std::string_view key) const;
  void SetLocals(std::string key, std::any value);

  /// A copy of the typed value under `key` (the upgrading request's, or
  /// one set since), or nothing. Thread-safe.
  template <class T>
  std::optional<T> Get(const LocalKey<T>& key) const {
    std::lock_guard lk(mu_);
    const T* v = locals_.Get(key);
    return v != nullptr ? std::optional<T>(*v) : std::nullopt;
  }
  /// Stores `value` under `key`, replacing an earlier one. Thread-safe.
  template <class T>
  void Set(const LocalKey<T>& key, std::type_identity_t<T> value) {
    std::lock_guard lk(mu_);
    locals_.Set(key, std::move(value));
  }

  /// The client address resolved for the upgrading request.
  const std::string& ClientIP() const { return client_ip_; }

  std::shared_ptr<WsConn> Shared() { return shared_from_this(); }

 private:
  std::shared_ptr<internal::WsTransport> transport_;
  std::string client_ip_;
  mutable std::mutex mu_;
  web::Locals locals_;  // guarded by mu_
};

struct WsHandlers {
  std::function<void(WsConn&)> on_open;
  std::function<void(WsConn&, WsMessage)> on_message;
  /// Runs once when the connection has ended; `code` is the peer's close code
  /// (1006 when the connection broke without one).
  std::function<void(WsConn&, int code, std::string_view reason)> on_close;
};

struct WsOptions {
  std::size_t max_message_bytes = 1 << 20;
  /// Bytes queued for sending before the connection is dropped as too slow.
  std::size_t max_send_queue_bytes = 16 << 20;
  /// A frame not written to the peer within this time ends the connection
  /// as too slow, however little is queued; zero: no such limit.
  std::chrono::milliseconds write_timeout{0};
  /// Without traffic for half this time a ping goes out; without any answer
  /// for the whole time the connection is closed.
  std::chrono::seconds idle_timeout{60};
};

}  // namespace web
