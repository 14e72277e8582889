// Stack capture: every thread of the process is listed, threads that answer
// the signal carry their own frames, one that cannot answer is still listed,
// and the dump buffer grows by doubling up to its cap.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stacks/stacks.hpp"

namespace stacks {
namespace {

std::set<pid_t> Tasks() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// Threads parked in read() on a pipe until the fixture ends; `blocked` of
// them hold every signal blocked, so they cannot answer.
class ParkedThreads {
 public:
  ParkedThreads(int count, int blocked) {
    EXPECT_EQ(::pipe(fds_), 0);
    for (int i = 0; i < count; ++i) {
      std::promise<pid_t> started;
      auto tid = started.get_future();
      threads_.emplace_back([this, i, blocked, p = std::move(started)]() mutable {
        if (i < blocked) {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        ::pthread_setname_np(::pthread_self(), i < blocked ? "parked-blocked" : "parked");
        p.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        char c;
        while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
        }
      });
      tids_.push_back(tid.get());
    }
  }
  ~ParkedThreads() {
    ::close(fds_[1]);  // every reader sees the end
    for (auto& t : threads_) t.join();
    ::close(fds_[0]);
  }
  const std::vector<pid_t>& Tids() const { return tids_; }

 private:
  int fds_[2] = {-1, -1};
  std::vector<std::thread> threads_;
  std::vector<pid_t> tids_;
};

const ThreadStack* Find(const std::vector<ThreadStack>& all, pid_t tid) {
  for (const auto& t : all) {
    if (t.tid == tid) return &t;
  }
  return nullptr;
}

TEST(Stacks, EveryTaskIsListedAndAnsweringThreadsCarryTheirFrames) {
  ParkedThreads parked(6, 0);
  const auto before = Tasks();
  const auto threads = CaptureThreads();
  const auto after = Tasks();
  for (pid_t tid : before) {
    if (!after.count(tid)) continue;  // ended meanwhile
    const ThreadStack* t = Find(threads, tid);
    ASSERT_NE(t, nullptr) << "task " << tid << " missing";
    EXPECT_TRUE(t->captured) << "task " << tid;
    // Another thread of the program may be caught just starting or ending,
    // with fewer frames; the parked ones sit in read() below their body.
    const bool is_parked = std::find(parked.Tids().begin(), parked.Tids().end(), tid) != parked.Tids().end();
    EXPECT_GE(t->pcs.size(), is_parked ? 3u : 1u) << "task " << tid;  // handler's caller, read(), the thread body
  }
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  ASSERT_NE(Find(threads, self), nullptr);
  EXPECT_TRUE(Find(threads, self)->captured);
  for (pid_t tid : parked.Tids()) EXPECT_EQ(Find(threads, tid)->name, "parked");

  // The parked threads stopped in libc's read(), and their frames say so;
  // different threads give different stacks (the capturing thread's own
  // frames are not copied into every slot).
  const std::string text = FormatThreads(threads);
  for (pid_t tid : parked.Tids()) {
    const auto at = text.find("thread " + std::to_string(tid) + " [parked]:\n");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    // The innermost frame is the thread's own (inside read()), not the
    // signal handler's.
    const auto first = text.find('\n', at) + 1;
    const auto line = text.substr(first, text.find('\n', first) - first);
    EXPECT_NE(line.find("libc.so"), std::string::npos) << line;
  }
  EXPECT_NE(Find(threads, parked.Tids()[0])->pcs, Find(threads, self)->pcs);
}

TEST(Stacks, AThreadThatCannotAnswerIsListedUncapturedAndTheNextCaptureStillWorks) {
  ParkedThreads parked(3, 1);
  const auto threads = CaptureThreads();
  const ThreadStack* blocked = Find(threads, parked.Tids()[0]);
  ASSERT_NE(blocked, nullptr);
  EXPECT_FALSE(blocked->captured);
  EXPECT_TRUE(blocked->pcs.empty());
  EXPECT_NE(FormatThreads(threads).find("thread " + std::to_string(blocked->tid) +
                                        " [parked-blocked]:\n\t(stack not captured"),
            std::string::npos);
  for (std::size_t i = 1; i < parked.Tids().size(); ++i) EXPECT_TRUE(Find(threads, parked.Tids()[i])->captured);

  // The abandoned slot does not poison later captures.
  const auto again = CaptureThreads();
  for (std::size_t i = 1; i < parked.Tids().size(); ++i) EXPECT_TRUE(Find(again, parked.Tids()[i])->captured);
}

TEST(Stacks, CapturesFromSeveralThreadsAtOnceEachSeeEveryThread) {
  ParkedThreads parked(4, 0);
  std::vector<std::future<std::vector<ThreadStack>>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [] { return CaptureThreads(); }));
  for (auto& r : runs) {
    const auto threads = r.get();
    for (pid_t tid : parked.Tids()) {
      const ThreadStack* t = Find(threads, tid);
      ASSERT_NE(t, nullptr);
      EXPECT_TRUE(t->captured);
    }
  }
}

TEST(Stacks, TheDumpBufferDoublesWhileFullAndIsCutAt64MiB) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    std::size_t text;
    std::size_t want;
    int calls;
  };
  const Case cases[] = {
      {0, 0, 1},             {100, 100, 1},           {MiB - 1, MiB - 1, 1}, {MiB, MiB, 2},
      {3 * MiB, 3 * MiB, 3}, {64 * MiB, 64 * MiB, 7}, {70 * MiB, 64 * MiB, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int calls = 0;
    std::vector<std::size_t> sizes;
    const std::string out = GrowingDump([&](std::span<char> buf) {
      ++calls;
      sizes.push_back(buf.size());
      const std::size_t n = std::min(buf.size(), c.text);
      std::fill_n(buf.data(), n, 'x');
      return n;
    });
    EXPECT_EQ(out.size(), c.want);
    EXPECT_EQ(calls, c.calls);
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], MiB << i);
  }
}

}  // namespace
}  // namespace stacks
