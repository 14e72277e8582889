#include "userscripts/run_gate.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include "concurrency/task.hpp"
#include "global/format.hpp"

namespace userscripts {

const global::Error kErrTooManyWaiting = global::Error::New("too many scripts waiting to run");

struct RunGate::Waiter {
  std::uint64_t arrival = 0;
  std::optional<std::size_t> slot;  // set under mu_ when the turn is handed over
  concurrency::Wake wake;           // set under mu_ once the waiter has parked
};

RunGate::RunGate(RunLimits limits)
    : limits_(limits),
      per_user_running_(std::max<std::size_t>(1, limits.slots > 1 ? limits.slots - 1 : 1)),
      slots_(std::max<std::size_t>(1, limits.slots)) {}

std::size_t RunGate::Grant(std::uint64_t user_id, User& u) {
  auto free = std::find(slots_.begin(), slots_.end(), std::nullopt);
  *free = user_id;
  ++u.running;
  u.last_turn = ++turns_;
  return static_cast<std::size_t>(free - slots_.begin());
}

void RunGate::Forget(std::uint64_t user_id) {
  auto it = users_.find(user_id);
  if (it != users_.end() && it->second.running == 0 && it->second.line.empty()) users_.erase(it);
}

std::vector<std::function<void()>> RunGate::Dispatch() {
  std::vector<std::function<void()>> wakes;
  for (;;) {
    if (std::find(slots_.begin(), slots_.end(), std::nullopt) == slots_.end()) break;
    // The user whose last turn lies furthest back; among equals, the one
    // whose first waiting run came first.
    std::map<std::uint64_t, User>::iterator next = users_.end();
    for (auto it = users_.begin(); it != users_.end(); ++it) {
      const User& u = it->second;
      if (u.line.empty() || u.running >= per_user_running_) continue;
      if (next == users_.end() || std::tie(u.last_turn, u.line.front()->arrival) <
                                      std::tie(next->second.last_turn, next->second.line.front()->arrival)) {
        next = it;
      }
    }
    if (next == users_.end()) break;
    User& u = next->second;
    std::shared_ptr<Waiter> w = std::move(u.line.front());
    u.line.pop_front();
    --waiting_;
    w->slot = Grant(next->first, u);
    if (w->wake) wakes.push_back(std::move(w->wake));
  }
  return wakes;
}

global::Result<std::size_t> RunGate::Acquire(const TurnRequest& r) {
  const clk::Clock& clock = clk::Default();
  if (auto err = r.cancel.Err()) return err;
  if (r.deadline && clock.Now() >= *r.deadline) return global::errs::kDeadline;

  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    User& u = users_[r.user_id];
    const bool slot_free = std::find(slots_.begin(), slots_.end(), std::nullopt) != slots_.end();
    // A free slot means no waiter may take it (Dispatch ran), so a run of a
    // user below their share takes it unless their own earlier runs wait.
    if (slot_free && u.running < per_user_running_ && u.line.empty()) return Grant(r.user_id, u);
    if (!r.wait) {
      Forget(r.user_id);
      return global::Errorf("%w: no free slot for a run that cannot wait", kErrTooManyWaiting);
    }
    if (u.line.size() >= limits_.waiting_per_user) {
      const auto n = static_cast<std::int64_t>(u.line.size());
      Forget(r.user_id);
      return global::Errorf("%w: %d of this user's scripts are waiting already", kErrTooManyWaiting, n);
    }
    if (waiting_ >= limits_.waiting) {
      Forget(r.user_id);
      return global::Errorf("%w: %d scripts are waiting already", kErrTooManyWaiting,
                            static_cast<std::int64_t>(waiting_));
    }
    w->arrival = ++arrivals_;
    u.line.push_back(w);
    ++waiting_;
  }

  clk::Timer timer;
  context::Registration on_cancel;
  for (;;) {
    concurrency::Suspend([&](const concurrency::Wake& wake) {
      {
        std::lock_guard lock(mu_);
        if (w->slot) {
          wake();
          return;
        }
        w->wake = wake;
      }
      if (r.deadline) timer = clock.Schedule(*r.deadline, wake);
      on_cancel = r.cancel.OnCancel(wake);
    });
    timer.Stop();
    on_cancel = {};

    std::lock_guard lock(mu_);
    if (w->slot) return *w->slot;  // a late cancel is the caller's to see
    global::Error err = r.cancel.Err();
    if (!err && r.deadline && clock.Now() >= *r.deadline) err = global::errs::kDeadline;
    if (!err) {
      w->wake = nullptr;  // woken by a timer of an earlier round; wait again
      continue;
    }
    auto it = users_.find(r.user_id);
    auto& line = it->second.line;
    line.erase(std::find(line.begin(), line.end(), w));
    --waiting_;
    Forget(r.user_id);
    return err;
  }
}

void RunGate::Release(std::size_t slot) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    if (slot >= slots_.size() || !slots_[slot]) return;
    const std::uint64_t user_id = *slots_[slot];
    slots_[slot].reset();
    auto it = users_.find(user_id);
    if (it != users_.end()) --it->second.running;
    wakes = Dispatch();
    Forget(user_id);
  }
  for (auto& wake : wakes) wake();
}

RunGate::Counts RunGate::Total() const {
  std::lock_guard lock(mu_);
  Counts out{.waiting = waiting_};
  for (const auto& s : slots_) out.running += s ? 1 : 0;
  return out;
}

RunGate::Counts RunGate::OfUser(std::uint64_t user_id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return {};
  return {.running = it->second.running, .waiting = it->second.line.size()};
}

}  // namespace userscripts
