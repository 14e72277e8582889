// Calls parked off the request workers: tasks wait for their calls without
// holding their thread, each key keeps to its share, a throwing call comes
// back out of Run, and a stopped pool refuses.

#include "concurrency/parked_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;
using Outcome = concurrency::ParkedCalls::Outcome;

bool WaitFor(const std::function<bool()>& ok) {
  for (int i = 0; i < 3000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Runs `body` as a task on the one worker of `web`.
bool OnWorker(concurrency::WorkerPool& web, std::function<void()> body) {
  return web.Submit([&web, body = std::move(body)] { concurrency::StartTask(web.PinnedToCurrentWorker(), body); });
}

// Three calls of key 1 and one of key 2 wait on one web worker for a call
// that ends only when told; key 1's fourth is refused at once, and the
// worker serves other work meanwhile.
TEST(ParkedCalls, TasksWaitWithoutTheirThreadAndEachKeyKeepsToItsShare) {
  concurrency::ParkedCalls calls(8, 3);
  concurrency::WorkerPool web(1, 64);
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::atomic<int> running{0};
  const std::vector<std::uint64_t> keys{1, 1, 1, 2, 1};
  std::vector<std::promise<Outcome>> outcomes(keys.size());
  std::vector<std::future<Outcome>> got;
  for (auto& o : outcomes) got.push_back(o.get_future());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(OnWorker(web, [&, i] {
      outcomes[i].set_value(calls.Run(keys[i], [&] {
        ++running;
        gone.wait();
      }));
    }));
    if (i < 4) ASSERT_TRUE(WaitFor([&] { return running.load() == static_cast<int>(i) + 1; })) << "call " << i;
  }
  ASSERT_EQ(got[4].wait_for(30s), std::future_status::ready) << "key 1's fourth waits";
  EXPECT_EQ(got[4].get(), Outcome::kShareTaken);
  EXPECT_EQ(calls.Held(1), 3);
  EXPECT_EQ(calls.Held(2), 1);
  std::promise<void> served;
  ASSERT_TRUE(web.Submit([&] { served.set_value(); }));
  EXPECT_EQ(served.get_future().wait_for(30s), std::future_status::ready) << "the worker waits on a call";
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].wait_for(0s), std::future_status::timeout) << "call " << i << " ended before it was told";
  }

  go.set_value();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].get(), Outcome::kRan);
  EXPECT_EQ(calls.Held(1), 0);
  EXPECT_EQ(calls.Held(2), 0);
  web.Stop();
}

// A throwing call's exception comes out of Run in its task and its share
// goes back; outside a task a call runs on the calling thread; a stopped
// pool runs nothing more.
TEST(ParkedCalls, ThrowsComeBackSharesReturnAndAStoppedPoolRefuses) {
  concurrency::ParkedCalls calls(2, 1);
  concurrency::WorkerPool web(1, 8);
  std::promise<std::string> caught;
  ASSERT_TRUE(OnWorker(web, [&] {
    try {
      calls.Run(7, [] { throw std::runtime_error("broken call"); });
      caught.set_value("nothing thrown");
    } catch (const std::runtime_error& e) {
      caught.set_value(e.what());
    }
  }));
  auto f = caught.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "broken call");
  EXPECT_EQ(calls.Held(7), 0);

  const std::thread::id here = std::this_thread::get_id();
  std::thread::id ran;
  EXPECT_EQ(calls.Run(7, [&] { ran = std::this_thread::get_id(); }), Outcome::kRan);
  EXPECT_EQ(ran, here);
  EXPECT_THROW(calls.Run(7, [] { throw std::runtime_error("in place"); }), std::runtime_error);
  EXPECT_EQ(calls.Held(7), 0);

  calls.Stop();
  std::promise<Outcome> after;
  bool called = false;
  ASSERT_TRUE(OnWorker(web, [&] { after.set_value(calls.Run(7, [&] { called = true; })); }));
  auto a = after.get_future();
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(a.get(), Outcome::kRefused);
  EXPECT_FALSE(called);
  EXPECT_EQ(calls.Held(7), 0);
  web.Stop();
}

}  // namespace
