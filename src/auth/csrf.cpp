#include "auth/csrf.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <span>

#include "auth/keys.hpp"
#include "codec/base64.hpp"
#include "codec/form.hpp"
#include "conf/config.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "global/resp.hpp"
#include "session/keys.hpp"

namespace auth {

namespace {

constexpr std::size_t kSecretLength = 32;

const char* const kReasonNoReferer = "referer not supplied";
const char* const kReasonBadReferer = "referer invalid";
const char* const kReasonBadToken = "CSRF token invalid";
const char* const kReasonNoRandom = "no random bytes for a CSRF secret";

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" and ":port" the way listen addresses are
// written; nothing for a text without a port or with an unbracketed IPv6 host.
std::optional<HostPort> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    std::string_view port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

void AppendUnique(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The referer's host ("host:port" as written), or nothing when the text does
// not read as a URL. A relative reference has an empty host.
std::optional<std::string> RefererHost(std::string_view ref) {
  for (char ch : ref) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x21 || u == 0x7F) return std::nullopt;
  }
  std::string_view rest;
  if (auto scheme_end = ref.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = ref.substr(0, scheme_end);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char ch : scheme)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    rest = ref.substr(scheme_end + 3);
  } else if (ref.substr(0, 2) == "//") {
    rest = ref.substr(2);
  } else {
    return std::string();
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(authority);
}

// The posted form value, then any form value (the query).
std::string FormValue(web::Ctx& c, std::string_view field) {
  std::string_view type = c.Header("Content-Type");
  std::string_view media = type.substr(0, type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (EqualFold(media, "application/x-www-form-urlencoded")) {
    for (auto& [name, value] : codec::ParseForm(c.Body(), codec::kForm)) {
      if (name == field) return std::move(value);
    }
  } else if (EqualFold(media, "multipart/form-data")) {
    if (auto form = c.Multipart(); form.ok()) {
      if (const std::string* v = (*form)->Value(field)) return *v;
    }
  }
  return std::string(c.Query(field));
}

class CSRF {
 public:
  explicit CSRF(CSRFOptions o) : o_(std::move(o)) {}

  void Handle(web::Ctx& c) const {
    std::string secret = ReadSecret(c);
    if (secret.size() != kSecretLength) {
      secret.assign(kSecretLength, '\0');
      if (!FillRandom(secret.data(), secret.size())) {
        Refuse(c, kReasonNoRandom);
        return;
      }
      IssueCookie(c, secret);
    }
    auto masked = Mask(secret);
    if (!masked.ok()) {
      Refuse(c, masked.error().Text());
      return;
    }
    c.SetLocals(std::string(kCSRFTokenLocal), *masked);

    std::string_view m = c.Method();
    bool safe = m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
    if (!safe) {
      if (c.IsTLS()) {
        std::string_view referer = c.Header("Referer");
        auto host = referer.empty() ? std::nullopt : RefererHost(referer);
        if (!host) {
          Refuse(c, kReasonNoReferer);
          return;
        }
        bool trusted = EqualFold(*host, c.Host()) ||
                       std::find(o_.trusted_origins.begin(), o_.trusted_origins.end(), *host) !=
                           o_.trusted_origins.end();
        if (!trusted) {
          Refuse(c, kReasonBadReferer);
          return;
        }
      }
      std::string sent(c.Header(kCSRFHeader));
      if (sent.empty()) sent = FormValue(c, kCSRFField);
      if (!Matches(sent, secret)) {
        Refuse(c, kReasonBadToken);
        return;
      }
      c.SetLocals(std::string(kCSRFCheckedLocal), true);
    } else if (std::string_view sent = c.Header(kCSRFHeader); !sent.empty() && Matches(sent, secret)) {
      // A safe method that echoes the token anyway: routes that change
      // state on GET (RequireCSRFToken) accept it.
      c.SetLocals(std::string(kCSRFCheckedLocal), true);
    }
    c.Append("Vary", "Cookie");
    c.Next();
  }

 private:
  std::string Sign(std::string_view payload) const { return crypto::HmacSha256(o_.key, {o_.cookie_name, "|", payload}); }

  // Cookie value: base64url(JSON of the Base64 secret) "." base64url(HMAC).
  void IssueCookie(web::Ctx& c, std::string_view secret) const {
    std::string payload;
    json::AppendString(payload, codec::Base64Encode(secret, codec::kStdEncoding));
    c.SetCookie(web::Cookie{
        .name = o_.cookie_name,
        .value = codec::Base64Encode(payload, codec::kRawURLEncoding) + "." +
                 codec::Base64Encode(Sign(payload), codec::kRawURLEncoding),
        .path = "/",
        .secure = o_.secure,
        .http_only = true,
        .same_site = web::SameSite::kLax,
    });
  }

  std::string ReadSecret(const web::Ctx& c) const {
    std::string_view value = c.Cookies(o_.cookie_name);
    auto dot = value.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto payload = codec::Base64Decode(value.substr(0, dot), codec::kRawURLEncoding);
    auto mac = codec::Base64Decode(value.substr(dot + 1), codec::kRawURLEncoding);
    if (!payload.ok() || !mac.ok()) return {};
    std::string want = Sign(*payload);
    if (!crypto::ConstantTimeEqual(*mac, want)) return {};
    auto parsed = json::Parse(*payload);
    if (!parsed.ok() || !parsed->is_string()) return {};
    auto secret = codec::Base64Decode(parsed->get<std::string>(), codec::kStdEncoding);
    return secret.ok() ? std::move(*secret) : std::string();
  }

  // A one-time pad followed by the pad XOR the secret, so the token differs
  // on every request (no compression side channel) yet carries the secret.
  static global::Result<std::string> Mask(std::string_view secret) {
    std::string out(2 * secret.size(), '\0');
    if (!FillRandom(out.data(), secret.size())) return global::Error::New(kReasonNoRandom);
    for (std::size_t i = 0; i < secret.size(); ++i) out[secret.size() + i] = static_cast<char>(out[i] ^ secret[i]);
    return codec::Base64Encode(out, codec::kStdEncoding);
  }

  static bool FillRandom(char* p, std::size_t n) {
    return crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n));
  }

  static bool Matches(std::string_view token, std::string_view secret) {
    auto raw = codec::Base64Decode(token, codec::kStdEncoding);
    if (!raw.ok() || raw->size() != 2 * kSecretLength) return false;
    std::string unmasked(kSecretLength, '\0');
    for (std::size_t i = 0; i < kSecretLength; ++i) unmasked[i] = static_cast<char>((*raw)[i] ^ (*raw)[i + kSecretLength]);
    return crypto::ConstantTimeEqual(unmasked, secret);
  }

 public:
  static void Refuse(web::Ctx& c, std::string_view reason) {
    logging::Errorf("CSRF token invalid while requested resource '%s': %v", c.Path(), reason);
    c.Status(401);
    c.SendJSON(global::FailBody(global::kCodeCsrfInvalid, std::string(reason)));
    c.StopExecution();
  }

 private:
  CSRFOptions o_;
};

}  // namespace

void CheckCSRFToken(web::Ctx& c) {
  const bool* checked = c.LocalsAs<bool>(kCSRFCheckedLocal);
  if (checked == nullptr || !*checked) {
    CSRF::Refuse(c, kReasonBadToken);
    return;
  }
  c.Next();
}

web::Handler RequireCSRFToken() { return &CheckCSRFToken; }

web::Handler NewCSRF(CSRFOptions options) {
  auto csrf = std::make_shared<const CSRF>(std::move(options));
  return [csrf](web::Ctx& c) { csrf->Handle(c); };
}

std::vector<std::string> LocalHostAliases(std::string_view host_port, std::string_view port) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (auto hp = SplitHostPort(host_port); hp && !hp->host.empty()) hosts.push_back(hp->host);
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    AppendUnique(out, h.find(':') == std::string::npos ? h + ":" + std::string(port)
                                                       : "[" + h + "]:" + std::string(port));
  }
  return out;
}

std::string NormalizeTrustedOrigin(std::string_view origin) {
  while (!origin.empty() && std::isspace(static_cast<unsigned char>(origin.front()))) origin.remove_prefix(1);
  while (!origin.empty() && std::isspace(static_cast<unsigned char>(origin.back()))) origin.remove_suffix(1);
  std::string s(origin);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (!s.empty() && s.back() == '/') s.pop_back();
  if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  return s;
}

std::vector<std::string> TrustedOrigins(std::string_view address, std::string_view tls_address,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto hp = SplitHostPort(address);
  for (auto& a : LocalHostAliases(address, hp ? hp->port : "80")) AppendUnique(out, std::move(a));
  if (!tls_address.empty()) {
    auto thp = SplitHostPort(tls_address);
    for (auto& a : LocalHostAliases(tls_address, thp ? thp->port : "443")) AppendUnique(out, std::move(a));
  }
  for (const auto& e : extra) {
    std::string n = NormalizeTrustedOrigin(e);
    if (!n.empty()) AppendUnique(out, std::move(n));
  }
  return out;
}

web::Handler SetupCSRF(std::string_view address, std::string_view tls_address, bool tls_enabled) {
  std::string key = conf::Instance(conf::kCoreAppID).Get(0, auth::kCSRFToken);
  if (key.empty()) {
    // Never sign with an empty key; a key for this run only keeps the check
    // sound (browsers fetch a new token after a restart).
    logging::Errorf("No CSRF key in config; using a temporary key until the next start.");
    key = global::GenerateRandomHex(32);
  }
  return NewCSRF(CSRFOptions{
      .key = std::move(key),
      .cookie_name = conf::Instance(conf::kCoreAppID).Get(0, session::kCookieName) + "_csrf",
      .secure = tls_enabled,
      .trusted_origins =
          TrustedOrigins(address, tls_address, conf::Instance(conf::kCoreAppID).Get(0, auth::kCSRFTrustedDomains)),
  });
}

std::string CSRFToken(const web::Ctx& c) {
  const auto* v = c.LocalsAs<std::string>(kCSRFTokenLocal);
  return v != nullptr ? *v : std::string();
}

void Crumb(web::Ctx& c) {
  std::string body = "{\"result\":true,\"data\":{\"crumb\":";
  json::AppendString(body, CSRFToken(c));
  body += "},\"code\":0}";
  c.SendJSON(std::move(body));
}

web::Handler CrumbHandler() { return &Crumb; }

}  // namespace auth
