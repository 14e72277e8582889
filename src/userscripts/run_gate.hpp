#pragma once
// Turns on an engine's run slots, shared fairly among users.
//
//   userscripts::RunGate gate({.slots = 2});
//   auto slot = gate.Acquire({.user_id = 7, .cancel = request_ctx, .deadline = at});
//   if (!slot.ok()) return slot.error();   // refused, cancelled or past the deadline
//   ... run on slot *slot ...
//   gate.Release(*slot);
//
// A run takes a free slot at once when its user holds fewer than its share;
// otherwise it waits in its user's line. A slot that comes free goes to the
// user who has waited longest since their last turn (round robin by user),
// so one user's flood of runs delays another user's run by at most the runs
// already holding slots. Waiting places are bounded per user and in total;
// a run beyond them is refused at once. A wait ends with the run's deadline
// and with its context; inside a task it parks the task, not the thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace userscripts {

/// Runs of one user waiting for a slot of one engine at once.
inline constexpr std::size_t kMaxWaitingRunsPerUser = 8;
/// Runs of all users waiting for a slot of one engine at once.
inline constexpr std::size_t kMaxWaitingRuns = 64;

/// What a refused run's error wraps: "too many scripts waiting to run".
extern const global::Error kErrTooManyWaiting;

struct RunLimits {
  /// Runs at once.
  std::size_t slots = 1;
  std::size_t waiting_per_user = kMaxWaitingRunsPerUser;
  std::size_t waiting = kMaxWaitingRuns;
};

/// Who asks for a turn, and until when they wait.
struct TurnRequest {
  std::uint64_t user_id = 0;
  /// Ends the wait with its error.
  context::Context cancel;
  /// Ends the wait with `global::errs::kDeadline` on `clk::Default()`.
  std::optional<clk::TimePoint> deadline;
  /// False: refused at once unless a slot is free (for callers that must
  /// not park, such as a script's host function).
  bool wait = true;
};

/// Thread-safe.
class RunGate {
 public:
  /// A user holds at most `slots - 1` slots (at least one), so with two or
  /// more slots one is always left for the other users.
  explicit RunGate(RunLimits limits);
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  /// Waits for a slot and returns its index (below `slots`), to be given
  /// back with Release. Failures: the context's error; kDeadline; an error
  /// wrapping kErrTooManyWaiting ("too many scripts waiting to run: %d of
  /// this user's scripts are waiting already", "... %d scripts are waiting
  /// already", "... no free slot for a run that cannot wait").
  global::Result<std::size_t> Acquire(const TurnRequest& r);
  /// Gives back a slot from Acquire and hands it to the next waiter.
  void Release(std::size_t slot);

  struct Counts {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  /// Runs holding a slot and waiting, of everyone.
  Counts Total() const;
  /// The same for one user.
  Counts OfUser(std::uint64_t user_id) const;

 private:
  struct Waiter;
  struct User {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> line;
    std::uint64_t last_turn = 0;  // turn number of the user's last slot; 0 never
  };

  // Under mu_: gives free slots to waiters; returns the wakes to call once
  // the lock is released.
  std::vector<std::function<void()>> Dispatch();
  // Under mu_.
  std::size_t Grant(std::uint64_t user_id, User& u);
  void Forget(std::uint64_t user_id);

  const RunLimits limits_;
  const std::size_t per_user_running_;
  mutable std::mutex mu_;
  std::vector<std::optional<std::uint64_t>> slots_;  // the user holding each slot
  std::map<std::uint64_t, User> users_;              // users running or waiting
  std::size_t waiting_ = 0;
  std::uint64_t turns_ = 0;
  std::uint64_t arrivals_ = 0;
};

}  // namespace userscripts
