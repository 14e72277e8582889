#pragma once
// Counts this process's threads by the name the kernel shows for them
// (/proc/self/task/<tid>/comm, at most 15 characters).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/wait_until.hpp"

namespace testsupport {

/// The name V8's platform gives its worker threads, as the kernel keeps it.
inline constexpr std::string_view kV8WorkerThread = "V8 DefaultWork";

/// Threads of this process whose name starts with `prefix`.
inline int ThreadsNamed(std::string_view prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

/// The count once it has reached `at_least` (or the wait gave up) and a
/// further 100 ms have passed: a new thread names itself after it starts,
/// so a count taken at once falls short, and one taken at the first match
/// would miss threads a second start is still making.
inline int ThreadsNamedOnceStarted(std::string_view prefix, int at_least) {
  WaitUntil([&] { return ThreadsNamed(prefix) >= at_least; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return ThreadsNamed(prefix);
}

/// The count once no thread of that name is left (or the wait gave up):
/// a thread that was joined can still be listed for a moment, since the
/// kernel wakes the joiner before it takes the thread out of the list.
inline int ThreadsNamedOnceEnded(std::string_view prefix) {
  WaitUntil([&] { return ThreadsNamed(prefix) == 0; });
  return ThreadsNamed(prefix);
}

}  // namespace testsupport
