#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "concurrency/reaper.hpp"

namespace concurrency {
namespace {

// An object that owns its thread and may be let go on it.
struct Owner {
  std::jthread thread;
  ~Owner() { JoinOrReap(thread); }
};

TEST(Reaper, AThreadLetGoOnItselfIsHandedOverAndOneLetGoElsewhereIsJoinedAtOnce) {
  // Let go on its own thread: joining itself would end the process.
  {
    std::latch started(1), gone(1);
    auto* owner = new Owner;
    owner->thread = std::jthread([&] {
      started.wait();
      delete owner;
      gone.count_down();
    });
    started.count_down();
    gone.wait();
  }
  // Let go on another thread: joined before JoinOrReap returns.
  std::atomic<bool> ran{false};
  {
    Owner owner;
    owner.thread = std::jthread([&] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
  // Nothing to join.
  std::jthread none;
  JoinOrReap(none);
  EXPECT_FALSE(none.joinable());
}

}  // namespace
}  // namespace concurrency
