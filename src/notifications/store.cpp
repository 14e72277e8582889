// The table "notification_services", the registry's filling and the
// re-sealing of stored secrets.
#include <map>
#include <string>
#include <utility>

#include "conf/rotation.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "notifications/channels.hpp"
#include "notifications/internal/common.hpp"
#include "notifications/internal/log.hpp"
#include "notifications/notifications.hpp"
#include "ws/ws.hpp"

namespace notifications {

namespace {

using Factory = global::Result<ServicePtr> (*)(const ServiceConnection&);

global::Result<ServicePtr> NewDesktop(const ServiceConnection& c) { return desktop::NewFromConnection(c); }

const std::map<std::string, Factory, std::less<>>& Factories() {
  static const std::map<std::string, Factory, std::less<>> kFactories = {
      {std::string(kTypeDesktop), &NewDesktop},
      {std::string(kTypeNtfy), &ntfy::NewFromConnection},
      {std::string(kTypeEmail), &email::NewFromConnection},
      {std::string(kTypeWebhook), &webhook::NewFromConnection},
      {std::string(kTypeTelegram), &telegram::NewFromConnection},
  };
  return kFactories;
}

global::Result<std::vector<ServiceConnection>> Opened(global::Result<std::vector<ServiceConnection>> rows) {
  if (!rows.ok()) return rows;
  for (auto& c : *rows) OpenSecrets(c);
  return rows;
}

}  // namespace

global::Result<ServicePtr> CreateServiceFromConnection(const ServiceConnection& c) {
  auto it = Factories().find(c.Type);
  if (it == Factories().end()) {
    return global::NewExtError(global::kCodeInvalidInput, global::Errorf("no factory for service type: %s", c.Type),
                               global::Sprintf("No factory for service type: %s", c.Type))
        .ToError();
  }
  return it->second(c);
}

global::Result<std::vector<ServiceConnection>> LoadAll(const db::DB& h) {
  return Opened(h.Find<ServiceConnection>("", {}, {.order = db::Quote("id")}));
}

global::Result<std::vector<ServiceConnection>> LoadForUser(const db::DB& h, std::uint64_t user_id) {
  return Opened(h.Find<ServiceConnection>("user_id = ?", {user_id}, {.order = db::Quote("id")}));
}

global::Result<ServiceConnection> LoadOne(const db::DB& h, std::uint64_t user_id, std::uint64_t id) {
  auto row = h.First<ServiceConnection>("id = ? AND user_id = ?", {id, user_id});
  if (!row.ok()) return row.error();
  OpenSecrets(*row);
  return row;
}

global::Error Store(const db::DB& h, ServiceConnection& c) {
  // The caller's record keeps its open secrets; the row gets them sealed.
  ServiceConnection sealed = c;
  if (auto err = SealSecrets(sealed); err) return err;
  if (c.ID == 0) {
    if (auto err = h.Insert(sealed); err) return err;
    c.ID = sealed.ID;
    return {};
  }
  auto changed = h.Update(sealed);
  if (!changed.ok()) return changed.error();
  if (*changed == 0) return global::errs::kNotFound;
  return {};
}

void RegisterAllUserServices() {
  auto rows = LoadAll(db::MainDB());
  if (!rows.ok()) {
    Log().Errorf("Failed to load notification services: %v", rows.error());
    return;
  }
  for (const auto& c : *rows) {
    auto svc = CreateServiceFromConnection(c);
    if (!svc.ok()) {
      Log().Warnf("Failed to register notification service %d: %v", c.ID, svc.error());
      continue;
    }
    DefaultRegistry().Set(c.ID, std::move(*svc));
  }
}

void SetupDesktopNotificationService(std::uint64_t user_id) {
  ServiceConnection c{.Label = "Desktop Notifications",
                      .Type = std::string(kTypeDesktop),
                      .Config = json::Value::object(),
                      .UserID = user_id,
                      .Enabled = true,
                      .CreatedAt = global::Time::Now().UTC()};
  if (auto err = Store(db::MainDB(), c); err) {
    Log().Errorf("Failed to save notification service: %v", err);
    global::NewExtError(global::kCodeInternal, global::Errorf("failed to save notification service: %v", err),
                        "Failed to save notification service")
        .LogTo(Log());
    return;
  }
  DefaultRegistry().Set(c.ID, desktop::NewFromConnection(c));
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "notification-services-changed"}.Send();
}

global::Error RotateEncryption(const enc::Rotation& rotation) {
  const logging::Logger& rot = conf::RotationLog();
  // A database that no server has opened since the channels came has no
  // table yet, and so nothing to re-seal.
  db::EnsureTable<ServiceConnection>();
  conf::ResealCounts counts;
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, user_id, type, config FROM notification_services ORDER BY id");
    if (!rows.ok()) return global::Errorf("failed to load notification_services: %w", rows.error());
    for (const auto& row : rows->rows) {
      const auto id = static_cast<std::uint64_t>(row[0].Int());
      const auto user_id = static_cast<std::uint64_t>(row[1].Int());
      const std::string type = row[2].Text();
      const auto keys = SecretFields(type);
      if (keys.empty()) {
        if (!IsSupportedType(type)) {
          rot.Warnf("notifications: skipping notification_services[%d]: unknown service type %q", id, type);
          counts.unreadable++;
        }
        continue;
      }
      auto config = json::Parse(row[3].Text());
      if (!config.ok() || !config->is_object()) {
        global::Error why = config.ok() ? global::Error::New("config is not a JSON object") : config.error();
        rot.Warnf("notifications: skipping notification_services[%d]: %v", id, why);
        counts.unreadable++;
        continue;
      }
      bool changed = false;
      for (const auto& key : keys) {
        auto it = config->find(key);
        if (it == config->end() || it->is_null()) continue;
        if (!it->is_string()) {
          rot.Warnf("notifications: skipping notification_services[%d]: config field %q is not a string", id, key);
          counts.unreadable++;
          continue;
        }
        const std::string stored = it->get<std::string>();
        if (stored.empty()) continue;
        auto r = conf::Reseal(rotation.OldForUser(user_id), rotation.NewForUser(user_id), stored);
        if (!r.ok()) {
          return global::Errorf("failed to encrypt config field %q for notification_services[%d]: %w", key, id,
                                r.error());
        }
        counts.Add(r->outcome);
        if (r->outcome == conf::ResealOutcome::kUnreadable) {
          rot.Warnf("notifications: skipping notification_services[%d]: %v", id, r->why);
          continue;
        }
        if (r->outcome != conf::ResealOutcome::kResealed) continue;
        *it = std::move(r->value);
        changed = true;
      }
      if (!changed) continue;
      auto n = tx.Exec("UPDATE notification_services SET config = ? WHERE id = ?", {json::Dump(*config), id});
      if (!n.ok()) return global::Errorf("failed to update notification_services[%d]: %w", id, n.error());
    }
    return {};
  });
  if (err) return err;
  conf::LogRotationCounts("notifications", counts);
  return {};
}

}  // namespace notifications
