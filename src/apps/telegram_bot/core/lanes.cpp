#include "apps/telegram_bot/core/lanes.hpp"

#include <exception>
#include <memory>

namespace telegram_bot::core {

struct ChatLanes::Current {
  ChatLanes *lanes;
  Key key;
  // The lane went on to its next update before this one ended.
  bool released = false;
  // The pool refused the next update at the release: it runs once this
  // one ends.
  bool resume_at_end = false;
};

thread_local ChatLanes::Current *ChatLanes::current_ = nullptr;

ChatLanes::ChatLanes(Submit submit, std::size_t capacity) : submit_(std::move(submit)), capacity_(capacity) {}

bool ChatLanes::Run(Key key, std::function<void()>&& task) {
  {
    std::lock_guard lock(mu_);
    if (auto it = lanes_.find(key); it != lanes_.end()) {
      if (waiting_ >= capacity_) return false;
      it->second.queue.push_back(std::move(task));
      ++waiting_;
      return true;
    }
    lanes_.emplace(key, Lane{});
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  if (!submit_([this, key, shared] { Execute(key, std::move(*shared)); })) Execute(key, std::move(*shared));
  return true;
}

void ChatLanes::Execute(Key key, std::function<void()> task) {
  std::exception_ptr failure;
  while (task) {
    Current cur{.lanes = this, .key = key};
    Current *outer = current_;
    current_ = &cur;
    try {
      task();
    } catch (...) {
      // The lane goes on; the first failure reaches the pool, which logs it.
      if (!failure) failure = std::current_exception();
    }
    current_ = outer;
    task = nullptr;
    if (!cur.released || cur.resume_at_end) task = Advance(key, true).run_here;
  }
  if (failure) std::rethrow_exception(failure);
}

ChatLanes::Next ChatLanes::Advance(const Key& key, bool at_end) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return {};
    if (it->second.queue.empty()) {
      lanes_.erase(it);
      return {};
    }
    next = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    --waiting_;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(next));
  if (submit_([this, key, shared] { Execute(key, std::move(*shared)); })) return {};
  if (at_end) return {.run_here = std::move(*shared)};
  // Refused while the releasing update still runs: the next one stays at
  // the head of the lane and starts when the releasing one ends.
  std::lock_guard lock(mu_);
  lanes_[key].queue.push_front(std::move(*shared));
  ++waiting_;
  return {.put_back = true};
}

void ChatLanes::Release() {
  Current *cur = current_;
  if (cur == nullptr || cur->released) return;
  cur->released = true;
  cur->resume_at_end = cur->lanes->Advance(cur->key, false).put_back;
}

std::size_t ChatLanes::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace telegram_bot::core
