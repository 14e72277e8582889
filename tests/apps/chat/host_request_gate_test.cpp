// The gate of calls to hosts that users' requests wait for: a user's share,
// requests parked while their calls run, and a call that throws.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/host_requests.hpp"
#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;
using Answer = global::Result<httpclient::HTTPResponse>;

bool WaitFor(const std::function<bool()>& ok) {
  for (int i = 0; i < 3000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Requests are tasks on one web worker. Five of user 1 and one of user 2
// call a host that answers only when told: four of user 1 and the one of
// user 2 wait for it, parked, while the worker still serves other work;
// user 1's fifth is refused at once.
TEST(ChatHostRequestGate, ParksRequestsWhileTheirCallsRunAndHoldsAUserToFour) {
  chat::HostRequestGate gate;
  concurrency::WorkerPool web(1, 64);
  std::promise<void> host_answers;
  std::shared_future<void> answered = host_answers.get_future().share();
  std::atomic<int> calling{0};
  auto send = [&]() -> Answer {
    ++calling;
    answered.wait();
    return httpclient::HTTPResponse{.status_code = 200};
  };
  const std::vector<std::uint64_t> users{1, 1, 1, 1, 2, 1};
  std::vector<std::promise<Answer>> answers(users.size());
  std::vector<std::future<Answer>> got;
  for (auto& a : answers) got.push_back(a.get_future());
  for (std::size_t i = 0; i < users.size(); ++i) {
    ASSERT_TRUE(web.Submit([&, i] {
      concurrency::StartTask(web.PinnedToCurrentWorker(), [&, i] { answers[i].set_value(gate.Run(users[i], send)); });
    }));
    if (i < 5) ASSERT_TRUE(WaitFor([&] { return calling.load() == static_cast<int>(i) + 1; })) << "call " << i;
  }
  ASSERT_EQ(got[5].wait_for(30s), std::future_status::ready) << "the fifth of user 1 waits";
  Answer refused = got[5].get();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(chat::kHostRequestsBusy));
  EXPECT_EQ(gate.Held(1), 4);
  EXPECT_EQ(gate.Held(2), 1);
  std::promise<void> served;
  ASSERT_TRUE(web.Submit([&] { served.set_value(); }));
  EXPECT_EQ(served.get_future().wait_for(30s), std::future_status::ready) << "the worker waits on the host";

  host_answers.set_value();
  for (std::size_t i = 0; i < 5; ++i) {
    Answer a = got[i].get();
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->status_code, 200);
  }
  EXPECT_EQ(gate.Held(1), 0);
  EXPECT_EQ(gate.Held(2), 0);
  web.Stop();
}

// A call that throws still wakes its request, with an error, and gives the
// share back; outside a task the call runs on the calling thread.
TEST(ChatHostRequestGate, ACallThatThrowsWakesItsRequestAndACallOutsideATaskRunsInPlace) {
  chat::HostRequestGate gate;
  concurrency::WorkerPool web(1, 8);
  std::promise<Answer> answer;
  ASSERT_TRUE(web.Submit([&] {
    concurrency::StartTask(web.PinnedToCurrentWorker(), [&] {
      answer.set_value(gate.Run(7, []() -> Answer { throw std::runtime_error("broken call"); }));
    });
  }));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  Answer a = f.get();
  ASSERT_FALSE(a.ok());
  EXPECT_FALSE(a.error().Is(chat::kHostRequestsBusy));
  EXPECT_EQ(gate.Held(7), 0);

  const std::thread::id here = std::this_thread::get_id();
  std::thread::id ran;
  Answer inline_answer = gate.Run(7, [&]() -> Answer {
    ran = std::this_thread::get_id();
    return httpclient::HTTPResponse{.status_code = 204};
  });
  ASSERT_TRUE(inline_answer.ok());
  EXPECT_EQ(inline_answer->status_code, 204);
  EXPECT_EQ(ran, here);
  web.Stop();
}

// The second each POST is signed with: a repeat of the same request within
// a second moves one second on, up to the lead, while any other request,
// or the same one once the clock has passed, signs with the clock's.
TEST(ChatHostRequestGate, ARepeatedRequestSignsWithTheNextFreeSecond) {
  chat::HostRequestGate gate;
  constexpr std::int64_t t = 1'900'000'000;
  constexpr std::int64_t lead = chat::HostRequestGate::kSigningLead;
  struct Step {
    const char* what;
    std::string key, path, body;
    std::int64_t now, want;
  };
  const std::vector<Step> steps{
      {"first", "k1", "/p", "{}", t, t},
      {"repeat in the same second", "k1", "/p", "{}", t, t + 1},
      {"another body", "k1", "/p", "{\"a\":1}", t, t},
      {"another path", "k1", "/q", "{}", t, t},
      {"another key", "k2", "/p", "{}", t, t},
      {"body and path joined alike", "k1", "/p{", "}", t, t},
      {"a third repeat", "k1", "/p", "{}", t, t + 2},
      {"up to the lead", "k1", "/p", "{}", t, t + lead},
      {"no further", "k1", "/p", "{}", t, t + lead},
      {"the clock catches up", "k1", "/p", "{}", t + lead, t + lead + 1},
      {"long after", "k1", "/p", "{}", t + 60, t + 60},
  };
  for (const Step& s : steps) EXPECT_EQ(gate.SigningSecond(s.key, s.path, s.body, s.now), s.want) << s.what;
}

}  // namespace
