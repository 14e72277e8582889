#pragma once
// What the last `ffmpeg -version` said, so that requests answer at once.
// The probe itself (up to five seconds) runs as a background task; a
// request only reads the cached answer and, when that is missing, stale or
// for another program, asks for a new probe without waiting for it.
//
//   broadcast::FFmpegProbeCache probes(clk::Default(), broadcast::ProbeFFmpeg,
//                                      [&](auto fn) { return pool.Submit(std::move(fn)); });
//   auto p = probes.Get(path);   // kUnknown until the first probe ends
//   if (p.state == broadcast::ProbeState::kAvailable) ... p.version ...

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "clk/clock.hpp"
#include "global/error.hpp"

namespace chat::broadcast {

/// A failed probe is tried again after this long.
inline constexpr auto kProbeRetryAfterFailure = std::chrono::seconds(30);
/// A good answer is confirmed again after this long (it stays in use
/// meanwhile), so an uninstalled program is noticed.
inline constexpr auto kProbeRefreshAfter = std::chrono::minutes(10);

enum class ProbeState { kUnknown, kAvailable, kUnavailable };

struct ProbeAnswer {
  ProbeState state = ProbeState::kUnknown;
  std::string version;  // when available
  std::string error;    // when unavailable
};

/// Thread-safe. The posted probe holds the cache's state by shared
/// ownership, so it may outlive the cache; the clock must outlive both.
class FFmpegProbeCache {
 public:
  using ProbeFn = std::function<global::Result<std::string>(const std::string& program)>;
  /// Runs a task in the background; false when it was not taken.
  using PostFn = std::function<bool(std::function<void()>)>;

  FFmpegProbeCache(const clk::Clock& clock, ProbeFn probe, PostFn post);

  /// The cached answer for `program` (the path setting's value); never
  /// waits. A probe is started when none is running and there is no answer
  /// for this program, the answer is a failure older than
  /// kProbeRetryAfterFailure or a success older than kProbeRefreshAfter.
  /// An answer for another program counts as none.
  ProbeAnswer Get(const std::string& program);

 private:
  struct State;
  const clk::Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace chat::broadcast
