#include "apps/chat/relay/envelope_queue.hpp"

#include <thread>

namespace chat {

EnvelopeQueue::EnvelopeQueue(std::size_t capacity, Drain drain)
    : capacity_(capacity), state_(std::make_shared<State>()) {
  // The task owns the shared state, so it may outlive this object when the
  // queue is stopped from its own drain.
  std::thread([state = state_, drain = std::move(drain)] {
    for (;;) {
      json::Value next;
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->stopped || !state->frames.empty(); });
        if (state->stopped) return;
        next = std::move(state->frames.front());
        state->frames.pop_front();
      }
      drain(std::move(next));
    }
  }).detach();
}

EnvelopeQueue::~EnvelopeQueue() { Stop(); }

bool EnvelopeQueue::Offer(json::Value frame) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped || state_->frames.size() >= capacity_) return false;
    state_->frames.push_back(std::move(frame));
  }
  state_->cv.notify_one();
  return true;
}

void EnvelopeQueue::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->frames.clear();
  }
  state_->cv.notify_all();
}

std::size_t EnvelopeQueue::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->frames.size();
}

}  // namespace chat
