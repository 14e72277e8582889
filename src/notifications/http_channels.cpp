// The desktop push, the webhook and the ntfy channel; the last two speak
// HTTP through the program's client facade.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "codec/percent.hpp"
#include "conf/config.hpp"
#include "edition/edition.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "httpclient/client.hpp"
#include "global/slot.hpp"
#include "notifications/channels.hpp"
#include "notifications/internal/common.hpp"
#include "notifications/internal/log.hpp"
#include "notifications/keys.hpp"
#include "ws/ws.hpp"

namespace notifications {

struct EndpointState {
  std::mutex mu;
  Endpoints endpoints;
};

namespace {

EndpointState& EndpointSlot() { return global::SlotOf<EndpointState>().Get(); }

}  // namespace

global::Installed<EndpointState> InstallEndpointState() { return global::Install<EndpointState>(); }

void SetEndpoints(Endpoints endpoints) {
  std::lock_guard lock(EndpointSlot().mu);
  EndpointSlot().endpoints = std::move(endpoints);
}

Endpoints CurrentEndpoints() {
  std::lock_guard lock(EndpointSlot().mu);
  return EndpointSlot().endpoints;
}

namespace internal {

global::Error Fail(int code, std::string_view user_message, global::Error cause, bool log) {
  auto e = global::NewExtError(code, std::move(cause), user_message);
  if (log) e.LogTo(Log());
  return e.ToError();
}

std::string ConfigText(const json::Value& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string SchemeOf(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  std::string scheme(url.substr(0, pos));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme;
}

httpclient::RedirectPolicy WebOnlyRedirects() {
  return [](const httpclient::RedirectHop& hop) -> global::Error {
    const std::string scheme = SchemeOf(hop.to_url);
    if (scheme == "http" || scheme == "https") return {};
    return global::Errorf("redirect to a %q URL refused", scheme);
  };
}

}  // namespace internal

using internal::Fail;

// ---------------------------------------------------------------- desktop

namespace desktop {
namespace {

class DesktopNotificationService final : public internal::ConnectedService {
 public:
  explicit DesktopNotificationService(const ServiceConnection& c) : ConnectedService(c, kTypeDesktop) {}

  bool IsEnabled() const override {
    return conf::Instance(conf::kCoreAppID).Get(user_id_, kBrowserNotificationsAllow);
  }

  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    Message m{.Title = title, .Message = message, .Rcpt = rcpt};
    (void)ws::UserMsg{.UserIDs = {user_id_}, .Event = "show-desktop-notification", .RawData = json::Raw{rec::ToJSON(m)}}
        .Send();
    return {};
  }
};

}  // namespace

ServicePtr NewFromConnection(const ServiceConnection& c) { return std::make_shared<DesktopNotificationService>(c); }

}  // namespace desktop

// ---------------------------------------------------------------- webhook

namespace webhook {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

class WebhookService final : public internal::ConnectedService {
 public:
  WebhookService(const ServiceConnection& c, std::string url, std::string method)
      : ConnectedService(c, kTypeWebhook), url_(std::move(url)), method_(std::move(method)) {}

  global::Error Send(const std::string&, const std::string& message, const std::string&) override {
    if (!enabled_) {
      return Fail(global::kCodeNotificationFailed, "Webhook service is disabled",
                  global::Error::New("webhook service is disabled"));
    }
    httpclient::HTTPRequest req{.method = method_, .url = url_};
    const bool post = method_ == "POST";
    if (post && !message.empty()) {
      if (auto parsed = json::Parse(message); !parsed.ok()) {
        return Fail(global::kCodeInvalidInput, "Invalid JSON body format",
                    global::Errorf("invalid JSON body: %v", parsed.error()));
      }
      req.body = message;
      req.headers.Set("Content-Type", "application/json");
    }
    // Only web URLs are called; anything else cannot become a request.
    const std::string scheme = internal::SchemeOf(url_);
    if (scheme != "http" && scheme != "https") {
      return Fail(global::kCodeNotificationFailed, "Failed to create webhook request",
                  global::Errorf("failed to create %s request: unsupported URL scheme %q", method_, scheme));
    }
    httpclient::HTTPClient client;
    client.SetBaseClient(httpclient::StdHTTPClient(
        {.timeout = kTimeout,
         .redirect_policy = internal::WebOnlyRedirects(),
         .max_response_bytes = 1 << 20,
         .ca_file = CurrentEndpoints().ca_file,
         // The URL is the user's: no internal address unless the administrator lists it.
         .public_addresses_only = true}));
    auto res = client.Do(std::move(req));
    if (!res.ok()) {
      return Fail(global::kCodeNotificationFailed,
                  global::Sprintf("Failed to send webhook: %s", res.error().Text()),
                  global::Errorf("failed to send webhook request: %v", res.error()));
    }
    if (res->status_code >= 200 && res->status_code <= 299) return {};
    return Fail(global::kCodeNotificationFailed, global::Sprintf("Webhook returned status %d", res->status_code),
                global::Errorf("webhook returned status %d: %s", res->status_code, res->body));
  }

 private:
  std::string url_;
  std::string method_;
};

}  // namespace

global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c) {
  const std::string url = internal::ConfigText(c.Config, "url");
  if (url.empty()) {
    return Fail(global::kCodeInvalidInput, "Webhook URL is required", global::Error::New("webhook URL is required"));
  }
  std::string method = internal::ConfigText(c.Config, "method");
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method.empty()) method = "POST";
  if (method != "GET" && method != "POST") {
    return Fail(global::kCodeInvalidInput, "HTTP method must be GET or POST",
                global::Error::New("method must be GET or POST"));
  }
  return ServicePtr(std::make_shared<WebhookService>(c, url, std::move(method)));
}

}  // namespace webhook

// ---------------------------------------------------------------- ntfy

namespace ntfy {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

// A host name with an optional port: nothing that would end the authority
// or add user information, a path, a query or a fragment.
bool ValidHost(std::string_view host) {
  for (unsigned char ch : host) {
    if (ch <= ' ' || ch == 0x7f || ch == '/' || ch == '@' || ch == '?' || ch == '#' || ch == '\\') return false;
  }
  return true;
}

}  // namespace

/// Publishes one message to an ntfy server.
class NtfySender {
 public:
  using Option = std::function<void(NtfySender&)>;
  static Option WithToken(std::string token) {
    return [t = std::move(token)](NtfySender& s) { s.token_ = t; };
  }
  static Option WithServerName(std::string host) {
    return [h = std::move(host)](NtfySender& s) { s.host_ = h; };
  }
  static Option WithHttpClient(httpclient::HTTPClient client) {
    return [c = std::make_shared<httpclient::HTTPClient>(std::move(client))](NtfySender& s) { s.client_ = c; };
  }
  static NtfySender NewSender(std::initializer_list<Option> options) {
    NtfySender s;
    for (const auto& o : options) o(s);
    if (!s.client_) s.client_ = std::make_shared<httpclient::HTTPClient>();
    return s;
  }

  struct MessageOptions {
    std::vector<std::string> tags;
    std::string title;
  };

  global::Error Publish(std::string_view topic, std::string_view message, const MessageOptions& o) const {
    if (topic.empty()) return global::Error::New("ntfy: empty topic not allowed");
    if (message.empty()) return global::Error::New("ntfy: empty content not allowed");
    // Header values end at a line break; one inside would add headers.
    if (internal::HasLineBreak(o.title) || internal::HasLineBreak(token_)) {
      return global::Error::New("ntfy: line breaks are not allowed in the title or the token");
    }
    httpclient::HTTPRequest req{.method = "POST",
                                .url = CurrentEndpoints().ntfy_scheme + "://" + host_ + "/" +
                                       codec::PercentEncode(topic, codec::kPathSegment),
                                .body = std::string(message)};
    req.headers.Set("Authorization", "Bearer " + token_);
    if (!o.title.empty()) req.headers.Set("Title", o.title);
    std::string tags;
    for (const auto& t : o.tags) tags += (tags.empty() ? "" : ",") + t;
    req.headers.Set("Tags", tags);
    auto res = client_->Do(std::move(req));
    if (!res.ok()) return global::Errorf("ntfy: failed to send message: %w", res.error());
    if (res->status_code != 200) {
      return global::Errorf("ntfy: server returned status %d instead of 200", res->status_code);
    }
    auto body = json::Parse(res->body);
    if (!body.ok()) return global::Errorf("ntfy: failed to unmarshal response: %w", body.error());
    return {};
  }

 private:
  std::string token_;
  std::string host_;
  std::shared_ptr<httpclient::HTTPClient> client_;
};

namespace {

class NtfyService final : public internal::ConnectedService {
 public:
  NtfyService(const ServiceConnection& c, std::string host, std::string token)
      : ConnectedService(c, kTypeNtfy), host_(std::move(host)), token_(std::move(token)) {}

  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    if (!enabled_) {
      return Fail(global::kCodeNotificationFailed, "Ntfy service is disabled",
                  global::Error::New("ntfy service is disabled"));
    }
    if (host_.empty()) {
      return Fail(global::kCodeNotificationFailed, "Ntfy server URL is not configured",
                  global::Error::New("ntfy server URL is not configured"));
    }
    if (token_.empty()) {
      return Fail(global::kCodeNotificationFailed, "Ntfy authentication token is not configured",
                  global::Error::New("ntfy authentication token is not configured"));
    }
    if (rcpt.empty()) return Fail(global::kCodeInvalidInput, "rcpt is required", global::Error::New("rcpt is required"));

    httpclient::HTTPClient client;
    client.SetBaseClient(
        httpclient::StdHTTPClient({.timeout = kTimeout,
                                   .redirect_policy = internal::WebOnlyRedirects(),
                                   .max_response_bytes = 1 << 20,
                                   .ca_file = CurrentEndpoints().ca_file,
                                   .public_addresses_only = true}));
    auto sender = NtfySender::NewSender({NtfySender::WithToken(token_), NtfySender::WithServerName(host_),
                                         NtfySender::WithHttpClient(std::move(client))});
    NtfySender::MessageOptions opts{.tags = {edition::Current().Branding.ProductName}};
    std::string body = message;
    if (body.empty() && !title.empty()) {
      body = title;  // a title alone goes as the text
    } else if (!title.empty()) {
      opts.title = title;
    }
    if (auto err = sender.Publish(rcpt, body, opts); err) {
      return Fail(global::kCodeNotificationFailed, global::Sprintf("Failed to send notification: %s", err.Text()),
                  global::Errorf("failed to send ntfy request: %v", err));
    }
    return {};
  }

 private:
  std::string host_;
  std::string token_;
};

}  // namespace

global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c) {
  std::string host = internal::ConfigText(c.Config, "url");
  std::string token = internal::ConfigText(c.Config, "token");
  if (host.empty()) {
    return Fail(global::kCodeInvalidInput, "Ntfy server URL is required",
                global::Error::New("ntfy server URL is required"), false);
  }
  if (token.empty()) {
    return Fail(global::kCodeInvalidInput, "Ntfy authentication token is required",
                global::Error::New("ntfy authentication token is required"), false);
  }
  if (!ValidHost(host)) {
    return Fail(global::kCodeInvalidInput, "Ntfy server URL must be a host name, with a port if needed",
                global::Error::New("ntfy server URL is not a host name"), false);
  }
  return ServicePtr(std::make_shared<NtfyService>(c, std::move(host), std::move(token)));
}

}  // namespace ntfy

}  // namespace notifications
