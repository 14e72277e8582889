#pragma once
// The live channels of every user by channel ID. Every part that notifies
// somebody looks its channel up here and calls `Send` outside the lock:
//
//   auto svc = notifications::DefaultRegistry().GetForUser(user_id, id);
//   if (svc.ok()) (*svc)->Send(title, message, rcpt);

#include <cstdint>
#include <map>
#include <shared_mutex>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "notifications/types.hpp"

namespace notifications {

/// Wrapped by the error of `GetForUser` when the channel has another owner:
/// "notification service not owned by requesting user".
extern const global::Error ErrServiceNotOwned;

/// Channel ID -> live channel, under a reader-writer lock held only for the
/// map operation. Thread-safe.
class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  /// Shuts down every instance still registered (their pollers end).
  ~ServiceRegistry();
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  /// The instance of `id`; else code 1016 "Could not find notification
  /// service with ID %d" (cause "notification service %d not found", logged
  /// at once).
  global::Result<ServicePtr> Get(std::uint64_t id) const;
  /// `Get`, and the instance must belong to `user_id`; otherwise a plain
  /// error wrapping ErrServiceNotOwned ("%w: service %d, user %d").
  global::Result<ServicePtr> GetForUser(std::uint64_t user_id, std::uint64_t id) const;
  /// {"id", "label", "type"} of every enabled instance, by lower-cased
  /// label.
  json::Value ListEnabled() const;
  /// The same for the instances of one user.
  json::Value ListEnabledForUser(std::uint64_t user_id) const;
  /// Stores `svc` under `id`, replacing an earlier one without shutting it
  /// down.
  void Set(std::uint64_t id, ServicePtr svc);
  /// Drops the entry (without shutting it down).
  void Remove(std::uint64_t id);
  /// Shuts down and drops every instance (at shutdown of the server).
  void ShutdownAll();

 private:
  json::Value ListEnabledWhere(bool one_user, std::uint64_t user_id) const;

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, ServicePtr> services_;
};

/// The process-wide registry.
ServiceRegistry& DefaultRegistry();
/// A fresh empty registry installed until the owner ends (server services;
/// tests).
global::Installed<ServiceRegistry> InstallRegistry();

}  // namespace notifications
