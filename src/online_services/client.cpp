#include "online_services/client.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "codec/percent.hpp"
#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "edition/edition.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/mapstruct.hpp"
#include "online_services/internal/log.hpp"
#include "program/keys.hpp"

namespace online_services {

namespace internal {
struct State {
  std::mutex mu;
  std::string command_line_base_url;
};
}  // namespace internal

namespace {

using global::Error;
using global::Errorf;
using global::ExtError;
using global::NewExtError;

constexpr int kCodeInternal = global::kCodeInternal;
constexpr std::chrono::seconds kRequestTimeout{30};

internal::State& St() { return global::SlotOf<internal::State>().Get(); }

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

std::string ProductName() { return edition::Current().Branding.ProductName; }

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The path of a URL: what follows the authority, up to the query.
std::string_view URLPath(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string JSONBody(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [k, v] : fields) body[k] = std::string(v);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failure the caller sees and the log has seen: written by the package's
// logger, after the kind of request and a colon when it has one of its own
// (the DDNS and certificate requests, sign-up, verification, unlinking).
Error Fail(int code, Error cause, std::string_view sentence, std::string_view kind = {}) {
  ExtError e = NewExtError(code, std::move(cause), sentence);
  if (kind.empty()) {
    e.LogTo(Log());
  } else {
    Log().Errorf("%s: %s", kind, e.Error());
  }
  return e;
}

const std::string kFormatSentence = "Unexpected response format from the online services. Please try again later.";
const std::string kDataSentence = "Failed to read response data from the online services. Please try again later.";

// The records that replies are mapped into.
struct SignupData {
  std::string UUID;
  std::string Token;
  static void Describe(rec::Record<SignupData>& r) {
    r.Name("online_services.SignupData");
    r.Field("UUID", &SignupData::UUID).Json("uuid").Map("uuid").Rules("required");
    r.Field("Token", &SignupData::Token).Json("token").Map("token").Rules("required");
  }
};

struct RefreshData {
  std::string Token;
  bool HasChanged = false;
  static void Describe(rec::Record<RefreshData>& r) {
    r.Name("online_services.RefreshData");
    r.Field("Token", &RefreshData::Token).Json("token").Map("token").Rules("required");
    r.Field("HasChanged", &RefreshData::HasChanged).Json("hasChanged").Map("hasChanged");
  }
};

struct RegisterData {
  std::string Hostname;
  static void Describe(rec::Record<RegisterData>& r) {
    r.Name("online_services.RegisterData");
    r.Field("Hostname", &RegisterData::Hostname).Json("hostname").Map("hostname").Rules("required");
  }
};

}  // namespace

// The decoded reply envelope, or why there is none.
struct Client::Reply {
  bool result = false;
  json::Value data;
  std::int64_t code = 0;
  // Set when no 200 reply with a readable envelope came.
  Error err;
  // The HTTP status seen (0: no response at all).
  int status = 0;

  bool ok() const { return !err; }
  // The envelope as printed into causes.
  std::string Text() const {
    nlohmann::json env = {{"result", result}, {"data", data}, {"code", code}};
    return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Maps an object `data` into `out`: the format error for anything else,
  // the data error when mapping or validation fails.
  template <class T>
  Error MapData(T& out, std::string_view kind = {}) const {
    if (!data.is_object()) {
      return Fail(kCodeInternal, Errorf("unexpected response format: %v", Text()), kFormatSentence, kind);
    }
    if (auto err = global::MapToStruct(data, out); err) {
      return Fail(kCodeInternal, Errorf("failed to parse response data: %v", err), kDataSentence, kind);
    }
    return {};
  }
};

Client::Client(std::uint64_t user_id, ClientOptions options)
    : user_id_(user_id), options_(std::move(options)) {
  http_ = MakeHTTP({.timeout = kRequestTimeout, .ca_file = options_.ca_file});
}

httpclient::HTTPClient Client::MakeHTTP(httpclient::StdHTTPClientOptions options) const {
  httpclient::HTTPClient http;
  http.SetBaseClient(httpclient::StdHTTPClient(std::move(options)));
  // The hook reads the settings at each request; it never keeps the token.
  http.SetBeforeRequestHook(
      [user_id = user_id_](httpclient::HTTPRequest& request) { return AttachAuthFor(user_id, request); });
  return http;
}

std::string Client::BaseURL() const {
  if (!options_.base_url.empty()) return options_.base_url;
  return EffectiveBaseURL();
}

Error Client::AttachAuth(httpclient::HTTPRequest& request) const { return AttachAuthFor(user_id_, request); }

Error AttachAuthFor(std::uint64_t user_id, httpclient::HTTPRequest& request) {
  std::string_view path = URLPath(request.url);
  bool qualifies = path.find("/av/") != std::string_view::npos || path.find("/a/") != std::string_view::npos ||
                   path.find("/pubrest/accounting/token/refresh") != std::string_view::npos;
  if (!qualifies) return {};
  auto& cfg = Core();
  std::string token = cfg.Get(user_id, kTokenKey);
  std::string uuid = cfg.Get(user_id, kUUIDKey);
  if (!token.empty()) request.headers.Set("Authorization", "Bearer " + token);
  if (!uuid.empty()) request.headers.Set("X-AUTH", uuid);
  return {};
}

Client::Reply Client::Call(const httpclient::HTTPClient& http, std::string_view method, std::string_view path,
                           const std::string* body) const {
  Reply reply;
  httpclient::HTTPRequest request{.method = std::string(method), .url = BaseURL() + std::string(path)};
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (body != nullptr) request.body = *body;
  const context::Context ctx = options_.context;
  request.should_abort = [ctx] { return ctx.IsDone(); };
  auto res = http.Do(std::move(request));
  if (!res.ok()) {
    reply.err = res.error();
    return reply;
  }
  reply.status = res->status_code;
  if (res->status_code != 200) {
    reply.err = Errorf("expected status 200 OK, got %s", res->status);
    return reply;
  }
  auto parsed = json::Parse(res->body);
  if (!parsed.ok()) {
    reply.err = parsed.error();
    return reply;
  }
  const json::Value& env = *parsed;
  if (!env.is_object()) {
    reply.err = Errorf("unexpected reply: %s", std::string(env.is_array() ? "an array" : "not an object"));
    return reply;
  }
  if (auto it = env.find("result"); it != env.end()) {
    if (!it->is_boolean()) {
      reply.err = Error::New("unexpected reply: result is not a boolean");
      return reply;
    }
    reply.result = it->get<bool>();
  }
  if (auto it = env.find("code"); it != env.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      reply.err = Error::New("unexpected reply: code is not an integer");
      return reply;
    }
    reply.code = it->get<std::int64_t>();
  }
  if (auto it = env.find("data"); it != env.end()) reply.data = *it;
  return reply;
}

Client::Reply Client::Post(std::string_view path, const std::string& body) const {
  return Call(http_, "POST", path, &body);
}

Client::Reply Client::Get(std::string_view path) const { return Call(http_, "GET", path, nullptr); }

global::Result<SignupResult> Client::Signup(std::string_view email) const {
  constexpr std::string_view kind = "registration";
  Reply r = Post("/pubrest/accounting/signup", JSONBody({{"email", email}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send sign up request: %v", r.err),
                "Failed to send sign up request to the online services. Please try again later.", kind);
  }
  if (r.code != 0) {
    return Fail(kCodeInternal, Errorf("failed to register with online services. Remote response: %v", r.Text()),
                "Failed to register with online services. Please try again later.", kind);
  }
  SignupData data;
  if (auto err = r.MapData(data, kind); err) return err;
  return SignupResult{.UUID = std::move(data.UUID), .Token = std::move(data.Token)};
}

Error Client::ResendVerification(std::string_view email) const {
  constexpr std::string_view kind = "resend-verification";
  Reply r = Post("/pubrest/accounting/a/verify/resend", JSONBody({{"email", email}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send resend verification request: %v", r.err),
                "Failed to send resend verification request to the online services. Please try again later.", kind);
  }
  if (!r.result) {
    return Fail(kCodeInternal, Errorf("failed to resend verification: %v", r.Text()),
                "Failed to resend verification email. Please try again later.", kind);
  }
  return {};
}

Error Client::PollForVerificationUpdate(std::string_view uuid, const PollOptions& options) const {
  const clk::Clock& clock = options.clock != nullptr ? *options.clock : clk::Default();
  const context::Context& ctx = options_.context;
  const clk::TimePoint deadline = clock.Now() + options.deadline;
  const std::string body = JSONBody({{"uuid", uuid}});
  // Never faster than once a second, whatever the options say.
  const clk::Duration interval = std::max<clk::Duration>(options.interval, std::chrono::seconds(1));
  for (clk::TimePoint next = clock.Now() + interval;; next += interval) {
    const bool expired = next > deadline;
    if (ctx.Wait((expired ? deadline : next) - clock.Now(), clock)) return ctx.Err();
    if (expired) {
      return NewExtError(global::kCodeNotVerifiedInTime, Errorf("account %s wasn't verified within time", uuid),
                         "Account wasn't verified within time.");
    }
    Reply r = Post("/pubrest/accounting/a/verify/status", body);
    if (r.ok() && r.result && r.data.is_boolean() && r.data.get<bool>()) return {};
  }
}

global::Result<RefreshResult> Client::Refresh(std::string_view current_token) const {
  Reply r = Get("/pubrest/accounting/token/refresh");
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send refresh request: %w", r.err),
                "Failed to send token refresh request to the online services. Please try again later.");
  }
  if (r.code != 0) {
    return Fail(kCodeInternal, Errorf("failed to refresh token. Remote response: %v", r.Text()),
                "Failed to refresh token. Please try to sign in again.");
  }
  RefreshData data;
  if (auto err = r.MapData(data); err) return err;
  if (!data.HasChanged) return RefreshResult{.Token = std::string(current_token), .Changed = false};
  return RefreshResult{.Token = std::move(data.Token), .Changed = true};
}

Error Client::Unlink() const {
  constexpr std::string_view kind = "unlink";
  Reply r = Get("/pubrest/accounting/a/unlink");
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send unlink request: %v", r.err),
                "Failed to send unlink request to the online services. Please try again later.", kind);
  }
  if (r.result || r.code == global::kCodeNotFound) return {};
  return Fail(kCodeInternal, Errorf("failed to unlink from online services. Remote response: %v", r.Text()),
              "Failed to unlink from online services. Please try again later.", kind);
}

Error Client::ChangeEmail(std::string_view email) const {
  Reply r = Post("/pubrest/accounting/av/email/change", JSONBody({{"email", email}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send email update request: %v", r.err),
                "Failed to update email of your online services account. Please try again later.");
  }
  if (r.code == global::kCodeEmailTaken) {
    return Fail(global::kCodeEmailLinkedElsewhere, Errorf("email already assigned. Remote response: %v", r.Text()),
                "This email is already assigned to another online services account.");
  }
  if (r.code != 0) {
    return Fail(kCodeInternal, Errorf("failed to update email. Remote response: %v", r.Text()),
                "Failed to update email of your online services account. Please try again later.");
  }
  return {};
}

void Client::Feedback(std::string_view name, std::string_view message) const {
  (void)Post("/pubrest/accounting/feedback", JSONBody({{"name", name}, {"message", message}}));
}

ReachabilityOutcome Client::CheckReachability(std::string_view host, int port) const {
  nlohmann::json body = {{"host", std::string(host)}, {"port", port}};
  Reply r = Post("/pubrest/accounting/reachability/check",
                 body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ReachabilityOutcome out;
  if (!r.ok()) {
    out.result.Reason = std::string(r.status == 0     ? kReasonUnreachable
                                    : r.status == 429 ? kReasonRateLimited
                                                      : kReasonRejected);
    out.err = NewExtError(kCodeInternal, r.err, ProductName() + " online service could not run the reachability check.");
    return out;
  }
  if (!r.result || r.data.is_null()) {
    out.result.Reason = std::string(kReasonRejected);
    out.err = NewExtError(kCodeInternal, Errorf("reachability check rejected: result=%t", r.result),
                          ProductName() + " online service rejected the reachability check.");
    return out;
  }
  ReachabilityResult result;
  if (r.data.is_object()) {
    if (auto err = global::MapToStruct(r.data, result); err) {
      out.result.Reason = std::string(kReasonRejected);
      out.err = NewExtError(kCodeInternal, Errorf("failed to parse response data: %v", err),
                            ProductName() + " online service rejected the reachability check.");
      return out;
    }
  } else {
    out.result.Reason = std::string(kReasonRejected);
    out.err = NewExtError(kCodeInternal, Errorf("unexpected response format: %v", r.Text()),
                          ProductName() + " online service rejected the reachability check.");
    return out;
  }
  result.Available = true;
  out.result = std::move(result);
  return out;
}

Error Client::CreateACMEChallenge(std::string_view hostname, std::string_view token) const {
  constexpr std::string_view kind = "ddns-acme";
  Reply r = Post("/pubrest/ddns/av/acme/challenge/create", JSONBody({{"hostname", hostname}, {"token", token}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to create ACME challenge: %v", r.err),
                "Failed to create ACME challenge. Please try again later.", kind);
  }
  if (r.result) return {};
  if (r.code == global::kCodeInvalidInput) {
    std::string sentence = r.data.is_string() ? r.data.get<std::string>() : "The online services refused the request.";
    return Fail(global::kCodeInvalidInput, Errorf("validation error: %v", r.Text()), sentence, kind);
  }
  if (r.code == global::kCodeNotFound) {
    return Fail(global::kCodeNotFound, Error::New("DDNS hostname not found"),
                "DDNS hostname not found. Please register a DDNS hostname first.", kind);
  }
  return Fail(kCodeInternal, Errorf("failed to create ACME challenge. Remote response: %v", r.Text()),
              "Failed to create ACME challenge with online services. Please try again later.", kind);
}

Error Client::DeleteACMEChallenge(std::string_view hostname, std::string_view token) const {
  constexpr std::string_view kind = "ddns-acme";
  Reply r = Post("/pubrest/ddns/av/acme/challenge/delete", JSONBody({{"hostname", hostname}, {"token", token}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to delete ACME challenge: %v", r.err),
                "Failed to delete ACME challenge. Please try again later.", kind);
  }
  if (r.result || r.code == global::kCodeNotFound) return {};
  return Fail(kCodeInternal, Errorf("failed to delete ACME challenge. Remote response: %v", r.Text()),
              "Failed to delete ACME challenge with online services. Please try again later.", kind);
}

global::Result<std::string> Client::RegisterDdns(std::string_view hostname) const {
  constexpr std::string_view kind = "ddns";
  Reply r = Post("/pubrest/ddns/av/register", JSONBody({{"hostname", hostname}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send DDNS registration request: %v", r.err),
                "Failed to send DDNS registration request to the online services. Please try again later.", kind);
  }
  if (r.result) {
    RegisterData data;
    if (auto err = r.MapData(data, kind); err) return err;
    return std::move(data.Hostname);
  }
  if (r.code == global::kCodeInvalidInput) {
    std::string sentence = r.data.is_string() ? r.data.get<std::string>() : "The online services refused the hostname.";
    return Fail(global::kCodeInvalidInput, Errorf("validation error: %v", r.Text()), sentence, kind);
  }
  return Fail(kCodeInternal, Errorf("failed to register DDNS hostname. Remote response: %v", r.Text()),
              "Failed to register DDNS hostname with online services. Please try again later.", kind);
}

global::Result<bool> Client::CheckHostnameAvailability(std::string_view hostname) const {
  Reply r = Post("/pubrest/ddns/av/hostname/available", JSONBody({{"hostname", hostname}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to check hostname availability: %v", r.err),
                "Failed to check hostname availability. Please try again later.", "ddns");
  }
  return r.result;
}

Error Client::UnregisterDdns(std::string_view hostname) const {
  constexpr std::string_view kind = "ddns";
  Reply r = Post("/pubrest/ddns/av/unregister", JSONBody({{"hostname", hostname}}));
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to send DDNS unregister request: %v", r.err),
                "Failed to send unregister request to the online services. Please try again later.", kind);
  }
  if (r.result || r.code == global::kCodeNotFound) return {};
  return Fail(kCodeInternal, Errorf("failed to unregister DDNS. Remote response: %v", r.Text()),
              "Failed to unregister DDNS from online services. Please try again later.", kind);
}

global::Result<DdnsUpdateResult> Client::UpdateOnce(std::string_view hostname,
                                                     httpclient::AddressFamily family) const {
  constexpr std::string_view kind = "ddns";
  // A fresh client per attempt: its own connections, pinned to the family,
  // so the service sees this family's public address.
  httpclient::HTTPClient http = MakeHTTP({.timeout = kRequestTimeout,
                                          .connect_timeout = kRequestTimeout,
                                          .ca_file = options_.ca_file,
                                          .address_family = family});
  std::string path = "/pubrest/ddns/av/update-ip";
  if (!hostname.empty()) path += "?hostname=" + codec::PercentEncode(hostname, codec::kForm);
  Reply r = Call(http, "GET", path, nullptr);
  if (!r.ok()) {
    return Fail(kCodeInternal, Errorf("failed to update DDNS IP: %v", r.err),
                "Failed to update DDNS IP. Please try again later.", kind);
  }
  if (r.result) {
    DdnsUpdateResult result;
    if (auto err = r.MapData(result, kind); err) return err;
    return result;
  }
  if (r.code == global::kCodeNotFound) {
    return Fail(global::kCodeNotFound, Error::New("no DDNS account found"), "No DDNS account found.", kind);
  }
  return Fail(kCodeInternal, Errorf("failed to update DDNS IP. Remote response: %v", r.Text()),
              "Failed to update DDNS IP with online services. Please try again later.", kind);
}

global::Result<DdnsUpdateResult> Client::UpdateDdnsIP(std::string_view hostname) const {
  auto v4 = UpdateOnce(hostname, httpclient::AddressFamily::kIPv4);
  auto v6 = UpdateOnce(hostname, httpclient::AddressFamily::kIPv6);
  if (v4.ok()) return v4;
  if (v6.ok()) return v6;
  if (const auto* ext = global::AsExtError(v4.error())) ext->Log("ddns");
  return v4.error();
}

std::string EffectiveBaseURL() {
  auto& cfg = Core();
  if (cfg.Get(0, server::kDeveloperMode) && cfg.Get(0, kOverrideEnabledKey)) {
    std::string url = cfg.Get(0, kOverrideURLKey);
    if (!url.empty()) return TrimSlashes(std::move(url));
  }
  std::string flag;
  {
    auto& st = St();
    std::lock_guard lock(st.mu);
    flag = st.command_line_base_url;
  }
  if (!flag.empty()) return TrimSlashes(std::move(flag));
  return TrimSlashes(cfg.Get(0, kBaseURLKey));
}

void SetCommandLineBaseURL(std::string url) {
  auto& st = St();
  std::lock_guard lock(st.mu);
  st.command_line_base_url = std::move(url);
}

std::string EnsureInstallationID() {
  auto& cfg = Core();
  std::string id = cfg.Get(0, kInstallationIDKey);
  if (!id.empty()) return id;
  auto made = codec::NewUUIDv4();
  if (!made.ok()) {
    NewExtError(kCodeInternal, made.error(), "Failed to persist installation ID.").LogTo(Log());
    return {};
  }
  if (auto err = cfg.Set(0, kInstallationIDKey, *made); err) {
    NewExtError(kCodeInternal, err, "Failed to persist installation ID.").LogTo(Log());
  }
  return *made;
}

global::Installed<internal::State> InstallState() { return global::Install<internal::State>(); }

}  // namespace online_services
