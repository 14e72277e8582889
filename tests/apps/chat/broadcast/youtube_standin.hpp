#pragma once
// Starts youtube_standin.py (the OAuth endpoints and the Data API on a
// loopback port) for a test and stops it at the end.
//
//   chat::broadcast::standin::YoutubeStandInProcess yt(dir + "/youtube_standin.py", "rtmp://127.0.0.1:1935/live2/");
//   ASSERT_TRUE(yt.ok());
//   ... settings point at yt.base() ...

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "childproc/childproc.hpp"
#include "httpclient/client.hpp"

namespace chat::broadcast::standin {

class YoutubeStandInProcess {
 public:
  YoutubeStandInProcess(const std::string& script, const std::string& ingest) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    auto p = childproc::Process::Start({.program = "/usr/bin/python3",
                                        .args = {script, ingest},
                                        .env = {"PATH=/usr/bin:/bin"},
                                        .stdin_fd = in[0],
                                        .stdout_fd = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (!p.ok()) {
      ::close(out[0]);
      return;
    }
    proc_ = std::move(*p);
    // The first line is the port; a loaded machine may take a while.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
      char buf[64];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') != std::string::npos) base_ = "http://127.0.0.1:" + line.substr(0, line.find('\n'));
  }
  ~YoutubeStandInProcess() {
    if (stdin_ >= 0) ::close(stdin_);  // the stand-in ends when its input closes
    if (proc_) (void)proc_->Wait();
  }
  YoutubeStandInProcess(const YoutubeStandInProcess&) = delete;
  YoutubeStandInProcess& operator=(const YoutubeStandInProcess&) = delete;

  bool ok() const { return !base_.empty(); }
  /// "http://127.0.0.1:<port>", the base of every endpoint.
  const std::string& base() const { return base_; }
  /// Every request the stand-in saw: method, path, auth, type, body.
  nlohmann::json Calls() const { return Fetch("/calls", nlohmann::json::array()); }
  /// Code exchanges wait from CloseGate until OpenGate.
  void CloseGate() const { (void)Fetch("/gate/close", {}); }
  void OpenGate() const { (void)Fetch("/gate/open", {}); }
  /// Code exchanges waiting at the closed gate.
  int Waiting() const { return Fetch("/gate", nlohmann::json::object()).value("waiting", -1); }

 private:
  nlohmann::json Fetch(const std::string& path, nlohmann::json fallback) const {
    httpclient::StdHTTPClient http;
    auto r = http.Send({.url = base_ + path});
    if (!r.ok()) return fallback;
    auto v = nlohmann::json::parse(r->body, nullptr, false);
    return v.is_discarded() ? fallback : v;
  }

  std::string base_;
  int stdin_ = -1;
  std::unique_ptr<childproc::Process> proc_;
};

}  // namespace chat::broadcast::standin
