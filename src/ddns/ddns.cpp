#include "ddns/ddns.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "auth/csrf.hpp"
#include "conf/config.hpp"
#include "ddns/internal/log.hpp"
#include "ddns/keys.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "global/time.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "user/client_limiter.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace ddns {

namespace internal {
struct State {
  std::mutex mu;
  std::unique_ptr<user::ClientLimiter> register_limiter;
  std::unique_ptr<user::ClientLimiter> available_limiter;
  std::unique_ptr<user::ClientLimiter> unregister_limiter;
  std::unique_ptr<user::ClientLimiter> update_limiter;
};
}  // namespace internal

namespace {

using global::Errorf;
using global::ReplyFail;
using global::ReplyOK;

internal::State& St() { return global::SlotOf<internal::State>().Get(); }

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

std::string ProductName() { return edition::Current().Branding.ProductName; }

// "setting-changed" to every signed-in user with an open socket.
void PushSettingChangedToAll() {
  for (std::uint64_t id : ws::Connections().ListIDs()) {
    if (id != 0) (void)ws::UserMsg{.UserIDs = {id}, .Event = "setting-changed"}.Send();
  }
}

void SetRegistration(const std::string& hostname, bool active, std::uint64_t user_id) {
  auto& cfg = Core();
  (void)cfg.Set(0, kHostname, hostname);
  (void)cfg.Set(0, kIsActive, active);
  (void)cfg.Set(0, kRegistrationUserID, static_cast<std::int64_t>(user_id));
}

bool Linked(std::uint64_t user_id) { return !Core().Get(user_id, online_services::kUUIDKey).empty(); }

struct HostnameRequest {
  std::string Hostname;
  static void Describe(rec::Record<HostnameRequest>& r) {
    r.Name("ddns.HostnameRequest");
    r.Field("Hostname", &HostnameRequest::Hostname).Json("hostname");
  }
};

struct AddressReply {
  std::string IP;
  std::string IPv4;
  std::string IPv6;
  static void Describe(rec::Record<AddressReply>& r) {
    r.Name("ddns.AddressReply");
    r.Field("IP", &AddressReply::IP).Json("ip");
    r.Field("IPv4", &AddressReply::IPv4).Json("ipv4");
    r.Field("IPv6", &AddressReply::IPv6).Json("ipv6");
  }
};

void RegisterHandler(web::Ctx& c) {
  HostnameRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  if (!Linked(user_id)) {
    ReplyFail(c, Log(), global::kCodeInternal,
              "You must link your account to " + ProductName() + " Online Services before using DDNS.", {});
    return;
  }
  if (!Core().Get(0, kHostname).empty()) {
    ReplyFail(c, Log(), global::kCodeInternal, "A DDNS account is already registered for this terminal instance.", {});
    return;
  }
  online_services::Client client(user_id, {.context = c.Context()});
  auto host = client.RegisterDdns(req.Hostname);
  if (!host.ok()) {
    global::ReplyWith(global::ToExtError(host.error()), c);  // logged by the client
    return;
  }
  SetRegistration(*host, true, user_id);
  PushSettingChangedToAll();
  ReplyOK(c, json::Value{{"hostname", *host}});
}

void CheckHostnameHandler(web::Ctx& c) {
  HostnameRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  if (!Linked(user_id)) {
    ReplyFail(c, Log(), global::kCodeInternal,
              "You must link your account to " + ProductName() + " Online Services before using DDNS.", {});
    return;
  }
  online_services::Client client(user_id, {.context = c.Context()});
  auto available = client.CheckHostnameAvailability(req.Hostname);
  if (!available.ok()) {
    global::ReplyWith(global::ToExtError(available.error()), c);
    return;
  }
  c.SendJSON(*available ? std::string(global::kOkNullBody) : global::FailNullBody(0));
}

void UnregisterHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  if (!Linked(user_id)) {
    ReplyFail(c, Log(), global::kCodeInternal, "You must be linked to " + ProductName() + " Online Services.", {});
    return;
  }
  std::string hostname = Core().Get(0, kHostname);
  if (hostname.empty()) {
    ReplyFail(c, Log(), global::kCodeInternal, "No DDNS account is registered.", {});
    return;
  }
  online_services::Client client(user_id, {.context = c.Context()});
  if (auto err = client.UnregisterDdns(hostname); err) {
    global::ReplyWith(global::ToExtError(err), c);
    return;
  }
  SetRegistration("", false, 0);
  PushSettingChangedToAll();
  ReplyOK(c);
}

void UpdateIPHandler(web::Ctx& c) {
  auto got = ReportAddresses(session::GetUserID(c), c.Context());
  if (!got.ok()) {
    global::ReplyWith(global::ToExtError(got.error()), c);
    return;
  }
  ReplyOK(c, AddressReply{.IP = got->CurrentIP, .IPv4 = got->CurrentIPv4, .IPv6 = got->CurrentIPv6});
}

void SetupAutoUpdateTask() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    global::NewExtError(global::kCodeInternal, Errorf("failed to schedule ddns auto update: %v", "no scheduler"),
                        "Failed to schedule DDNS auto update")
        .LogTo(Log());
    return;
  }
  (void)s->RegisterCallback(std::string(kTaskID),
                            [](const context::Context& ctx, const std::string&, const scheduler::TaskData&) {
                              return AutoUpdate(ctx);
                            });
  const std::string hostname = Core().Get(0, kHostname);
  if (Core().Get(0, kIsActive) && !hostname.empty()) {
    logging::Infof("outbound: DDNS address report for %s every 5 min to the online services (turn off: set %s to "
                   "false)",
                   hostname, kIsActive.name);
  } else {
    logging::Infof("outbound: DDNS address report is off (turn on: register a DDNS name, which sets %s)", kIsActive.name);
  }
  auto has = s->HasTask(std::string(kTaskID));
  if (has.ok() && *has) return;
  auto err = has.ok() ? scheduler::CreateTaskRetrying([&] {
    return s->CreateRepeatingTask(std::string(kTaskID), std::string(kTaskName), std::string(kTaskPattern));
  })
                      : has.error();
  if (err) {
    global::NewExtError(global::kCodeInternal, Errorf("failed to schedule ddns auto update: %v", err),
                        "Failed to schedule DDNS auto update")
        .LogTo(Log());
  }
}

// Each route's per-client limit; the limiters live in the package's state.
void RegisterLimit(web::Ctx& c) { St().register_limiter->Middleware()(c); }
void AvailableLimit(web::Ctx& c) { St().available_limiter->Middleware()(c); }
void UnregisterLimit(web::Ctx& c) { St().unregister_limiter->Middleware()(c); }
void UpdateLimit(web::Ctx& c) { St().update_limiter->Middleware()(c); }

constexpr web::Guard kRegisterGuards[] = {RegisterLimit};
constexpr web::Guard kAvailableGuards[] = {AvailableLimit};
constexpr web::Guard kUnregisterGuards[] = {UnregisterLimit};
// A GET that changes state insists on the token, before the limit is spent.
constexpr web::Guard kUpdateGuards[] = {auth::CheckCSRFToken, UpdateLimit};

constexpr web::Route<> kRoutes[] = {
    {"POST", "/accounts", &RegisterHandler, {}, kRegisterGuards},
    {"POST", "/hostname/available", &CheckHostnameHandler, {}, kAvailableGuards},
    {"POST", "/accounts/unregister", &UnregisterHandler, {}, kUnregisterGuards},
    {"GET", "/update-ip", &UpdateIPHandler, {}, kUpdateGuards},
};

}  // namespace

global::Result<online_services::DdnsUpdateResult> ReportAddresses(std::uint64_t user_id,
                                                                  const context::Context& ctx) {
  auto& cfg = Core();
  online_services::Client client(user_id, {.context = ctx});
  auto got = client.UpdateDdnsIP(cfg.Get(0, kHostname));
  if (!got.ok()) {
    const auto* ext = global::AsExtError(got.error());
    (void)cfg.Set(0, kLastUpdateError, ext != nullptr ? ext->Error() : got.error().Text());
  } else {
    (void)cfg.Set(0, kLastReportedIP, got->CurrentIP);
    (void)cfg.Set(0, kLastUpdateError, "");
  }
  (void)cfg.Set(0, kLastIPUpdate, global::Time::Now());
  PushSettingChangedToAll();
  return got;
}

global::Error AutoUpdate(const context::Context& ctx) {
  auto& cfg = Core();
  if (!cfg.Get(0, kIsActive)) return {};
  std::int64_t user_id = cfg.Get(0, kRegistrationUserID);
  if (user_id <= 0) return global::Error::New("no DDNS registration user ID found - cannot perform auto-update");
  auto got = ReportAddresses(static_cast<std::uint64_t>(user_id), ctx);
  if (!got.ok()) {
    const auto* ext = global::AsExtError(got.error());
    return Errorf("failed to auto-update DDNS IP: %v", ext != nullptr ? ext->Error() : got.error().Text());
  }
  return {};
}

global::Error RegisterRoutes(web::RouteGroup& api, concurrency::Executor& timers) {
  SetupAutoUpdateTask();
  events::Default().Subscribe<events::OnlineServicesUnlinked>([](const events::OnlineServicesUnlinked& e) {
    // Only the registration's own user takes it along: another user's
    // unlink leaves the instance's name and its reports in place.
    auto& cfg = Core();
    if (cfg.Get(0, kRegistrationUserID) != static_cast<std::int64_t>(e.UserID)) return;
    SetRegistration("", false, 0);
  });
  events::Default().Subscribe<events::MainSchedulerReady>([](const events::MainSchedulerReady&) {
    scheduler::Scheduler* s = scheduler::Main();
    global::Error err = s != nullptr ? s->RunTaskNow(std::string(kTaskID)) : global::Error::New("no scheduler");
    if (err)
      global::NewExtError(global::kCodeInternal, Errorf("failed to run ddns auto update task: %v", err)).LogTo(Log());
  });

  auto& st = St();
  {
    std::lock_guard lock(st.mu);
    st.register_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 0.2, .burst = 1, .idle = std::chrono::minutes(10)});
    st.available_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 1, .burst = 3, .idle = std::chrono::minutes(5)});
    st.unregister_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 1.0 / 3, .burst = 1, .idle = std::chrono::minutes(10)});
    st.update_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 1.0 / 60, .burst = 5, .idle = std::chrono::minutes(10)});
    for (auto* l : {st.register_limiter.get(), st.available_limiter.get(), st.unregister_limiter.get(),
                    st.update_limiter.get()}) {
      l->StartPurge(timers);
    }
  }
  auto g = api.Group("/ddns");
  return web::Mount(g, kRoutes);
}

global::Installed<internal::State> InstallState() { return global::Install<internal::State>(); }

}  // namespace ddns
