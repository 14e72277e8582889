#pragma once
// A WebSocket stream with a write queue: Send and Close may be called from
// any thread; writes run one at a time on the stream's own executor (a
// single-threaded event loop), in the order they were queued.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "global/logging.hpp"
#include "web/internal/log.hpp"
#include "web/websocket.hpp"

namespace web::internal {

template <class Stream>
class WsStream : public WsTransport, public std::enable_shared_from_this<WsStream<Stream>> {
 public:
  template <class... Args>
  explicit WsStream(std::size_t max_queue_bytes, Args&&... args)
      : ws(std::forward<Args>(args)...), max_queue_bytes_(max_queue_bytes), write_timer_(ws.get_executor()) {}

  /// From now on a frame that is not written within `limit` cuts the
  /// connection (zero: no limit). Set before the first Send.
  void SetWriteTimeout(std::chrono::milliseconds limit) { write_timeout_ = limit; }

  boost::beast::websocket::stream<Stream> ws;

  bool Send(std::string data, WsType type) override {
    if (!open_.load(std::memory_order_acquire)) return false;
    std::size_t size = data.size();
    if (queued_bytes_.fetch_add(size) + size > max_queue_bytes_) {
      queued_bytes_.fetch_sub(size);
      Log().Warnf("websocket peer too slow: send queue over %d bytes; closing", max_queue_bytes_);
      Close(kWsClosePolicy, "send queue full");
      return false;
    }
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this(), d = std::move(data), type]() mutable {
      self->queue_.push_back(Out{std::move(d), type, false, 0});
      self->Pump();
    });
    return true;
  }

  /// Like Send, without the byte limit, and `done` runs on the stream's
  /// executor once the frame is written or has failed (operation_aborted
  /// when the stream ended before it). A `ping` frame carries `data` as its
  /// payload. False, without calling `done`, when the stream is closed.
  using Done = std::function<void(boost::beast::error_code)>;
  bool SendThen(std::string data, WsType type, bool ping, Done done) {
    if (!open_.load(std::memory_order_acquire)) return false;
    boost::asio::post(ws.get_executor(),
                      [self = this->shared_from_this(), d = std::move(data), type, ping, dn = std::move(done)]() mutable {
                        Out m{std::move(d), type, false, 0};
                        m.ping = ping;
                        m.done = std::move(dn);
                        self->queue_.push_back(std::move(m));
                        self->Pump();
                      });
    return true;
  }

  void Close(int code, std::string reason) override {
    if (!open_.exchange(false)) return;
    sent_close_code_.store(code);
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this(), code, r = std::move(reason)]() mutable {
      self->queue_.push_back(Out{std::move(r), WsType::kText, true, code});
      self->Pump();
    });
  }

  bool IsOpen() const override { return open_.load(std::memory_order_acquire); }

  /// The close code to report once the read loop has ended with `ec`: the
  /// peer's code when one arrived, else ours when we closed, else 1006.
  int EndCode(const boost::beast::error_code& ec) const {
    if (ws.reason().code != boost::beast::websocket::close_code::none) return ws.reason().code;
    if (ec == boost::beast::websocket::error::message_too_big) return kWsCloseTooBig;
    if (int sent = sent_close_code_.load()) return sent;
    return kWsCloseAbnormal;
  }

  /// Called by the read loop when the connection has ended.
  void MarkClosed() { open_.store(false, std::memory_order_release); }

  /// Cuts the connection without a close frame (on the stream's executor).
  void Cut() {
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }

 private:
  struct Out {
    std::string data;
    WsType type;
    bool close;
    int code;
    bool ping = false;
    Done done;
  };

  // Frames that will never be written still get their answer.
  void DropQueued() {
    auto dropped = std::move(queue_);
    queue_.clear();
    for (auto& m : dropped) {
      if (m.done) m.done(boost::asio::error::operation_aborted);
    }
  }

  void Pump() {
    if (finished_) {
      DropQueued();
      return;
    }
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    Out& m = queue_.front();
    // Weak: a pending operation must not keep the stream alive (Beast's own
    // operations survive the stream and complete with operation_aborted).
    std::weak_ptr<WsStream> weak = this->shared_from_this();
    if (m.close) {
      boost::beast::websocket::close_reason cr(static_cast<boost::beast::websocket::close_code>(m.code), m.data);
      ws.async_close(cr, [weak](boost::beast::error_code) {
        auto self = weak.lock();
        if (!self) return;
        self->writing_ = false;
        self->finished_ = true;
        self->queue_.pop_front();
        self->DropQueued();
      });
      return;
    }
    auto after = [weak](boost::beast::error_code ec, std::size_t = 0) {
      auto self = weak.lock();
      if (!self) return;
      Out done = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (!done.done) self->queued_bytes_.fetch_sub(done.data.size());
      self->writing_ = false;
      if (done.done) done.done(ec);
      if (ec) {
        self->open_.store(false);
        self->finished_ = true;
        self->DropQueued();
        return;
      }
      self->Pump();
    };
    if (m.ping) {
      ws.async_ping(boost::beast::websocket::ping_data(m.data.substr(0, 125)),
                    [after](boost::beast::error_code ec) mutable { after(ec); });
      return;
    }
    ws.binary(m.type == WsType::kBinary);
    ArmWriteTimer();
    ws.async_write(boost::asio::buffer(m.data), [weak, after](boost::beast::error_code ec, std::size_t n) mutable {
      if (auto self = weak.lock()) self->write_timer_.cancel();
      after(ec, n);
    });
  }

  // A peer that takes in nothing more would hold the write, and every frame
  // queued behind it, until the idle timeout: past the limit the socket is
  // cut, which ends the write with an error and the connection with it.
  void ArmWriteTimer() {
    if (write_timeout_.count() <= 0) return;
    write_timer_.expires_after(write_timeout_);
    std::weak_ptr<WsStream> weak = this->shared_from_this();
    write_timer_.async_wait([weak](boost::beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->writing_) return;
      Log().Warnf("websocket peer too slow: a frame waited %dms to be written; closing",
                  static_cast<long long>(self->write_timeout_.count()));
      self->open_.store(false);
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(self->ws).socket().close(ignored);
    });
  }

  const std::size_t max_queue_bytes_;
  std::chrono::milliseconds write_timeout_{0};
  // On the stream's executor: the deadline of the frame being written.
  boost::asio::steady_timer write_timer_;
  std::atomic<bool> open_{true};
  std::atomic<int> sent_close_code_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  // Touched only on the stream's executor.
  std::deque<Out> queue_;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace web::internal
