// The script manager: engine choice by the category's runtime, the time
// limit on both engines, memory bombs, V8 runs taking turns (by user, with
// bounded waiting places, the wait spending the run's deadline), the
// failures of each step, and the store on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "context/context.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "scripting/runtime.hpp"
#include "support/manual_home.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"
#include "userscripts/manager.hpp"
#include "userscripts/run_gate.hpp"

namespace {

using namespace std::chrono_literals;
using userscripts::Value;
using userscripts::Variables;

struct TestApp : apps::BasicApp {
  std::string id;
  explicit TestApp(std::string i) : id(std::move(i)) {}
  std::string ID() const override { return id; }
};

// Engines registered in a registry of the test's own.
class Engines {
 public:
  Engines() {
    EXPECT_FALSE(scripting::InitPlatform());
    userscripts::RegisterEngine(v8engine::New({.heap_limit_bytes = std::size_t{32} << 20}));
    userscripts::RegisterEngine(isolateengine::New({.heap_limit_bytes = std::size_t{32} << 20}));
  }

 private:
  global::Installed<userscripts::internal::Registry> registry_ = userscripts::InstallRegistry();
};

TEST(Registry, PreferredLanguageFollowsWhatIsRegistered) {
  ASSERT_FALSE(scripting::InitPlatform());
  auto registry = userscripts::InstallRegistry();
  userscripts::RegisterEngine(isolateengine::New());
  EXPECT_EQ(userscripts::PreferredJSLanguage(), "Javascript (isolate)");
  EXPECT_EQ(userscripts::SupportedLanguages(), (std::vector<std::string>{"Javascript (isolate)"}));
  userscripts::RegisterEngine(v8engine::New());
  EXPECT_EQ(userscripts::PreferredJSLanguage(), "Javascript (v8)");
  EXPECT_EQ(userscripts::GetEngine("Javascript (v8)")->Language(), "Javascript (v8)");
  EXPECT_EQ(userscripts::GetEngine("Javascript (goja)"), nullptr);
}

TEST(Registry, ASecondEngineForALanguageIsFatal) {
  ASSERT_FALSE(scripting::InitPlatform());
  auto registry = userscripts::InstallRegistry();
  auto first = v8engine::New();
  userscripts::RegisterEngine(first);
  logging::Capture capture;  // keeps the fatal line from ending the test
  userscripts::RegisterEngine(v8engine::New());
  EXPECT_EQ(capture.FatalCount(), 1);
  EXPECT_TRUE(capture.Contains(logging::Level::kFatal,
                               R"x(userscripts: engine already registered for language "Javascript (v8)")x"));
  EXPECT_EQ(userscripts::GetEngine("Javascript (v8)"), first);
}

// Runtimes for category "v8" and "isolate"; the setup installs `started()`,
// which reports that the body runs, and the variable `vars` as a global.
class ManagerTest : public ::testing::Test {
 protected:
  userscripts::SetupFunc StartedSetup() {
    return [this](userscripts::ExecutionContext& ctx, std::uint64_t user_id, const Variables& vars) -> global::Error {
      if (auto err = ctx.SetGlobal("userId", Value(user_id))) return err;
      if (auto it = vars.find("fail"); it != vars.end()) return global::Error::New(it->second.As<std::string>());
      return ctx.SetFunction("started", [this](const std::vector<Value>&) -> global::Result<Value> {
        std::lock_guard lock(mu_);
        if (!started_set_) {
          started_set_ = true;
          started_.set_value();
        }
        return Value();
      });
    };
  }

  std::shared_ptr<userscripts::AppScriptManager> Manager() {
    return userscripts::NewAppScriptManager(
        app_, {userscripts::WithRuntime({.AppID = "journal", .Category = "v8", .Language = "Javascript (v8)",
                                         .Setup = StartedSetup()}),
               userscripts::WithRuntime({.AppID = "journal", .Category = "isolate",
                                         .Language = "Javascript (isolate)", .Setup = StartedSetup()})});
  }

  // A manager whose V8 category "outer" offers `nested(category)`, which
  // runs 'inner' in that category from inside the script.
  std::shared_ptr<userscripts::AppScriptManager> NestingManager() {
    nesting_ = userscripts::NewAppScriptManager(
        app_, {userscripts::WithRuntime(
                   {.AppID = "journal",
                    .Category = "outer",
                    .Language = "Javascript (v8)",
                    .Setup = [this](userscripts::ExecutionContext& ctx, std::uint64_t, const Variables&) {
                      return ctx.SetFunction("nested", [this](const std::vector<Value>& args) -> global::Result<Value> {
                        return nesting_->ExecuteBody(args.at(0).As<std::string>(), "'inner'", 1, {});
                      });
                    }}),
               userscripts::WithRuntime({.AppID = "journal", .Category = "v8", .Language = "Javascript (v8)"}),
               userscripts::WithRuntime({.AppID = "journal", .Category = "isolate",
                                         .Language = "Javascript (isolate)"})});
    return nesting_;
  }

  // Lets the next body's started() be waited for again.
  void ResetStarted() {
    started_set_ = false;
    started_ = {};
    started_future_ = started_.get_future();
  }

  // Waits (in real time, bounded) until the body called started().
  bool WaitStarted() { return started_future_.wait_for(20s) == std::future_status::ready; }

  Engines engines_;
  TestApp app_{"journal"};
  std::shared_ptr<userscripts::AppScriptManager> nesting_;
  std::mutex mu_;
  bool started_set_ = false;
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
};

TEST_F(ManagerTest, EndlessLoopEndsAtItsDeadlineOnBothEnginesAndV8RunsAgainAtOnce) {
  struct Case {
    std::string category, body;
  };
  const std::vector<Case> cases = {
      {"v8", "started(); for (;;) {}"},
      {"isolate", "started(); for (;;) {}"},
      // Stack overflows are catchable; a script that catches them forever
      // still ends at its deadline.
      {"v8", "function f() { try { f(); } catch (e) { f(); } } started(); f();"},
      {"isolate", "function f() { try { f(); } catch (e) { f(); } } started(); f();"},
  };
  for (const auto& [category, body] : cases) {
    SCOPED_TRACE(category + ": " + body);
    ResetStarted();
    clk::Fake fake(clk::FromUnix(1'700'000'000));
    clk::ScopedDefault use(fake);
    auto m = Manager();
    auto run = std::async(std::launch::async,
                          [&] { return m->ExecuteBodyWithDeadline(category, body, 1, {}, 2s); });
    ASSERT_TRUE(WaitStarted());
    fake.Advance(1999ms);
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << "ended before its deadline";
    fake.Advance(1ms);
    auto out = run.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "script exceeded its 2s execution deadline");
    EXPECT_TRUE(out.error().Is(userscripts::kErrPastDeadline));

    // The engine is free again: the next run neither waits nor inherits the
    // interrupt.
    auto next = m->ExecuteBodyWithDeadline(category, "6 * 7", 1, {}, 2s);
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(next->Is<double>() ? next->As<double>() : static_cast<double>(next->As<std::int64_t>()), 42.0);
  }
}

TEST_F(ManagerTest, ARunEndsWhenItsContextEndsOnBothEngines) {
  for (const std::string category : {"v8", "isolate"}) {
    SCOPED_TRACE(category);
    ResetStarted();
    auto m = Manager();
    auto [c, cancel] = context::WithCancel(context::Background());
    auto run = std::async(std::launch::async, [&, c = c] {
      return m->ExecuteBodyWithContext(c, category, "started(); for (;;) {}", 1, {}, std::chrono::hours(1));
    });
    ASSERT_TRUE(WaitStarted());
    cancel();
    auto out = run.get();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(global::errs::kCanceled)) << out.error().Text();

    // A context that is done already runs nothing.
    auto again = m->ExecuteBodyWithContext(c, category, "started(); 1", 1, {}, 2s);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(global::errs::kCanceled));
    // A live context changes nothing for a script that ends.
    auto fine = m->ExecuteBodyWithContext(context::Background(), category, "6 * 7", 1, {}, 2s);
    ASSERT_TRUE(fine.ok()) << fine.error().Text();
  }
}

TEST_F(ManagerTest, DeadlineFormatsTheLimitAsADuration) {
  // A script's own error that names the interrupt counts as the deadline.
  for (const auto& [limit, want] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {90s, "script exceeded its 1m30s execution deadline"},
           {250ms, "script exceeded its 250ms execution deadline"},
       }) {
    auto out = Manager()->ExecuteBodyWithDeadline("isolate", "throw new Error('execution deadline exceeded')", 1, {},
                                                  limit);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), want);
    EXPECT_TRUE(out.error().Is(userscripts::kErrPastDeadline));
  }
  // Without a limit the same error stays the script's own.
  auto out = Manager()->ExecuteBody("isolate", "throw new Error('execution deadline exceeded')", 1, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script error: Error: execution deadline exceeded");
  EXPECT_FALSE(out.error().Is(userscripts::kErrPastDeadline));
}

// Callers tell a run that overran its limit (the loops above, a script's
// own error naming the interrupt) from other failures by identity.
TEST_F(ManagerTest, OnlyARunPastItsLimitIsTheManagersSentinel) {
  auto other = Manager()->ExecuteBodyWithDeadline("v8", "throw new Error('boom')", 1, {}, 2s);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "script error: Error: boom");
  EXPECT_FALSE(other.error().Is(userscripts::kErrPastDeadline));
}

// The engine marks the deadline's interrupt itself, so a setup that words
// the failure of its preamble its own way (dropping the engine's text) still
// reports the limit, not an ordinary setup failure.
TEST_F(ManagerTest, ADeadlineInASetupThatRewordsTheFailureIsStillTheDeadline) {
  for (const std::string language : {"Javascript (v8)", "Javascript (isolate)"}) {
    SCOPED_TRACE(language);
    ResetStarted();
    clk::Fake fake(clk::FromUnix(1'700'000'000));
    clk::ScopedDefault use(fake);
    auto setup = [this](userscripts::ExecutionContext& ctx, std::uint64_t, const Variables&) -> global::Error {
      if (auto err = ctx.SetFunction("started", [this](const std::vector<Value>&) -> global::Result<Value> {
            started_.set_value();
            return Value();
          })) {
        return err;
      }
      if (auto err = ctx.Eval("started(); for (;;) {}")) return global::Error::WithCause("the preamble stopped", err);
      return {};
    };
    auto m = userscripts::NewAppScriptManager(
        app_, {userscripts::WithRuntime({.AppID = "journal", .Category = "slow", .Language = language,
                                         .Setup = setup})});
    auto run = std::async(std::launch::async, [&] { return m->ExecuteBodyWithDeadline("slow", "1", 1, {}, 2s); });
    ASSERT_TRUE(WaitStarted());
    fake.Advance(2s);
    auto out = run.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "script exceeded its 2s execution deadline");
    EXPECT_TRUE(out.error().Is(userscripts::kErrPastDeadline));
  }
}

TEST_F(ManagerTest, ALimitOfZeroIsNoLimitButTheCeilingStillHolds) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto m = Manager();
  auto run = std::async(std::launch::async,
                        [&] { return m->ExecuteBodyWithDeadline("v8", "started(); for (;;) {}", 1, {}, 0s); });
  ASSERT_TRUE(WaitStarted());
  fake.Advance(1h - 1s);
  // Only the ceiling can end it; it is far below an hour.
  auto out = run.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script error: script exceeded the run ceiling of 5m0s");
}

TEST_F(ManagerTest, MemoryBombEndsInAnErrorOnEveryEngine) {
  for (const std::string category : {"v8", "isolate"}) {
    SCOPED_TRACE(category);
    auto out = Manager()->ExecuteBody(category, "const a = []; for (;;) a.push(new Array(100000).fill(2.5));", 1, {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "script error: script ran out of memory (heap limit 32 MiB)");
    // The process lives and the engine runs the next script.
    auto next = Manager()->ExecuteBody(category, "'still here'", 1, {});
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(*next, Value("still here"));
  }
}

TEST_F(ManagerTest, TwoV8RunsStartedTogetherRunInTurn) {
  std::mutex log_mu;
  std::vector<std::string> log;
  std::latch first_inside(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto note = [&](const std::string& s) {
    std::lock_guard lock(log_mu);
    log.push_back(s);
  };
  auto m = userscripts::NewAppScriptManager(
      app_, {userscripts::WithRuntime(
                {.AppID = "journal",
                 .Category = "v8",
                 .Language = "Javascript (v8)",
                 .Setup = [&](userscripts::ExecutionContext& ctx, std::uint64_t user_id, const Variables&) {
                   const std::string who = user_id == 1 ? "first" : "second";
                   note(who + " setup");
                   ctx.OnDispose([&, who] { note(who + " disposed"); });
                   return ctx.SetFunction("hold", [&, who](const std::vector<Value>&) -> global::Result<Value> {
                     if (who == "first") {
                       first_inside.count_down();
                       released.wait();
                     }
                     return Value();
                   });
                 }})});
  auto first = std::async(std::launch::async, [&] { return m->ExecuteBody("v8", "hold(); 1", 1, {}); });
  first_inside.wait();
  auto second = std::async(std::launch::async, [&] { return m->ExecuteBody("v8", "hold(); 2", 2, {}); });
  // The second run waits for the first context; give it a moment to try.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  EXPECT_EQ(log, (std::vector<std::string>{"first setup", "first disposed", "second setup", "second disposed"}));
}

// Runs as tasks that continue through a queue on the test's thread, so the
// order in which they arrive and wake is exact.
class TaskRuns {
 public:
  // Starts `run` as a task that records the run's text value (or "name:
  // error") when it ends; true when it ended without parking.
  bool Start(const std::string& name, std::function<global::Result<Value>()> run) {
    return concurrency::StartTask(home_.Poster(), [this, name, run = std::move(run)] {
      auto out = run();
      if (!out.ok()) {
        log.push_back(name + ": " + out.error().Text());
      } else {
        log.push_back(out->Is<std::string>() ? out->As<std::string>() : "?");
      }
    });
  }
  void Drain() { home_.Drain(); }
  std::vector<std::string> log;

 private:
  testsupport::ManualHome home_;
};

TEST_F(ManagerTest, WaitingRunsTakeTurnsByUserAndSpendTheirDeadlineWaiting) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto m = Manager();
  auto held = userscripts::GetEngine("Javascript (v8)")->NewContext();  // a run of user 0 holds the engine
  ASSERT_TRUE(held.ok());
  auto [c, cancel] = context::WithCancel(context::Background());
  TaskRuns runs;
  auto plain = [&](const std::string& name, std::uint64_t user) {
    return runs.Start(name, [&m, name, user] { return m->ExecuteBody("v8", "'" + name + "'", user, {}); });
  };
  EXPECT_FALSE(plain("a1", 1));
  EXPECT_FALSE(plain("a2", 1));
  EXPECT_FALSE(runs.Start("timed", [&] { return m->ExecuteBodyWithDeadline("v8", "'timed'", 2, {}, 2s); }));
  EXPECT_FALSE(runs.Start("left", [&, c = c] {
    return m->ExecuteBodyWithContext(c, "v8", "'left'", 3, {}, std::chrono::hours(1));
  }));
  EXPECT_FALSE(plain("d1", 4));
  runs.Drain();
  EXPECT_TRUE(runs.log.empty());

  // The wait spends the run's own time: it ends at the deadline, not after it.
  fake.Advance(1999ms);
  runs.Drain();
  EXPECT_TRUE(runs.log.empty());
  fake.Advance(1ms);
  runs.Drain();
  EXPECT_EQ(runs.log, (std::vector<std::string>{"timed: script exceeded its 2s execution deadline"}));
  // A client that goes away ends its wait.
  cancel();
  runs.Drain();
  ASSERT_EQ(runs.log.size(), 2u);
  EXPECT_EQ(runs.log[1], "left: context canceled");

  // User 1's second run comes after user 4's first.
  (*held)->Dispose();
  runs.Drain();
  EXPECT_EQ(runs.log, (std::vector<std::string>{"timed: script exceeded its 2s execution deadline",
                                                "left: context canceled", "a1", "d1", "a2"}));
  EXPECT_EQ(concurrency::LiveTasks(), 0u);
}

TEST_F(ManagerTest, ARunBeyondItsUsersWaitingPlacesIsRefusedOnBothEngines) {
  struct Case {
    std::string category, language;
    std::size_t share;  // contexts one user may hold at once
  };
  const std::vector<Case> cases = {{"v8", "Javascript (v8)", 1},
                                   {"isolate", "Javascript (isolate)", isolateengine::kRunsAtOnce - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    auto m = Manager();
    auto engine = userscripts::GetEngine(c.language);
    std::vector<std::shared_ptr<userscripts::ExecutionContext>> held;
    for (std::size_t i = 0; i < c.share; ++i) {
      auto ctx = engine->NewContext({.user_id = 5});
      ASSERT_TRUE(ctx.ok());
      held.push_back(*ctx);
    }
    TaskRuns runs;
    for (std::size_t i = 0; i < userscripts::kMaxWaitingRunsPerUser; ++i) {
      EXPECT_FALSE(runs.Start("waits", [&] { return m->ExecuteBody(c.category, "'ran'", 5, {}); }));
    }
    EXPECT_TRUE(runs.Start("refused", [&] { return m->ExecuteBody(c.category, "'ran'", 5, {}); }));
    ASSERT_EQ(runs.log.size(), 1u);
    EXPECT_EQ(runs.log[0], "refused: too many scripts waiting to run: 8 of this user's scripts are waiting already");
    // Another user still gets a place, and where the engine has more than
    // one slot, the one left free.
    const bool at_once = runs.Start("other", [&] { return m->ExecuteBody(c.category, "'other ran'", 6, {}); });
    EXPECT_EQ(at_once, c.share > 1);
    for (auto& h : held) h->Dispose();
    runs.Drain();
    EXPECT_EQ(runs.log.size(), userscripts::kMaxWaitingRunsPerUser + 2);
    EXPECT_EQ(std::count(runs.log.begin(), runs.log.end(), "ran"), 8);
    EXPECT_EQ(std::count(runs.log.begin(), runs.log.end(), "other ran"), 1);
  }
}

TEST(ManagerFlood, OneUsersEndlessScriptsLeaveAnotherUsersRunItsTurnAtOnce) {
  // The server's engine: two shared isolates. A fake clock keeps every
  // deadline in the future, so only the flood can hold the second user up.
  ASSERT_FALSE(scripting::InitPlatform());
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto registry = userscripts::InstallRegistry();
  auto v8 = v8engine::New({}, {.slots = v8engine::kServerIsolates});
  userscripts::RegisterEngine(v8);
  TestApp app("journal");
  auto m = userscripts::NewAppScriptManager(
      app, {userscripts::WithRuntime({.AppID = "journal", .Category = "stats", .Language = "Javascript (v8)"})});

  auto [c, cancel] = context::WithCancel(context::Background());
  std::vector<std::future<global::Result<Value>>> flood;
  const std::size_t sent = 1 + userscripts::kMaxWaitingRunsPerUser;  // one runs, the rest wait
  for (std::size_t i = 0; i < sent; ++i) {
    flood.push_back(std::async(std::launch::async, [&, c = c] {
      return m->ExecuteBodyWithContext(c, "stats", "while (true) {}", 1, {}, 10s);
    }));
  }
  // Bounded real-time wait for the flood's threads to have arrived.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while ((v8->Gate().OfUser(1).running != 1 || v8->Gate().OfUser(1).waiting != sent - 1) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(v8->Gate().OfUser(1).running, 1u);
  ASSERT_EQ(v8->Gate().OfUser(1).waiting, sent - 1);

  auto refused = m->ExecuteBodyWithContext(c, "stats", "while (true) {}", 1, {}, 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(userscripts::kErrTooManyWaiting)) << refused.error().Text();

  auto other = m->ExecuteBodyWithDeadline("stats", "6 * 7", 2, {}, 10s);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(*other, Value(42.0));
  EXPECT_EQ(v8->Gate().OfUser(1).waiting, sent - 1) << "the flood is still there";

  cancel();
  for (auto& f : flood) {
    auto out = f.get();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(global::errs::kCanceled)) << out.error().Text();
  }
  EXPECT_EQ(v8->Gate().Total().running, 0u);
  EXPECT_EQ(v8->Gate().Total().waiting, 0u);
}

TEST_F(ManagerTest, AHostFunctionCannotWaitForItsOwnV8Run) {
  auto m = NestingManager();
  auto out = m->ExecuteBody("outer", "[nested('isolate'), (() => { try { nested('v8') } catch (e) { return e } })()]",
                            1, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // A fresh isolate may run inside; the shared one refuses instead of
  // waiting forever for the run that asks.
  EXPECT_EQ(*out, Value(userscripts::List{
                      Value("inner"),
                      Value("failed to create execution context: a script's host function cannot start a V8 run")}));
}

TEST_F(ManagerTest, AHostFunctionFindingTheIsolateEngineFullIsRefusedAtOnce) {
  auto m = NestingManager();
  // Every slot of the isolate engine is taken by other users' runs.
  auto engine = userscripts::GetEngine("Javascript (isolate)");
  std::vector<std::shared_ptr<userscripts::ExecutionContext>> held;
  for (std::uint64_t user : {7, 7, 7, 8}) {
    auto ctx = engine->NewContext({.user_id = user});
    ASSERT_TRUE(ctx.ok());
    held.push_back(*ctx);
  }
  // The host function runs with the outer isolate entered: waiting there
  // would park a task that holds it, so the nested run is refused instead.
  auto out = m->ExecuteBody("outer", "try { nested('isolate') } catch (e) { e }", 1, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value("too many scripts waiting to run: no free slot for a run that cannot wait"));
  held.back()->Dispose();
  out = m->ExecuteBody("outer", "nested('isolate')", 1, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value("inner"));
  for (auto& h : held) h->Dispose();
}

TEST_F(ManagerTest, EachStepFailsWithItsOwnText) {
  auto m = Manager();
  struct Case {
    std::string name;
    std::function<global::Result<Value>()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown category", [&] { return m->ExecuteBody("csv-import", "1", 1, {}); },
       R"(no runtime registered for category "csv-import")"},
      {"unknown language", [&] { return m->ExecuteBodyWithLanguage("v8", "1", "Lua", 1, {}); },
       R"(no engine registered for language "Lua")"},
      {"setup fails", [&] { return m->ExecuteBody("v8", "1", 1, {{"fail", Value("no account")}}); },
       "setup failed: no account"},
      {"body fails", [&] { return m->ExecuteBody("isolate", "null.x", 1, {}); },
       "script error: TypeError: Cannot read properties of null (reading 'x')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.want);
  }
  // A failed setup still disposes the V8 context: the next run gets one.
  auto next = m->ExecuteBody("v8", "typeof userId", 1, {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, Value("bigint"));
}

TEST_F(ManagerTest, LanguageArgumentChoosesTheEngineAndTheSetupStillRuns) {
  auto m = Manager();
  auto out = m->ExecuteBodyWithLanguage("v8", "[typeof userId, 3]", "Javascript (isolate)", 7, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The isolate engine passes a small uint64 as a number; V8 as a BigInt.
  EXPECT_EQ(*out, Value(userscripts::List{Value("number"), Value(3.0)}));
  out = m->ExecuteBodyWithLanguage("v8", "typeof userId", "", 7, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value("bigint"));
}

TEST_F(ManagerTest, RuntimesAreKeyedByCategoryAndALaterOptionReplaces) {
  auto m = userscripts::NewAppScriptManager(
      app_, {userscripts::WithRuntime({.AppID = "journal", .Category = "stats", .Language = "Javascript (v8)"}),
             userscripts::WithRuntime({.AppID = "journal", .Category = "stats", .Language = "Javascript (isolate)"})});
  auto rt = m->GetRuntime("stats");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->Language, "Javascript (isolate)");
  EXPECT_EQ(rt->Key(), "journal:stats");
  EXPECT_EQ(m->SupportedCategories(), (std::vector<std::string>{"stats"}));
  EXPECT_FALSE(m->GetRuntime("other"));
}

// Stored scripts on both databases.
class StoreTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dsn = GetParam() == db::Dialect::kSQLite ? (dir_ / "test.db").string() : dsn_;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(db::DialectName(GetParam()), dsn)));
    db::EnsureTable<userscripts::Script>();
  }

  userscripts::Script Row(std::string name, std::string category, std::string body) {
    return {.AppID = "ignored",
            .Category = std::move(category),
            .UserID = 999,
            .Name = std::move(name),
            .Description = "about " + name,
            .Language = "Javascript (isolate)",
            .Body = std::move(body),
            .Enabled = true};
  }

  global::Installed<db::MainState> main_ = db::InstallMainState();
  Engines engines_;
  TestApp journal_{"journal"};
  TestApp taxes_{"taxes"};
};

TEST_P(StoreTest, RowsAreScopedByAppAndUser) {
  auto journal = userscripts::NewAppScriptManager(journal_);
  auto taxes = userscripts::NewAppScriptManager(taxes_);
  auto h = db::MainDB();
  auto b = journal->Create(h, 1, Row("b", "stats", "1"));
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->AppID, "journal");
  EXPECT_EQ(b->UserID, 1u);
  EXPECT_NE(b->ID, 0u);
  EXPECT_FALSE(b->CreatedAt.IsZero());
  ASSERT_TRUE(journal->Create(h, 1, Row("a", "other", "2")).ok());
  ASSERT_TRUE(journal->Create(h, 2, Row("c", "stats", "3")).ok());
  ASSERT_TRUE(taxes->Create(h, 1, Row("d", "stats", "4")).ok());

  auto names = [](const global::Result<std::vector<userscripts::Script>>& r) {
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& s : *r) out.push_back(s.Name);
    }
    return out;
  };
  EXPECT_EQ(names(journal->List(h, 1, "")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(journal->List(h, 1, "stats")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(journal->List(h, 2, "")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(names(taxes->List(h, 1, "")), (std::vector<std::string>{"d"}));

  EXPECT_TRUE(journal->Get(h, 2, b->ID).error().Is(global::errs::kNotFound)) << "another user's row";
  EXPECT_TRUE(taxes->Get(h, 1, b->ID).error().Is(global::errs::kNotFound)) << "another app's row";
  EXPECT_TRUE(journal->Delete(h, 2, b->ID).Is(global::errs::kNotFound));
  EXPECT_TRUE(journal->Get(h, 1, b->ID).ok()) << "still there";
  EXPECT_FALSE(journal->Delete(h, 1, b->ID));
  EXPECT_TRUE(journal->Get(h, 1, b->ID).error().Is(global::errs::kNotFound));
}

TEST_P(StoreTest, UpdateWritesFiveColumnsOnly) {
  auto m = userscripts::NewAppScriptManager(journal_);
  auto h = db::MainDB();
  auto row = Row("old", "stats", "1");
  row.Seeded = true;
  row.SeededName = "example";
  row.Commands = "/run";
  auto made = m->Create(h, 1, row);
  ASSERT_TRUE(made.ok()) << made.error().Text();

  userscripts::Script change = Row("new", "other", "2");
  change.ID = made->ID;
  change.Description = "";
  change.Language = "Javascript (v8)";
  change.Enabled = false;
  change.Seeded = false;
  change.Commands = "";
  auto updated = m->Update(h, 1, change);
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  auto stored = m->Get(h, 1, made->ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "new");
  EXPECT_EQ(stored->Description, "") << "an empty description clears it";
  EXPECT_EQ(stored->Category, "other");
  EXPECT_EQ(stored->Language, "Javascript (v8)");
  EXPECT_EQ(stored->Body, "2");
  EXPECT_TRUE(stored->Enabled) << "kept";
  EXPECT_TRUE(stored->Seeded) << "kept";
  EXPECT_EQ(stored->SeededName, "example");
  EXPECT_EQ(stored->Commands, "/run");
  EXPECT_EQ(stored->CreatedAt, made->CreatedAt);

  EXPECT_TRUE(m->Update(h, 2, change).error().Is(global::errs::kNotFound)) << "another user's row";
}

TEST_P(StoreTest, StoredScriptsRunOnTheRuntimesEngine) {
  auto m = userscripts::NewAppScriptManager(
      journal_, {userscripts::WithRuntime({.AppID = "journal", .Category = "stats", .Language = "Javascript (v8)"})});
  auto h = db::MainDB();
  // The row names the isolate engine; the category's runtime decides.
  auto on_v8 = m->Create(h, 1, Row("n", "stats", "3"));
  auto orphan = m->Create(h, 1, Row("o", "csv-import", "3"));
  ASSERT_TRUE(on_v8.ok() && orphan.ok());

  auto out = m->Execute(on_v8->ID, 1, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value(3.0)) << "V8 gives every number as a double";

  out = m->ExecuteWithDeadline(orphan->ID, 1, {}, 2s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), R"(no runtime registered for category "csv-import")");

  out = m->Execute(on_v8->ID, 2, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script not found: record not found");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
