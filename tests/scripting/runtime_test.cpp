// The V8 runtime's bounds: an interrupt ends only its own run, the heap cap
// ends a script without ending the process, deep recursion is a catchable
// RangeError, and the ceiling ends a run that nothing else stops. Isolates
// given back to the pool come back with nothing of their last use, and only
// those whose code was never terminated come back at all. Array buffers
// have a cap of their own, and scripts get no WebAssembly memory.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/cpus.hpp"
#include "context/context.hpp"
#include "scripting/runtime.hpp"
#include "support/threads_named.hpp"

namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    auto iso = scripting::Isolate::New({.heap_limit_bytes = std::size_t{32} << 20});
    ASSERT_TRUE(iso.ok()) << iso.error().Text();
    iso_ = *iso;
  }

  // Runs `source` in a fresh context under `run`; the value's string form or
  // the error's text.
  std::string Eval(scripting::Run& run, const std::string& source) {
    scripting::Lock lock(*iso_);
    auto ctx = iso_->FreshContext();
    v8::Context::Scope in(ctx);
    auto out = run.Execute(ctx, "test.js", source);
    if (!out.ok()) return "error: " + out.error().Text();
    return scripting::ToText(lock.V8(), *out);
  }

  std::shared_ptr<scripting::Run> NewRun() { return std::make_shared<scripting::Run>(iso_); }

  // Takes isolates with `o` until the given-back `raw` comes out of the pool
  // again (it is prepared on a worker thread first); none after 10 s.
  static std::shared_ptr<scripting::Isolate> TakeBack(v8::Isolate* raw, const scripting::IsolateOptions& o) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto iso = scripting::Isolate::Fresh(o);
      if (!iso.ok()) return nullptr;
      if ((*iso)->V8() == raw && (*iso)->Uses() > 1) return *iso;
      std::this_thread::sleep_for(1ms);  // the worker's turn
    }
    return nullptr;
  }

  // Runs an endless loop in iso_ on another thread and interrupts it once
  // the loop has begun; the run's outcome.
  std::string InterruptRunningLoop() {
    auto run = NewRun();
    std::int32_t started = 0;
    auto result = std::async(std::launch::async, [&] {
      scripting::Lock lock(*iso_);
      auto ctx = iso_->FreshContext();
      v8::Context::Scope in(ctx);
      auto store = v8::SharedArrayBuffer::NewBackingStore(&started, sizeof started, v8::BackingStore::EmptyDeleter,
                                                          nullptr);
      auto shared = v8::SharedArrayBuffer::New(lock.V8(), std::move(store));
      EXPECT_TRUE(ctx->Global()->Set(ctx, v8::String::NewFromUtf8Literal(lock.V8(), "started"), shared).FromJust());
      auto out = run->Execute(ctx, "loop.js", "Atomics.store(new Int32Array(started), 0, 1); for (;;) {}");
      return out.ok() ? std::string("ended") : "error: " + out.error().Text();
    });
    while (std::atomic_ref<std::int32_t>(started).load() == 0) std::this_thread::yield();
    run->Interrupt("stop now");
    return result.get();
  }

  // Makes iso_ with `o`, runs `script` `runs` times (each must answer
  // "done") and counts the collections of `type` they cost; -1 on failure.
  int CollectionsDuring(const scripting::IsolateOptions& o, v8::GCType type, const char* script, int runs = 1) {
    auto iso = scripting::Isolate::New(o);
    if (!iso.ok()) return -1;
    iso_ = *iso;
    int count = 0;
    auto counter = [](v8::Isolate*, v8::GCType, v8::GCCallbackFlags, void* data) { ++*static_cast<int*>(data); };
    {
      scripting::Lock lock(*iso_);
      lock.V8()->AddGCPrologueCallback(counter, &count, type);
    }
    for (int i = 0; i < runs; ++i) {
      if (Eval(*NewRun(), script) != "done") return -1;
    }
    scripting::Lock lock(*iso_);
    lock.V8()->RemoveGCPrologueCallback(counter, &count);
    return count;
  }

  static constexpr const char* kMemoryBomb = "const a = []; for (;;) a.push(new Array(100000).fill(1.5));";

  std::shared_ptr<scripting::Isolate> iso_;
};

TEST_F(RuntimeTest, InitPlatformTwiceIsHarmless) {
  EXPECT_FALSE(scripting::InitPlatform());
  EXPECT_TRUE(scripting::PlatformReady());
}

TEST_F(RuntimeTest, InterruptEndsTheLoopWithItsReasonAndSparesTheNextRun) {
  auto looping = NewRun();
  auto result = std::async(std::launch::async, [&] { return Eval(*looping, "for (;;) {}"); });
  // The loop cannot end by itself; interrupt until it does.
  while (result.wait_for(10ms) != std::future_status::ready) looping->Interrupt("stop now");
  EXPECT_EQ(result.get(), "error: stop now");

  // A late interrupt of the ended run reaches neither the isolate nor
  // another run on it.
  looping->Interrupt("too late");
  auto next = NewRun();
  EXPECT_EQ(Eval(*next, "6 * 7"), "42");
  // The interrupted run stays stopped.
  EXPECT_EQ(Eval(*looping, "1"), "error: stop now");
}

TEST_F(RuntimeTest, InterruptBeforeTheRunStopsItAtOnce) {
  auto run = NewRun();
  run->Interrupt("cancelled early");
  EXPECT_EQ(Eval(*run, "for (;;) {}"), "error: cancelled early");
}

TEST_F(RuntimeTest, MemoryBombEndsInAnErrorAndMarksTheIsolate) {
  auto run = NewRun();
  std::string out = Eval(*run, "const a = []; for (;;) a.push(new Array(100000).fill(1.5));");
  EXPECT_EQ(out, "error: script ran out of memory (heap limit 32 MiB)");
  EXPECT_TRUE(iso_->HeapExhausted());
  // A run in a fresh isolate works as before.
  auto fresh = scripting::Isolate::New({});
  ASSERT_TRUE(fresh.ok());
  iso_ = *fresh;
  EXPECT_EQ(Eval(*NewRun(), "'alive'"), "alive");
}

TEST_F(RuntimeTest, IsolatesMadeAheadAreNewAndKeepTheirOptions) {
  const scripting::IsolateOptions small{.heap_limit_bytes = std::size_t{24} << 20};
  std::vector<std::shared_ptr<scripting::Isolate>> taken;
  for (int i = 0; i < 6; ++i) {
    auto iso = scripting::Isolate::Fresh(small);
    ASSERT_TRUE(iso.ok()) << iso.error().Text();
    for (const auto& earlier : taken) ASSERT_NE(earlier->V8(), (*iso)->V8());
    EXPECT_EQ((*iso)->Options().heap_limit_bytes, small.heap_limit_bytes);
    taken.push_back(*iso);
    std::this_thread::sleep_for(20ms);  // let the pool make the next ones
  }
  // What one user of an isolate left behind never reaches the next: each
  // starts with nothing of another's.
  iso_ = taken[0];
  EXPECT_EQ(Eval(*NewRun(), "globalThis.mark = 1; Object.prototype.leak = 2; 'set'"), "set");
  iso_ = taken[1];
  EXPECT_EQ(Eval(*NewRun(), "typeof mark + ' ' + typeof ({}).leak"), "undefined undefined");
  // A made-ahead isolate holds its heap cap.
  iso_ = taken[5];
  EXPECT_EQ(Eval(*NewRun(), kMemoryBomb),
            "error: script ran out of memory (heap limit 24 MiB)");
}

TEST_F(RuntimeTest, AYoungGenerationOfItsOwnScavengesLessWithinTheSameCap) {
  // Short-lived objects with a rolling set of survivors, as a large call
  // makes them; the scavenges it costs under each young generation.
  const char* churn =
      "const keep = new Array(50000); for (let i = 0; i < 1500000; i++) keep[i % 50000] = {i, s: 'x' + i}; 'done'";
  auto scavenges = [&](std::size_t young) {
    return CollectionsDuring({.heap_limit_bytes = std::size_t{128} << 20,
                              .initial_heap_bytes = std::size_t{16} << 20,
                              .young_generation_bytes = young},
                             v8::kGCTypeScavenge, churn);
  };
  const int chosen_by_v8 = scavenges(0);
  const int own = scavenges(std::size_t{48} << 20);
  ASSERT_GT(own, 0);
  EXPECT_LT(own * 2, chosen_by_v8) << "own " << own << ", chosen by V8 " << chosen_by_v8;
  // The cap still ends a runaway script.
  EXPECT_EQ(Eval(*NewRun(), kMemoryBomb), "error: script ran out of memory (heap limit 128 MiB)");
  EXPECT_TRUE(iso_->HeapExhausted());
}

TEST_F(RuntimeTest, AnInitialOldGenerationSparesFullCollectionsOfALargeLiveSet) {
  // About 40 MB kept alive while the young generation keeps promoting, as
  // a call over a large board does; the full collections it costs.
  const char* grow =
      "const keep = []; for (let i = 0; i < 400000; i++) keep.push({i, s: 'x' + i, list: [i, i + 1]}); "
      "keep.length > 0 ? 'done' : ''";
  auto full = [&](std::size_t initial_old) {
    return CollectionsDuring({.heap_limit_bytes = std::size_t{256} << 20,
                              .initial_heap_bytes = std::size_t{16} << 20,
                              .young_generation_bytes = std::size_t{48} << 20,
                              .initial_old_generation_bytes = initial_old},
                             v8::kGCTypeMarkSweepCompact, grow, 3);
  };
  const int chosen_by_v8 = full(0);
  const int own = full(std::size_t{128} << 20);
  ASSERT_GE(own, 0);
  EXPECT_LT(own, chosen_by_v8) << "own " << own << ", chosen by V8 " << chosen_by_v8;
  // The cap still ends a runaway script.
  EXPECT_EQ(Eval(*NewRun(), kMemoryBomb), "error: script ran out of memory (heap limit 256 MiB)");
  EXPECT_TRUE(iso_->HeapExhausted());
}

TEST_F(RuntimeTest, ARecycledIsolateKeepsNothingOfItsLastUse) {
  // Options of this test's own, so the pool's shelf holds only its isolates.
  const scripting::IsolateOptions opts{.heap_limit_bytes = std::size_t{20} << 20};
  auto first = scripting::Isolate::Fresh(opts);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  iso_ = std::move(*first);
  v8::Isolate* raw = iso_->V8();
  EXPECT_EQ(Eval(*NewRun(), "globalThis.mark = 1; Object.prototype.leak = 2; Array.prototype.push = null; 'set'"),
            "set");
  // A run stopped while none of its code runs (an instance closed between
  // calls) terminates nothing.
  NewRun()->Interrupt("closed by its owner");
  EXPECT_FALSE(iso_->WasTerminated());
  const auto uses = iso_->Uses();
  ASSERT_TRUE(scripting::Isolate::Recycle(std::move(iso_)));

  iso_ = TakeBack(raw, opts);
  ASSERT_NE(iso_, nullptr) << "the given-back isolate never came back";
  EXPECT_EQ(iso_->Uses(), uses + 1);
  EXPECT_EQ(Eval(*NewRun(), "typeof mark + ' ' + typeof ({}).leak + ' ' + typeof [].push"),
            "undefined undefined function");
  // No termination is pending: a long run goes to its end.
  EXPECT_EQ(Eval(*NewRun(), "let n = 0; for (let i = 0; i < 3e6; ++i) n += i; n"), "4499998500000");
  // The heap cap is the same.
  EXPECT_EQ(Eval(*NewRun(), kMemoryBomb), "error: script ran out of memory (heap limit 20 MiB)");
  EXPECT_FALSE(scripting::Isolate::Recycle(std::move(iso_))) << "an exhausted heap is not reused";
}

TEST_F(RuntimeTest, OnlyIsolatesNeverTerminatedAndOwnedByNoOneElseGoBack) {
  struct Case {
    std::string name;
    std::function<void()> use;
    bool terminated;
    bool back;
  };
  std::shared_ptr<scripting::Isolate> other_owner;
  const Case cases[] = {
      {"ran to the end", [this] { EXPECT_EQ(Eval(*NewRun(), "6 * 7"), "42"); }, false, true},
      {"threw", [this] { EXPECT_EQ(Eval(*NewRun(), "throw 'x'"), "error: x"); }, false, true},
      {"interrupted while running", [this] { EXPECT_EQ(InterruptRunningLoop(), "error: stop now"); }, true, false},
      {"reached its heap cap",
       [this] { EXPECT_NE(Eval(*NewRun(), kMemoryBomb).find("out of memory"), std::string::npos); },
       true, false},
      {"still owned by another", [this, &other_owner] { other_owner = iso_; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto iso = scripting::Isolate::New({.heap_limit_bytes = std::size_t{24} << 20});
    ASSERT_TRUE(iso.ok());
    iso_ = std::move(*iso);
    c.use();
    EXPECT_EQ(iso_->WasTerminated(), c.terminated);
    EXPECT_EQ(scripting::Isolate::Recycle(std::move(iso_)), c.back);
  }
}

TEST_F(RuntimeTest, DeepRecursionIsACatchableRangeError) {
  EXPECT_EQ(Eval(*NewRun(),
                 "function f(n) { return f(n + 1) + 1; }"
                 "try { f(0); 'no error' } catch (e) { e instanceof RangeError ? 'caught ' + e.message : 'other' }"),
            "caught Maximum call stack size exceeded");
}

TEST_F(RuntimeTest, ExceptionsComeBackAsText) {
  struct Case {
    std::string source, want;
  };
  for (const auto& c : std::vector<Case>{
           {"throw new TypeError('bad input')", "error: TypeError: bad input"},
           {"throw 'plain text'", "error: plain text"},
           {"undefinedName + 1", "error: ReferenceError: undefinedName is not defined"},
           {"let = ;", "error: SyntaxError: Unexpected token ';'"},
       }) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Eval(*NewRun(), c.source), c.want);
  }
}

TEST_F(RuntimeTest, CeilingEndsARunWithoutALimit) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto run = NewRun();
  auto result = std::async(std::launch::async, [&] { return Eval(*run, "for (;;) {}"); });
  // The ceiling timer is scheduled once the run has started.
  while (fake.PendingTimers() == 0) std::this_thread::yield();
  fake.Advance(scripting::kRunCeiling - 1s);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "ended before its ceiling";
  fake.Advance(1s);
  EXPECT_EQ(result.get(), "error: " + std::string(scripting::kCeilingReason));
}

TEST_F(RuntimeTest, AContextsDeadlineInterruptsTheRun) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s, fake);
  auto run = NewRun();
  auto stop = run->InterruptOn(ctx);
  auto result = std::async(std::launch::async, [&] { return Eval(*run, "for (;;) {}"); });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  fake.Advance(30s);
  EXPECT_EQ(result.get(), "error: " + global::errs::kDeadline.Text());
  cancel();
}

TEST_F(RuntimeTest, AContextCancelledBeforeTheRunStopsItAtOnce) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto run = NewRun();
  auto stop = run->InterruptOn(ctx);
  EXPECT_EQ(Eval(*run, "for (;;) {}"), "error: " + global::errs::kCanceled.Text());
}

// An isolate whose array buffers may hold 8 MiB at once.
class ArrayBufferCapTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kCap = std::size_t{8} << 20;

  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    auto iso = scripting::Isolate::New({.array_buffer_limit_bytes = kCap});
    ASSERT_TRUE(iso.ok()) << iso.error().Text();
    iso_ = *iso;
  }

  // Runs `source` in a new script context under a run of its own.
  std::string Eval(const std::string& source) {
    auto run = std::make_shared<scripting::Run>(iso_);
    scripting::Lock lock(*iso_);
    auto ctx = scripting::NewScriptContext(lock.V8());
    if (ctx.IsEmpty()) return "no context";
    v8::Context::Scope in(ctx);
    auto out = run->Execute(ctx, "test.js", source);
    if (!out.ok()) return "error: " + out.error().Text();
    return scripting::ToText(lock.V8(), *out);
  }

  std::shared_ptr<scripting::Isolate> iso_;
};

TEST_F(ArrayBufferCapTest, AllocationsPastTheCapFailTheRunWithItsMessage) {
  const std::string refused = "error: script ran out of memory (array buffer limit 8 MiB)";
  struct Case {
    std::string name, source, want;
  };
  const std::vector<Case> cases = {
      {"one typed array past the cap", "new Uint8Array(9 << 20).length", refused},
      {"one ArrayBuffer past the cap", "new ArrayBuffer(64 << 20).byteLength", refused},
      {"a SharedArrayBuffer past the cap", "new SharedArrayBuffer(64 << 20).byteLength", refused},
      {"many small buffers kept", "const a = []; for (let i = 0; i < 64; i++) a.push(new Float64Array(1 << 17)); 1",
       refused},
      {"a typed array grown by copies", "let b = new Uint8Array(1 << 20); for (;;) { const n = new Uint8Array(b.length * 2); n.set(b); b = n; }",
       refused},
      {"below the cap", "new Uint8Array(4 << 20).fill(7).reduce((s, x) => s + x, 0)", "29360128"},
      {"a refusal the script catches", "try { new Float64Array(2 << 20); 'no error' } catch (e) { e.constructor.name }",
       "RangeError"},
      {"another error after a refusal is the script's own",
       "try { new Float64Array(2 << 20) } catch (e) {} throw new TypeError('mine')", "error: TypeError: mine"},
      {"no WebAssembly to allocate outside the cap", "typeof WebAssembly", "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.source), c.want);
  }
}

TEST_F(ArrayBufferCapTest, BuffersOfEndedRunsMakeRoomForTheNext) {
  // Each run keeps 6 MiB in a global of its own context; two of them never
  // fit under the cap at once, so every run after the first gets its room
  // from the garbage of the runs before.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Eval("globalThis.kept = new Uint8Array(6 << 20); kept.length"), "6291456");
  }
  {
    scripting::Lock lock(*iso_);
    lock.V8()->LowMemoryNotification();
  }
  EXPECT_EQ(iso_->ArrayBufferBytes(), 0u) << "the last run's buffer is given back once its context is gone";
}

// Runs in a process of its own (a re-run of this program), where nothing
// has started V8 yet: several first isolates asked for at once start one
// platform, with the worker threads the process's CPUs give, and each of
// them runs a script. Exits 0 when all of it holds, else prints what did not.
int ConcurrentFirstIsolates() {
  // Three CPUs for this process (when it has them) before anything
  // measures them: the platform is to start two workers, not one less than
  // the machine's cores.
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof(all), &all) != 0) return 2;
  if (CPU_COUNT(&all) > 3) {
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &three), ++taken;
    }
    if (::sched_setaffinity(0, sizeof(three), &three) != 0) return 2;
  }
  if (scripting::PlatformReady() || testsupport::ThreadsNamed(testsupport::kV8WorkerThread) != 0) {
    std::fprintf(stderr, "V8 ran before the first isolate\n");
    return 1;
  }
  constexpr int kCallers = 8;
  std::atomic<int> waiting{kCallers};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      auto iso = scripting::Isolate::New({.heap_limit_bytes = std::size_t{16} << 20});
      if (!iso.ok()) return;
      scripting::Run run(*iso);
      scripting::Lock lock(**iso);
      auto ctx = (*iso)->FreshContext();
      v8::Context::Scope in(ctx);
      auto value = run.Execute(ctx, "first.js", std::to_string(i) + " * 2");
      if (value.ok() && scripting::ToText(lock.V8(), *value) == std::to_string(2 * i)) answered.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  const int want = static_cast<int>(scripting::PlatformWorkerThreads());
  const int workers = testsupport::ThreadsNamedOnceStarted(testsupport::kV8WorkerThread, want);
  if (concurrency::UsableCPUs() == 3 && want != 2) {
    std::fprintf(stderr, "%d V8 workers for three CPUs\n", want);
    return 1;
  }
  if (answered.load() != kCallers || workers != want || !scripting::PlatformReady()) {
    std::fprintf(stderr, "answered %d of %d, %d V8 workers for %d wanted\n", answered.load(), kCallers, workers, want);
    return 1;
  }
  std::fprintf(stderr, "one platform\n");
  return 0;
}

TEST(FirstIsolate, ConcurrentFirstUsesStartOnePlatform) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ConcurrentFirstIsolates()), ::testing::ExitedWithCode(0), "one platform");
}

}  // namespace
