#include "letsencrypt/acme.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "concurrency/task.hpp"
#include "crypto/digest.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace letsencrypt::acme {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxReplyBytes = 1 << 20;
constexpr std::string_view kJoseType = "application/jose+json";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// Waits when the CA names none: short first, so a quick CA is not slowed.
constexpr auto kFirstBackoff = 50ms;
constexpr auto kMaxBackoff = 2s;
constexpr auto kMaxRetryAfter = 60s;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The problem document of a refusal, as one line.
global::Error Problem(std::string_view what, int status, const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_object()) {
    return global::Errorf("acme: %s: %d %s: %s", what, status, ::json::StringOr(doc, "type"),
                          ::json::StringOr(doc, "detail"));
  }
  return global::Errorf("acme: %s: unexpected status %d", what, status);
}

global::Result<json> Parse(std::string_view what, const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return global::Errorf("acme: %s: reply is not a JSON object", what);
  return doc;
}

std::string Str(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DNS01Record DNS01RecordFor(std::string_view domain, std::string_view key_auth) {
  std::string d(domain);
  while (!d.empty() && d.back() == '.') d.pop_back();
  return {.fqdn = "_acme-challenge." + d + ".", .value = internal::B64(crypto::Sha256(key_auth))};
}

global::Error DNSProvider::WaitReady(const context::Context& ctx, const std::string& domain,
                                     const std::string& key_auth) {
  auto rec = DNS01RecordFor(domain, key_auth);
  return WaitForTXT(ctx, rec.fqdn, rec.value, propagation_);
}

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : clk::Default()),
      http_(httpclient::StdHTTPClientOptions{.timeout = 30s,
                                             .follow_redirects = false,
                                             .max_response_bytes = kMaxReplyBytes,
                                             .ca_file = options_.ca_file}) {}

global::Result<Client::Reply> Client::Send(const context::Context& ctx, httpclient::HTTPRequest req) const {
  req.should_abort = [ctx] { return ctx.IsDone(); };
  auto res = http_.Send(std::move(req));
  if (!res.ok()) return res.error();
  return Reply{.status = res->status_code, .headers = std::move(res->headers), .body = std::move(res->body)};
}

global::Error Client::LoadDirectory(const context::Context& ctx) {
  if (!new_nonce_.empty()) return {};
  auto r = Send(ctx, {.method = "GET", .url = options_.directory_url});
  if (!r.ok()) return global::Errorf("acme: get directory: %w", r.error());
  if (r->status != 200) return Problem("get directory", r->status, r->body);
  auto doc = Parse("get directory", r->body);
  if (!doc.ok()) return doc.error();
  new_nonce_ = Str(*doc, "newNonce");
  new_account_ = Str(*doc, "newAccount");
  new_order_ = Str(*doc, "newOrder");
  revoke_cert_ = Str(*doc, "revokeCert");
  if (new_nonce_.empty() || new_account_.empty() || new_order_.empty()) {
    new_nonce_.clear();
    return global::Error::New("acme: directory lacks newNonce, newAccount or newOrder");
  }
  return {};
}

global::Result<std::string> Client::FreshNonce(const context::Context& ctx) {
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto r = Send(ctx, {.method = "HEAD", .url = new_nonce_});
  if (!r.ok()) return global::Errorf("acme: get nonce: %w", r.error());
  std::string nonce = r->headers.Get("Replay-Nonce");
  if (nonce.empty()) return global::Errorf("acme: get nonce: no Replay-Nonce in a %d reply", r->status);
  return nonce;
}

global::Result<Client::Reply> Client::Post(const context::Context& ctx, const std::string& url,
                                           const std::string& payload, bool use_jwk, std::string_view accept) {
  if (auto err = LoadDirectory(ctx)) return err;
  if (!use_jwk && kid_.empty()) return global::Error::New("acme: no account URL yet");
  for (int attempt = 0;; ++attempt) {
    auto nonce = FreshNonce(ctx);
    if (!nonce.ok()) return nonce.error();
    json header = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    if (use_jwk) {
      header["jwk"] = json::parse(options_.key->JWK());
    } else {
      header["kid"] = kid_;
    }
    const std::string protected64 = internal::B64(header.dump());
    const std::string payload64 = internal::B64(payload);
    auto sig = options_.key->Sign(protected64 + "." + payload64);
    if (!sig.ok()) return global::Errorf("acme: sign request: %w", sig.error());
    json jws = {{"protected", protected64}, {"payload", payload64}, {"signature", internal::B64(*sig)}};
    httpclient::HTTPRequest req{.method = "POST", .url = url, .body = jws.dump()};
    req.headers.Set("Content-Type", std::string(kJoseType));
    if (!accept.empty()) req.headers.Set("Accept", std::string(accept));
    auto r = Send(ctx, std::move(req));
    if (!r.ok()) return r.error();
    // Every reply carries the next nonce, refusals included.
    nonce_ = r->headers.Get("Replay-Nonce");
    if (r->status == 400 && attempt < options_.bad_nonce_retries) {
      auto doc = json::parse(r->body, nullptr, false);
      if (doc.is_object() && ::json::StringOr(doc, "type") == kBadNonce) continue;
    }
    return r;
  }
}

global::Error Client::WaitRetry(const context::Context& ctx, const Reply& r, int attempt) const {
  clk::Duration wait = kFirstBackoff * (1 << std::min(attempt, 6));
  if (wait > kMaxBackoff) wait = kMaxBackoff;
  const std::string after = r.headers.Get("Retry-After");
  std::int64_t secs = 0;
  if (!after.empty()) {
    auto [p, ec] = std::from_chars(after.data(), after.data() + after.size(), secs);
    if (ec == std::errc() && p == after.data() + after.size() && secs >= 0) {
      wait = std::min<clk::Duration>(std::chrono::seconds(secs), kMaxRetryAfter);
    }
  }
  if (!concurrency::WaitUntil(ctx, clock_.Now() + wait, clock_)) {
    return ctx.Err() ? ctx.Err() : global::Error::New("acme: wait ended");
  }
  return {};
}

global::Error Client::Register(const context::Context& ctx, const std::string& email) {
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array({"mailto:" + email});
  if (auto err = LoadDirectory(ctx)) return err;
  auto r = Post(ctx, new_account_, payload.dump(), true);
  if (!r.ok()) return r.error();
  if (r->status != 200 && r->status != 201) return Problem("register account", r->status, r->body);
  kid_ = r->headers.Get("Location");
  if (kid_.empty()) return global::Error::New("acme: register account: no account URL in the reply");
  return {};
}

global::Error Client::LookupAccount(const context::Context& ctx) {
  if (auto err = LoadDirectory(ctx)) return err;
  auto r = Post(ctx, new_account_, R"({"onlyReturnExisting":true})", true);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Problem("find account", r->status, r->body);
  kid_ = r->headers.Get("Location");
  if (kid_.empty()) return global::Error::New("acme: find account: no account URL in the reply");
  return {};
}

global::Error Client::Authorize(const context::Context& ctx, const std::string& authz_url, Solver& solver,
                                const context::Context& deadline_ctx) {
  auto r = Post(ctx, authz_url, "");
  if (!r.ok()) return r.error();
  if (r->status != 200) return Problem("get authorization", r->status, r->body);
  auto authz = Parse("get authorization", r->body);
  if (!authz.ok()) return authz.error();
  if (Str(*authz, "status") == "valid") return {};
  const std::string domain = authz->contains("identifier") ? Str((*authz)["identifier"], "value") : "";
  const json* chosen = nullptr;
  if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
    for (const auto& ch : *it) {
      if (ch.is_object() && Str(ch, "type") == solver.ChallengeType()) chosen = &ch;
    }
  }
  if (!chosen) return global::Errorf("acme: no %s challenge offered for %s", solver.ChallengeType(), domain);
  const std::string token = Str(*chosen, "token");
  const std::string url = Str(*chosen, "url");
  // The token ends up in a file name and a URL path: only base64url.
  if (token.empty() || token.size() > 256 ||
      !std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; })) {
    return global::Errorf("acme: challenge token for %s is malformed", domain);
  }
  const std::string key_auth = token + "." + options_.key->Thumbprint();
  if (auto err = solver.Present(domain, token, key_auth)) return err;
  auto finish = [&](global::Error err) {
    if (auto clean = solver.CleanUp(domain, token, key_auth); clean && !err) return clean;
    return err;
  };
  if (auto err = solver.WaitReady(ctx, domain, key_auth)) return finish(err);
  auto started = Post(ctx, url, "{}");
  if (!started.ok()) return finish(started.error());
  if (started->status != 200) return finish(Problem("start challenge", started->status, started->body));
  for (int attempt = 0;; ++attempt) {
    auto poll = Post(ctx, authz_url, "");
    if (!poll.ok()) return finish(poll.error());
    if (poll->status != 200) return finish(Problem("poll authorization", poll->status, poll->body));
    auto doc = Parse("poll authorization", poll->body);
    if (!doc.ok()) return finish(doc.error());
    const std::string status = Str(*doc, "status");
    if (status == "valid") return finish({});
    if (status != "pending" && status != "processing") {
      std::string detail;
      for (const auto& ch : doc->value("challenges", json::array())) {
        if (ch.is_object() && ch.contains("error") && ch["error"].is_object()) detail = Str(ch["error"], "detail");
      }
      return finish(global::Errorf("acme: authorization for %s is %s: %s", domain, status, detail));
    }
    if (auto err = WaitRetry(deadline_ctx, *poll, attempt)) {
      return finish(global::Errorf("acme: authorization for %s not valid in time: %w", domain, err));
    }
  }
}

global::Result<Issued> Client::Obtain(const context::Context& ctx, const std::vector<std::string>& domains,
                                      Solver& solver) {
  // The CA treats names case-insensitively and refuses repeats.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& d : domains) {
    if (seen.insert(Lower(d)).second) names.push_back(Lower(d));
  }
  if (names.empty()) return global::Error::New("acme: no domains");
  if (names.size() > 100) return global::Error::New("acme: more than 100 names in one order");
  auto [deadline_ctx, cancel] = context::WithTimeout(ctx, options_.certificate_timeout, clock_);
  struct Cancel {
    context::CancelFn fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  json ids = json::array();
  for (const auto& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
  auto r = Post(ctx, new_order_, json{{"identifiers", ids}}.dump());
  if (!r.ok()) return r.error();
  if (r->status != 201 && r->status != 200) return Problem("new order", r->status, r->body);
  const std::string order_url = r->headers.Get("Location");
  auto order = Parse("new order", r->body);
  if (!order.ok()) return order.error();
  if (order_url.empty()) return global::Error::New("acme: new order: no order URL in the reply");
  auto authzs = order->value("authorizations", json::array());
  if (!authzs.is_array() || authzs.size() > 2 * names.size()) {
    return global::Error::New("acme: new order: unexpected authorizations");
  }
  for (const auto& a : authzs) {
    if (!a.is_string()) return global::Error::New("acme: new order: unexpected authorizations");
    if (auto err = Authorize(ctx, a.get<std::string>(), solver, deadline_ctx)) return err;
  }

  auto csr = internal::NewCertificateRequest(names);
  if (!csr.ok()) return csr.error();
  auto fin = Post(ctx, Str(*order, "finalize"), json{{"csr", internal::B64(csr->der)}}.dump());
  if (!fin.ok()) return fin.error();
  if (fin->status != 200) return Problem("finalize order", fin->status, fin->body);
  auto state = Parse("finalize order", fin->body);
  if (!state.ok()) return state.error();
  Reply last = *fin;
  for (int attempt = 0; Str(*state, "status") != "valid"; ++attempt) {
    const std::string status = Str(*state, "status");
    if (status != "processing" && status != "pending" && status != "ready") {
      return global::Errorf("acme: order is %s", status);
    }
    if (auto err = WaitRetry(deadline_ctx, last, attempt)) {
      return global::Errorf("acme: certificate not issued in time: %w", err);
    }
    auto poll = Post(ctx, order_url, "");
    if (!poll.ok()) return poll.error();
    if (poll->status != 200) return Problem("poll order", poll->status, poll->body);
    state = Parse("poll order", poll->body);
    if (!state.ok()) return state.error();
    last = *poll;
  }
  const std::string cert_url = Str(*state, "certificate");
  if (cert_url.empty()) return global::Error::New("acme: valid order without certificate URL");
  auto cert = Post(ctx, cert_url, "", false, "application/pem-certificate-chain");
  if (!cert.ok()) return cert.error();
  if (cert->status != 200) return Problem("download certificate", cert->status, cert->body);
  if (cert->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return global::Error::New("acme: download certificate: reply holds no certificate");
  }
  return Issued{.chain_pem = std::move(cert->body), .key_pem = std::move(csr->key_pem)};
}

global::Error Client::Revoke(const context::Context& ctx, std::string_view cert_der) {
  if (auto err = LoadDirectory(ctx)) return err;
  if (revoke_cert_.empty()) return global::Error::New("acme: the CA offers no revocation");
  auto r = Post(ctx, revoke_cert_, json{{"certificate", internal::B64(cert_der)}}.dump());
  if (!r.ok()) return r.error();
  if (r->status != 200) return Problem("revoke certificate", r->status, r->body);
  return {};
}

}  // namespace letsencrypt::acme
