// The routes through which the web client lists, saves, deletes and tries
// out the signed-in user's channels.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "notifications/internal/common.hpp"
#include "notifications/internal/log.hpp"
#include "notifications/notifications.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace notifications {

namespace {

struct SaveRequest {
  std::uint64_t ID = 0;
  std::string Label;
  json::Value Config;

  static void Describe(rec::Record<SaveRequest>& r) {
    r.Name("notifications.SaveRequest");
    r.Field("ID", &SaveRequest::ID).Json("id");
    r.Field("Label", &SaveRequest::Label).Json("label").Rules("required");
    r.Field("Config", &SaveRequest::Config).Json("config");
  }
};

struct DeleteRequest {
  std::uint64_t ID = 0;
  std::string Type;

  static void Describe(rec::Record<DeleteRequest>& r) {
    r.Name("notifications.DeleteRequest");
    r.Field("ID", &DeleteRequest::ID).Json("id").Rules("required");
    r.Field("Type", &DeleteRequest::Type).Json("type").Rules("required");
  }
};

struct SendRequest {
  std::string Title;
  std::string Message;
  std::string Rcpt;
  std::uint64_t ServiceID = 0;

  static void Describe(rec::Record<SendRequest>& r) {
    r.Name("notifications.SendRequest");
    r.Field("Title", &SendRequest::Title).Json("title");
    r.Field("Message", &SendRequest::Message).Json("message");
    r.Field("Rcpt", &SendRequest::Rcpt).Json("rcpt");
    r.Field("ServiceID", &SendRequest::ServiceID).Json("serviceId").Rules("required");
  }
};

void PushChanged(std::uint64_t user_id) {
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "notification-services-changed"}.Send();
}

global::ExtError NotFound(std::uint64_t id) {
  return global::NewExtError(global::kCodeNotificationServiceNotFound,
                             global::Errorf("notification service %d not found", id),
                             global::Sprintf("Could not find notification service with ID %d", id));
}

void EnabledRoute(web::Ctx& c) {
  global::ReplyOK(c, DefaultRegistry().ListEnabledForUser(session::GetUserID(c)));
}

void ListAllRoute(web::Ctx& c) {
  auto rows = LoadForUser(db::MainDB().WithContext(c.Context()), session::GetUserID(c));
  if (!rows.ok()) {
    Log().Errorf("Failed to get notification services: %v", rows.error());
    global::ReplyWith(global::NewExtError(global::kCodeInternal,
                                          global::Errorf("failed to get notification services: %v", rows.error()),
                                          "Failed to get notification services"),
                      c);
    return;
  }
  std::map<std::string, std::vector<ServiceConnection>> by_type;
  for (auto& row : *rows) by_type[row.Type].push_back(std::move(row));
  std::string out = "{";
  bool first = true;
  for (const auto& [type, list] : by_type) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, type);
    out += ':';
    out += MaskedJSON(list).text;
  }
  out += '}';
  global::ReplyOK(c, json::Raw{std::move(out)});
}

void SupportedRoute(web::Ctx& c) { global::ReplyOK(c, SupportedServices()); }

// After a failed edit the previous row and its channel come back, so that a
// refused change leaves everything as it was.
void Restore(const db::DB& h, ServiceConnection previous) {
  if (auto err = Store(h, previous); err) {
    Log().Errorf("Failed to restore notification service %d: %v", previous.ID, err);
    return;
  }
  auto svc = CreateServiceFromConnection(previous);
  if (svc.ok()) DefaultRegistry().Set(previous.ID, std::move(*svc));
}

void SaveRoute(web::Ctx& c) {
  const std::string type(c.Param("type"));
  if (!IsSupportedType(type)) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput,
                                          global::Errorf("unsupported notification service type: %s", type),
                                          global::Sprintf("Unsupported notification service type: %s", type))
                          .LogTo(Log()),
                      c);
    return;
  }
  SaveRequest body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Config.is_null()) body.Config = json::Value::object();
  if (!body.Config.is_object()) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput,
                                std::vector<global::ValidationError>{{.Field = "Config", .Tag = "object"}}));
    return;
  }
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  ServiceConnection conn{.ID = body.ID,
                         .Label = body.Label,
                         .Type = type,
                         .Config = std::move(body.Config),
                         .UserID = user_id,
                         .Enabled = true,
                         .CreatedAt = global::Time::Now().UTC()};

  std::optional<ServiceConnection> previous;
  if (conn.ID != 0) {
    auto stored = LoadOne(h, user_id, conn.ID);
    if (!stored.ok()) {
      if (!stored.error().Is(global::errs::kNotFound)) {
        global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save notification service",
                          global::Errorf("failed to save notification service: %v", stored.error()));
        return;
      }
      global::ReplyWith(NotFound(conn.ID), c);
      return;
    }
    // A form that sends the mask back keeps the stored secret.
    for (const auto& key : SecretFields(type)) {
      auto it = conn.Config.find(key);
      if (it == conn.Config.end() || !it->is_string() || it->get<std::string>() != kMaskedSecret) continue;
      if (stored->Config.is_object() && stored->Config.contains(key)) *it = stored->Config[key];
    }
    previous = std::move(*stored);
    if (auto old = DefaultRegistry().Get(conn.ID); old.ok()) {
      if (auto err = (*old)->Shutdown(); err) {
        Log().Warnf("Error shutting down old notification service instance (id: %d): %v", conn.ID, err);
      }
    }
  }

  if (auto err = Store(h, conn); err) {
    Log().Errorf("Failed to save notification service: %v", err);
    if (previous) Restore(h, *previous);
    global::ReplyWith(
        global::NewExtError(global::kCodeInternal, global::Errorf("failed to save notification service: %v", err),
                            "Failed to save notification service")
            .LogTo(Log()),
        c);
    return;
  }
  auto saved = LoadOne(h, user_id, conn.ID);
  if (!saved.ok()) {
    Log().Errorf("Failed to reload notification service: %v", saved.error());
    if (previous) Restore(h, *previous);
    global::ReplyWith(global::NewExtError(global::kCodeInternal,
                                          global::Errorf("failed to reload notification service: %v", saved.error()),
                                          "Failed to reload notification service")
                          .LogTo(Log()),
                      c);
    return;
  }
  auto svc = CreateServiceFromConnection(*saved);
  if (!svc.ok()) {
    if (previous) {
      Restore(h, *previous);
    } else if (auto n = h.DeleteWhere<ServiceConnection>("id = ? AND user_id = ?", {saved->ID, user_id}); !n.ok()) {
      Log().Errorf("Failed to delete notification service: %v", n.error());
    }
    // The channel logged its failure when it made it.
    global::ReplyWith(global::ToExtError(svc.error()), c);
    return;
  }
  DefaultRegistry().Set(saved->ID, std::move(*svc));
  events::Default().Publish(events::NotificationServiceUpdated{.ServiceID = saved->ID});
  PushChanged(user_id);
  global::ReplyOK(c, MaskedJSON(*saved));
}

void DeleteRoute(web::Ctx& c) {
  DeleteRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  if (auto svc = DefaultRegistry().GetForUser(user_id, body.ID); svc.ok()) {
    if (auto err = (*svc)->Shutdown(); err) {
      Log().Errorf("Failed to shut down notification service %d: %v", body.ID, err);
    }
    DefaultRegistry().Remove(body.ID);
  }
  auto n = db::MainDB().WithContext(c.Context()).DeleteWhere<ServiceConnection>("id = ? AND user_id = ?",
                                                                                {body.ID, user_id});
  if (!n.ok()) {
    Log().Errorf("Failed to delete notification service: %v", n.error());
    global::ReplyWith(global::NewExtError(global::kCodeInternal,
                                          global::Errorf("failed to delete notification service: %v", n.error()),
                                          "Failed to delete notification service"),
                      c);
    return;
  }
  PushChanged(user_id);
  global::ReplyOK(c);
}

void SendRoute(web::Ctx& c) {
  SendRequest body;
  if (!global::ReadJSON(c, body)) return;
  if (auto err = SendForUser(session::GetUserID(c), body.ServiceID, body.Title, body.Message, body.Rcpt); err) {
    global::ReplyWith(global::ToExtError(err), c);
    return;
  }
  global::ReplyOK(c);
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/notifications/enabled", &EnabledRoute},
    {"GET", "/notification/services", &ListAllRoute},
    {"GET", "/notification/supported", &SupportedRoute},
    {"POST", "/notification/service/save/{type}", &SaveRoute},
    {"POST", "/notification/service/delete", &DeleteRoute},
    {"POST", "/notification/send", &SendRoute},
};

}  // namespace

global::Error SendForUser(std::uint64_t user_id, std::uint64_t service_id, const std::string& title,
                          const std::string& message, const std::string& rcpt) {
  auto svc = DefaultRegistry().GetForUser(user_id, service_id);
  // Another user's channel answers exactly like an unknown one.
  if (!svc.ok()) return NotFound(service_id).ToError();
  return (*svc)->Send(title, message, rcpt);
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  db::EnsureTable<ServiceConnection>();
  // A server started again in the same process begins with what its
  // database holds, nothing of the run before.
  DefaultRegistry().ShutdownAll();
  events::Default().Subscribe<events::UserRegistered>(
      [](const events::UserRegistered& e) { SetupDesktopNotificationService(e.UserID); });
  // The pollers of the Telegram channels end with the server.
  events::Default().Subscribe<events::Shutdown>([](const events::Shutdown&) { DefaultRegistry().ShutdownAll(); });
  RegisterAllUserServices();
  return web::Mount(api, kRoutes);
}

}  // namespace notifications
