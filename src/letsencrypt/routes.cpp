#include "letsencrypt/routes.hpp"

#include "auth/csrf.hpp"
#include "conf/config.hpp"
#include "ddns/keys.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "letsencrypt/internal/log.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "program/keys.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace letsencrypt {
namespace {

struct RequestReply {
  bool RestartRequired = false;
  global::Time Expiry;
  std::vector<std::string> Domains;

  static void Describe(rec::Record<RequestReply>& r) {
    r.Name("letsencrypt.RequestReply");
    r.Field("RestartRequired", &RequestReply::RestartRequired).Json("restartRequired");
    r.Field("Expiry", &RequestReply::Expiry).Json("expiry");
    r.Field("Domains", &RequestReply::Domains).Json("domains");
  }
};

struct RestartReply {
  bool RestartRequired = true;
  static void Describe(rec::Record<RestartReply>& r) {
    r.Name("letsencrypt.RestartReply");
    r.Field("RestartRequired", &RestartReply::RestartRequired).Json("restartRequired");
  }
};

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

// Settings writes that follow a finished operation: a failure is logged and
// the rest still runs, so one bad write does not leave the others undone.
void Store(global::Error err, std::string_view key) {
  if (err) Log().Errorf("failed to store %s: %v", key, err);
}

void StoreCertificateState(const CertificateInfo& info, std::optional<std::uint64_t> owner) {
  conf::Config& core = Core();
  Store(core.Set(0, keys::kCertificateExpiry, info.NotAfter), keys::kCertificateExpiry.name);
  Store(core.Set(0, keys::kCertificateDomains, info.Domains.value_or(std::vector<std::string>{})),
        keys::kCertificateDomains.name);
  if (owner) {
    Store(core.SetInt(0, keys::kCertificateOwnerUserID.name, static_cast<std::int64_t>(*owner)),
          keys::kCertificateOwnerUserID.name);
  }
}

void ClearTLS() {
  conf::Config& core = Core();
  Store(core.SetBool(0, server::kTLSEnabled.name, false), server::kTLSEnabled.name);
  Store(core.SetString(0, server::kTLSCertFile.name, ""), server::kTLSCertFile.name);
  Store(core.SetString(0, server::kTLSKeyFile.name, ""), server::kTLSKeyFile.name);
}

void EnsureDefinitions() { Core().EnsureSettings(SettingDefinitions()); }

bool IsBusy(const global::Error& err) { return err && err.Is(kErrBusy); }

constexpr std::string_view kBusySentence = "Another certificate operation is running. Please try again shortly.";

void RequestHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  conf::Config& core = Core();
  if (core.Get(0, keys::kEmail).empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Let's Encrypt email is not configured",
                      global::Error::New("letsencrypt email not configured"));
    return;
  }
  if (core.Get(0, ddns::kIsActive)) {
    const std::string domain = core.Get(0, ddns::kHostname) + "." + edition::Current().Branding.DDNSDomain;
    if (core.Get(0, keys::kDomains) != domain) Store(core.SetString(0, keys::kDomains.name, domain), keys::kDomains.name);
  }
  const std::string text = core.Get(0, keys::kDomains);
  if (text.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                      "No domains specified. Please register a DDNS hostname or configure domains manually.",
                      global::Error::New("no domains specified"));
    return;
  }
  const std::vector<std::string> domains = ParseDomains(text);
  if (domains.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid domains", global::Error::New("invalid domains"));
    return;
  }
  auto info = NewClient(user_id).RequestCertificate(c.Context(), domains);
  if (!info.ok()) {
    if (IsBusy(info.error()))
      return global::ReplyFail(c, Log(), global::kCodeInternal, kBusySentence,
                               global::Errorf("failed to request certificate: %w", kErrBusy));
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to request certificate",
                      global::Errorf("failed to request certificate: %v", info.error()));
    return;
  }
  StoreCertificateState(*info, user_id);
  const bool was_enabled = core.Get(0, server::kTLSEnabled);
  Store(core.SetBool(0, server::kTLSEnabled.name, true), server::kTLSEnabled.name);
  Store(core.SetString(0, server::kTLSCertFile.name, CertificatePath()), server::kTLSCertFile.name);
  Store(core.SetString(0, server::kTLSKeyFile.name, PrivateKeyPath()), server::kTLSKeyFile.name);
  global::ReplyOK(c, RequestReply{.RestartRequired = !was_enabled,
                                  .Expiry = info->NotAfter,
                                  .Domains = info->Domains.value_or(std::vector<std::string>{})});
}

void RenewHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  auto info = NewClient(user_id).RenewCertificate(c.Context());
  if (!info.ok()) {
    if (IsBusy(info.error()))
      return global::ReplyFail(c, Log(), global::kCodeInternal, kBusySentence,
                               global::Errorf("failed to renew certificate: %w", kErrBusy));
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to renew certificate", info.error());
    return;
  }
  StoreCertificateState(*info, user_id);
  global::ReplyOK(c, *info);
}

void RevokeHandler(web::Ctx& c) {
  const std::int64_t owner = Core().Get(0, keys::kCertificateOwnerUserID);
  if (owner == 0) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "No certificate owner found. Cannot revoke certificate",
                      global::Error::New("no certificate owner found"));
    return;
  }
  if (auto err = NewClient(static_cast<std::uint64_t>(owner)).RevokeCertificate(c.Context())) {
    if (IsBusy(err))
      return global::ReplyFail(c, Log(), global::kCodeInternal, kBusySentence,
                               global::Errorf("failed to revoke certificate: %w", kErrBusy));
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke certificate", err);
    return;
  }
  ClearTLS();
  StoreCertificateState(CertificateInfo{}, 0);
  global::ReplyOK(c);
}

void ResetHandler(web::Ctx& c) {
  conf::Config& core = Core();
  const std::int64_t owner = core.Get(0, keys::kCertificateOwnerUserID);
  // Files go under the operation lock: a reset in the middle of an issue
  // would otherwise leave that files behind the cleared settings.
  if (auto err = NewClient(static_cast<std::uint64_t>(owner)).RemoveCertificate(c.Context(), owner != 0)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, kBusySentence,
                             global::Errorf("failed to reset certificate: %w", kErrBusy));
  }
  ClearTLS();
  for (const auto& def : SettingDefinitions()) core.DeleteSetting(def.Key);
  EnsureDefinitions();
  global::ReplyOK(c, RestartReply{});
}

void StatusHandler(web::Ctx& c) {
  auto info = NewClient(session::GetUserID(c)).GetCertificateInfo();
  if (!info.ok()) {
    // Not logged: the page polls this route.
    global::ReplyWith(global::NewExtError(global::kCodeInternal, info.error(), "Failed to get certificate status"), c);
    return;
  }
  global::ReplyOK(c, *info);
}

void SetupAutoRenewalTask() {
  scheduler::Scheduler* s = scheduler::Main();
  if (!s) {
    Log().Errorf("no scheduler: certificates are not renewed automatically");
    return;
  }
  (void)s->RegisterCallback(std::string(kRenewalTaskID),
                            [](const context::Context& ctx, const std::string&, const scheduler::TaskData&) {
                              return AutoRenew(ctx);
                            });
  conf::Config& core = Core();
  if (core.Get(0, keys::kEnabled) && core.Get(0, keys::kAutoRenew)) {
    logging::Infof("outbound: certificate renewal at the ACME CA once fewer than 30 days are left, checked every 6 h "
                   "(turn off: set %s to false)",
                   keys::kAutoRenew.name);
  } else {
    logging::Infof("outbound: certificate renewal is off (turn on: set %s and %s to true)", keys::kEnabled.name,
                   keys::kAutoRenew.name);
  }
  if (auto err = scheduler::CreateTaskRetrying([&] {
        return s->CreateRepeatingTask(std::string(kRenewalTaskID), std::string(kRenewalTaskName),
                                      std::string(kRenewalPattern));
      })) {
    global::NewExtError(global::kCodeInternal, global::Errorf("failed to schedule auto renewal: %v", err),
                        "Failed to schedule certificate auto renewal")
        .LogTo(Log());
  }
}

// The two GETs change state: they need the CSRF token as a POST does.
constexpr web::Guard kTokenGuards[] = {auth::CheckCSRFToken};

constexpr web::Route<> kRoutes[] = {
    {"GET", "/request", &RequestHandler, {}, kTokenGuards},
    {"GET", "/renew", &RenewHandler, {}, kTokenGuards},
    {"POST", "/revoke", &RevokeHandler},
    {"POST", "/reset", &ResetHandler},
    {"GET", "/status", &StatusHandler},
};

}  // namespace

std::vector<std::string> ParseDomains(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

global::Error AutoRenew(const context::Context& ctx) {
  conf::Config& core = Core();
  if (!core.Get(0, keys::kEnabled) || !core.Get(0, keys::kAutoRenew)) return {};
  const global::Time expiry = core.Get(0, keys::kCertificateExpiry);
  if (expiry.IsZero()) return {};
  const global::Time now = global::Time::FromSys(Clock().Now());
  if (now.Sub(expiry.Add(-std::chrono::hours(30 * 24))).count() < 0) return {};
  const std::int64_t owner = core.Get(0, keys::kCertificateOwnerUserID);
  if (owner == 0) return global::Error::New("no certificate owner user ID found - cannot perform auto-renewal");
  auto info = NewClient(static_cast<std::uint64_t>(owner)).RenewCertificate(ctx);
  if (!info.ok()) return global::Errorf("failed to auto-renew certificate: %v", info.error());
  StoreCertificateState(*info, std::nullopt);
  return {};
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  EnsureDefinitions();
  SetupAutoRenewalTask();
  auto& bus = events::Default();
  bus.Subscribe<events::MainSchedulerReady>([](const events::MainSchedulerReady&) {
    scheduler::Scheduler* s = scheduler::Main();
    global::Error err = s ? s->RunTaskNow(std::string(kRenewalTaskID)) : global::Error::New("no scheduler");
    if (err) {
      global::NewExtError(global::kCodeInternal, global::Errorf("failed to run auto renewal task: %v", err))
          .LogTo(Log());
    }
  });
  bus.Subscribe<events::UserRegistered>([](const events::UserRegistered&) { EnsureDefinitions(); });

  web::RouteGroup g = api.Group("/letsencrypt");
  return web::Mount(g, kRoutes);
}

}  // namespace letsencrypt
