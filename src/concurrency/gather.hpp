#pragma once
// Several blocking calls at once on a worker pool under one context: the
// caller gets every answer that came before the context ended. Inside a
// task (a request served on the pool) the task parks meanwhile, so no
// thread waits on the caller's behalf.
//
//   auto [ctx, cancel] = context::WithTimeout(c.Context(), 10s);
//   auto answers = concurrency::Gather<Reply>(ctx, pool, conns.size(),
//       [conns](const context::Context& each, std::size_t i) { return Ask(each, conns[i]); });
//   // answers[i] empty: not answered in time, or the pool refused the call
//
// `call` is copied and may still run after Gather returned (a call that
// ignores its context), so it owns what it uses; its context is cancelled
// as Gather returns and a late answer is dropped.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "context/context.hpp"

namespace concurrency {

namespace internal {

template <class T>
struct GatherState {
  std::mutex mu;
  std::vector<std::optional<T>> answers;
  std::size_t left = 0;
  Wake wake;            // set once the caller parked
  bool closed = false;  // Gather returned: later answers are dropped
};

// Counts one call as over however it ends (an exception included, which
// the pool logs), waking the caller after the last.
template <class T>
class GatherDone {
 public:
  explicit GatherDone(std::shared_ptr<GatherState<T>> state) : state_(std::move(state)) {}
  GatherDone(const GatherDone&) = delete;
  GatherDone& operator=(const GatherDone&) = delete;
  ~GatherDone() {
    Wake wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->left == 0 && !state_->closed) wake = state_->wake;
    }
    if (wake) wake();
  }

 private:
  std::shared_ptr<GatherState<T>> state_;
};

}  // namespace internal

/// Runs `call(each, i)` for every i below `count` on `pool` at once and
/// returns the answers in index order: an answer is empty when the call had
/// not returned by the time `ctx` ended, when the pool refused it, or when
/// it threw. Returns as soon as every call returned or `ctx` ended.
template <class T>
std::vector<std::optional<T>> Gather(const context::Context& ctx, WorkerPool& pool, std::size_t count,
                                     std::function<T(const context::Context&, std::size_t)> call) {
  auto state = std::make_shared<internal::GatherState<T>>();
  state->answers.resize(count);
  state->left = count;
  if (count == 0) return {};
  auto [each, cancel] = context::WithCancel(ctx);
  auto fn = std::make_shared<const std::function<T(const context::Context&, std::size_t)>>(std::move(call));
  for (std::size_t i = 0; i < count; ++i) {
    bool queued = pool.Submit([state, fn, each = each, i] {
      internal::GatherDone<T> done(state);
      if (each.IsDone()) return;
      T got = (*fn)(each, i);
      // An answer that came once the context ended is late even when the
      // caller has not woken yet (the call may have returned because of
      // that end).
      std::lock_guard lock(state->mu);
      if (!state->closed && !each.IsDone()) state->answers[i] = std::move(got);
    });
    if (!queued) {
      std::lock_guard lock(state->mu);
      --state->left;
    }
  }
  context::Registration ended;
  Suspend([&](const Wake& wake) {
    bool over = false;
    {
      std::lock_guard lock(state->mu);
      over = state->left == 0;
      if (!over) state->wake = wake;
    }
    if (over) return wake();
    ended = ctx.OnCancel(wake);
  });
  std::vector<std::optional<T>> out;
  {
    std::lock_guard lock(state->mu);
    state->closed = true;
    out = std::move(state->answers);
  }
  cancel();
  return out;
}

}  // namespace concurrency
