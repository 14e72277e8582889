#pragma once
// A headless Chromium driven over its DevTools protocol through a pipe (no
// TCP port): messages are JSON documents ended by a NUL byte, the browser
// reading descriptor 3 and writing descriptor 4.
//
//   auto b = devtools::Browser::Launch({});
//   auto page = devtools::Page::Open(**b, {});
//   (*page)->Navigate("http://127.0.0.1:8080/", devtools::WaitUntil::kLoad, deadline);
//   auto html = (*page)->Evaluate("document.documentElement.outerHTML", false, deadline);
//
// Only Debian's /usr/bin/chromium is started, never a downloaded build, with a
// private profile directory (removed on close), background networking,
// component updates, sync and first-run steps off. Chromium's sandbox stays
// on unless this process runs as root (where Chromium refuses to start with
// it). The browser runs in a process group of its own, killed on Close.
// Thread-safe: calls from several threads share one connection.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"

namespace childproc {
class Process;
}  // namespace childproc

namespace devtools {

using Deadline = std::chrono::steady_clock::time_point;

struct LaunchOptions {
  std::string program = "/usr/bin/chromium";
  /// Added after the fixed switches.
  std::vector<std::string> extra_args;
  /// How long the browser may take to answer its first command.
  std::chrono::milliseconds start_timeout{20000};
};

class Browser {
 public:
  /// Starts the browser and waits for it to answer. Fails with the reason
  /// (and the last line the browser wrote to its error output, if any).
  static global::Result<std::unique_ptr<Browser>> Launch(const LaunchOptions& opts);

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  /// Sends a command (to a page's session when `session` is not empty) and
  /// waits for its answer until `deadline`. Fails with the browser's error
  /// message, "timed out waiting for <method>" (wrapping
  /// global::errs::kTimeout) or "browser connection closed".
  global::Result<json::Value> Call(std::string_view method, json::Value params, std::string_view session,
                                   Deadline deadline);
  struct Command {
    std::string method;
    json::Value params;
  };
  /// Sends the commands at once and waits for all their answers (in their
  /// order); fails with the first failure.
  global::Result<std::vector<json::Value>> CallAll(std::vector<Command> commands, std::string_view session,
                                                   Deadline deadline);
  /// Sends a command without waiting for its answer (from event handlers).
  void Send(std::string_view method, json::Value params, std::string_view session);

  /// Events of one session go to `handler`, on the connection's reader
  /// thread; the handler must not wait for an answer (use Send).
  using EventHandler = std::function<void(const std::string& method, const json::Value& params)>;
  void SetSessionHandler(const std::string& session, EventHandler handler);
  /// After it returns the handler is not running and will not run again.
  void RemoveSessionHandler(const std::string& session);

  /// True while the connection is open and the browser process runs.
  bool Connected();
  /// Ends the browser (a polite close first, then its whole process group)
  /// and removes its profile. Safe to call more than once.
  void Close();
  /// The browser's process (group) ID.
  pid_t Pid() const;
  /// The profile directory.
  const std::string& ProfileDir() const { return profile_dir_; }

 private:
  struct Pending {
    bool done = false;
    json::Value result;
    std::string error;
  };

  Browser() = default;
  void ReadLoop();
  void Dispatch(std::string_view message);
  bool Write(const std::string& message);

  std::unique_ptr<childproc::Process> process_;
  std::string profile_dir_;
  int sock_ = -1;
  std::thread reader_;

  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::shared_ptr<EventHandler>> handlers_;
  std::mutex close_mu_;
  // Held while a handler runs, so removing one waits for it to return.
  std::mutex dispatch_mu_;
};

}  // namespace devtools
