#include "apps/chat/keyed_mutexes.hpp"

namespace chat {

std::mutex& KeyedMutexes::For(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace chat
