#pragma once
// Suspendable tasks: a function that runs on a stack of its own, so a wait
// inside it (a rate limit, a confirmation) parks the task instead of the
// thread. The thread that started the task goes on with other work; the
// task continues on that same thread once woken.
//
//   concurrency::StartTask(home, [ex] { Serve(*ex); Reply(ex); });
//   // ... inside the task, a wait that holds no thread:
//   concurrency::Suspend([&](concurrency::Wake wake) { timer = clock.Schedule(at, wake); });
//
// A task continues only on the thread it started on: code compiled for
// threads may keep the address of thread-local data across a call, and a
// task moved to another thread in the middle of such a function would use
// the first thread's data.

#include <cstddef>
#include <functional>

#include "clk/clock.hpp"
#include "context/context.hpp"

namespace concurrency {

/// Queues a function to run later on one fixed thread: the task's home. It
/// must never run the function inline and never drop it.
using Home = std::function<void(std::function<void()>)>;

/// Makes a suspended task continue on its home. Callable from any thread
/// and more than once: calls after the first do nothing.
using Wake = std::function<void()>;

/// Runs `body` as a task on the calling thread until it finishes or first
/// suspends, then returns: true when it finished. Later it continues through
/// `home`, which must be bound to the calling thread. An exception that
/// leaves `body` is logged and ends the task.
bool StartTask(Home home, std::function<void()> body);

/// True when the caller runs inside a task.
bool InTask();

/// Parks the calling task until woken. `arm` runs once the task has stopped
/// running, on its home thread, with the function that wakes it; it must
/// see to it that the wake comes (a timer, a cancellation, a signal). Outside
/// a task the calling thread blocks until woken instead.
void Suspend(const std::function<void(Wake)>& arm);

/// Waits until `clock` reaches `at` (true) or `c` ends (false, also when it
/// has ended already). Inside a task the task parks on a timer and its
/// thread goes on; elsewhere the thread sleeps.
bool WaitUntil(const context::Context& c, clk::TimePoint at, const clk::Clock& clock = clk::Default());

/// Queues a function on a pool; false when the pool refuses it.
using Submit = std::function<bool(std::function<void()>)>;

/// Hands `work` to `submit` (a pool of threads that may block) and parks the
/// calling task until it has run; returns once it has returned, true. False,
/// without running it, when `submit` refuses it. An exception that leaves
/// `work` comes out of this call. Outside a task the calling thread blocks
/// until `work` has run.
bool RunParked(const Submit& submit, const std::function<void()>& work);

/// Tasks started and not yet finished in this process (for diagnostics and
/// tests).
std::size_t LiveTasks();

}  // namespace concurrency
