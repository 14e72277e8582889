#include "agentcore/inbox.hpp"

#include <algorithm>

namespace agentcore {

bool Inbox::PushSteer(std::string text) {
  std::lock_guard lk(mu_);
  if (steer_.size() >= kMaxInboxEntries) return false;
  steer_.push_back(std::move(text));
  return true;
}

std::uint64_t Inbox::PushQueued(std::string text) {
  std::lock_guard lk(mu_);
  if (hold_.size() >= kMaxInboxEntries) return 0;
  hold_.push_back({.ID = ++next_id_, .Text = std::move(text)});
  return next_id_;
}

std::vector<QueuedMessage> Inbox::Queued() const {
  std::lock_guard lk(mu_);
  return hold_;
}

bool Inbox::ReplaceQueued(std::uint64_t id, std::string text) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(hold_.begin(), hold_.end(), [&](const QueuedMessage& m) { return m.ID == id; });
  if (it == hold_.end()) return false;
  it->Text = std::move(text);
  return true;
}

std::pair<QueuedMessage, bool> Inbox::TakeQueued(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(hold_.begin(), hold_.end(), [&](const QueuedMessage& m) { return m.ID == id; });
  if (it == hold_.end()) return {{}, false};
  QueuedMessage out = std::move(*it);
  hold_.erase(it);
  return {std::move(out), true};
}

bool Inbox::RemoveQueued(std::uint64_t id) { return TakeQueued(id).second; }

std::vector<std::string> Inbox::DrainSteer() {
  std::lock_guard lk(mu_);
  return std::exchange(steer_, {});
}

std::vector<std::string> Inbox::DrainQueued() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(hold_.size());
  for (auto& m : hold_) out.push_back(std::move(m.Text));
  hold_.clear();
  return out;
}

std::size_t Inbox::Len() const {
  std::lock_guard lk(mu_);
  return steer_.size() + hold_.size();
}

}  // namespace agentcore
