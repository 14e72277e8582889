#include "notifications/registry.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "notifications/internal/log.hpp"

namespace notifications {

const global::Error ErrServiceNotOwned = global::Error::New("notification service not owned by requesting user");

ServiceRegistry::~ServiceRegistry() { ShutdownAll(); }

global::Result<ServicePtr> ServiceRegistry::Get(std::uint64_t id) const {
  {
    std::shared_lock lock(mu_);
    auto it = services_.find(id);
    if (it != services_.end()) return it->second;
  }
  auto e = global::NewExtError(global::kCodeNotificationServiceNotFound,
                               global::Errorf("notification service %d not found", id),
                               global::Sprintf("Could not find notification service with ID %d", id));
  e.Log();
  return e.ToError();
}

global::Result<ServicePtr> ServiceRegistry::GetForUser(std::uint64_t user_id, std::uint64_t id) const {
  auto svc = Get(id);
  if (!svc.ok()) return svc.error();
  if ((*svc)->GetUserID() != user_id) return global::Errorf("%w: service %d, user %d", ErrServiceNotOwned, id, user_id);
  return svc;
}

json::Value ServiceRegistry::ListEnabledWhere(bool one_user, std::uint64_t user_id) const {
  struct Entry {
    std::string sort_key;
    json::Value item;
  };
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, svc] : services_) {
      if (one_user && svc->GetUserID() != user_id) continue;
      if (!svc->IsEnabled()) continue;
      std::string label = svc->Label();
      std::string key = label;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      entries.push_back({std::move(key), json::Value{{"id", id}, {"label", label}, {"type", svc->GetType()}}});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
  json::Value out = json::Value::array();
  for (auto& e : entries) out.push_back(std::move(e.item));
  return out;
}

json::Value ServiceRegistry::ListEnabled() const { return ListEnabledWhere(false, 0); }

json::Value ServiceRegistry::ListEnabledForUser(std::uint64_t user_id) const {
  return ListEnabledWhere(true, user_id);
}

void ServiceRegistry::Set(std::uint64_t id, ServicePtr svc) {
  const std::string label = svc->Label();
  const std::string type = svc->GetType();
  {
    std::unique_lock lock(mu_);
    services_[id] = std::move(svc);
  }
  Log().Infof("Registered notification service: %s (%s)", label, type);
}

void ServiceRegistry::Remove(std::uint64_t id) {
  {
    std::unique_lock lock(mu_);
    services_.erase(id);
  }
  Log().Infof("Removed notification service: %d", id);
}

void ServiceRegistry::ShutdownAll() {
  std::map<std::uint64_t, ServicePtr> all;
  {
    std::unique_lock lock(mu_);
    all.swap(services_);
  }
  for (const auto& [id, svc] : all) {
    if (auto err = svc->Shutdown(); err) Log().Errorf("Failed to shut down notification service %d: %v", id, err);
  }
}

ServiceRegistry& DefaultRegistry() { return global::SlotOf<ServiceRegistry>().Get(); }

global::Installed<ServiceRegistry> InstallRegistry() { return global::Install<ServiceRegistry>(); }

}  // namespace notifications
