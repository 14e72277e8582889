// The e-mail channel: mail submitted over SMTP with libcurl.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "global/random.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/channels.hpp"
#include "notifications/internal/common.hpp"
#include "notifications/internal/log.hpp"

namespace notifications::email {

namespace {

using internal::Fail;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTotalTimeout = std::chrono::seconds(60);

struct EmailConfig {
  std::string SmtpHost;
  std::string SmtpPort;
  std::string Username;
  std::string Password;
  std::string FromAddr;
  bool UseAuth = true;
  std::string TLSPolicy;

  static void Describe(rec::Record<EmailConfig>& r) {
    r.Name("email.emailConfig");
    r.Field("SmtpHost", &EmailConfig::SmtpHost).Map("smtpHost").Rules("required");
    r.Field("SmtpPort", &EmailConfig::SmtpPort).Map("smtpPort").Rules("required");
    r.Field("Username", &EmailConfig::Username).Map("username");
    r.Field("Password", &EmailConfig::Password).Map("password");
    r.Field("FromAddr", &EmailConfig::FromAddr).Map("fromAddr");
    r.Field("UseAuth", &EmailConfig::UseAuth).Map("useAuth");
    r.Field("TLSPolicy", &EmailConfig::TLSPolicy).Map("tlsPolicy");
  }
};

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// A host name or address, nothing that would change the URL's meaning.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char ch : host) {
    if (ch <= ' ' || ch == 0x7f || ch == '/' || ch == '@' || ch == '?' || ch == '#' || ch == '\\') return false;
  }
  return true;
}

// An address as SMTP's envelope and the address headers take it.
bool ValidAddress(std::string_view a) {
  if (a.empty() || a.find('@') == std::string_view::npos) return false;
  for (unsigned char ch : a) {
    if (ch <= ' ' || ch == 0x7f || ch == '<' || ch == '>' || ch == ',' || ch == ';' || ch == '"') return false;
  }
  return true;
}

struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

std::size_t ReadPayload(char* buf, std::size_t size, std::size_t n, void* userp) {
  auto* u = static_cast<Upload*>(userp);
  const std::size_t room = size * n;
  const std::size_t left = u->data.size() - u->pos;
  const std::size_t take = std::min(room, left);
  std::copy_n(u->data.data() + u->pos, take, buf);
  u->pos += take;
  return take;
}

// What a sender learns of an SMTP server it could not talk to: the same
// sentence whether the outbound address policy refused the address, the
// port was closed, nothing answered or something other than an SMTP
// server did, so a channel cannot be used to map internal hosts and ports.
constexpr const char* kUnreachable = "could not reach the SMTP server";

// The connect libcurl is about to make, judged after the name was
// resolved: the address judged is the address used.
struct ConnectCheck {
  httpclient::AllowList allow;
  std::string host;
  global::Error refused;
};

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* check = static_cast<ConnectCheck*>(user);
  std::optional<httpclient::IPAddress> addr = httpclient::FromSockaddr(&address->addr);
  if (!addr) {
    check->refused = global::Errorf("%w: address family %d", httpclient::kErrAddressNotAllowed, address->family);
    return CURL_SOCKET_BAD;
  }
  if (global::Error err = httpclient::CheckAddress(check->allow, check->host, *addr)) {
    check->refused = err;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's failures of reaching a server at all, as opposed to a server
// that answered as SMTP and refused something.
bool ConnectFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

struct Submission {
  std::string host;
  int port = 0;
  TLSPolicy policy = TLSPolicy::kMandatory;
  bool use_auth = false;
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> recipients;
  std::string payload;
};

// One SMTP session: connect, STARTTLS as the policy says, AUTH PLAIN,
// MAIL, RCPT, DATA, QUIT. Server certificates are always verified.
global::Error Submit(const Submission& s) {
  if (!ValidHost(s.host)) return global::Errorf("invalid SMTP host %q", s.host);
  if (s.port < 1 || s.port > 65535) return global::Errorf("invalid SMTP port %d", s.port);
  long use_ssl = CURLUSESSL_ALL;
  if (s.policy == TLSPolicy::kOpportunistic) use_ssl = CURLUSESSL_TRY;
  if (s.policy == TLSPolicy::kNone) use_ssl = CURLUSESSL_NONE;
  if (s.use_auth && !IsLocalHost(s.host)) {
    // The password never crosses the network in clear text.
    if (s.policy == TLSPolicy::kNone) return global::Error::New("unencrypted connection");
    use_ssl = CURLUSESSL_ALL;
  }

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return global::Error::New("failed to create SMTP session");
  CURL* c = curl.get();
  const std::string url = "smtp://" + s.host + ":" + std::to_string(s.port);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  ConnectCheck check{.allow = httpclient::CurrentAllowList(), .host = s.host, .refused = {}};
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &check);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTotalTimeout).count()));
  curl_easy_setopt(c, CURLOPT_USE_SSL, use_ssl);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = CurrentEndpoints().ca_file;
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  if (s.use_auth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const std::string mail_from = "<" + s.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_slist* rcpts = nullptr;
  for (const auto& r : s.recipients) rcpts = curl_slist_append(rcpts, ("<" + r + ">").c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt_list(rcpts, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
  Upload upload{.data = s.payload};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadPayload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  if (check.refused || (rc != CURLE_OK && ConnectFailure(rc))) {
    // The operator's log keeps which it was.
    Log().Infof("smtp %s:%d: %v", s.host, s.port,
                check.refused ? check.refused : global::Error::New(curl_easy_strerror(rc)));
    return global::Error::New(kUnreachable);
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return global::Error::New(std::move(why));
  }
  return {};
}

global::Result<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return global::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  return port;
}

// A header text: ASCII as it is, anything else as one RFC 2047 word.
std::string HeaderText(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) return std::string(s);
  return "=?UTF-8?B?" + codec::Base64Encode(s) + "?=";
}

// Quoted-printable body text with CRLF line ends and soft breaks, so no
// line passes SMTP's length limit whatever the text holds.
std::string QuotedPrintable(std::string_view s) {
  std::string out;
  std::size_t line = 0;
  auto put = [&](std::string_view piece) {
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (ch == '\n') {
      out += "\r\n";
      line = 0;
      continue;
    }
    const bool before_break = i + 1 == s.size() || s[i + 1] == '\n' || s[i + 1] == '\r';
    if ((ch >= 33 && ch <= 126 && ch != '=') || ((ch == ' ' || ch == '\t') && !before_break)) {
      put(std::string_view(reinterpret_cast<const char*>(&s[i]), 1));
    } else {
      std::string enc = "=";
      crypto::AppendHexByte(enc, ch, crypto::kHexUpper);
      put(enc);
    }
  }
  return out;
}

std::string Part(std::string_view content_type, std::string_view text) {
  return "Content-Type: " + std::string(content_type) +
         "; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + QuotedPrintable(text) + "\r\n";
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : ", ") + a;
  return out;
}

class EmailService final : public internal::ConnectedService, public Mailer {
 public:
  EmailService(const ServiceConnection& c, EmailConfig cfg)
      : ConnectedService(c, kTypeEmail), cfg_(std::move(cfg)), policy_(ParseTLSPolicy(cfg_.TLSPolicy)) {}

  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    if (!enabled_) {
      return Fail(global::kCodeNotificationFailed, "Email service is disabled",
                  global::Error::New("email service is disabled"));
    }
    if (rcpt.empty()) {
      return Fail(global::kCodeInvalidInput, "Recipient email address is required",
                  global::Error::New("recipient email address is required"));
    }
    if (rcpt.find('@') == std::string::npos) {
      return Fail(global::kCodeInvalidInput, "Invalid email address format",
                  global::Error::New("invalid email address format"));
    }
    // A line break would start a header of the sender's choosing.
    if (internal::HasLineBreak(title) || internal::HasLineBreak(rcpt) || internal::HasLineBreak(cfg_.FromAddr)) {
      return Fail(global::kCodeInvalidInput, "Line breaks are not allowed in the title or the addresses",
                  global::Error::New("line break in an e-mail header value"));
    }
    const std::string subject = title.empty() ? "Notification" : title;
    const std::string payload =
        global::Sprintf("From: %s\r\nTo: %s\r\nSubject: %s\r\n\r\n%s", cfg_.FromAddr, rcpt, subject, message);
    auto port = ParsePort(cfg_.SmtpPort);
    global::Error err = port.ok() ? Submit({.host = cfg_.SmtpHost,
                                            .port = *port,
                                            .policy = policy_,
                                            .use_auth = cfg_.UseAuth,
                                            .username = cfg_.Username,
                                            .password = cfg_.Password,
                                            .from = cfg_.FromAddr,
                                            .recipients = {rcpt},
                                            .payload = payload})
                                  : port.error();
    if (err) {
      return Fail(global::kCodeNotificationFailed, global::Sprintf("Failed to send email notification: %s", err.Text()),
                  global::Errorf("failed to send email: %v", err));
    }
    return {};
  }

  global::Error SendAdvanced(const MailMessage& m) override {
    if (!enabled_) {
      return Fail(global::kCodeMailError, "Email service is disabled", global::Error::New("email service is disabled"));
    }
    const std::string from = cfg_.FromAddr.empty() ? m.From : cfg_.FromAddr;
    if (!ValidAddress(from)) {
      return Fail(global::kCodeMailError, "Failed to set sender address",
                  global::Errorf("failed to set from address: %v", global::Errorf("invalid address %q", from)));
    }
    auto check = [](const std::vector<std::string>& list) -> global::Error {
      for (const auto& a : list) {
        if (!ValidAddress(a)) return global::Errorf("invalid address %q", a);
      }
      return {};
    };
    if (auto err = m.To.empty() ? global::Error::New("no address given") : check(m.To); err) {
      return Fail(global::kCodeMailError, "Failed to set recipient addresses",
                  global::Errorf("failed to set to addresses: %v", err));
    }
    if (auto err = check(m.Cc); err) {
      return Fail(global::kCodeMailError, "Failed to set CC addresses",
                  global::Errorf("failed to set cc addresses: %v", err));
    }
    if (auto err = check(m.Bcc); err) {
      return Fail(global::kCodeMailError, "Failed to set BCC addresses",
                  global::Errorf("failed to set bcc addresses: %v", err));
    }
    if (internal::HasLineBreak(m.Subject)) {
      return Fail(global::kCodeMailError, "Line breaks are not allowed in the subject",
                  global::Error::New("line break in the subject"));
    }
    std::string msg = "From: " + from + "\r\nTo: " + Join(m.To) + "\r\n";
    if (!m.Cc.empty()) msg += "Cc: " + Join(m.Cc) + "\r\n";
    msg += "Subject: " + HeaderText(m.Subject) + "\r\nMIME-Version: 1.0\r\n";
    if (!m.BodyHTML.empty() && !m.BodyPlain.empty()) {
      const std::string boundary = global::GenerateRandomHex(16);
      msg += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
      msg += "--" + boundary + "\r\n" + Part("text/plain", m.BodyPlain);
      msg += "--" + boundary + "\r\n" + Part("text/html", m.BodyHTML);
      msg += "--" + boundary + "--\r\n";
    } else if (!m.BodyHTML.empty()) {
      msg += Part("text/html", m.BodyHTML);
    } else {
      msg += Part("text/plain", m.BodyPlain);
    }
    auto port = ParsePort(cfg_.SmtpPort);
    if (!port.ok()) {
      return Fail(global::kCodeMailError, "Invalid SMTP port configuration",
                  global::Errorf("invalid SMTP port: %v", port.error()));
    }
    if (*port < 1 || *port > 65535 || !ValidHost(cfg_.SmtpHost)) {
      return Fail(global::kCodeMailError, "Failed to create SMTP client",
                  global::Errorf("failed to create SMTP client: %v",
                                 global::Errorf("invalid host %q or port %d", cfg_.SmtpHost, *port)));
    }
    std::vector<std::string> recipients = m.To;
    recipients.insert(recipients.end(), m.Cc.begin(), m.Cc.end());
    recipients.insert(recipients.end(), m.Bcc.begin(), m.Bcc.end());
    if (auto err = Submit({.host = cfg_.SmtpHost,
                           .port = *port,
                           .policy = policy_,
                           .use_auth = cfg_.UseAuth,
                           .username = cfg_.Username,
                           .password = cfg_.Password,
                           .from = from,
                           .recipients = std::move(recipients),
                           .payload = msg});
        err) {
      return Fail(global::kCodeMailError,
                  global::Sprintf("Failed to send advanced email notification: %s", err.Text()),
                  global::Errorf("failed to send advanced email: %v", err));
    }
    return {};
  }

 private:
  EmailConfig cfg_;
  TLSPolicy policy_;
};

}  // namespace

TLSPolicy ParseTLSPolicy(std::string_view text) {
  std::string lower(text);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "none") return TLSPolicy::kNone;
  if (lower == "opportunistic") return TLSPolicy::kOpportunistic;
  return TLSPolicy::kMandatory;
}

global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c) {
  EmailConfig cfg;
  if (auto err = global::MapToStruct(c.Config, cfg); err) {
    return Fail(global::kCodeInvalidInput, err.Text(), err);
  }
  if (cfg.UseAuth && cfg.Username.empty()) {
    return Fail(global::kCodeInvalidInput, "SMTP username is required when authentication is enabled",
                global::Error::New("SMTP username is required when authentication is enabled"));
  }
  if (cfg.UseAuth && cfg.Password.empty()) {
    return Fail(global::kCodeInvalidInput, "SMTP password is required when authentication is enabled",
                global::Error::New("SMTP password is required when authentication is enabled"));
  }
  return ServicePtr(std::make_shared<EmailService>(c, std::move(cfg)));
}

}  // namespace notifications::email
