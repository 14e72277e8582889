#include "agentcore/inbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agentcore/confirm.hpp"
#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "context/context.hpp"
#include "crypto/hex.hpp"

namespace {

using agentcore::Inbox;
using agentcore::QueuedMessage;

TEST(Inbox, QueuedPromptsKeepIdsAndOrder) {
  struct Step {
    const char* name;
    std::function<void(Inbox&)> act;
    std::vector<QueuedMessage> want;
  };
  Inbox in;
  EXPECT_EQ(in.PushQueued("one"), 1u);
  EXPECT_EQ(in.PushQueued("two"), 2u);
  EXPECT_TRUE(in.RemoveQueued(1));
  EXPECT_EQ(in.PushQueued("three"), 3u);
  const std::vector<Step> steps = {
      {"after removing 1", [](Inbox&) {}, {{2, "two"}, {3, "three"}}},
      {"replace keeps place and id", [](Inbox& i) { EXPECT_TRUE(i.ReplaceQueued(2, "TWO")); },
       {{2, "TWO"}, {3, "three"}}},
      {"unknown ids change nothing",
       [](Inbox& i) {
         EXPECT_FALSE(i.ReplaceQueued(1, "x"));
         EXPECT_FALSE(i.TakeQueued(9).second);
         EXPECT_FALSE(i.RemoveQueued(1));
       },
       {{2, "TWO"}, {3, "three"}}},
      {"take pulls one forward",
       [](Inbox& i) {
         auto [m, ok] = i.TakeQueued(3);
         EXPECT_TRUE(ok);
         EXPECT_EQ(m, (QueuedMessage{3, "three"}));
       },
       {{2, "TWO"}}},
      {"ids are never reused", [](Inbox& i) { EXPECT_EQ(i.PushQueued("four"), 4u); }, {{2, "TWO"}, {4, "four"}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act(in);
    EXPECT_EQ(in.Queued(), s.want);
  }
  EXPECT_EQ(in.DrainQueued(), (std::vector<std::string>{"TWO", "four"}));
  EXPECT_TRUE(in.Queued().empty());
}

TEST(Inbox, SteeringAndLength) {
  Inbox in;
  EXPECT_TRUE(in.DrainSteer().empty());
  EXPECT_TRUE(in.DrainQueued().empty());
  in.PushSteer("a");
  in.PushSteer("b");
  in.PushQueued("q");
  EXPECT_EQ(in.Len(), 3u);
  EXPECT_EQ(in.DrainSteer(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in.Len(), 1u);
}

TEST(Inbox, RefusesEntriesPastItsCap) {
  Inbox in;
  for (std::size_t i = 1; i < agentcore::kMaxInboxEntries; ++i) ASSERT_EQ(in.PushQueued("q"), i);
  for (std::size_t i = 0; i < agentcore::kMaxInboxEntries; ++i) ASSERT_TRUE(in.PushSteer("s"));
  const std::uint64_t last = in.PushQueued("last");
  EXPECT_EQ(last, agentcore::kMaxInboxEntries);
  EXPECT_EQ(in.PushQueued("over"), 0u);
  EXPECT_FALSE(in.PushSteer("over"));
  EXPECT_EQ(in.Len(), 2 * agentcore::kMaxInboxEntries);
  // A freed place takes the next id; the refused push used none.
  EXPECT_TRUE(in.RemoveQueued(1));
  EXPECT_EQ(in.PushQueued("again"), agentcore::kMaxInboxEntries + 1);
}

// A gate on a fake clock; Ask runs on a thread of its own, as the run
// engine's task would, and reports its result through `result`.
struct GateFixture {
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  std::mutex mu;
  std::vector<std::string> notified;
  agentcore::ConfirmationGate gate{{.timeout = std::chrono::hours(1),
                                    .notify =
                                        [this](const agentcore::ConfirmRequest& r) {
                                          std::lock_guard lk(mu);
                                          notified.push_back(r.ConfirmID);
                                        },
                                    .clock = &clock}};

  agentcore::ConfirmRequest Request(std::uint64_t user) {
    auto r = gate.NewRequest(user, "s1", "bash", "Run?", {{.Label = "Command", .Value = "ls", .Code = true}});
    EXPECT_TRUE(r.ok());
    return *r;
  }
  // Starts Ask and returns once its timer is armed.
  std::thread AskAsync(const context::Context& c, const agentcore::ConfirmRequest& r,
                       std::pair<agentcore::Decision, global::Error>& result) {
    std::thread t([&, c, r] { result = gate.Ask(c, r); });
    // Real time only bounds a broken Ask; the test's time is the fake clock.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.PendingTimers() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(clock.PendingTimers(), 1u) << "Ask never armed its timer";
    return t;
  }
};

TEST(ConfirmationGate, DecisionsTimeoutsAndCancellation) {
  struct Case {
    const char* name;
    std::function<void(GateFixture&, const agentcore::ConfirmRequest&, context::CancelFn&)> act;
    std::string want_decision;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"allowed once",
       [](GateFixture& f, const agentcore::ConfirmRequest& r, context::CancelFn&) {
         EXPECT_TRUE(f.gate.Pending(r.ConfirmID));
         EXPECT_TRUE(f.gate.Resolve(r.ConfirmID, 7, "allowedOnce"));
       },
       "allowedOnce", ""},
      {"a third decision word is refused and leaves it pending",
       [](GateFixture& f, const agentcore::ConfirmRequest& r, context::CancelFn&) {
         EXPECT_FALSE(f.gate.Resolve(r.ConfirmID, 7, "allowed"));
         EXPECT_FALSE(f.gate.Resolve(r.ConfirmID, 7, "cancelled"));
         EXPECT_TRUE(f.gate.Pending(r.ConfirmID));
         EXPECT_TRUE(f.gate.Resolve(r.ConfirmID, 7, "rejected"));
       },
       "rejected", ""},
      {"another user cannot answer, the right one still can",
       [](GateFixture& f, const agentcore::ConfirmRequest& r, context::CancelFn&) {
         EXPECT_FALSE(f.gate.Resolve(r.ConfirmID, 8, "allowedOnce"));
         EXPECT_TRUE(f.gate.Pending(r.ConfirmID));
         EXPECT_TRUE(f.gate.Resolve(r.ConfirmID, 7, "allowedOnce"));
         EXPECT_FALSE(f.gate.Resolve(r.ConfirmID, 7, "rejected"));
       },
       "allowedOnce", ""},
      {"the timeout rejects",
       [](GateFixture& f, const agentcore::ConfirmRequest& r, context::CancelFn&) {
         f.clock.Advance(std::chrono::minutes(59));
         EXPECT_TRUE(f.gate.Pending(r.ConfirmID));
         f.clock.Advance(std::chrono::minutes(1));
       },
       "rejected", ""},
      {"an ended context cancels",
       [](GateFixture&, const agentcore::ConfirmRequest&, context::CancelFn& cancel) { cancel(); }, "cancelled",
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture f;
    auto req = f.Request(7);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::pair<agentcore::Decision, global::Error> result;
    std::thread asker = f.AskAsync(ctx, req, result);
    c.act(f, req, cancel);
    asker.join();
    EXPECT_EQ(result.first, c.want_decision);
    EXPECT_EQ(result.second ? result.second.Text() : "", c.want_err);
    EXPECT_FALSE(f.gate.Pending(req.ConfirmID));
    EXPECT_FALSE(f.gate.Resolve(req.ConfirmID, 7, "allowedOnce")) << "a late answer must be refused";
    EXPECT_EQ(f.clock.PendingTimers(), 0u) << "the timer must be stopped";
    EXPECT_EQ(f.notified, std::vector<std::string>{req.ConfirmID});
  }
}

TEST(ConfirmationGate, AskInsideATaskParksTheTaskNotTheThread) {
  GateFixture f;
  auto req = f.Request(7);
  std::vector<std::function<void()>> queued;  // the task's home: run by hand on this thread
  std::mutex qmu;
  concurrency::Home home = [&](std::function<void()> fn) {
    std::lock_guard lk(qmu);
    queued.push_back(std::move(fn));
  };
  std::string got;
  const bool finished = concurrency::StartTask(home, [&] { got = f.gate.Ask(context::Background(), req).first; });
  ASSERT_FALSE(finished) << "Ask must suspend the task";
  EXPECT_TRUE(f.gate.Pending(req.ConfirmID));
  EXPECT_TRUE(f.gate.Resolve(req.ConfirmID, 7, "allowedOnce"));
  for (;;) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(qmu);
      run.swap(queued);
    }
    if (run.empty()) break;
    for (auto& fn : run) fn();
  }
  EXPECT_EQ(got, "allowedOnce");
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(ConfirmationGate, ConfirmIdsComeFromTheRandomSource) {
  GateFixture f;
  auto a = f.Request(1), b = f.Request(1);
  EXPECT_EQ(a.ConfirmID.size(), 24u);
  EXPECT_EQ(a.ConfirmID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.ConfirmID, b.ConfirmID);
  EXPECT_FALSE(f.gate.Pending(a.ConfirmID)) << "NewRequest must not register";

  agentcore::ConfirmationGate fixed({.random = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
    return true;
  }});
  EXPECT_EQ(fixed.NewRequest(1, "s", "t", "x", {})->ConfirmID, "a0a1a2a3a4a5a6a7a8a9aaab");

  agentcore::ConfirmationGate broken({.random = [](std::span<std::uint8_t>) { return false; }});
  auto r = broken.NewRequest(1, "s", "t", "x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "generate confirm id: random source unavailable");
}

}  // namespace
