#include "concurrency/task.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include "concurrency/internal/log.hpp"
#include "global/logging.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TERMINAL_TASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERMINAL_TASK_ASAN 1
#endif
#endif

#ifdef TERMINAL_TASK_ASAN
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                std::size_t* size_old);
#endif

namespace concurrency {

namespace bctx = boost::context;

namespace {

// A task's stack is as large as a thread's, so code that ran on a worker
// thread runs unchanged in a task. Only the pages a task touches take
// memory; after a task that went deep, everything below the warm top is
// given back before the stack is reused, at most once per kTrimInterval per
// thread: giving pages back flushes every core's address cache, which costs
// more than the request when each one goes deep.
constexpr std::size_t kStackBytes = 8u << 20;
constexpr std::size_t kGuardBytes = 64u << 10;
constexpr std::size_t kWarmBytes = 256u << 10;
// Stacks kept for reuse per thread; more are unmapped when their task ends.
constexpr std::size_t kCachedStacks = 16;
// Words written just below the warm top: a task that went past them
// changed at least one.
constexpr int kCanaries = 8;
constexpr std::uint64_t kCanary = 0x5afe57ac6b0770aaULL;
constexpr std::chrono::milliseconds kTrimInterval{100};

// Process-wide on purpose: it counts the stacks this process has mapped,
// whichever server or test made them.
std::atomic<std::size_t> g_live{0};

char* CanaryPage(char* base) { return base + kGuardBytes + kStackBytes - kWarmBytes - 4096; }

void WriteCanaries(char* base) {
  char* page = CanaryPage(base);
  for (int i = 0; i < kCanaries; ++i) std::memcpy(page + i * 512, &kCanary, sizeof kCanary);
}

bool CanariesIntact(char* base) {
  char* page = CanaryPage(base);
  for (int i = 0; i < kCanaries; ++i) {
    std::uint64_t v;
    std::memcpy(&v, page + i * 512, sizeof v);
    if (v != kCanary) return false;
  }
  return true;
}

struct StackCache {
  std::vector<char*> free;
  std::chrono::steady_clock::time_point last_trim{};
  ~StackCache() {
    for (char* base : free) ::munmap(base, kGuardBytes + kStackBytes);
  }
};

thread_local StackCache tl_stacks;
#ifdef TERMINAL_TASK_ASAN
thread_local char* tl_last_stack_top = nullptr;
#endif

// Boost.Context's stack allocator interface.
struct StackAllocator {
  bctx::stack_context allocate() {
    char* base = nullptr;
    if (!tl_stacks.free.empty()) {
      base = tl_stacks.free.back();
      tl_stacks.free.pop_back();
    } else {
      void* p = ::mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      base = static_cast<char*>(p);
      ::mprotect(base, kGuardBytes, PROT_NONE);
      WriteCanaries(base);
    }
    bctx::stack_context sc;
    sc.size = kStackBytes;
    sc.sp = base + kGuardBytes + kStackBytes;
#ifdef TERMINAL_TASK_ASAN
    tl_last_stack_top = static_cast<char*>(sc.sp);
#endif
    return sc;
  }

  void deallocate(bctx::stack_context& sc) noexcept {
    char* base = static_cast<char*>(sc.sp) - kStackBytes - kGuardBytes;
    if (tl_stacks.free.size() >= kCachedStacks) {
      ::munmap(base, kGuardBytes + kStackBytes);
      return;
    }
    if (!CanariesIntact(base)) {
      const auto now = std::chrono::steady_clock::now();
      if (now - tl_stacks.last_trim >= kTrimInterval) {
        tl_stacks.last_trim = now;
        ::madvise(base + kGuardBytes, kStackBytes - kWarmBytes, MADV_DONTNEED);
        WriteCanaries(base);
      }
    }
    tl_stacks.free.push_back(base);
  }
};

// Spare task states kept per thread; more are freed when their task ends.
constexpr std::size_t kSpareStates = 16;

// A task's state. Its references are counted by hand (TaskRef): when the
// last goes, what the task's functions hold is released and the state goes
// to the spare list of the thread that let it go, from which the next task
// started there takes it: starting a task allocates no state of its own.
struct TaskState {
  Home home;
  std::function<void()> body;
  bctx::fiber self;    // the task while it is parked
  bctx::fiber caller;  // the home side while the task runs
  const std::function<void(Wake)>* arm = nullptr;
  std::atomic<std::size_t> refs{0};
  TaskState* next_spare = nullptr;
#ifdef TERMINAL_TASK_ASAN
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
  void* task_fake_stack = nullptr;
#endif
};

// The thread's spare states, kept in plain thread-locals so that a state
// let go while the thread's other thread-locals are destroyed finds them
// still in place; SpareStates frees the list at the thread's end and sends
// later ones straight to delete.
thread_local TaskState* tl_spare = nullptr;
thread_local std::size_t tl_spare_count = 0;
thread_local bool tl_spare_closed = false;

struct SpareStates {
  ~SpareStates() {
    tl_spare_closed = true;
    while (tl_spare != nullptr) delete std::exchange(tl_spare, tl_spare->next_spare);
    tl_spare_count = 0;
  }
};
thread_local SpareStates tl_spare_owner;

TaskState* TakeState() {
  TaskState* t = tl_spare;
  if (t == nullptr) return new TaskState;
  tl_spare = std::exchange(t->next_spare, nullptr);
  --tl_spare_count;
  return t;
}

void ReleaseState(TaskState* t) noexcept {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (t->self) {
    // Its home dropped the task while it was parked (a loop torn down
    // without running what was queued). Unwinding it here would run its
    // code on a foreign thread: the stack is left as it is.
    Log().Errorf("a parked task was dropped without being woken; its stack is not reclaimed");
    new bctx::fiber(std::move(t->self));
    delete t;
    return;
  }
  // What the task's functions captured goes now, not when the state is
  // next used.
  t->home = nullptr;
  t->body = nullptr;
  t->arm = nullptr;
  (void)&tl_spare_owner;  // makes sure the list is freed at the thread's end
  if (tl_spare_closed || tl_spare_count >= kSpareStates) {
    delete t;
    return;
  }
  t->next_spare = std::exchange(tl_spare, t);
  ++tl_spare_count;
}

// A counted reference to a task's state.
class TaskRef {
 public:
  explicit TaskRef(TaskState* t) : t_(t) { t_->refs.fetch_add(1, std::memory_order_relaxed); }
  TaskRef(const TaskRef& o) : t_(o.t_) { t_->refs.fetch_add(1, std::memory_order_relaxed); }
  TaskRef(TaskRef&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  TaskRef& operator=(const TaskRef&) = delete;
  TaskRef& operator=(TaskRef&&) = delete;
  ~TaskRef() {
    if (t_ != nullptr) ReleaseState(t_);
  }
  TaskState* operator->() const { return t_; }
  TaskState* get() const { return t_; }

 private:
  TaskState* t_;
};

thread_local TaskState* tl_current = nullptr;

void RunSlice(const TaskRef& t);

// Wakes the task once. A wake dropped without being called leaves its task
// parked for good; letting its state go then logs it (see ReleaseState).
struct WakeOnce {
  explicit WakeOnce(TaskRef t) : task(std::move(t)) {}
  void Fire() {
    if (fired.exchange(true, std::memory_order_acq_rel)) return;
    TaskRef t = task;
    t->home([t] { RunSlice(t); });
  }
  TaskRef task;
  std::atomic<bool> fired{false};
};

void RunSlice(const TaskRef& t) {
  TaskState* outer = std::exchange(tl_current, t.get());
#ifdef TERMINAL_TASK_ASAN
  void* home_fake = nullptr;
  __sanitizer_start_switch_fiber(&home_fake, t->stack_bottom, t->stack_size);
#endif
  t->self = std::move(t->self).resume();
#ifdef TERMINAL_TASK_ASAN
  __sanitizer_finish_switch_fiber(home_fake, nullptr, nullptr);
#endif
  tl_current = outer;
  if (!t->self) return;  // finished
  const std::function<void(Wake)>* arm = std::exchange(t->arm, nullptr);
  auto once = std::make_shared<WakeOnce>(t);
  Wake wake = [once] { once->Fire(); };
  try {
    (*arm)(wake);
  } catch (const std::exception& e) {
    Log().Errorf("arming a wait failed: %s", e.what());
    wake();
  } catch (...) {
    Log().Errorf("arming a wait failed");
    wake();
  }
}

}  // namespace

bool StartTask(Home home, std::function<void()> body) {
  TaskRef t(TakeState());
  t->home = std::move(home);
  t->body = std::move(body);
  g_live.fetch_add(1, std::memory_order_relaxed);
  TaskState* raw = t.get();
  t->self = bctx::fiber(std::allocator_arg, StackAllocator{}, [raw](bctx::fiber&& caller) {
    raw->caller = std::move(caller);
#ifdef TERMINAL_TASK_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &raw->caller_bottom, &raw->caller_size);
#endif
    try {
      raw->body();
    } catch (const bctx::detail::forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      Log().Errorf("a task failed: %s", e.what());
    } catch (...) {
      Log().Errorf("a task failed");
    }
    raw->body = nullptr;
    g_live.fetch_sub(1, std::memory_order_relaxed);
#ifdef TERMINAL_TASK_ASAN
    __sanitizer_start_switch_fiber(nullptr, raw->caller_bottom, raw->caller_size);
#endif
    return std::move(raw->caller);
  });
#ifdef TERMINAL_TASK_ASAN
  t->stack_size = kStackBytes;
  t->stack_bottom = tl_last_stack_top - kStackBytes;
#endif
  RunSlice(t);
  return !t->self;
}

bool InTask() { return tl_current != nullptr; }

void Suspend(const std::function<void(Wake)>& arm) {
  TaskState* t = tl_current;
  if (t == nullptr) {
    struct Parked {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    auto p = std::make_shared<Parked>();
    arm([p] {
      std::lock_guard lk(p->mu);
      p->woken = true;
      p->cv.notify_all();
    });
    std::unique_lock lk(p->mu);
    p->cv.wait(lk, [&] { return p->woken; });
    return;
  }
  t->arm = &arm;
#ifdef TERMINAL_TASK_ASAN
  __sanitizer_start_switch_fiber(&t->task_fake_stack, t->caller_bottom, t->caller_size);
#endif
  t->caller = std::move(t->caller).resume();
#ifdef TERMINAL_TASK_ASAN
  __sanitizer_finish_switch_fiber(t->task_fake_stack, &t->caller_bottom, &t->caller_size);
#endif
}

bool WaitUntil(const context::Context& c, clk::TimePoint at, const clk::Clock& clock) {
  if (c.IsDone()) return false;
  if (clock.Now() >= at) return true;
  if (!InTask()) return clock.SleepUntil(at, c.StopToken());
  clk::Timer timer;
  context::Registration on_cancel;
  Suspend([&](const Wake& wake) {
    timer = clock.Schedule(at, wake);
    on_cancel = c.OnCancel(wake);
  });
  timer.Stop();
  return !c.IsDone() || clock.Now() >= at;
}

bool RunParked(const Submit& submit, const std::function<void()>& work) {
  // `work` and `failure` live on this task's stack, which stays put while
  // it is parked; the pool's task wakes it as its last step.
  std::exception_ptr failure;
  bool accepted = false;
  Suspend([&](const Wake& wake) {
    accepted = submit([&work, &failure, wake] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      wake();
    });
    if (!accepted) wake();
  });
  if (failure) std::rethrow_exception(failure);
  return accepted;
}

std::size_t LiveTasks() { return g_live.load(std::memory_order_relaxed); }

}  // namespace concurrency
