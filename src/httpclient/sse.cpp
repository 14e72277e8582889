#include "httpclient/sse.hpp"

#include "global/format.hpp"

namespace httpclient {

global::Error SSEDecoder::Feed(std::string_view bytes) {
  if (failed_) return failed_;
  for (std::size_t i = 0; i < bytes.size();) {
    char ch = bytes[i];
    if (after_cr_ && ch == '\n') {  // the "\n" of a "\r\n"
      after_cr_ = false;
      ++i;
      continue;
    }
    after_cr_ = false;
    if (ch == '\n' || ch == '\r') {
      after_cr_ = ch == '\r';
      ++i;
      std::string line = std::move(line_);
      line_.clear();
      if (global::Error err = Line(line)) return failed_ = err;
      continue;
    }
    // Copy up to the next line end in one go.
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = bytes.size();
    if (line_.size() + (end - i) > max_line_) {
      return failed_ = global::Errorf("llm: stream line longer than %d bytes", max_line_);
    }
    line_.append(bytes.substr(i, end - i));
    i = end;
  }
  return {};
}

global::Error SSEDecoder::Finish() {
  if (failed_) return failed_;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    if (global::Error err = Line(line)) return failed_ = err;
  }
  return failed_ = Dispatch();
}

global::Error SSEDecoder::Line(std::string_view line) {
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return {};
  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The data lines of one event are held until its blank line: bound them
    // together as one line is bounded.
    if (pending_.data.size() + value.size() + (have_data_ ? 1 : 0) > max_line_) {
      return global::Errorf("llm: stream event longer than %d bytes", max_line_);
    }
    if (have_data_) pending_.data += '\n';
    pending_.data.append(value);
    have_data_ = true;
  } else if (field == "event") {
    pending_.event = std::string(value);
  }
  return {};
}

global::Error SSEDecoder::Dispatch() {
  if (!have_data_) {
    pending_ = {};
    return {};
  }
  SSEEvent ev = std::move(pending_);
  pending_ = {};
  have_data_ = false;
  return handler_(ev);
}

}  // namespace httpclient
