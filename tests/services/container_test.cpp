// The container alone: what it keeps is installed while it lives, ends in
// reverse order of keeping, and only after the executor has stopped and
// the steps that must run before any end have run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "concurrency/executor.hpp"
#include "global/slot.hpp"
#include "services/services.hpp"

namespace {

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

// Records its end and whether the executor it was handed had stopped then
// (an executor that has stopped schedules nothing more and says so by
// returning 0).
template <int N>
struct Object {
  concurrency::Executor* timers = nullptr;
  ~Object() {
    const bool stopped = timers != nullptr && timers->After(std::chrono::hours(1), [] {}) == 0;
    Log().push_back("end " + std::to_string(N) + (stopped ? " (stopped)" : " (running)"));
  }
};

TEST(ServicesContainer, EndsWhatItKeptInReverseAfterTheStepsBeforeTheEnd) {
  Log().clear();
  {
    services::Services services;
    services.Keep(global::Install<Object<1>>()).timers = &services.Timers();
    services.BeforeEnd([&services] {
      const bool stopped = services.Timers().After(std::chrono::hours(1), [] {}) == 0;
      Log().push_back(std::string("before end 1") + (stopped ? " (stopped)" : " (running)"));
    });
    services.Keep(global::Install<Object<2>>()).timers = &services.Timers();
    services.BeforeEnd([] { Log().push_back("before end 2"); });
    services.Keep(global::Install<Object<3>>()).timers = &services.Timers();
    ASSERT_EQ(services.Size(), 3u);
    EXPECT_TRUE(Log().empty()) << "something ended while the container lived";
  }
  const std::vector<std::string> want = {"before end 1 (stopped)", "before end 2", "end 3 (stopped)",
                                         "end 2 (stopped)", "end 1 (stopped)"};
  EXPECT_EQ(Log(), want);
}

TEST(ServicesContainer, KeepsEachObjectInstalledWhileItLivesAndNamesItsPlace) {
  Object<10>* first = nullptr;
  {
    services::Services services;
    Object<10>& a = services.Keep(global::Install<Object<10>>());
    Object<11>& b = services.Keep(global::Install<Object<11>>());
    first = &a;
    EXPECT_EQ(global::SlotOf<Object<10>>().Installed(), &a);
    EXPECT_EQ(global::SlotOf<Object<11>>().Installed(), &b);
    EXPECT_EQ(services.PlaceOf<Object<10>>(), 0u);
    EXPECT_EQ(services.PlaceOf<Object<11>>(), 1u);
    EXPECT_EQ(services.PlaceOf<Object<12>>(), std::nullopt);
    {
      // A nested container's object covers the outer one's until it ends.
      services::Services inner;
      Object<10>& c = inner.Keep(global::Install<Object<10>>());
      EXPECT_EQ(global::SlotOf<Object<10>>().Installed(), &c);
      EXPECT_EQ(inner.PlaceOf<Object<11>>(), std::nullopt);
    }
    EXPECT_EQ(global::SlotOf<Object<10>>().Installed(), first);
  }
  EXPECT_EQ(global::SlotOf<Object<10>>().Installed(), nullptr);
  EXPECT_EQ(global::SlotOf<Object<11>>().Installed(), nullptr);
}

}  // namespace
