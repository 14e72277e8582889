#pragma once
// A decoder of server-sent events (text/event-stream bodies) fed with body
// bytes as they arrive; the model clients and the MCP client share it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace httpclient {

/// One event: its "event:" name (empty when none) and its "data:" lines
/// joined with "\n".
struct SSEEvent {
  std::string event;
  std::string data;
};

/// Splits a byte stream into events; an event is delivered at its blank
/// line. Lines end in "\n", "\r\n" or "\r"; comment lines (":") and unknown
/// fields are skipped. Not thread-safe.
class SSEDecoder {
 public:
  using Handler = std::function<global::Error(const SSEEvent&)>;

  SSEDecoder(std::size_t max_line, Handler handler) : max_line_(max_line), handler_(std::move(handler)) {}

  /// Feeds bytes; fails when a line grows past the limit or the handler
  /// fails (nothing more is delivered after a failure).
  global::Error Feed(std::string_view bytes);
  /// Ends the stream: a last event without its blank line is delivered.
  global::Error Finish();

 private:
  global::Error Line(std::string_view line);
  global::Error Dispatch();

  std::size_t max_line_;
  Handler handler_;
  std::string line_;
  bool after_cr_ = false;
  bool have_data_ = false;
  SSEEvent pending_;
  global::Error failed_;
};

}  // namespace httpclient
