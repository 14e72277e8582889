// The transcode leg on a fake clock: which states a run passes through and
// when, for scripted ffmpeg runs (exits after given times), failing target
// builds, failing starts and cancellation. Then the real runner on a shell
// script standing in for ffmpeg: its arguments, environment and the last
// line of its error output, and the probe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/chat/broadcast/leg.hpp"
#include "clk/clock.hpp"

namespace chat::broadcast {
namespace {

using namespace std::chrono_literals;

// A fake clock that tells the test where the leg waits: every sleep and
// every scheduled function is noted, so the test can move time exactly to
// the next thing due.
class SteppedClock final : public clk::Clock {
 public:
  clk::Fake fake{clk::FromUnix(1'800'000'000)};

  clk::TimePoint Now() const override { return fake.Now(); }
  bool SleepUntil(clk::TimePoint deadline, std::stop_token st) const override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(deadline);
    }
    cv_.notify_all();
    return fake.SleepUntil(deadline, st);
  }
  clk::Timer Schedule(clk::TimePoint at, std::function<void()> fn) const override {
    auto t = fake.Schedule(at, std::move(fn));
    std::lock_guard lock(mu_);
    timers_.push_back({at, t});
    return t;
  }
  // Waits for the sleep number `n` (from 1) to begin; its deadline.
  std::optional<clk::TimePoint> WaitSleep(std::size_t n, const std::atomic<bool>& done) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return sleeps_.size() >= n || done.load(); });
    if (sleeps_.size() < n) return std::nullopt;
    return sleeps_[n - 1];
  }
  void Wake() const { cv_.notify_all(); }
  // The earliest scheduled function still pending.
  std::optional<clk::TimePoint> NextTimer() const {
    std::lock_guard lock(mu_);
    std::optional<clk::TimePoint> best;
    for (auto& [at, t] : timers_) {
      if (t.Pending() && (!best || at < *best)) best = at;
    }
    return best;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<clk::TimePoint> sleeps_;
  mutable std::vector<std::pair<clk::TimePoint, clk::Timer>> timers_;
};

constexpr auto kForever = std::chrono::hours(24 * 365);

struct Scripted {
  clk::Duration run_for = 5s;
  bool clean = false;
  std::string stderr_text;
  bool start_fails = false;
};

class ScriptedRunner final : public ProcessRunner {
 public:
  ScriptedRunner(const clk::Clock& c, std::deque<Scripted> script) : clock_(c), script_(std::move(script)) {}

  global::Result<std::unique_ptr<RunningProcess>> Start(const std::vector<std::string>& args,
                                                        std::shared_ptr<TailBuffer> tail) override {
    starts.push_back(args);
    Scripted s = script_.empty() ? Scripted{.run_for = kForever} : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (s.start_fails) return global::Error::New("failed to start /usr/bin/ffmpeg: No such file or directory");
    return std::unique_ptr<RunningProcess>(std::make_unique<Proc>(clock_, s, std::move(tail), kills));
  }

  std::vector<std::vector<std::string>> starts;
  std::atomic<int> kills{0};

 private:
  class Proc final : public RunningProcess {
   public:
    Proc(const clk::Clock& c, Scripted s, std::shared_ptr<TailBuffer> tail, std::atomic<int>& kills)
        : clock_(c), s_(std::move(s)), tail_(std::move(tail)), kills_(kills), until_(c.Now() + s_.run_for) {}
    bool Wait() override {
      if (!clock_.SleepUntil(until_, stop_.get_token())) return false;  // killed
      tail_->Write("frame=  10 fps=0.0\n" + s_.stderr_text + "\n");
      return s_.clean;
    }
    void Kill() override {
      if (stop_.request_stop()) ++kills_;
    }

   private:
    const clk::Clock& clock_;
    Scripted s_;
    std::shared_ptr<TailBuffer> tail_;
    std::atomic<int>& kills_;
    clk::TimePoint until_;
    std::stop_source stop_;
  };
  const clk::Clock& clock_;
  std::deque<Scripted> script_;
};

struct Event {
  int at_ms;
  std::string state, detail;
  friend bool operator==(const Event&, const Event&) = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << "{" << e.at_ms << "ms " << e.state << " '" << e.detail << "'}";
}

struct LegCase {
  const char* name;
  std::deque<Scripted> script;
  int build_failures = 0;  // the target builder fails this many times first
  std::size_t cancel_at_sleep = 0;  // cancel when this sleep begins (0: never)
  std::vector<Event> want;
};

void RunCase(const LegCase& c) {
  SCOPED_TRACE(c.name);
  SteppedClock clock;
  const auto t0 = clock.Now();
  ScriptedRunner runner(clock, c.script);
  std::mutex mu;
  std::vector<Event> events;
  int builds = 0;
  LegDeps deps{
      .clock = clock,
      .build = [&]() -> global::Result<std::vector<std::string>> {
        if (builds++ < c.build_failures) return global::Error::New("destination 7 not found");
        return std::vector<std::string>{"-i", "x.sdp", "rtmp://h/live/sk-live-SECRET"};
      },
      .runner = runner,
      .set_state =
          [&](const std::string& s, const std::string& d) {
            std::lock_guard lock(mu);
            events.push_back(
                {static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - t0).count()), s,
                 d});
          },
      .secrets = [] { return std::vector<std::string>{"sk-live-SECRET"}; },
  };
  std::atomic<bool> done{false};
  std::stop_source cancel;
  std::thread leg([&] {
    RunLeg(deps, cancel.get_token());
    done = true;
    clock.Wake();
  });
  for (std::size_t n = 1; !done; ++n) {
    auto deadline = clock.WaitSleep(n, done);
    if (!deadline) break;  // the leg ended
    if (n == c.cancel_at_sleep) {
      cancel.request_stop();
      break;
    }
    // Everything scheduled before the sleeper's deadline happens first, each
    // at its own time.
    while (auto t = clock.NextTimer()) {
      if (*t > *deadline) break;
      clock.fake.Set(*t);
    }
    if (*deadline - t0 > kForever / 2) {
      ADD_FAILURE() << "the leg waits for ever at sleep " << n;
      cancel.request_stop();
      break;
    }
    clock.fake.Set(*deadline);
  }
  leg.join();
  EXPECT_EQ(events, c.want);
}

TEST(BroadcastLeg, StatesOverTime) {
  const Scripted e1{.run_for = 5s, .stderr_text = "e1"};
  const Scripted e2{.run_for = 5s, .stderr_text = "e2"};
  const Scripted e3{.run_for = 5s, .stderr_text = "e3"};
  const LegCase cases[] = {
      {"three error exits after 5 s: waits of 2 and 4 s, then error with the last line",
       {e1, e2, e3},
       0,
       0,
       {{0, "reconnecting", ""},
        {3000, "live", ""},
        {5000, "reconnecting", "e1"},
        {7000, "reconnecting", ""},
        {10000, "live", ""},
        {12000, "reconnecting", "e2"},
        {16000, "reconnecting", ""},
        {19000, "live", ""},
        {21000, "error", "e3"}}},
      {"an error exit after 40 s forgives the two before it",
       {e1, e2, {.run_for = 40s, .stderr_text = "long"}, e1, e2},
       0,
       0,
       {{0, "reconnecting", ""},
        {3000, "live", ""},
        {5000, "reconnecting", "e1"},
        {7000, "reconnecting", ""},
        {10000, "live", ""},
        {12000, "reconnecting", "e2"},
        {16000, "reconnecting", ""},
        {19000, "live", ""},
        {56000, "reconnecting", "long"},
        {58000, "reconnecting", ""},
        {61000, "live", ""},
        {63000, "reconnecting", "e1"},
        {67000, "reconnecting", ""},
        {70000, "live", ""},
        {72000, "error", "e2"}}},
      {"a clean exit after 12 s is retried after 1 s with the count restarted",
       {e1, {.run_for = 12s, .clean = true}, e1, e2, e3},
       0,
       0,
       {{0, "reconnecting", ""},
        {3000, "live", ""},
        {5000, "reconnecting", "e1"},
        {7000, "reconnecting", ""},
        {10000, "live", ""},
        {19000, "reconnecting", ""},
        {20000, "reconnecting", ""},
        {23000, "live", ""},
        {25000, "reconnecting", "e1"},
        {27000, "reconnecting", ""},
        {30000, "live", ""},
        {32000, "reconnecting", "e2"},
        {36000, "reconnecting", ""},
        {39000, "live", ""},
        {41000, "error", "e3"}}},
      {"a builder failing twice leaves the run as it was, then ffmpeg starts; cancel in the wait",
       {{.run_for = 40s, .stderr_text = "dropped"}},
       2,
       4,
       {{6000, "reconnecting", ""}, {9000, "live", ""}, {46000, "reconnecting", "dropped"}, {46000, "idle", ""}}},
      {"three builder failures end in error with the failure text", {}, 3, 0,
       {{6000, "error", "destination 7 not found"}}},
      {"start failures keep reconnecting, the third is the error",
       {{.start_fails = true}, {.start_fails = true}, {.start_fails = true}},
       0,
       0,
       {{0, "reconnecting", ""},
        {2000, "reconnecting", ""},
        {6000, "reconnecting", ""},
        {6000, "error", "failed to start /usr/bin/ffmpeg: No such file or directory"}}},
      {"cancel during a wait ends at once with idle", {e1}, 0, 2,
       {{0, "reconnecting", ""}, {3000, "live", ""}, {5000, "reconnecting", "e1"}, {5000, "idle", ""}}},
      {"cancel while ffmpeg runs kills it and ends idle", {{.run_for = kForever}}, 0, 1,
       {{0, "reconnecting", ""}, {0, "idle", ""}}},
      {"an exit before 3 s never reports live",
       {{.run_for = 2s, .stderr_text = "x1"}, {.run_for = 2s, .stderr_text = "x2"},
        {.run_for = 2s, .stderr_text = "x3"}},
       0,
       0,
       {{0, "reconnecting", ""},
        {2000, "reconnecting", "x1"},
        {4000, "reconnecting", ""},
        {6000, "reconnecting", "x2"},
        {10000, "reconnecting", ""},
        {12000, "error", "x3"}}},
      {"the stream key in an error line is masked",
       {{.run_for = 1s, .stderr_text = "rtmp://h/live/sk-live-SECRET: I/O error"}},
       0,
       2,
       {{0, "reconnecting", ""}, {1000, "reconnecting", "rtmp://h/live/\u2022\u2022\u2022\u2022CRET: I/O error"},
        {1000, "idle", ""}}},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(BroadcastLeg, RetryDelays) {
  const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 15}, {9, 15}};
  for (auto [failures, secs] : cases) {
    EXPECT_EQ(RetryDelay(failures), std::chrono::seconds(secs)) << failures;
  }
}

// A shell script in place of ffmpeg, run through the real runner.
class FakeFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bcast-leg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0700);
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(FakeFFmpeg, RunnerPassesArgumentsAndKeepsTheErrorTail) {
  auto out = dir_ / "seen";
  auto prog = Script("ffmpeg", "printf '%s\\n' \"$@\" > " + out.string() +
                                   "\nenv | sort >> " + out.string() +
                                   "\necho 'some progress' >&2\necho 'Connection refused' >&2\nexit 1\n");
  FFmpegRunner runner(prog, dir_.string());
  auto tail = std::make_shared<TailBuffer>(kErrorTailBytes);
  auto p = runner.Start({"-i", "a b.sdp", "rtmp://h/live/K"}, tail);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_FALSE((*p)->Wait());
  EXPECT_EQ(TrimDetail(tail->String()), "Connection refused");
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-i");
  EXPECT_EQ(lines[1], "a b.sdp");  // one argument, no shell in between
  EXPECT_EQ(lines[2], "rtmp://h/live/K");
  // Only PATH and HOME (the shell adds PWD and the like of its own).
  bool home = false;
  for (auto& l : lines) {
    if (l == "HOME=" + dir_.string()) home = true;
    EXPECT_EQ(l.find("TERMINAL"), std::string::npos) << l;
  }
  EXPECT_TRUE(home);
}

TEST_F(FakeFFmpeg, KillEndsTheWholeGroup) {
  auto pidfile = dir_ / "child.pid";
  auto prog = Script("ffmpeg", "sleep 600 &\necho $! > " + pidfile.string() + "\nwait\n");
  FFmpegRunner runner(prog, dir_.string());
  auto p = runner.Start({}, std::make_shared<TailBuffer>());
  ASSERT_TRUE(p.ok());
  // The script has started its child once the file holds its number.
  std::string pid;
  for (int i = 0; i < 2000 && pid.empty(); ++i) {
    std::ifstream(pidfile) >> pid;
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty());
  (*p)->Kill();
  EXPECT_FALSE((*p)->Wait());
  // The orphaned child is killed with the group; whoever reaps it may
  // take a moment, so wait for it to be gone or a zombie.
  auto alive = [&] {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  };
  for (int i = 0; i < 2000 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive()) << "the script's child survived";
}

TEST_F(FakeFFmpeg, Probe) {
  auto good = Script("ffmpeg", "echo 'ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024'\necho second\n");
  auto v = ProbeFFmpeg(good);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, "version 5.1.6-0+deb12u1 Copyright (c) 2000-2024");
  auto failing = Script("ffmpeg-bad", "echo 'ffmpeg version 1'\nexit 3\n");
  EXPECT_FALSE(ProbeFFmpeg(failing).ok());
  EXPECT_FALSE(ProbeFFmpeg((dir_ / "missing").string()).ok());
  EXPECT_FALSE(ProbeFFmpeg("no-such-ffmpeg-program").ok());
  auto found = FindProgram("sh", "/nonexistent:/bin:/usr/bin");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->front(), '/');
}

}  // namespace
}  // namespace chat::broadcast
