#include "apps/telegram_bot/commands/commands.hpp"

#include <mutex>

namespace telegram_bot::commands {

void Registry::Register(Spec s) {
  if (!s.Run) return;
  std::function<void(const Spec&)> listener;
  Spec copy = s;
  {
    std::unique_lock lock(mu_);
    specs_[s.ID] = std::move(s);
    listener = listener_;
  }
  if (listener) listener(copy);
}

std::optional<Spec> Registry::Lookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = specs_.find(id);
  if (it == specs_.end()) return std::nullopt;
  if (it->second.Available && !it->second.Available(nullptr)) return std::nullopt;
  return it->second;
}

std::vector<Spec> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<Spec> out;
  for (const auto& [id, s] : specs_) out.push_back(s);
  return out;
}

std::vector<std::string> Registry::AllIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : specs_) out.push_back(id);
  return out;
}

void Registry::SetChangeListener(std::function<void(const Spec&)> fn) {
  std::unique_lock lock(mu_);
  listener_ = std::move(fn);
}

global::Installed<Registry> InstallRegistry() { return global::Install<Registry>(); }
Registry& Shared() { return global::SlotOf<Registry>().Get(); }

}  // namespace telegram_bot::commands
