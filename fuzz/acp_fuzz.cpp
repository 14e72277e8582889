// Lines from a coding agent (the Agent Client Protocol over its standard
// output): acpclient::Conn over a stream that holds the input, waiting in
// Initialize, with every session update decoded into the record of each
// kind and the agent's own requests served; then each line decoded into
// the protocol's records.
//
// Invariants: the call ends (answered, refused or the stream closed) and
// the connection is done at the end of the input; a record written out
// and read back writes the same text again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "acpclient/conn.hpp"
#include "acpclient/records.hpp"
#include "context/context.hpp"
#include "global/json.hpp"
#include "support/check.hpp"

namespace {

// The agent's output, handed over once the client has sent its request, so
// the answer meets a waiting call whatever the threads do.
class HeldStream final : public acpclient::Stream {
 public:
  explicit HeldStream(std::string_view in) : in_(in) {}
  ssize_t Read(char* buf, std::size_t n, global::Error&) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_ || closed_; });
    if (closed_ || pos_ >= in_.size()) return 0;
    // Short reads, so lines arrive split as a pipe splits them.
    n = std::min({n, in_.size() - pos_, std::size_t{4096}});
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  global::Error Write(std::string_view) override {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
    return {};
  }
  global::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool closed_ = false;
};

template <class T>
void DecodeUpdate(const acpclient::SessionUpdate& u) {
  T out;
  (void)u.Decode(out);
}

template <class T>
void RoundTrip(std::string_view line) {
  T first;
  if (acpclient::Unmarshal(line, first)) return;
  const std::string once = acpclient::Marshal(first);
  T second;
  auto err = acpclient::Unmarshal(once, second);
  FUZZ_CHECK(!err, once + "\n" + err.Text());
  const std::string twice = acpclient::Marshal(second);
  FUZZ_CHECK(twice == once, once + "\n" + twice);
}

template <class T>
void DecodeOnly(std::string_view line) {
  T out;
  (void)acpclient::Unmarshal(line, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  {
    auto on_update = [](const acpclient::SessionUpdate& u) {
      (void)u.RawJSON();
      DecodeUpdate<acpclient::AgentMessageChunk>(u);
      DecodeUpdate<acpclient::ToolCall>(u);
      DecodeUpdate<acpclient::ToolCallUpdate>(u);
      DecodeUpdate<acpclient::PlanUpdate>(u);
      DecodeUpdate<acpclient::UsageUpdate>(u);
      DecodeUpdate<acpclient::SessionInfoUpdate>(u);
    };
    auto conn = acpclient::Conn::New(std::make_unique<HeldStream>(text), {acpclient::WithOnUpdate(on_update)});
    conn->OnPermission = [](const context::Context&, const acpclient::PermissionRequest& r)
        -> global::Result<acpclient::PermissionOutcome> {
      if (r.Options.empty()) return acpclient::PermissionOutcome{.Outcome = "cancelled"};
      return acpclient::PermissionOutcome{.Outcome = "selected", .OptionID = r.Options.front().ID};
    };
    conn->OnReadTextFile = [](const context::Context&, const std::string&, const std::string& path, std::int64_t,
                              std::int64_t) -> global::Result<std::string> { return "text of " + path; };
    conn->OnWriteTextFile = [](const context::Context&, const std::string&, const std::string&,
                               const std::string&) { return global::Error(); };
    auto init = conn->Initialize(context::Background(), true, true);
    if (init.ok()) (void)conn->AgentInfo();
    FUZZ_CHECK(conn->WaitDone(context::Background()) || init.ok(), "connection still open at the end of input");
    (void)conn->Close();
  }

  // The records one at a time, as the calls decode their answers.
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || json::OffsetPastMaxDepth(line) < line.size()) continue;
    RoundTrip<acpclient::McpServer>(line);
    RoundTrip<acpclient::ResourceContents>(line);
    RoundTrip<acpclient::ContentBlock>(line);
    RoundTrip<acpclient::ToolCallContent>(line);
    RoundTrip<acpclient::ToolCallLocation>(line);
    RoundTrip<acpclient::ToolCall>(line);
    RoundTrip<acpclient::ToolCallUpdate>(line);
    DecodeOnly<acpclient::InitializeResult>(line);
    DecodeOnly<acpclient::PermissionRequest>(line);
    DecodeOnly<acpclient::SessionConfigOption>(line);
    DecodeOnly<acpclient::SessionModelState>(line);
    DecodeOnly<acpclient::SessionModeState>(line);
    DecodeOnly<acpclient::PromptUsage>(line);
    DecodeOnly<acpclient::Implementation>(line);
  }
  return 0;
}
