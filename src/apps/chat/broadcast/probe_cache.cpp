#include "apps/chat/broadcast/probe_cache.hpp"

#include <mutex>

namespace chat::broadcast {

struct FFmpegProbeCache::State {
  ProbeFn probe;
  PostFn post;
  std::mutex mu;
  std::string program;  // what `answer` is for
  ProbeAnswer answer;
  clk::TimePoint probed_at{};
  bool running = false;
};

FFmpegProbeCache::FFmpegProbeCache(const clk::Clock& clock, ProbeFn probe, PostFn post)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
  state_->post = std::move(post);
}

ProbeAnswer FFmpegProbeCache::Get(const std::string& program) {
  const auto now = clock_.Now();
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  ProbeAnswer out = s.program == program ? s.answer : ProbeAnswer{};
  const bool stale = out.state == ProbeState::kUnknown ||
                     (out.state == ProbeState::kUnavailable && now - s.probed_at >= kProbeRetryAfterFailure) ||
                     (out.state == ProbeState::kAvailable && now - s.probed_at >= kProbeRefreshAfter);
  if (!stale || s.running) return out;
  s.running = true;
  lock.unlock();
  const clk::Clock& clock = clock_;
  std::shared_ptr<State> held = state_;
  const bool taken = s.post([held, program, &clock] {
    auto v = held->probe(program);
    ProbeAnswer a;
    if (v.ok()) {
      a = {.state = ProbeState::kAvailable, .version = *v};
    } else {
      a = {.state = ProbeState::kUnavailable, .error = v.error().Text()};
    }
    std::lock_guard l(held->mu);
    held->program = program;
    held->answer = std::move(a);
    held->probed_at = clock.Now();
    held->running = false;
  });
  if (!taken) {
    std::lock_guard l(s.mu);
    s.running = false;
  }
  return out;
}

}  // namespace chat::broadcast
