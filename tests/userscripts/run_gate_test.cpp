// The gate in front of an engine's run slots: turns by user in round robin,
// bounded waiting places, and waits that end with their deadline or their
// context. Every waiter is a task on this thread, so arrival order and
// wake-ups are exact.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "context/context.hpp"
#include "support/manual_home.hpp"
#include "userscripts/run_gate.hpp"

namespace {

using namespace std::chrono_literals;
using userscripts::RunGate;

class RunGateTest : public ::testing::Test {
 protected:
  // A run of `user` named `name` that records its name once it holds a
  // slot and gives the slot back at once; a failure records "name: text".
  void Arrive(RunGate& gate, const std::string& name, std::uint64_t user, userscripts::TurnRequest r = {}) {
    r.user_id = user;
    concurrency::StartTask(home_.Poster(), [this, &gate, name, r] {
      auto slot = gate.Acquire(r);
      if (!slot.ok()) {
        log_.push_back(name + ": " + slot.error().Text());
        return;
      }
      log_.push_back(name);
      gate.Release(*slot);
    });
  }

  clk::Fake fake_{clk::FromUnix(1'700'000'000)};
  clk::ScopedDefault use_{fake_};
  testsupport::ManualHome home_;
  std::vector<std::string> log_;
};

TEST_F(RunGateTest, AFreedSlotGoesToTheUserWhoseLastTurnLiesFurthestBack) {
  RunGate gate({.slots = 1});
  auto held = gate.Acquire({.user_id = 1});  // user 1's run holds the only slot
  ASSERT_TRUE(held.ok());
  Arrive(gate, "a1", 1);
  Arrive(gate, "a2", 1);
  Arrive(gate, "a3", 1);
  Arrive(gate, "b1", 2);
  Arrive(gate, "b2", 2);
  Arrive(gate, "c1", 3);
  home_.Drain();
  EXPECT_TRUE(log_.empty()) << "nothing runs while the slot is held";
  EXPECT_EQ(gate.Total().waiting, 6u);
  gate.Release(*held);
  home_.Drain();
  // User 1 just had a turn: users 2 and 3 go first, then turns alternate.
  EXPECT_EQ(log_, (std::vector<std::string>{"b1", "c1", "a1", "b2", "a2", "a3"}));
  EXPECT_EQ(gate.Total().running, 0u);
  EXPECT_EQ(gate.Total().waiting, 0u);
  EXPECT_EQ(concurrency::LiveTasks(), 0u);
}

TEST_F(RunGateTest, OneUserHoldsAllButOneSlotSoAnotherUserRunsAtOnce) {
  struct Case {
    std::size_t slots;
    std::size_t user_share;  // slots one user can hold
  };
  for (const auto& c : std::vector<Case>{{1, 1}, {2, 1}, {4, 3}}) {
    SCOPED_TRACE(c.slots);
    RunGate gate({.slots = c.slots});
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < c.user_share; ++i) {
      auto slot = gate.Acquire({.user_id = 1});
      ASSERT_TRUE(slot.ok());
      held.push_back(*slot);
    }
    log_.clear();
    Arrive(gate, "a", 1);
    Arrive(gate, "b", 2);
    EXPECT_EQ(gate.OfUser(1).waiting, 1u) << "user 1 is at their share";
    EXPECT_EQ(log_, c.slots > 1 ? std::vector<std::string>{"b"} : std::vector<std::string>{})
        << "a free slot is left for another user";
    for (auto s : held) gate.Release(s);
    home_.Drain();
    EXPECT_EQ(gate.Total().running, 0u);
    EXPECT_EQ(gate.Total().waiting, 0u);
  }
}

TEST_F(RunGateTest, WaitingPlacesAreBoundedPerUserAndInTotal) {
  RunGate gate({.slots = 1, .waiting_per_user = 2, .waiting = 3});
  auto held = gate.Acquire({.user_id = 9});
  ASSERT_TRUE(held.ok());
  struct Case {
    std::string name;
    std::uint64_t user;
    std::string want;  // empty: waits
  };
  const std::vector<Case> cases = {
      {"a1", 1, ""},
      {"a2", 1, ""},
      {"a3", 1, "a3: too many scripts waiting to run: 2 of this user's scripts are waiting already"},
      {"b1", 2, ""},
      {"c1", 3, "c1: too many scripts waiting to run: 3 scripts are waiting already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Arrive(gate, c.name, c.user);
    EXPECT_EQ(log_, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
  }
  auto refused = gate.Acquire({.user_id = 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(userscripts::kErrTooManyWaiting));
  // A run that may not wait is refused while no slot is free, whatever the
  // places left.
  RunGate other({.slots = 1});
  auto first = other.Acquire({.user_id = 1, .wait = false});
  ASSERT_TRUE(first.ok());
  auto second = other.Acquire({.user_id = 2, .wait = false});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "too many scripts waiting to run: no free slot for a run that cannot wait");
  EXPECT_EQ(other.Total().waiting, 0u);
  log_.clear();
  gate.Release(*held);
  home_.Drain();
  EXPECT_EQ(log_, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(gate.Total().waiting, 0u);
}

TEST_F(RunGateTest, AWaitEndsWithItsDeadlineOrItsContextAndLeavesItsPlace) {
  RunGate gate({.slots = 1});
  auto held = gate.Acquire({.user_id = 1});
  ASSERT_TRUE(held.ok());
  auto [c, cancel] = context::WithCancel(context::Background());
  Arrive(gate, "timed", 2, {.deadline = fake_.Now() + 2s});
  Arrive(gate, "cancelled", 3, {.cancel = c});
  Arrive(gate, "patient", 4);
  home_.Drain();
  EXPECT_EQ(gate.Total().waiting, 3u);

  fake_.Advance(1999ms);
  home_.Drain();
  EXPECT_TRUE(log_.empty());
  fake_.Advance(1ms);
  home_.Drain();
  EXPECT_EQ(log_, (std::vector<std::string>{"timed: context deadline exceeded"}));
  cancel();
  home_.Drain();
  EXPECT_EQ(log_, (std::vector<std::string>{"timed: context deadline exceeded", "cancelled: context canceled"}));
  EXPECT_EQ(gate.Total().waiting, 1u) << "the ended waits gave their places back";

  gate.Release(*held);
  home_.Drain();
  EXPECT_EQ(log_.back(), "patient");

  // A wait that is over before it starts takes no place.
  log_.clear();
  Arrive(gate, "late", 5, {.deadline = fake_.Now()});
  Arrive(gate, "gone", 5, {.cancel = c});
  EXPECT_EQ(log_, (std::vector<std::string>{"late: context deadline exceeded", "gone: context canceled"}));
  EXPECT_EQ(concurrency::LiveTasks(), 0u);
}

TEST(RunGateThreads, ManyThreadsNeverExceedTheSlotsOrAUsersShare) {
  // Threads block in their waits (no task): every grant and hand-over
  // crosses threads. Counters checked inside each turn catch a slot given
  // twice or a user over their share.
  constexpr std::size_t kSlots = 3;
  constexpr int kThreads = 12, kRounds = 200;
  RunGate gate({.slots = kSlots, .waiting_per_user = kThreads, .waiting = kThreads});
  std::atomic<int> inside{0}, over{0};
  std::array<std::atomic<int>, 4> per_user{};
  std::vector<std::atomic<int>> slot_users(kSlots);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::uint64_t user = static_cast<std::uint64_t>(t % 4);
      for (int i = 0; i < kRounds; ++i) {
        auto slot = gate.Acquire({.user_id = user});
        if (!slot.ok() || *slot >= kSlots) {
          ++over;
          continue;
        }
        if (++inside > static_cast<int>(kSlots)) ++over;
        if (++per_user[user] > static_cast<int>(kSlots - 1)) ++over;
        if (++slot_users[*slot] != 1) ++over;
        --slot_users[*slot];
        --per_user[user];
        --inside;
        gate.Release(*slot);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(gate.Total().running, 0u);
  EXPECT_EQ(gate.Total().waiting, 0u);
}

}  // namespace
