#pragma once
// Joins threads that their owner let go on the thread itself: an object
// destroyed from its own reader or callback cannot join that thread, and
// the thread only returns once the object is gone. The thread is handed
// here and joined on the reaper's own thread, which starts with the first
// one handed over.
//
// Process-wide, like the default clock: such a thread may end by itself
// until the process exits, after the services object has ended. What is
// still handed over at exit is joined then.

#include <thread>

namespace concurrency {

/// Joins `t`; when `t` is the calling thread, hands it to the reaper.
/// Nothing when `t` is not joinable.
void JoinOrReap(std::jthread& t);

/// Makes the reaper now, so that it outlives what is made after it (call
/// from a constructor of an object that may later hand it a thread).
void PrepareReaper();

}  // namespace concurrency
