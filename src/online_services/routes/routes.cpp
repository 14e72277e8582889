#include "online_services/routes/routes.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "accessctl/access.hpp"
#include "auth/csrf.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "externalapi/settings.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "online_services/internal/log.hpp"
#include "session/session.hpp"
#include "types/types.hpp"
#include "user/client_limiter.hpp"
#include "web/routes.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"
#include "ws/ws.hpp"

namespace online_services::routes {

namespace internal {

// One user's verification wait: its thread and the switch that ends it.
struct Wait {
  context::CancelFn cancel;
  std::thread thread;
};

struct State {
  std::mutex mu;
  std::condition_variable idle;
  // Ends the refresh loop and every wait when the state ends.
  context::Context ctx;
  context::CancelFn cancel;
  std::thread refresh_loop;
  std::map<std::uint64_t, std::shared_ptr<Wait>> waits;
  // Finished waits' threads, joined by the next start or at the end.
  std::vector<std::thread> finished;
  PollOptions poll;
  std::unique_ptr<user::ClientLimiter> link_limiter;
  std::unique_ptr<user::ClientLimiter> resend_limiter;
  std::unique_ptr<user::ClientLimiter> probe_limiter;
  // The limiters' checks, which the routes' guards run.
  web::Handler link_check, resend_check, probe_check;

  State() { std::tie(ctx, cancel) = context::WithCancel(context::Background()); }
  ~State() {
    cancel();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      for (auto& [id, w] : waits) {
        w->cancel();
        threads.push_back(std::move(w->thread));
      }
      waits.clear();
      for (auto& t : finished) threads.push_back(std::move(t));
      finished.clear();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    if (refresh_loop.joinable()) refresh_loop.join();
  }
};

}  // namespace internal

namespace {

using global::Errorf;
using global::NewExtError;
using global::ReplyError;
using global::ReplyFail;
using global::ReplyOK;

internal::State& St() { return global::SlotOf<internal::State>().Get(); }

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

std::string ProductName() { return edition::Current().Branding.ProductName; }

void PushSettingChanged(std::uint64_t user_id) {
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "setting-changed"}.Send();
}

Client ClientFor(std::uint64_t user_id) { return Client(user_id); }

// ---- guards ----

// Takes a token of the limiter whose check is `Check`, or answers a bare 429.
template <web::Handler internal::State::*Check>
void Limited(web::Ctx& c) {
  web::Handler check;
  {
    std::lock_guard lock(St().mu);
    check = St().*Check;
  }
  check(c);
}

// The request passed the group's CSRF check. The check keeps no state.
void CSRFChecked(web::Ctx& c) {
  static const web::Handler check = auth::RequireCSRFToken();
  check(c);
}

// ---- request bodies ----

struct LinkRequest {
  std::string Email;
  static void Describe(rec::Record<LinkRequest>& r) {
    r.Name("online_services.LinkRequest");
    r.Field("Email", &LinkRequest::Email).Json("email");
  }
};

struct ProbeRequest {
  std::string URL;
  static void Describe(rec::Record<ProbeRequest>& r) {
    r.Name("online_services.ProbeRequest");
    r.Field("URL", &ProbeRequest::URL).Json("url").Rules("required");
  }
};

struct InstallationRequest {
  std::string InstallationID;
  static void Describe(rec::Record<InstallationRequest>& r) {
    r.Name("online_services.InstallationRequest");
    r.Field("InstallationID", &InstallationRequest::InstallationID).Json("installationId");
  }
};

// ---- handlers ----

void LinkHandler(web::Ctx& c) {
  LinkRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  auto& cfg = Core();
  if (!cfg.Get(user_id, kUUIDKey).empty()) {
    ReplyFail(c, Log(), global::kCodeInternal, "Your account is already linked to the online services.", {});
    return;
  }
  Client client(user_id, {.context = c.Context()});
  auto made = client.Signup(req.Email);
  if (!made.ok()) {
    global::ReplyWith(global::ToExtError(made.error()), c);  // logged by the client
    return;
  }
  (void)cfg.Set(user_id, kUUIDKey, made->UUID);
  (void)cfg.Set(user_id, kTokenKey, made->Token);
  (void)cfg.Set(user_id, kWaitingKey, true);
  PushSettingChanged(user_id);
  StartVerificationWait(user_id);
  ReplyOK(c, json::Value{{"uuid", made->UUID}});
}

// The user record, or the 1018 reply.
bool LoadUser(web::Ctx& c, std::uint64_t user_id, types::User& out) {
  auto u = db::MainDB().WithContext(c.Context()).First<types::User>("id = ?", {user_id});
  if (!u.ok()) {
    ReplyFail(c, Log(), global::kCodeNotFound, "Your user account couldn't be found.",
              Errorf("failed to find user: %v", u.error()));
    return false;
  }
  out = std::move(*u);
  return true;
}

void UnlinkHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  types::User u;
  if (!LoadUser(c, user_id, u)) return;
  auto& cfg = Core();
  if (cfg.Get(user_id, kUUIDKey).empty()) {
    ReplyFail(c, Log(), global::kCodeInternal, "Your account is not linked to the online services.", {});
    return;
  }
  Client client(user_id, {.context = c.Context()});
  if (auto err = client.Unlink(); err) {
    global::ReplyWith(global::ToExtError(err), c);  // logged by the client
    return;
  }
  {
    // A wait still running for this user ends here.
    auto& st = St();
    std::lock_guard lock(st.mu);
    if (auto it = st.waits.find(user_id); it != st.waits.end()) it->second->cancel();
  }
  (void)cfg.Set(user_id, kTokenKey, "");
  (void)cfg.Set(user_id, kUUIDKey, "");
  // The installation ID belongs to the instance: only an allow-all role
  // clears it.
  if (accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) (void)cfg.Set(0, kInstallationIDKey, "");
  (void)cfg.Set(user_id, kWaitingKey, false);
  PushSettingChanged(user_id);
  events::Default().Publish(events::OnlineServicesUnlinked{.UserID = user_id});
  ReplyOK(c);
}

void ResendHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  types::User u;
  if (!LoadUser(c, user_id, u)) return;
  Client client(user_id, {.context = c.Context()});
  if (auto err = client.ResendVerification(u.Email); err) {
    global::ReplyWith(global::ToExtError(err), c);
    return;
  }
  ReplyOK(c);
}

void RefreshHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  auto& cfg = Core();
  std::string uuid = cfg.Get(user_id, kUUIDKey);
  std::string token = cfg.Get(user_id, kTokenKey);
  if (uuid.empty() || token.empty()) {
    ReplyFail(c, Log(), global::kCodeInvalidInput, "Your account is not linked to our online services.",
              Errorf("user (id=%d) not linked to online services", user_id));
    return;
  }
  Client client(user_id, {.context = c.Context()});
  auto fresh = client.Refresh(token);
  if (!fresh.ok()) {
    global::ReplyWith(global::ToExtError(fresh.error()), c);
    return;
  }
  if (fresh->Changed) (void)cfg.Set(user_id, kTokenKey, fresh->Token);
  ReplyOK(c);
}

void InfoHandler(web::Ctx& c) { ReplyOK(c, json::Value{{"baseUrl", EffectiveBaseURL()}}); }

void InstallationIDHandler(web::Ctx& c) {
  // One value for the whole instance: set by allow-all roles only.
  if (!accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) {
    c.Status(403);
    c.StopExecution();
    return;
  }
  InstallationRequest req;
  bool decoded = !rec::FromJSON(c.Body(), req);
  if (!decoded || req.InstallationID.empty()) {
    c.SendJSON(global::FailBody(0, std::string("installationId required")));
    return;
  }
  auto& cfg = Core();
  if (!cfg.Get(0, kInstallationIDKey).empty()) {
    c.SendJSON(global::OkBody(std::string("already set")));
    return;
  }
  if (auto err = cfg.Set(0, kInstallationIDKey, req.InstallationID); err) {
    ReplyError(c, Log(), err);
    return;
  }
  ReplyOK(c);
}

// The hostnames of the table ddns_accounts when there is one.
std::vector<std::string> DdnsHostnames() {
  std::vector<std::string> out;
  auto rows = db::MainDB().Query("SELECT hostname FROM ddns_accounts");
  if (!rows.ok()) return out;
  for (const auto& row : rows->rows) {
    if (!row.empty() && !row[0].IsNull()) out.push_back(row[0].Text());
    if (out.size() >= 1000) break;
  }
  return out;
}

struct Prerequisites {
  bool ExtapiEnabled = true;
  bool AccountLinked = false;
  std::vector<std::string> DdnsHostnames;
  static void Describe(rec::Record<Prerequisites>& r) {
    r.Name("online_services.Prerequisites");
    r.Field("ExtapiEnabled", &Prerequisites::ExtapiEnabled).Json("extapiEnabled");
    r.Field("AccountLinked", &Prerequisites::AccountLinked).Json("accountLinked");
    r.Field("DdnsHostnames", &Prerequisites::DdnsHostnames).Json("ddnsHostnames");
  }
};

void ConnectPrerequisitesHandler(web::Ctx& c) {
  const std::uint64_t user_id = session::GetUserID(c);
  auto& cfg = Core();
  Prerequisites out;
  out.ExtapiEnabled = cfg.Get(0, externalapi::kEnabledKey);
  out.AccountLinked = !cfg.Get(user_id, kUUIDKey).empty() && !cfg.Get(user_id, kWaitingKey);
  out.DdnsHostnames = DdnsHostnames();
  ReplyOK(c, out);
}

void ReachabilityHandler(web::Ctx& c) {
  ProbeRequest req;
  if (!global::ReadJSON(c, req)) return;
  auto target = ParseReachabilityTarget(req.URL);
  if (!target.ok()) {
    ReplyError(c, Log(), target.error());
    return;
  }
  Client client(session::GetUserID(c), {.context = c.Context()});
  auto out = client.CheckReachability(target->host, target->port);
  if (out.err) global::ToExtError(out.err).LogTo(Log());
  ReplyOK(c, out.result);
}

// ---- the refresh loop ----

void RefreshLoop(context::Context ctx) {
  for (bool first = true; !ctx.IsDone(); first = false) {
    if (!first) {
      clk::Duration delay = NextRefreshDelay();
      Log().Debugf("Next online services token refresh in %s",
                   global::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
      if (ctx.Wait(delay)) return;
    }
    RunRefreshCycle(ctx);
  }
}

}  // namespace

global::Result<ProbeTarget> ParseReachabilityTarget(std::string_view text) {
  auto refuse = [](std::string_view sentence, std::string_view cause) -> global::Error {
    return NewExtError(global::kCodeInvalidInput, global::Error::New(std::string(cause)), sentence);
  };
  const std::string_view kUnparsable = "Enter a hostname, an IP address or an https address.";
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto sep = url.find("://");
  std::string scheme = url.substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return refuse(kUnparsable, "reachability target is unparsable");
  }
  for (char ch : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return refuse(kUnparsable, "reachability target is unparsable");
    }
  }
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char ch : authority) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x21 || u == 0x7F) return refuse(kUnparsable, "reachability target is unparsable");
  }
  bool has_userinfo = false;
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string host;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return refuse(kUnparsable, "reachability target is unparsable");
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse(kUnparsable, "reachability target is unparsable");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return refuse(kUnparsable, "reachability target is unparsable");
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (scheme != "https") return refuse("Only https addresses can be checked.", "reachability target scheme is not https");
  if (has_userinfo) {
    return refuse("Addresses with a username or password are not accepted.", "reachability target carries userinfo");
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (host.empty()) return refuse("Enter a hostname or an IP address.", "reachability target has no host");
  ProbeTarget out{.host = host, .port = 443};
  if (!port.empty()) {
    // Digits only (checked above); more than five cannot be in range.
    long n = port.size() > 5 ? 0 : std::stol(port);
    if (n < 1 || n > 65535) {
      return refuse("The port must be between 1 and 65535.", "reachability target port is out of range");
    }
    out.port = static_cast<int>(n);
  }
  return out;
}

clk::Duration NextRefreshDelay() {
  auto& cfg = Core();
  std::int64_t interval = cfg.Get(0, online_services::kTokenRefreshInterval);
  std::int64_t jitter = cfg.Get(0, online_services::kTokenRefreshIntervalJitter);
  if (interval < 1) interval = 60;
  // A week at most, so a typo cannot park the loop for ever.
  interval = std::min<std::int64_t>(interval, 7 * 24 * 60);
  std::int64_t drawn = 0;
  if (jitter >= 1) {
    jitter = std::min<std::int64_t>(jitter, 24 * 60);
    thread_local std::mt19937_64 gen{std::random_device{}()};
    drawn = std::uniform_int_distribution<std::int64_t>(0, jitter - 1)(gen);
  }
  return std::chrono::minutes(interval + drawn);
}

void RunRefreshCycle(const context::Context& ctx) {
  Log().Debugf("Starting online services token refresh cycle");
  auto users = db::MainDB().WithContext(ctx).Find<types::User>();
  if (!users.ok()) {
    Log().Errorf("failed to get users for token refresh: %v", users.error());
    return;
  }
  auto& cfg = Core();
  for (const auto& u : *users) {
    if (ctx.IsDone()) return;
    std::string uuid = cfg.Get(u.ID, kUUIDKey);
    std::string token = cfg.Get(u.ID, kTokenKey);
    if (uuid.empty() || token.empty()) continue;
    Log().Debugf("Requesting a token refresh for user %d", u.ID);
    Client client(u.ID, {.context = ctx});
    auto fresh = client.Refresh(token);
    if (!fresh.ok()) continue;  // logged by the client
    if (!fresh->Changed || fresh->Token == token) {
      Log().Debugf("Token for user %d is still valid, no refresh needed", u.ID);
      continue;
    }
    Log().Debugf("Token for user %d was renewed", u.ID);
    (void)cfg.Set(u.ID, kTokenKey, fresh->Token);
  }
}

void StartVerificationWait(std::uint64_t user_id) {
  auto& st = St();
  std::string uuid = Core().Get(user_id, kUUIDKey);
  Log().Infof("User %d is linked but not verified, starting verification poll for UUID: %s", user_id, uuid);
  auto wait = std::make_shared<internal::Wait>();
  auto [ctx, cancel] = context::WithCancel(st.ctx);
  wait->cancel = cancel;
  {
    // Threads of finished waits have left the lock for good; join them.
    std::vector<std::thread> done;
    {
      std::lock_guard lock(st.mu);
      done.swap(st.finished);
    }
    for (auto& t : done) {
      if (t.joinable()) t.join();
    }
  }
  std::lock_guard lock(st.mu);
  if (auto it = st.waits.find(user_id); it != st.waits.end()) {
    it->second->cancel();
    st.finished.push_back(std::move(it->second->thread));
    st.waits.erase(it);
  }
  PollOptions poll = st.poll;
  wait->thread = std::thread([user_id, uuid, ctx = ctx, poll, wait, &st] {
    Client client(user_id, {.context = ctx});
    auto err = client.PollForVerificationUpdate(uuid, poll);
    // An unlink by other means (the web command line) meanwhile ends it too.
    if (!err && Core().Get(user_id, kUUIDKey) != uuid) err = global::Error::New("account unlinked meanwhile");
    if (!err) {
      Log().Infof("The email of user %d has been verified for use with online services", user_id);
      (void)Core().Set(user_id, kWaitingKey, false);
      PushSettingChanged(user_id);
      events::Default().Publish(events::OnlineServicesLinked{.UserID = user_id});
    } else if (!ctx.IsDone()) {
      global::ToExtError(err).LogTo(Log());
    }
    std::lock_guard lock(st.mu);
    if (auto it = st.waits.find(user_id); it != st.waits.end() && it->second == wait) {
      st.finished.push_back(std::move(it->second->thread));
      st.waits.erase(it);
    }
    st.idle.notify_all();
  });
  st.waits[user_id] = wait;
}

void SetPollOptions(PollOptions options) {
  auto& st = St();
  std::lock_guard lock(st.mu);
  st.poll = options;
}

bool WaitVerificationsIdle(std::chrono::milliseconds limit) {
  auto& st = St();
  std::unique_lock lock(st.mu);
  return st.idle.wait_for(lock, limit, [&] { return st.waits.empty(); });
}

global::Error RegisterRoutes(web::RouteGroup& api, concurrency::Executor& timers) {
  auto& st = St();
  {
    std::lock_guard lock(st.mu);
    st.link_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 0.5, .burst = 1, .idle = std::chrono::minutes(10)});
    st.resend_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 1.0 / 60, .burst = 1, .idle = std::chrono::hours(24)});
    st.probe_limiter = std::make_unique<user::ClientLimiter>(
        user::ClientLimiterOptions{.per_second = 0.5, .burst = 1, .idle = std::chrono::minutes(10)});
    st.link_check = st.link_limiter->Middleware();
    st.resend_check = st.resend_limiter->Middleware();
    st.probe_check = st.probe_limiter->Middleware();
    st.link_limiter->StartPurge(timers);
    st.resend_limiter->StartPurge(timers);
    st.probe_limiter->StartPurge(timers);
    if (!st.refresh_loop.joinable()) st.refresh_loop = std::thread([ctx = st.ctx] { RefreshLoop(ctx); });
  }
  // Nothing is sent for accounts that are not linked; each user's link is
  // the switch.
  logging::Infof("outbound: online services token refresh every %d min, only for users who linked an account "
                 "(turn off: unlink the account)",
                 Core().Get(0, online_services::kTokenRefreshInterval));
  static constexpr web::Guard kLink[] = {Limited<&internal::State::link_check>};
  static constexpr web::Guard kCSRF[] = {CSRFChecked};
  static constexpr web::Guard kResend[] = {CSRFChecked, Limited<&internal::State::resend_check>};
  static constexpr web::Guard kProbe[] = {Limited<&internal::State::probe_check>};
  static constexpr web::Route<> kRoutes[] = {
      {"POST", "/link", &LinkHandler, {}, kLink},
      {"GET", "/unlink", &UnlinkHandler, {}, kCSRF},
      {"GET", "/resend", &ResendHandler, {}, kResend},
      {"GET", "/refresh", &RefreshHandler, {}, kCSRF},
      {"GET", "/info", &InfoHandler},
      {"POST", "/installation-id", &InstallationIDHandler},
      {"GET", "/connect-prerequisites", &ConnectPrerequisitesHandler},
      {"POST", "/reachability-check", &ReachabilityHandler, {}, kProbe},
  };
  auto g = api.Group("/online-services");
  return web::Mount(g, kRoutes);
}

namespace {

class WebCLIClient : public webcli::cmdonlineservices::Client {
 public:
  explicit WebCLIClient(std::uint64_t user_id) : client_(user_id) {}
  global::Error Unlink() override { return client_.Unlink(); }

 private:
  online_services::Client client_;
};

}  // namespace

void UseForWebCommandLine() {
  webcli::cmdonlineservices::SetClientFactory(
      [](std::uint64_t user_id) -> std::unique_ptr<webcli::cmdonlineservices::Client> {
        return std::make_unique<WebCLIClient>(user_id);
      });
}

global::Installed<internal::State> InstallState() { return global::Install<internal::State>(); }

}  // namespace online_services::routes
