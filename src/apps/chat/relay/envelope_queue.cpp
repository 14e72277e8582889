#include "apps/chat/relay/envelope_queue.hpp"

namespace chat {

EnvelopeQueue::EnvelopeQueue(std::size_t capacity, Drain drain, std::function<void()> ended)
    : capacity_(capacity), drain_(std::move(drain)), ended_(std::move(ended)), task_([this] { DrainInOrder(); }) {}

EnvelopeQueue::~EnvelopeQueue() {
  Stop();
  task_.join();
}

void EnvelopeQueue::DrainInOrder() {
  for (;;) {
    json::Value next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !frames_.empty(); });
      if (stopped_) break;
      next = std::move(frames_.front());
      frames_.pop_front();
    }
    drain_(std::move(next));
  }
  if (ended_) ended_();
}

bool EnvelopeQueue::Offer(json::Value frame) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
  return true;
}

void EnvelopeQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    frames_.clear();
  }
  cv_.notify_all();
}

std::size_t EnvelopeQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

}  // namespace chat
