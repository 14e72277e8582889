#pragma once
// A WebSocket stream with a write queue: Send and Close may be called from
// any thread; writes run one at a time on the stream's own executor (a
// single-threaded event loop), in the order they were queued.

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "global/logging.hpp"
#include "web/websocket.hpp"

namespace web::internal {

template <class Stream>
class WsStream : public WsTransport, public std::enable_shared_from_this<WsStream<Stream>> {
 public:
  template <class... Args>
  explicit WsStream(std::size_t max_queue_bytes, Args&&... args)
      : ws(std::forward<Args>(args)...), max_queue_bytes_(max_queue_bytes) {}

  boost::beast::websocket::stream<Stream> ws;

  bool Send(std::string data, WsType type) override {
    if (!open_.load(std::memory_order_acquire)) return false;
    std::size_t size = data.size();
    if (queued_bytes_.fetch_add(size) + size > max_queue_bytes_) {
      queued_bytes_.fetch_sub(size);
      logging::Warnf("[web] websocket peer too slow: send queue over %d bytes; closing", max_queue_bytes_);
      Close(kWsClosePolicy, "send queue full");
      return false;
    }
    boost::asio::post(ws.get_executor(), [self = this->shared_from_this(), d = std::move(data), type]() mutable {
      self->queue_.push_back(Out{std::move(d), type, false, 0});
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
    return 1006;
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
  };

  void Pump() {
    if (writing_ || queue_.empty() || finished_) return;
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
        self->queue_.clear();
      });
      return;
    }
    ws.binary(m.type == WsType::kBinary);
    ws.async_write(boost::asio::buffer(m.data), [weak](boost::beast::error_code ec, std::size_t) {
      auto self = weak.lock();
      if (!self) return;
      self->queued_bytes_.fetch_sub(self->queue_.front().data.size());
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) {
        self->open_.store(false);
        self->finished_ = true;
        self->queue_.clear();
        return;
      }
      self->Pump();
    });
  }

  const std::size_t max_queue_bytes_;
  std::atomic<bool> open_{true};
  std::atomic<int> sent_close_code_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  // Touched only on the stream's executor.
  std::deque<Out> queue_;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace web::internal
