#include "stacks/stacks.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
// This process unwinds only itself.
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "global/format.hpp"

namespace stacks {
namespace {

// A slot's life: the asking thread arms it (kWaiting) and signals the
// thread; the handler claims it (kWriting), unwinds and publishes (kDone).
// A slot whose thread never answered is abandoned, so a late signal finds
// nothing to write into.
enum SlotState : int { kIdle, kWaiting, kWriting, kDone, kAbandoned };

struct Slot {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> tid{0};
  int count = 0;
  std::array<void*, kMaxFrames> frames{};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// Process-wide on purpose: a signal handler belongs to the process, and its
// state is set aside once, in static storage: the handler never allocates.
Slot g_slots[kMaxThreads];
std::mutex g_capture_mu;  // one capture at a time (never taken in the handler)
std::once_flag g_handler_once;
int g_signal = 0;

// Frames a signalled thread's record starts with before its own: the
// handler and the signal return trampoline.
constexpr int kHandlerFrames = 2;

// How long the asking thread waits for all answers together.
constexpr auto kAnswerWait = std::chrono::seconds(2);

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void OnStackSignal(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (info != nullptr && info->si_code == SI_QUEUE && info->si_pid == ::getpid()) {
    const int idx = info->si_value.sival_int;
    if (idx >= 0 && static_cast<std::size_t>(idx) < kMaxThreads) {
      Slot& s = g_slots[idx];
      int expected = kWaiting;
      if (s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
        if (s.tid.load(std::memory_order_relaxed) == CurrentTid()) {
          s.count = unw_backtrace(s.frames.data(), static_cast<int>(kMaxFrames));
          s.state.store(kDone, std::memory_order_release);
        } else {
          s.state.store(kWaiting, std::memory_order_release);  // meant for another thread
        }
      }
    }
  }
  errno = saved_errno;
}

void InstallHandler() {
  std::call_once(g_handler_once, [] {
    // Each thread keeps its own unwind cache: the handler shares no cache
    // lock with a thread it interrupted.
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
    g_signal = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(g_signal, &sa, nullptr);
  });
}

bool SendSlotSignal(pid_t tid, int idx) {
  siginfo_t info{};
  info.si_signo = g_signal;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = idx;
  return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, g_signal, &info) == 0;
}

std::vector<pid_t> ListTasks() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::string TaskName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Waits until the slot is out of a handler's hands, then takes it back:
// true when it holds an answer.
bool Reclaim(Slot& s) {
  for (;;) {
    int expected = kWaiting;
    if (s.state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) return false;
    if (expected == kDone) return true;
    if (expected != kWriting) return false;
    std::this_thread::yield();
  }
}


// One frame: address, function (when the dynamic symbol table names it) and
// module with the offset into it.
std::string FrameLine(std::uintptr_t pc, bool innermost) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\t0x%016" PRIxPTR, pc);
  std::string line = buf;
  // A return address points after the call; look up the call itself.
  const std::uintptr_t lookup = innermost || pc == 0 ? pc : pc - 1;
  Dl_info dl{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &dl) == 0) return line + " ?\n";
  if (dl.dli_sname != nullptr && dl.dli_saddr != nullptr) {
    std::snprintf(buf, sizeof buf, "+0x%" PRIxPTR, pc - reinterpret_cast<std::uintptr_t>(dl.dli_saddr));
    line += " " + global::Demangle(dl.dli_sname) + buf;
  }
  if (dl.dli_fname != nullptr) {
    std::snprintf(buf, sizeof buf, "+0x%" PRIxPTR, pc - reinterpret_cast<std::uintptr_t>(dl.dli_fbase));
    line += std::string(" (") + dl.dli_fname + buf + ")";
  }
  return line + "\n";
}

}  // namespace

std::vector<ThreadStack> CaptureThreads() {
  InstallHandler();
  std::lock_guard lock(g_capture_mu);
  const pid_t self = CurrentTid();
  const std::vector<pid_t> tids = ListTasks();
  std::vector<ThreadStack> out(tids.size());
  std::vector<int> slot_of(tids.size(), -1);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tids.size(); ++i) {
    out[i].tid = tids[i];
    out[i].name = TaskName(tids[i]);
    if (tids[i] == self) {
      std::array<void*, kMaxFrames> frames{};
      const int n = unw_backtrace(frames.data(), static_cast<int>(kMaxFrames));
      for (int k = 0; k < n; ++k) out[i].pcs.push_back(reinterpret_cast<std::uintptr_t>(frames[k]));
      out[i].captured = true;
      continue;
    }
    if (next >= kMaxThreads) continue;
    Slot& s = g_slots[next];
    Reclaim(s);  // an earlier capture's late answer is done with it
    s.count = 0;
    s.tid.store(tids[i], std::memory_order_relaxed);
    s.state.store(kWaiting, std::memory_order_release);
    if (!SendSlotSignal(tids[i], static_cast<int>(next))) {
      s.state.store(kIdle, std::memory_order_release);  // the thread has ended
      continue;
    }
    slot_of[i] = static_cast<int>(next++);
  }

  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    bool pending = false;
    for (int idx : slot_of) {
      if (idx >= 0 && g_slots[idx].state.load(std::memory_order_acquire) != kDone) pending = true;
    }
    if (!pending || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  for (std::size_t i = 0; i < tids.size(); ++i) {
    if (slot_of[i] < 0) continue;
    Slot& s = g_slots[slot_of[i]];
    if (!Reclaim(s)) continue;
    // The handler and the kernel's signal return frame are not the thread's own.
    for (int k = kHandlerFrames; k < s.count; ++k) out[i].pcs.push_back(reinterpret_cast<std::uintptr_t>(s.frames[k]));
    out[i].captured = true;
    s.state.store(kIdle, std::memory_order_release);
  }
  return out;
}

std::string FormatThreads(const std::vector<ThreadStack>& threads) {
  std::string text;
  for (const auto& t : threads) {
    text += "thread " + std::to_string(t.tid) + " [" + t.name + "]:\n";
    if (!t.captured) {
      text += "\t(stack not captured: the thread did not answer)\n\n";
      continue;
    }
    for (std::size_t k = 0; k < t.pcs.size(); ++k) text += FrameLine(t.pcs[k], k == 0);
    text += "\n";
  }
  return text;
}

std::string GrowingDump(const std::function<std::size_t(std::span<char>)>& fill, std::size_t max_bytes) {
  std::size_t size = std::min(kDumpStartBytes, max_bytes);
  std::string buf;
  for (;;) {
    buf.assign(size, '\0');
    const std::size_t n = std::min(fill(std::span<char>(buf.data(), buf.size())), size);
    if (n < size || size >= max_bytes) {
      buf.resize(n);
      return buf;
    }
    size = std::min(size * 2, max_bytes);
  }
}

std::string DumpAllStacks() {
  const std::string text = FormatThreads(CaptureThreads());
  return GrowingDump([&](std::span<char> buf) {
    const std::size_t n = std::min(buf.size(), text.size());
    std::memcpy(buf.data(), text.data(), n);
    return n;
  });
}

}  // namespace stacks
