// The executer: wiring checks, trigger rules, error handling, the idle end
// on an injected clock, cancellation during a full-queue wait, injections
// from tasks that park on a full queue, and a stress run in which every
// queue is full.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "apps/datapipes/test_nodes.hpp"
#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace pipetest;
using std::chrono::milliseconds;

struct Reported {
  std::uint64_t instance;
  std::string node;
  std::string text;
};

// Callbacks of one run, safe to read from the test thread.
struct Probe {
  std::mutex mu;
  std::vector<Reported> errors;
  std::vector<SignalTrace> traces;
  std::atomic<int> exits{0};

  std::shared_ptr<Executer> Make(const clk::Clock& clock) {
    return NewExecuter(
        OnSignal([this](const SignalTrace& t) {
          std::lock_guard lk(mu);
          traces.push_back(t);
        }),
        WithOnExit([this] { exits.fetch_add(1); }),
        WithErrorReporter([this](std::uint64_t i, const std::string& n, const global::Error& e) {
          std::lock_guard lk(mu);
          errors.push_back({i, n, e.Text()});
        }),
        WithClock(clock));
  }
  std::vector<Reported> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }
  std::size_t Traces() {
    std::lock_guard lk(mu);
    return traces.size();
  }
};

TEST(Executer, RefusesWiringWithoutSourcesOrWithMissingTargets) {
  struct Case {
    std::string name;
    std::function<void(Graph&)> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ring",
       [](Graph& g) {
         g.Add("a");
         g.Add("b");
         g.Wire("a", "out", "b", "in");
         g.Wire("b", "out", "a", "in");
       },
       "pipeline needs at least one source node (a node with no input connections)"},
      {"self loop only",
       [](Graph& g) {
         g.Add("a");
         g.Wire("a", "out", "a", "in");
       },
       "pipeline needs at least one source node (a node with no input connections)"},
      {"missing port",
       [](Graph& g) {
         g.Add("a");
         g.Add("b").AddInput("in");
         g.Find("a").AddOutput("out", {PortConnection{"b", "other"}});
       },
       "invalid connection: node a outputs to non-existent port other on node b"},
      {"missing node",
       [](Graph& g) {
         g.Add("a").AddOutput("out", {PortConnection{"ghost", "in"}});
       },
       "invalid connection: node a outputs to non-existent node ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::Fake fake;
    Probe probe;
    auto ex = probe.Make(fake);
    Graph g;
    c.build(g);
    g.MoveInto(*ex);
    global::Error err = ex->Execute();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(ex->Context().IsDone());  // nothing started, nothing to end
  }
}

TEST(Executer, OnAllRunsOnceEveryInputHasANewValue) {
  clk::Fake fake;
  Probe probe;
  auto ex = probe.Make(fake);
  auto sink = std::make_shared<RecordingSink>();
  Graph g;
  g.Add("src", std::make_shared<FuncProcessor>([](const context::Context&, Node& n) {
    n.Emit("a", Value(1));
    n.Emit("a", Value(2));
    n.Emit("b", Value("x"));
    n.Emit("a", Value(3));  // a new a alone does not fire again
    return global::Error{};
  }));
  g.Add("join", sink).SetTriggerMode(TriggerMode::kOnAll);
  g.Wire("src", "a", "join", "a");
  g.Wire("src", "b", "join", "b");
  g.MoveInto(*ex);
  ASSERT_FALSE(ex->Execute());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.Traces() == 4 && ex->ActiveUnits() == 0; }));
  auto calls = sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].firing, "b");
  EXPECT_EQ(calls[0].inputs.at("a").String(), "2");
  EXPECT_EQ(calls[0].inputs.at("b").String(), "x");
  // Every delivery is traced, also those that did not run the node.
  EXPECT_EQ(probe.Traces(), 4u);
  ex->Stop();
}

TEST(Executer, EndsOneSecondAfterTheLastWorkAndCallsExitOnce) {
  clk::Fake fake;
  Probe probe;
  auto ex = probe.Make(fake);
  auto left = std::make_shared<RecordingSink>();
  auto right = std::make_shared<RecordingSink>();
  Graph g;
  g.Add("start", ScriptedSource({Value(datapipes::StartSignal{})}));
  g.Add("left", left);
  g.Add("right", right);
  g.Add("lonely", ScriptedSource({Value(1)}, "unwired"));  // a source whose signal disappears
  g.Wire("start", "out", "left", "in");
  g.Wire("start", "out", "right", "in");
  g.MoveInto(*ex);
  ASSERT_FALSE(ex->Execute());
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return left->Count() == 1 && right->Count() == 1 && ex->ActiveUnits() == 0 && fake.PendingTimers() > 0; }));
  fake.Advance(milliseconds(999));
  EXPECT_FALSE(ex->Context().IsDone());
  fake.Advance(milliseconds(1));
  EXPECT_TRUE(ex->Context().IsDone());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.exits.load() == 1; }));
  ex->Stop();
  ex.reset();  // joins every task
  EXPECT_EQ(probe.exits.load(), 1);
  EXPECT_EQ(left->Calls()[0].firing, "in");
}

TEST(Executer, APersistentNodeKeepsTheRunAlive) {
  clk::Fake fake;
  Probe probe;
  auto ex = probe.Make(fake);
  auto sink = std::make_shared<RecordingSink>();
  Graph g;
  auto lone = std::make_shared<RecordingSink>();
  g.Add("timer", ScriptedSource({Value(1)})).SetPersistent(true);
  g.Add("sink", sink);
  g.Add("lone", lone);  // no connection at all: a source, run once
  g.Wire("timer", "out", "sink", "in");
  g.MoveInto(*ex);
  ASSERT_FALSE(ex->Execute());
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return sink->Count() == 1 && lone->Count() == 1 && ex->ActiveUnits() == 0; }));
  EXPECT_EQ(lone->Calls()[0].firing, "");  // a start call has no firing port
  EXPECT_TRUE(lone->Calls()[0].inputs.empty());
  fake.Advance(std::chrono::hours(1));
  EXPECT_FALSE(ex->Context().IsDone());
  EXPECT_EQ(probe.exits.load(), 0);
  ex->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.exits.load() == 1; }));
}

TEST(Executer, FailuresAreReportedEmittedAndStopOnlyUnderTheStopPolicy) {
  struct Case {
    std::string name;
    std::shared_ptr<NodeProcessor> processor;
    OnErrorPolicy policy;
    std::string reported;
    bool emitted;  // the text reaches the node wired to "error"
    bool stops;
  };
  const std::vector<Case> cases = {
      {"error, continue", Failing("no quote"), OnErrorPolicy::kOnErrorContinue, "no quote", true, false},
      {"error, stop", Failing("no quote"), OnErrorPolicy::kOnErrorStop, "no quote", true, true},
      {"throw, continue", Thrower("boom"), OnErrorPolicy::kOnErrorContinue, "node worker panicked: boom", false,
       false},
      {"throw, stop", Thrower("boom"), OnErrorPolicy::kOnErrorStop, "node worker panicked: boom", false, true},
      {"other policy values continue", Failing("no quote"), static_cast<OnErrorPolicy>(5), "no quote", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::Fake fake;
    Probe probe;
    auto ex = probe.Make(fake);
    auto errors = std::make_shared<RecordingSink>();
    auto keep_alive = std::make_shared<RecordingSink>();
    Graph g;
    g.Add("src", ScriptedSource({Value(1), Value(2)}));
    g.Add("worker", c.processor).SetOnError(c.policy);
    g.Add("errors", errors);
    g.Add("pulse", ScriptedSource({})).SetPersistent(true);
    g.Wire("src", "out", "worker", "in");
    g.Wire("worker", "error", "errors", "in");
    g.MoveInto(*ex);
    ASSERT_FALSE(ex->Execute());
    if (c.stops) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.exits.load() == 1; }));
    } else {
      // The failing node keeps receiving: both signals are processed.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.Errors().size() == 2 && ex->ActiveUnits() == 0; }));
      EXPECT_FALSE(ex->Context().IsDone());
    }
    auto reported = probe.Errors();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported[0].instance, 7u);
    EXPECT_EQ(reported[0].node, "worker");
    EXPECT_EQ(reported[0].text, c.reported);
    EXPECT_TRUE(ex->FindNode("worker")->IsErrored());
    if (c.emitted && !c.stops) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return errors->Count() == 2; }));
      EXPECT_EQ(errors->Calls()[0].inputs.at("in").String(), "no quote");
    }
    if (c.stops) {
      // Cancelled: a later wait of any task ends at once.
      EXPECT_TRUE(ex->Context().IsDone());
      ex.reset();
      continue;
    }
    if (!c.emitted) {
      ex->Stop();
      ex.reset();
      EXPECT_EQ(errors->Count(), 0);
      continue;
    }
    ex->Stop();
  }
}

TEST(Executer, CancellingDuringAFullQueueWaitEndsTheRun) {
  clk::Fake fake;
  Probe probe;
  auto ex = probe.Make(fake);
  std::atomic<bool> source_returned{false};
  std::atomic<int> sent{0};
  Graph g;
  g.Add("src", std::make_shared<FuncProcessor>([&](const context::Context&, Node& n) {
    for (int i = 0; i < 1000; ++i) {
      n.Emit("out", Value(i));
      sent.fetch_add(1);
    }
    source_returned = true;
    return global::Error{};
  }));
  g.Add("stuck", Blocker());
  g.Wire("src", "out", "stuck", "in");
  g.MoveInto(*ex);
  ASSERT_FALSE(ex->Execute());
  // One signal is in the blocked processor, a hundred in its queue, and the
  // source waits to deliver the next one.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent.load() == 101; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(sent.load(), 101);
  EXPECT_FALSE(source_returned.load());
  ex->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.exits.load() == 1 && source_returned.load(); }));
  // Signals after the cancellation are lost, not delivered.
  EXPECT_EQ(sent.load(), 1000);
  ex.reset();
  // Nothing queued is taken once the run is cancelled.
  EXPECT_EQ(probe.Traces(), 1u);
}

// Requests inject into a node whose queue is full, each as a task on a pool
// of two workers. They park instead of holding the workers, so other work
// still runs; one whose wait runs out fails and its signal never arrives;
// once the node drains, every other signal arrives exactly once.
TEST(Executer, InjectionsFromTasksParkOnAFullQueueAndArriveOnce) {
  constexpr int kInjections = 160;
  clk::Fake fake;
  Probe probe;
  auto ex = probe.Make(fake);
  std::atomic<bool> open{false};
  std::mutex mu;
  std::vector<std::int64_t> seen;
  Graph g;
  g.Add("form");
  g.Add("gate", std::make_shared<FuncProcessor>([&](const context::Context& c, Node& n) {
    while (!open.load() && !c.IsDone()) std::this_thread::sleep_for(milliseconds(1));
    const Value v = n.GetInputValue("in");
    std::lock_guard lk(mu);
    seen.push_back(v.Int() != nullptr ? *v.Int() : -100);
    return global::Error{};
  }));
  g.Wire("form", "trigger", "gate", "in");
  g.MoveInto(*ex);
  ASSERT_FALSE(ex->Execute());
  Node* form = ex->FindNode("form");
  ASSERT_NE(form, nullptr);

  concurrency::WorkerPool pool(2, 512);
  std::vector<global::Error> results(kInjections);
  std::atomic<int> finished{0};
  auto inject = [&](int i, const context::Context& c, global::Error* out) {
    return pool.Submit([&, i, c, out] {
      concurrency::StartTask(pool.PinnedToCurrentWorker(), [&, i, c, out] {
        *out = form->InjectSignal("trigger", Value(i), c);
        ++finished;
      });
    });
  };
  for (int i = 0; i < kInjections; ++i) ASSERT_TRUE(inject(i, context::Background(), &results[i]));
  // One signal is in the gate's call and a hundred in its queue.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return finished.load() == 101; })) << finished.load();
  auto [late, cancel] = context::WithTimeout(context::Background(), milliseconds(50));
  global::Error late_err;
  ASSERT_TRUE(inject(-1, late, &late_err));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return finished.load() == 102; }));
  EXPECT_TRUE(late_err.Is(global::errs::kDeadline)) << late_err.Text();
  std::promise<void> served;
  ASSERT_TRUE(pool.Submit([&] { served.set_value(); }));
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the parked injections hold the workers";
  EXPECT_EQ(finished.load(), 102);

  open = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() >= static_cast<std::size_t>(kInjections);
  }));
  pool.Stop();
  for (const auto& err : results) EXPECT_TRUE(err.Ok()) << err.Text();
  std::this_thread::sleep_for(milliseconds(20));
  std::lock_guard lk(mu);
  std::vector<std::int64_t> want(kInjections);
  std::iota(want.begin(), want.end(), 0);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
}

// Ten sources of 10,000 signals each. Every source feeds its own slow
// relay and the shared hub directly (fan-out); every relay feeds the hub
// too (fan-in), and the hub feeds one slow sink, so all queues run full.
// Every signal must arrive: 10 x 10,000 x 2 at the sink. Repeated
// PIPES_STRESS_ROUNDS times (default 3; the
// thread-sanitizer build runs it with more).
TEST(ExecuterStress, EverySignalArrivesThroughFullQueues) {
  const char* env = std::getenv("PIPES_STRESS_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 3;
  constexpr int kSources = 10;
  constexpr int kSignals = 10'000;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    clk::Fake fake;
    Probe probe;
    auto ex = NewExecuter(WithOnExit([&] { probe.exits.fetch_add(1); }), WithClock(fake));
    auto sink = std::make_shared<SlowCounter>(200);
    Graph g;
    g.Add("hub", std::make_shared<SlowCounter>(0, true));
    g.Add("sink", sink);
    g.Wire("hub", "out", "sink", "in");
    for (int i = 0; i < kSources; ++i) {
      std::string s = "s" + std::to_string(i), r = "r" + std::to_string(i);
      g.Add(s, CountingSource(kSignals));
      g.Add(r, std::make_shared<SlowCounter>(100, true));
      g.Wire(s, "out", r, "in");
      g.Wire(s, "out", "hub", "direct");
      g.Wire(r, "out", "hub", "relayed");
    }
    g.MoveInto(*ex);
    ASSERT_FALSE(ex->Execute());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sink->Count() == kSources * kSignals * 2; },
                                       std::chrono::seconds(120)))
        << "arrived " << sink->Count();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ex->ActiveUnits() == 0 && fake.PendingTimers() > 0; }));
    fake.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return probe.exits.load() == 1; }));
  }
}

}  // namespace
