#include "events/bus.hpp"
#include "events/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "global/logging.hpp"

namespace {

using namespace std::chrono_literals;
using events::PublishMode;
using events::PublishModeOf;

// Only the two disconnect events are published in the background.
static_assert(PublishModeOf<events::UserDisconnected>() == PublishMode::kBackground);
static_assert(PublishModeOf<events::UserFullyDisconnected>() == PublishMode::kBackground);
static_assert(PublishModeOf<events::Shutdown>() == PublishMode::kWait);
static_assert(PublishModeOf<events::MainSchedulerReady>() == PublishMode::kWait);
static_assert(PublishModeOf<events::SettingChanged>() == PublishMode::kWait);
static_assert(PublishModeOf<events::AppEnabled>() == PublishMode::kWait);
static_assert(PublishModeOf<events::AppDisabled>() == PublishMode::kWait);
static_assert(PublishModeOf<events::AppUpdated>() == PublishMode::kWait);
static_assert(PublishModeOf<events::UserRegistered>() == PublishMode::kWait);
static_assert(PublishModeOf<events::UserSignedIn>() == PublishMode::kWait);
static_assert(PublishModeOf<events::NotificationServiceUpdated>() == PublishMode::kWait);
static_assert(PublishModeOf<events::OnlineServicesLinked>() == PublishMode::kWait);
static_assert(PublishModeOf<events::OnlineServicesUnlinked>() == PublishMode::kWait);
static_assert(PublishModeOf<events::PluginInstalled>() == PublishMode::kWait);
static_assert(PublishModeOf<events::PluginUpdated>() == PublishMode::kWait);
static_assert(PublishModeOf<events::PluginDeleted>() == PublishMode::kWait);

TEST(ExistingUser, String) {
  struct Case {
    std::uint64_t id;
    std::string email;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {7, "", "7"},
           {7, "a@b.c", "a@b.c (id=7)"},
           {0, "", "0"},
           {18446744073709551615ull, "x@y.z", "x@y.z (id=18446744073709551615)"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ((events::ExistingUser{.ID = c.id, .Email = c.email}).String(), c.want);
  }
}

TEST(Bus, WaitingPublishRunsSubscribersInOrderOnTheCallersThread) {
  events::Bus bus;
  std::vector<std::string> seen;
  const auto caller = std::this_thread::get_id();
  for (std::string name : {"first", "second", "third"}) {
    bus.Subscribe<events::SettingChanged>([&, name](const events::SettingChanged& e) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      seen.push_back(name + ":" + e.Key + ":" + e.User.String());
    });
  }
  bus.Subscribe<events::AppEnabled>([&](const events::AppEnabled&) { seen.push_back("other type"); });
  bus.Publish(events::SettingChanged{.Key = "core.theme", .User = {.ID = 3}});
  EXPECT_EQ(seen, (std::vector<std::string>{"first:core.theme:3", "second:core.theme:3", "third:core.theme:3"}));
  bus.Publish(events::Shutdown{});  // no subscribers: nothing happens
}

TEST(Bus, ThrowingSubscriberIsLoggedAndTheRestStillRun) {
  logging::Capture cap;
  events::Bus bus;
  int after = 0;
  bus.Subscribe<events::PluginDeleted>([](const events::PluginDeleted&) { throw std::runtime_error("db gone"); });
  bus.Subscribe<events::PluginDeleted>([&](const events::PluginDeleted&) { ++after; });
  bus.Publish(events::PluginDeleted{.ID = 1});
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "events.PluginDeleted")) << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "db gone")) << cap.Text();
}

TEST(Bus, SubscriberMayPublishAndSubscribeWithoutDeadlock) {
  events::Bus bus;
  int registered = 0, late = 0;
  bus.Subscribe<events::UserRegistered>([&](const events::UserRegistered& e) {
    ++registered;
    bus.Subscribe<events::UserRegistered>([&](const events::UserRegistered&) { ++late; });
    if (e.UserID == 1) bus.Publish(events::UserRegistered{.UserID = 2});
  });
  bus.Publish(events::UserRegistered{.UserID = 1});
  EXPECT_EQ(registered, 2);
  EXPECT_EQ(late, 1) << "a subscription made during a publication sees the later ones only";
}

TEST(Bus, BackgroundPublishReturnsAtOnceAndRunsSubscribersConcurrently) {
  events::Bus bus;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch both_started(2);
  std::atomic<int> done{0};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 2; ++i) {
    bus.Subscribe<events::UserDisconnected>([&, gate](const events::UserDisconnected& e) {
      EXPECT_NE(std::this_thread::get_id(), caller);
      EXPECT_EQ(e.DeviceID, "dev-1");
      both_started.count_down();
      gate.wait();
      ++done;
    });
  }
  bus.Publish(events::UserDisconnected{.UserID = 5, .DeviceID = "dev-1"});
  EXPECT_EQ(done, 0) << "Publish must not wait for background subscribers";
  both_started.wait();  // each subscriber has its own thread, so both start
  release.set_value();
  bus.WaitBackground();
  EXPECT_EQ(done, 2);
}

// A bus that ends while a background subscriber runs waits for that run,
// so the subscriber never outlives the bus it was called from.
TEST(Bus, EndingWaitsForABackgroundSubscriberStillRunning) {
  auto bus = std::make_unique<events::Bus>();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(1);
  std::atomic<bool> finished{false};
  bus->Subscribe<events::UserDisconnected>([&, gate](const events::UserDisconnected&) {
    started.count_down();
    gate.wait();
    finished = true;
  });
  bus->Publish(events::UserDisconnected{.UserID = 5, .DeviceID = "dev-1"});
  started.wait();
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    bus.reset();
    ended = true;
  });
  EXPECT_FALSE(ended) << "the bus ended while its subscriber was still running";
  release.set_value();
  ender.join();
  EXPECT_TRUE(finished);
}

// Counts the background threads that have exited: a thread's own objects
// go as it exits, after everything its run did. The exit is made slow, so a
// thread nobody joins is still on its way out when the bus has ended.
std::atomic<int> exited_threads{0};
struct ExitMark {
  bool armed = false;
  ~ExitMark() {
    if (!armed) return;
    std::this_thread::sleep_for(20ms);
    ++exited_threads;
  }
};

// The bus owns the threads its background runs take: once it has ended,
// every one of them has exited, not only finished its subscriber, so none
// is left running code after the bus and what it held are gone.
TEST(Bus, EndingJoinsEveryBackgroundThread) {
  exited_threads = 0;
  auto bus = std::make_unique<events::Bus>();
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    bus->Subscribe<events::UserDisconnected>([&](const events::UserDisconnected&) {
      thread_local ExitMark mark;
      mark.armed = true;
      ++runs;
    });
  }
  // The second publication joins what the first left behind and starts
  // threads of its own.
  bus->Publish(events::UserDisconnected{.UserID = 1, .DeviceID = "dev-1"});
  bus->WaitBackground();
  EXPECT_EQ(exited_threads, 3) << "WaitBackground returned before the threads it waited for exited";
  bus->Publish(events::UserDisconnected{.UserID = 2, .DeviceID = "dev-2"});
  bus.reset();
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(exited_threads, 6) << "the bus ended before the threads it started exited";
}

TEST(Bus, BackgroundSubscriberGetsItsOwnCopy) {
  events::Bus bus;
  std::promise<std::uint64_t> got;
  bus.Subscribe<events::UserFullyDisconnected>(
      [&](const events::UserFullyDisconnected& e) { got.set_value(e.UserID); });
  {
    events::UserFullyDisconnected ev{.UserID = 9};
    bus.Publish(ev);
  }  // the publisher's record is gone before the subscriber may run
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 9u);
}

TEST(Bus, InstalledBusIsDefaultUntilItEnds) {
  int outer_runs = 0;
  int inner_runs = 0;
  auto outer = events::InstallBus();
  events::Default().Subscribe<events::Shutdown>([&](const events::Shutdown&) { ++outer_runs; });
  {
    auto inner = events::InstallBus();
    EXPECT_EQ(&events::Default(), inner.get());
    EXPECT_EQ(events::Default().Subscribers<events::Shutdown>(), 0u);
    events::Default().Subscribe<events::Shutdown>([&](const events::Shutdown&) { ++inner_runs; });
    events::Default().Publish(events::Shutdown{});
  }
  EXPECT_EQ(&events::Default(), outer.get());
  events::Default().Publish(events::Shutdown{});
  EXPECT_EQ(inner_runs, 1);
  EXPECT_EQ(outer_runs, 1);
}

}  // namespace
