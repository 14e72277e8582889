#pragma once
// Stacks of every thread of the process, for the administrator's dump.
//
// Each thread is asked by a real-time signal to record its own return
// addresses into a slot that was set aside before the signal went out; the
// handler only unwinds (libunwind's local unwinder) and stores numbers, so
// it allocates nothing and takes no lock. Names are looked up afterwards, on
// the asking thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace stacks {

/// One thread as the dump shows it.
struct ThreadStack {
  pid_t tid = 0;
  std::string name;                  // /proc/self/task/<tid>/comm
  std::vector<std::uintptr_t> pcs;   // innermost first
  bool captured = false;             // false: the thread did not answer (gone, or the signal blocked)
};

/// Deepest stack recorded per thread.
inline constexpr std::size_t kMaxFrames = 128;
/// Most threads one dump records stacks for; later ones are listed uncaptured.
inline constexpr std::size_t kMaxThreads = 4096;

/// Stacks of all threads listed in /proc/self/task, the calling one
/// included, in the order of that listing. One capture runs at a time.
std::vector<ThreadStack> CaptureThreads();

/// The dump text of `threads`: a "goroutine"-style block per thread with one
/// symbolised line per frame.
std::string FormatThreads(const std::vector<ThreadStack>& threads);

/// Sizes of the dump buffer: it starts at 1 MiB and doubles while the text
/// fills it completely; text beyond 64 MiB is cut.
inline constexpr std::size_t kDumpStartBytes = std::size_t{1} << 20;
inline constexpr std::size_t kDumpMaxBytes = std::size_t{64} << 20;

/// Runs `fill` on a buffer of kDumpStartBytes, doubling it while `fill`
/// reports the buffer full, up to `max_bytes`; the text written.
/// `fill` writes what fits and returns the count written.
std::string GrowingDump(const std::function<std::size_t(std::span<char>)>& fill,
                        std::size_t max_bytes = kDumpMaxBytes);

/// Captures every thread and returns the dump text, at most kDumpMaxBytes.
std::string DumpAllStacks();

}  // namespace stacks
