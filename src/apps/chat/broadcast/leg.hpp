#pragma once
// One transcode leg: ffmpeg started again and again for one destination of
// a broadcast until the run is cancelled ("idle") or three attempts in a
// row failed ("error"), with a growing wait between attempts. All waiting
// goes through the leg's clock, so tests drive a leg with `clk::Fake`.
//
//   broadcast::LegDeps deps{.clock = clk::Default(), .build = ..., .runner = runner, .set_state = ...};
//   std::jthread leg([&](std::stop_token cancel) { broadcast::RunLeg(deps, cancel); });
//   leg.request_stop();  // the run is cancelled: ffmpeg is killed, the leg ends "idle"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/chat/broadcast/media.hpp"
#include "clk/clock.hpp"
#include "global/error.hpp"

namespace chat::broadcast {

inline constexpr int kLegMaxFailures = 3;
inline constexpr auto kLiveAfter = std::chrono::seconds(3);
inline constexpr auto kForgiveAfter = std::chrono::seconds(30);
inline constexpr auto kForgiveCleanAfter = std::chrono::seconds(10);
inline constexpr std::size_t kErrorTailBytes = 600;

/// The wait before the next attempt: 1 s shifted left by min(failures, 4),
/// at most 15 s.
clk::Duration RetryDelay(int failures);

/// A started ffmpeg.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  /// Blocks until the process has ended; true for an exit with status 0.
  virtual bool Wait() = 0;
  /// Ends the process (and what it started); safe from another thread and
  /// more than once.
  virtual void Kill() = 0;
};

/// Starts ffmpeg with an argument list; its error output goes to `tail`.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual global::Result<std::unique_ptr<RunningProcess>> Start(const std::vector<std::string>& args,
                                                                std::shared_ptr<TailBuffer> tail) = 0;
};

struct LegDeps {
  const clk::Clock& clock;
  /// The argument list of the next attempt (target builder, plan and
  /// arguments); its error counts as a failed attempt.
  std::function<global::Result<std::vector<std::string>>()> build;
  ProcessRunner& runner;
  /// Sets and pushes the run's state; must be short (it may run on a timer
  /// thread).
  std::function<void(const std::string& state, const std::string& detail)> set_state;
  /// Texts that must never be shown: each is replaced by its key hint in
  /// every detail (the stream key inside a failure text or ffmpeg's error
  /// output).
  std::function<std::vector<std::string>()> secrets;
};

/// Runs the leg on the calling thread until it ends.
void RunLeg(const LegDeps& deps, std::stop_token cancel);

/// The real ffmpeg: `program` (an absolute path) started through childproc
/// in its own process group with only PATH and HOME in its environment,
/// standard input and output closed, standard error read into the tail.
class FFmpegRunner final : public ProcessRunner {
 public:
  FFmpegRunner(std::string program, std::string home);
  global::Result<std::unique_ptr<RunningProcess>> Start(const std::vector<std::string>& args,
                                                        std::shared_ptr<TailBuffer> tail) override;

 private:
  std::string program_;
  std::string home_;
};

/// The absolute path of `name`: itself when it contains a "/", else the
/// first executable file of that name in the directories of `path_env`.
global::Result<std::string> FindProgram(const std::string& name, const std::string& path_env);

/// Runs `program -version` with a limit of 5 seconds and answers its
/// version text.
global::Result<std::string> ProbeFFmpeg(const std::string& program_setting);

}  // namespace chat::broadcast
