#include "apps/charts/layout_cache.hpp"

#include "apps/charts/charts.hpp"

namespace charts {

LayoutCache::LayoutCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

LayoutCache::List LayoutCache::Get(std::uint64_t user_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.at);
  return it->second.list;
}

std::uint64_t LayoutCache::Stamp() {
  std::lock_guard lock(mu_);
  return drops_;
}

void LayoutCache::Put(std::uint64_t user_id, List list, std::uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (stamp != drops_ || list == nullptr) return;
  if (auto it = entries_.find(user_id); it != entries_.end()) {
    it->second.list = std::move(list);
    order_.splice(order_.begin(), order_, it->second.at);
    return;
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(user_id);
  entries_.emplace(user_id, Entry{.list = std::move(list), .at = order_.begin()});
}

void LayoutCache::Drop(std::uint64_t user_id) {
  std::lock_guard lock(mu_);
  ++drops_;
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return;
  order_.erase(it->second.at);
  entries_.erase(it);
}

std::size_t LayoutCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace charts
