#include "apps/chat/broadcast/leg.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "childproc/childproc.hpp"

namespace chat::broadcast {

clk::Duration RetryDelay(int failures) {
  auto d = std::chrono::seconds(1) * (1 << std::min(failures, 4));
  return std::min<clk::Duration>(d, std::chrono::seconds(15));
}

namespace {

enum class Next { kRetry, kEnd };

std::string Masked(const LegDeps& deps, std::string text) {
  if (!deps.secrets) return text;
  for (const auto& s : deps.secrets()) text = MaskKey(text, s);
  return text;
}

// One failed attempt: below the limit the leg retries, at the limit the
// run turns "error" with `detail`.
Next Failed(const LegDeps& deps, int& failures, const std::string& detail, bool show_retry) {
  ++failures;
  if (failures >= kLegMaxFailures) {
    deps.set_state("error", Masked(deps, detail));
    return Next::kEnd;
  }
  if (show_retry) deps.set_state("reconnecting", Masked(deps, detail));
  return Next::kRetry;
}

Next Attempt(const LegDeps& deps, std::stop_token cancel, int& failures) {
  auto args = deps.build();
  if (!args.ok()) return Failed(deps, failures, args.error().Text(), false);

  auto tail = std::make_shared<TailBuffer>(kErrorTailBytes);
  const auto started = deps.clock.Now();
  deps.set_state("reconnecting", "");
  auto proc = deps.runner.Start(*args, tail);
  if (!proc.ok()) return Failed(deps, failures, proc.error().Text(), false);

  // "live" once ffmpeg has kept running for a while; never after it ended.
  // The timer may still be running on a timer thread when the attempt
  // returns, so what it reads is shared, and it copies the state setter.
  struct LiveGate {
    std::mutex mu;
    bool ended = false;
  };
  auto gate = std::make_shared<LiveGate>();
  auto live = deps.clock.Schedule(started + kLiveAfter, [gate, set = deps.set_state] {
    std::lock_guard lock(gate->mu);
    if (!gate->ended) set("live", "");
  });
  bool clean = false;
  {
    RunningProcess& p = **proc;
    std::stop_callback kill_on_cancel(cancel, [&p] { p.Kill(); });
    clean = p.Wait();
  }
  {
    std::lock_guard lock(gate->mu);
    gate->ended = true;
  }
  live.Stop();
  (*proc)->Kill();
  if (cancel.stop_requested()) return Next::kEnd;

  const auto ran = deps.clock.Now() - started;
  if (ran > kForgiveAfter || (clean && ran > kForgiveCleanAfter)) failures = 0;
  if (!clean) return Failed(deps, failures, TrimDetail(tail->String()), true);
  deps.set_state("reconnecting", "");
  return Next::kRetry;
}

}  // namespace

void RunLeg(const LegDeps& deps, std::stop_token cancel) {
  int failures = 0;
  for (;;) {
    if (cancel.stop_requested()) break;
    if (Attempt(deps, cancel, failures) == Next::kEnd && !cancel.stop_requested()) return;
    if (cancel.stop_requested()) break;
    if (!deps.clock.SleepFor(RetryDelay(failures), cancel)) break;
  }
  deps.set_state("idle", "");
}

namespace {

class FFmpegProcess final : public RunningProcess {
 public:
  FFmpegProcess(std::unique_ptr<childproc::Process> p, int err_fd, std::shared_ptr<TailBuffer> tail)
      : proc_(std::move(p)) {
    reader_ = std::thread([fd = err_fd, tail = std::move(tail)] {
      char buf[4096];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tail->Write(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      ::close(fd);
    });
  }
  ~FFmpegProcess() override {
    proc_->Kill();
    if (reader_.joinable()) reader_.join();
  }
  bool Wait() override {
    auto st = proc_->Wait();  // also ends what is left of the group
    if (reader_.joinable()) reader_.join();
    return st.ok() && st->exited && st->code == 0;
  }
  void Kill() override { proc_->KillGroup(); }

 private:
  std::unique_ptr<childproc::Process> proc_;
  std::thread reader_;
};

}  // namespace

FFmpegRunner::FFmpegRunner(std::string program, std::string home)
    : program_(std::move(program)), home_(std::move(home)) {}

global::Result<std::unique_ptr<RunningProcess>> FFmpegRunner::Start(const std::vector<std::string>& args,
                                                                    std::shared_ptr<TailBuffer> tail) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return global::Error::New("stderr pipe failed");
  const char* path = std::getenv("PATH");
  auto p = childproc::Process::Start({
      .program = program_,
      .args = args,
      .env = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + home_},
      .stderr_fd = fds[1],
  });
  ::close(fds[1]);
  if (!p.ok()) {
    ::close(fds[0]);
    return p.error();
  }
  return std::unique_ptr<RunningProcess>(std::make_unique<FFmpegProcess>(std::move(*p), fds[0], std::move(tail)));
}

global::Result<std::string> FindProgram(const std::string& name, const std::string& path_env) {
  if (name.empty()) return global::Error::New("no program configured");
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) != 0) return global::Error::New(name + " is not executable");
    return name;
  }
  std::size_t from = 0;
  while (from <= path_env.size()) {
    auto to = path_env.find(':', from);
    if (to == std::string::npos) to = path_env.size();
    auto dir = path_env.substr(from, to - from);
    if (!dir.empty() && dir.front() == '/') {
      auto full = dir + "/" + name;
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    from = to + 1;
  }
  return global::Error::New(name + " not found on PATH");
}

global::Result<std::string> ProbeFFmpeg(const std::string& program_setting) {
  const char* path = std::getenv("PATH");
  auto program = FindProgram(program_setting, path != nullptr ? path : "");
  if (!program.ok()) return program.error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return global::Error::New("stdout pipe failed");
  auto p = childproc::Process::Start({
      .program = *program,
      .args = {"-version"},
      .env = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")},
      .stdout_fd = fds[1],
  });
  ::close(fds[1]);
  if (!p.ok()) {
    ::close(fds[0]);
    return p.error();
  }
  // Read what it prints within the limit; its first line is all we keep,
  // so the reading stops after 64 KiB.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) {
    (*p)->Kill();
    return global::Error::New("ffmpeg -version timed out");
  }
  auto st = (*p)->Wait();
  if (!st.ok()) return st.error();
  if (!st->exited || st->code != 0) return global::Error::New("ffmpeg -version failed");
  return VersionFromOutput(out);
}

}  // namespace chat::broadcast
