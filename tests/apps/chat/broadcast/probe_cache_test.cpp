// The cached ffmpeg probe: requests read the last answer and never wait;
// the probe runs as a posted task, again after a failure once its retry
// time has passed, and again for another program.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "apps/chat/broadcast/probe_cache.hpp"
#include "clk/clock.hpp"

namespace chat::broadcast {
namespace {

using namespace std::chrono_literals;

// Posted tasks wait here until the test runs them; the probe answers what
// the test sets and counts its calls.
struct Harness {
  clk::Fake clock{clk::FromUnix(1'800'000'000)};
  std::deque<std::function<void()>> posted;
  bool refuse_posts = false;
  int probes = 0;
  global::Result<std::string> next = std::string("6.1.1-3");
  FFmpegProbeCache cache{clock,
                         [this](const std::string& program) -> global::Result<std::string> {
                           ++probes;
                           last_program = program;
                           return next;
                         },
                         [this](std::function<void()> fn) {
                           if (refuse_posts) return false;
                           posted.push_back(std::move(fn));
                           return true;
                         }};
  std::string last_program;

  void RunPosted() {
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
};

TEST(FFmpegProbeCache, AnswersAtOnceAndProbesInTheBackgroundOnce) {
  Harness h;
  auto first = h.cache.Get("ffmpeg");
  EXPECT_EQ(first.state, ProbeState::kUnknown);
  EXPECT_EQ(h.probes, 0);  // nothing ran on the asking thread
  ASSERT_EQ(h.posted.size(), 1u);
  // A second request while the probe is pending starts no other.
  EXPECT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kUnknown);
  EXPECT_EQ(h.posted.size(), 1u);

  h.RunPosted();
  EXPECT_EQ(h.probes, 1);
  EXPECT_EQ(h.last_program, "ffmpeg");
  auto got = h.cache.Get("ffmpeg");
  EXPECT_EQ(got.state, ProbeState::kAvailable);
  EXPECT_EQ(got.version, "6.1.1-3");
  // A good answer is used without probing until it is due for a check.
  h.clock.Advance(kProbeRefreshAfter - 1s);
  EXPECT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kAvailable);
  EXPECT_TRUE(h.posted.empty());

  // Then it is checked again in the background while still answering.
  h.clock.Advance(1s);
  h.next = global::Error::New("ffmpeg not found on PATH");
  EXPECT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kAvailable);
  ASSERT_EQ(h.posted.size(), 1u);
  h.RunPosted();
  auto gone = h.cache.Get("ffmpeg");
  EXPECT_EQ(gone.state, ProbeState::kUnavailable);
  EXPECT_EQ(gone.error, "ffmpeg not found on PATH");
  EXPECT_TRUE(gone.version.empty());
}

TEST(FFmpegProbeCache, FailureIsRetriedOnlyAfterItsWait) {
  Harness h;
  h.next = global::Error::New("ffmpeg -version timed out");
  (void)h.cache.Get("ffmpeg");
  h.RunPosted();
  EXPECT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kUnavailable);
  h.clock.Advance(kProbeRetryAfterFailure - 1s);
  EXPECT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kUnavailable);
  EXPECT_TRUE(h.posted.empty());

  h.clock.Advance(1s);
  h.next = std::string("5.1.6");
  EXPECT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kUnavailable);  // the old answer until the probe ends
  ASSERT_EQ(h.posted.size(), 1u);
  h.RunPosted();
  EXPECT_EQ(h.probes, 2);
  auto back = h.cache.Get("ffmpeg");
  EXPECT_EQ(back.state, ProbeState::kAvailable);
  EXPECT_EQ(back.version, "5.1.6");
}

TEST(FFmpegProbeCache, AnotherProgramOrARefusedPostProbesAgain) {
  Harness h;
  (void)h.cache.Get("ffmpeg");
  h.RunPosted();
  ASSERT_EQ(h.cache.Get("ffmpeg").state, ProbeState::kAvailable);

  // The path setting changed: the old answer is not this program's.
  EXPECT_EQ(h.cache.Get("/opt/ffmpeg/bin/ffmpeg").state, ProbeState::kUnknown);
  ASSERT_EQ(h.posted.size(), 1u);
  h.RunPosted();
  EXPECT_EQ(h.last_program, "/opt/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(h.cache.Get("/opt/ffmpeg/bin/ffmpeg").state, ProbeState::kAvailable);

  // A full background queue leaves no probe marked as running.
  h.refuse_posts = true;
  EXPECT_EQ(h.cache.Get("other").state, ProbeState::kUnknown);
  h.refuse_posts = false;
  EXPECT_EQ(h.cache.Get("other").state, ProbeState::kUnknown);
  EXPECT_EQ(h.posted.size(), 1u);
}

}  // namespace
}  // namespace chat::broadcast
