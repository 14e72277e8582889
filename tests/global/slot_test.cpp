#include "global/slot.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace scheduler_like {
// Named like a package's state so the message shows a qualified name.
struct State {
  int tasks = 0;
};
}  // namespace scheduler_like

namespace {

struct Counter {
  int value = 0;
};

global::Slot<Counter>& CounterSlot() {
  static global::Slot<Counter> slot;
  return slot;
}

// Each installed object records its own end, so the tests see which object
// ended and in which order.
struct Tracked {
  int id = 0;
  std::vector<int>* ended = nullptr;
  ~Tracked() {
    if (ended != nullptr) ended->push_back(id);
  }
};

global::Slot<Tracked>& TrackedSlot() {
  static global::Slot<Tracked> slot;
  return slot;
}

global::Installed<Tracked> InstallTracked(int id, std::vector<int>& ended) {
  return global::Installed<Tracked>(TrackedSlot(), new Tracked{id, &ended}, [](Tracked* t) { delete t; });
}

TEST(Slot, WithoutAnInstalledObjectTheSlotsOwnServesEveryCallWhenAllowed) {
  global::AllowFallback allow;
  auto& slot = CounterSlot();
  ASSERT_EQ(slot.Installed(), nullptr);
  Counter& own = slot.Get();
  own.value = 5;
  EXPECT_EQ(&slot.Get(), &own);
  {
    global::Installed<Counter> fresh(slot);
    EXPECT_EQ(&slot.Get(), fresh.get());
    EXPECT_EQ(slot.Get().value, 0);
    slot.Get().value = 9;
  }
  // The slot's own object comes back untouched.
  EXPECT_EQ(&slot.Get(), &own);
  EXPECT_EQ(slot.Get().value, 5);
}

// Death tests fork: the child sees no installed object and no allowance.
TEST(SlotDeathTest, ReadingWithNothingInstalledStopsNamingTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto& slot = global::SlotOf<scheduler_like::State>();
  ASSERT_EQ(slot.Installed(), nullptr);
  EXPECT_DEATH(slot.Get(), "global: no scheduler_like::State installed; make a services::Services \\(or install it\\) first");
  {
    // An allowance that has ended allows nothing.
    global::AllowFallback allow;
  }
  EXPECT_DEATH(slot.Get().tasks = 1, "no scheduler_like::State installed");
}

TEST(SlotDeathTest, AnInstalledObjectServesAndItsEndStopsLaterReads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto& slot = global::SlotOf<scheduler_like::State>();
  {
    auto installed = global::Install<scheduler_like::State>();
    slot.Get().tasks = 3;
    EXPECT_EQ(installed->tasks, 3);
    EXPECT_EQ(&slot.Get(), installed.get());
  }
  EXPECT_DEATH(slot.Get(), "no scheduler_like::State installed");
}

TEST(Slot, NestedInstallsComeBackLastInFirstOut) {
  std::vector<int> ended;
  {
    auto a = InstallTracked(1, ended);
    {
      auto b = InstallTracked(2, ended);
      EXPECT_EQ(TrackedSlot().Get().id, 2);
    }
    EXPECT_EQ(TrackedSlot().Get().id, 1);
    EXPECT_EQ(ended, std::vector<int>{2});
  }
  EXPECT_EQ(TrackedSlot().Installed(), nullptr);
  EXPECT_EQ(ended, (std::vector<int>{2, 1}));
}

TEST(Slot, ReplacingInPlaceKeepsWhatCameBefore) {
  std::vector<int> ended;
  auto outer = InstallTracked(1, ended);
  {
    auto state = InstallTracked(2, ended);
    // A restart: the new object is made (over 2) before 2 ends.
    state = InstallTracked(3, ended);
    EXPECT_EQ(TrackedSlot().Get().id, 3);
    EXPECT_EQ(ended, std::vector<int>{2});
    state = InstallTracked(4, ended);
    EXPECT_EQ(TrackedSlot().Get().id, 4);
  }
  // 4 ended and 1, installed before all of them, is back.
  EXPECT_EQ(ended, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(TrackedSlot().Get().id, 1);
}

TEST(Slot, MovingAnOwnerKeepsTheObjectInstalledOnce) {
  std::vector<int> ended;
  {
    auto a = InstallTracked(1, ended);
    global::Installed<Tracked> moved = std::move(a);
    EXPECT_FALSE(a);
    a.Reset();  // an emptied owner ends nothing and uninstalls nothing
    EXPECT_EQ(TrackedSlot().Get().id, 1);
    EXPECT_TRUE(ended.empty());
  }
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_EQ(TrackedSlot().Installed(), nullptr);
}

}  // namespace
