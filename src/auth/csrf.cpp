#include "auth/csrf.hpp"

#include <algorithm>
#include <array>
#include <atomic>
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
#include "auth/internal/log.hpp"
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

// The request value that holds the cookie's secret, for the masked token a
// handler may ask for; never sent as it is.
constexpr std::string_view kSecretLocal = "csrf.secret";

bool FillRandom(char* p, std::size_t n) {
  return crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n));
}

// A one-time pad followed by the pad XOR the secret, so the token differs
// on every request (no compression side channel) yet carries the secret.
// The pad is made on the stack: only the text is allocated.
global::Result<std::string> Mask(std::string_view secret) {
  if (secret.size() > kSecretLength) return global::Error::New(kReasonBadToken);
  std::array<char, 2 * kSecretLength> raw;
  if (!FillRandom(raw.data(), secret.size())) return global::Error::New(kReasonNoRandom);
  for (std::size_t i = 0; i < secret.size(); ++i) raw[secret.size() + i] = static_cast<char>(raw[i] ^ secret[i]);
  return codec::Base64Encode(std::string_view(raw.data(), 2 * secret.size()), codec::kStdEncoding);
}

// Tells checkers apart for the cookies verified per thread: each signs
// with its own key, and a new one may take a freed one's address.
std::atomic<std::uint64_t> next_checker{1};

class CSRF {
 public:
  explicit CSRF(CSRFOptions o) : o_(std::move(o)), id_(next_checker.fetch_add(1)) {}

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
    // The masked token is made only when a handler asks for it (CSRFToken).
    c.SetLocals(std::string(kSecretLocal), std::move(secret));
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
    if (value.empty()) return {};
    // A browser sends the same cookie with every request: what was verified
    // under this key is kept per thread, so a repeat costs one compare
    // instead of two decodes and a MAC.
    VerifiedCookies& seen = Verified();
    for (const auto& e : seen.entries) {
      if (e.owner == id_ && e.value == value) return e.secret;
    }
    std::string secret = VerifySecret(value);
    if (secret.size() == kSecretLength) seen.Keep(id_, value, secret);
    return secret;
  }

  std::string VerifySecret(std::string_view value) const {
    auto dot = value.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto payload = codec::Base64Decode(value.substr(0, dot), codec::kRawURLEncoding);
    auto mac = codec::Base64Decode(value.substr(dot + 1), codec::kRawURLEncoding);
    if (!payload.ok() || !mac.ok()) return {};
    std::string want = Sign(*payload);
    if (!crypto::ConstantTimeEqual(*mac, want)) return {};
    // The payload is this program's own JSON string of a Base64 text, which
    // has nothing to escape; anything else goes through the JSON reader.
    std::string_view quoted = *payload;
    std::string text;
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
        quoted.find('\\') == std::string_view::npos) {
      text.assign(quoted.substr(1, quoted.size() - 2));
    } else {
      auto parsed = json::Parse(quoted);
      if (!parsed.ok() || !parsed->is_string()) return {};
      text = parsed->get<std::string>();
    }
    auto secret = codec::Base64Decode(text, codec::kStdEncoding);
    return secret.ok() ? std::move(*secret) : std::string();
  }

  // The last cookies verified on this thread, with the checker that
  // verified them (each checker signs with its own key).
  struct VerifiedCookies {
    struct Entry {
      std::uint64_t owner = 0;
      std::string value, secret;
    };
    static constexpr std::size_t kEntries = 8;
    std::array<Entry, kEntries> entries;
    std::size_t next = 0;
    void Keep(std::uint64_t owner, std::string_view value, const std::string& secret) {
      Entry& e = entries[next];
      next = (next + 1) % kEntries;
      e.owner = owner;
      e.value.assign(value);
      e.secret = secret;
    }
  };
  static VerifiedCookies& Verified() {
    thread_local VerifiedCookies v;
    return v;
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
    Log().Errorf("CSRF token invalid while requested resource '%s': %v", c.Path(), reason);
    c.Status(401);
    c.SendJSON(global::FailBody(global::kCodeCsrfInvalid, std::string(reason)));
    c.StopExecution();
  }

 private:
  CSRFOptions o_;
  std::uint64_t id_;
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
    Log().Errorf("No CSRF key in config; using a temporary key until the next start.");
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
  const auto* secret = c.LocalsAs<std::string>(kSecretLocal);
  if (secret == nullptr) return {};
  auto masked = Mask(*secret);
  if (!masked.ok()) {
    Log().Errorf("CSRF token for '%s' not made: %v", c.Path(), masked.error());
    return {};
  }
  return std::move(*masked);
}

void Crumb(web::Ctx& c) {
  constexpr std::string_view kHead = "{\"result\":true,\"data\":{\"crumb\":";
  constexpr std::string_view kTail = "},\"code\":0}";
  const std::string token = CSRFToken(c);
  std::string body;
  // The token is standard Base64, whose letters a JSON string carries as
  // they are: it is quoted without the escaping scan, in one allocation.
  body.reserve(kHead.size() + token.size() + 2 + kTail.size());
  body.append(kHead).append(1, '"').append(token).append(1, '"').append(kTail);
  c.SendJSON(std::move(body));
}

web::Handler CrumbHandler() { return &Crumb; }

}  // namespace auth
