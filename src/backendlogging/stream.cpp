#include "backendlogging/stream.hpp"

#include <algorithm>
#include <mutex>

namespace backendlogging {

void LogStreamSubscription::Describe(rec::Record<LogStreamSubscription>& r) {
  r.Name("backendlogging.LogStreamSubscription");
  r.Field("UserID", &LogStreamSubscription::UserID).Json("userId");
  r.Field("SinceTime", &LogStreamSubscription::SinceTime).Json("sinceTime");
  r.Field("SinceID", &LogStreamSubscription::SinceID).Json("sinceId");
}

bool ShouldSendToUser(const TerminalLogRecord& record, const LogStreamSubscription& sub) {
  if (sub.SinceTime && !record.Timestamp.After(*sub.SinceTime)) return false;
  if (sub.SinceID && record.ID <= *sub.SinceID) return false;
  return true;
}

void Subscriptions::Subscribe(LogStreamSubscription sub) {
  std::unique_lock lk(mu_);
  subs_[sub.UserID] = std::move(sub);
}

void Subscriptions::Unsubscribe(std::uint64_t user_id) {
  std::unique_lock lk(mu_);
  subs_.erase(user_id);
}

std::optional<LogStreamSubscription> Subscriptions::Get(std::uint64_t user_id) const {
  std::shared_lock lk(mu_);
  auto it = subs_.find(user_id);
  if (it == subs_.end()) return std::nullopt;
  return it->second;
}

std::size_t Subscriptions::Size() const {
  std::shared_lock lk(mu_);
  return subs_.size();
}

void Subscriptions::Broadcast(const TerminalLogRecord& record) const {
  std::shared_lock lk(mu_);
  for (const auto& [user_id, sub] : subs_) {
    if (ShouldSendToUser(record, sub)) send_(user_id, record);
  }
}

void Subscriptions::DropDisconnected(const std::function<std::vector<std::uint64_t>()>& connected) {
  std::unique_lock lk(mu_);
  if (subs_.empty()) return;
  std::vector<std::uint64_t> ids = connected();
  std::sort(ids.begin(), ids.end());
  std::erase_if(subs_, [&](const auto& kv) { return !std::binary_search(ids.begin(), ids.end(), kv.first); });
}

}  // namespace backendlogging
