#include "auth/csrf.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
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
// The cookie's secret as a request keeps it: inline, no allocation.
using Secret = std::array<char, kSecretLength>;
// A masked token: standard Base64 of the pad and the masked secret.
constexpr std::size_t kTokenLength = (2 * kSecretLength + 2) / 3 * 4;
using Token = std::array<char, kTokenLength>;

std::string_view View(const Secret& s) { return std::string_view(s.data(), s.size()); }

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
constexpr web::LocalKey<Secret> kSecretLocal{"csrf.secret"};

bool FillRandom(char* p, std::size_t n) {
  return crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n));
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two letters of every 12 bits: a group of three bytes is two look-ups.
constexpr auto kLetterPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}();

// Standard Base64 with padding, as codec::Base64Encode writes it, of the
// fixed-size token bytes, straight into the caller's buffer.
constexpr std::size_t kRawLength = 2 * kSecretLength;
void EncodeToken(const std::array<std::uint8_t, kRawLength>& raw, Token& out) {
  constexpr std::size_t kFull = kRawLength / 3;
  const std::uint8_t* in = raw.data();
  char* o = out.data();
  for (std::size_t g = 0; g < kFull; ++g, in += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    std::memcpy(o, kLetterPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kLetterPairs[v & 0xFFF].data(), 2);
  }
  static_assert(kRawLength % 3 == 1, "the token ends in one byte and two padding characters");
  o[0] = kAlphabet[in[0] >> 2];
  o[1] = kAlphabet[(in[0] & 3) << 4];
  o[2] = '=';
  o[3] = '=';
}

// Forks seen by this process: a child must not hand out the pads its
// parent had drawn ahead, which the parent hands out too.
std::atomic<std::uint64_t> forks_seen{0};

void CountFork() { forks_seen.fetch_add(1, std::memory_order_relaxed); }

// Pads for the masked tokens of one thread, drawn from the program's
// generator 4 KiB at a time: each draw costs some four thousand
// instructions besides its bytes, which 32-byte draws would pay every
// sixteen tokens. A pad is sent in its token, so the bytes handed out need
// no wiping; none is handed out twice.
class PadSource {
 public:
  bool Take(std::uint8_t* out) {
    static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
    if (!watching_forks) return crypto::RandomBytes(std::span<std::uint8_t>(out, kSecretLength));
    if (const auto forks = forks_seen.load(std::memory_order_relaxed); forks != forks_) {
      left_ = 0;
      forks_ = forks;
    }
    if (left_ == 0) {
      if (!crypto::RandomBytes(buf_)) return false;
      left_ = kBuffered;
    }
    std::memcpy(out, buf_.data() + (kBuffered - left_), kSecretLength);
    left_ -= kSecretLength;
    return true;
  }

 private:
  static constexpr std::size_t kBuffered = 4096;
  static_assert(kBuffered % kSecretLength == 0);
  std::array<std::uint8_t, kBuffered> buf_;
  std::size_t left_ = 0;
  std::uint64_t forks_ = 0;
};

// A one-time pad followed by the pad XOR the secret, so the token differs
// on every request (no compression side channel) yet carries the secret.
// Pad and text are made on the stack. False when no random bytes could be
// had.
bool Mask(const Secret& secret, Token& out) {
  thread_local PadSource pads;
  std::array<std::uint8_t, kRawLength> raw;
  if (!pads.Take(raw.data())) return false;
  // Eight bytes at a time.
  for (std::size_t i = 0; i < kSecretLength; i += 8) {
    std::uint64_t pad, s;
    std::memcpy(&pad, raw.data() + i, 8);
    std::memcpy(&s, secret.data() + i, 8);
    pad ^= s;
    std::memcpy(raw.data() + kSecretLength + i, &pad, 8);
  }
  EncodeToken(raw, out);
  return true;
}

// Tells checkers apart for the cookies verified per thread: each signs
// with its own key, and a new one may take a freed one's address.
std::atomic<std::uint64_t> next_checker{1};

class CSRF {
 public:
  explicit CSRF(CSRFOptions o) : o_(std::move(o)), id_(next_checker.fetch_add(1)) {}

  void Handle(web::Ctx& c) const {
    Secret secret;
    if (!ReadSecret(c, secret)) {
      if (!FillRandom(secret.data(), secret.size())) {
        Refuse(c, kReasonNoRandom);
        return;
      }
      IssueCookie(c, View(secret));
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
      if (!Matches(sent, View(secret))) {
        Refuse(c, kReasonBadToken);
        return;
      }
      c.Set(kCSRFCheckedLocal, true);
    } else if (std::string_view sent = c.Header(kCSRFHeader); !sent.empty() && Matches(sent, View(secret))) {
      // A safe method that echoes the token anyway: routes that change
      // state on GET (RequireCSRFToken) accept it.
      c.Set(kCSRFCheckedLocal, true);
    }
    // The masked token is made only when a handler asks for it (CSRFToken).
    c.Set(kSecretLocal, secret);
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

  // The secret of the request's cookie into `out`; false when there is no
  // cookie, or one that does not verify or holds no secret of the length.
  bool ReadSecret(const web::Ctx& c, Secret& out) const {
    std::string_view value = c.Cookies(o_.cookie_name);
    if (value.empty()) return false;
    // A browser sends the same cookie with every request: what was verified
    // under this key is kept per thread, so a repeat costs one compare
    // instead of two decodes and a MAC.
    VerifiedCookies& seen = Verified();
    for (const auto& e : seen.entries) {
      if (e.owner == id_ && e.value == value) {
        out = e.secret;
        return true;
      }
    }
    if (!VerifySecret(value, out)) return false;
    seen.Keep(id_, value, out);
    return true;
  }

  bool VerifySecret(std::string_view value, Secret& out) const {
    auto dot = value.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto payload = codec::Base64Decode(value.substr(0, dot), codec::kRawURLEncoding);
    auto mac = codec::Base64Decode(value.substr(dot + 1), codec::kRawURLEncoding);
    if (!payload.ok() || !mac.ok()) return false;
    std::string want = Sign(*payload);
    if (!crypto::ConstantTimeEqual(*mac, want)) return false;
    // The payload is this program's own JSON string of a Base64 text, which
    // has nothing to escape; anything else goes through the JSON reader.
    std::string_view quoted = *payload;
    std::string text;
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
        quoted.find('\\') == std::string_view::npos) {
      text.assign(quoted.substr(1, quoted.size() - 2));
    } else {
      auto parsed = json::Parse(quoted);
      if (!parsed.ok() || !parsed->is_string()) return false;
      text = parsed->get<std::string>();
    }
    auto secret = codec::Base64Decode(text, codec::kStdEncoding);
    if (!secret.ok() || secret->size() != kSecretLength) return false;
    std::copy(secret->begin(), secret->end(), out.begin());
    return true;
  }

  // The last cookies verified on this thread, with the checker that
  // verified them (each checker signs with its own key).
  struct VerifiedCookies {
    struct Entry {
      std::uint64_t owner = 0;
      std::string value;
      Secret secret{};
    };
    static constexpr std::size_t kEntries = 8;
    std::array<Entry, kEntries> entries;
    std::size_t next = 0;
    void Keep(std::uint64_t owner, std::string_view value, const Secret& secret) {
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
  const bool* checked = c.Get(kCSRFCheckedLocal);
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

namespace {

// A masked token of the request's secret written into `buf`; "" when the
// middleware did not run or no random bytes could be had.
std::string_view MaskedToken(const web::Ctx& c, Token& buf) {
  const Secret* secret = c.Get(kSecretLocal);
  if (secret == nullptr) return {};
  if (!Mask(*secret, buf)) {
    Log().Errorf("CSRF token for '%s' not made: %v", c.Path(), kReasonNoRandom);
    return {};
  }
  return std::string_view(buf.data(), buf.size());
}

}  // namespace

std::string CSRFToken(const web::Ctx& c) {
  Token buf;
  return std::string(MaskedToken(c, buf));
}

void Crumb(web::Ctx& c) {
  constexpr std::string_view kHead = "{\"result\":true,\"data\":{\"crumb\":";
  constexpr std::string_view kTail = "},\"code\":0}";
  Token buf;
  const std::string_view token = MaskedToken(c, buf);
  std::string body;
  // The token is standard Base64, whose letters a JSON string carries as
  // they are: it is quoted without the escaping scan, in one allocation.
  body.reserve(kHead.size() + token.size() + 2 + kTail.size());
  body.append(kHead).append(1, '"').append(token).append(1, '"').append(kTail);
  c.SendJSON(std::move(body));
}

web::Handler CrumbHandler() { return &Crumb; }

}  // namespace auth
