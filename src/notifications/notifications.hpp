#pragma once
// Each user's notification channels: the table "notification_services",
// the filling of the registry at start, the desktop channel every new user
// gets, the routes of the web client, the re-sealing of stored secrets, and
// the sign-in notification.
//
// Start-up calls `RegisterRoutes` on the signed-in /api group once the
// main database is open; the rotate-encryption-secret command calls
// `RotateEncryption`.

#include <cstdint>
#include <vector>

#include "db/db.hpp"
#include "enc/enc.hpp"
#include "global/error.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "web/app.hpp"

namespace notifications {

/// Builds the live channel of a connection (secrets open) with the
/// constructor of its type; a type without one gives code 1009 "No factory
/// for service type: %s".
global::Result<ServicePtr> CreateServiceFromConnection(const ServiceConnection& c);

/// Every stored connection of every user, secrets open, by ID.
global::Result<std::vector<ServiceConnection>> LoadAll(const db::DB& h);
/// The user's connections, secrets open, by ID.
global::Result<std::vector<ServiceConnection>> LoadForUser(const db::DB& h, std::uint64_t user_id);
/// The connection `id` when it belongs to `user_id` (errs::kNotFound
/// otherwise), secrets open.
global::Result<ServiceConnection> LoadOne(const db::DB& h, std::uint64_t user_id, std::uint64_t id);
/// Inserts (ID 0: a new ID is written back) or replaces the connection,
/// its secrets sealed with the owner's encryptor; `c` itself keeps them
/// open.
global::Error Store(const db::DB& h, ServiceConnection& c);

/// Builds an instance for every stored row and registers it; rows that
/// cannot be built are logged and skipped.
void RegisterAllUserServices();
/// Gives a new user the desktop channel and registers it.
void SetupDesktopNotificationService(std::uint64_t user_id);

/// Re-seals the stored secrets from the old master secret to the new one,
/// in one transaction; logs the rotation line "notifications: re-encrypted %d
/// value(s), skipped %d undecryptable".
global::Error RotateEncryption(const enc::Rotation& rotation);

/// Ensures the table, subscribes new users' desktop channel, fills the
/// registry, installs the sign-in notifier and mounts the six routes.
global::Error RegisterRoutes(web::RouteGroup& api);

/// Sends one notification for `user_id` through that user's own channel
/// `service_id`; another user's channel or an unknown one sends nothing
/// and fails.
global::Error SendForUser(std::uint64_t user_id, std::uint64_t service_id, const std::string& title,
                          const std::string& message, const std::string& rcpt);

}  // namespace notifications
