// The first links of every endpoint's chain (global and endpoint kill
// switches, signed-request check), the replay memory and the gateway's own
// meta endpoints.

#include "externalapi/auth.hpp"

#include "accessctl/access.hpp"
#include "conf/config.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "externalapi/internal/log.hpp"
#include "externalapi/internal/state.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/settings.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "global/sign.hpp"

namespace externalapi {

namespace {

std::chrono::seconds TimestampWindow() {
  return std::chrono::seconds(conf::Instance(conf::kCoreAppID).Get(0, kTimestampWindowKey));
}

// Replies of the meta endpoints, members in this order.
struct KeyInfo {
  std::string Name;
  bool Enabled = false;
  std::vector<std::string> Scopes;
  bool CanAdmin = false;
  static void Describe(rec::Record<KeyInfo>& r) {
    r.Name("externalapi.KeyInfo");
    r.Field("Name", &KeyInfo::Name).Json("name");
    r.Field("Enabled", &KeyInfo::Enabled).Json("enabled");
    r.Field("Scopes", &KeyInfo::Scopes).Json("scopes");
    r.Field("CanAdmin", &KeyInfo::CanAdmin).Json("canAdmin");
  }
};

struct Pong {
  std::string Nonce;
  static void Describe(rec::Record<Pong>& r) {
    r.Name("externalapi.Pong");
    r.Field("Nonce", &Pong::Nonce).Json("pong");
  }
};

struct PublicEndpoint {
  std::string Method, Path, FullPath, Description, Version;
  bool RequireAuth = false;
  RateLimitConfig RateLimit;
  static void Describe(rec::Record<PublicEndpoint>& r) {
    r.Name("externalapi.PublicEndpoint");
    r.Field("Method", &PublicEndpoint::Method).Json("method");
    r.Field("Path", &PublicEndpoint::Path).Json("path");
    r.Field("FullPath", &PublicEndpoint::FullPath).Json("fullPath");
    r.Field("Description", &PublicEndpoint::Description).Json("description");
    r.Field("Version", &PublicEndpoint::Version).Json("version");
    r.Field("RequireAuth", &PublicEndpoint::RequireAuth).Json("requireAuth");
    r.Field("RateLimit", &PublicEndpoint::RateLimit).Json("rateLimit");
  }
};

bool ValidNonce(std::string_view n) {
  if (n.size() < 16 || n.size() > 64) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

}  // namespace

// ---- signing helpers ----

std::string GenerateHMAC(std::string_view secret, std::string_view timestamp, std::string_view method,
                         std::string_view path, std::string_view body) {
  Log().Debugf("HMAC signing: timestamp=%s, method=%s, path=%s, body_len=%d", timestamp, method, path, body.size());
  return global::SignHMAC(secret, timestamp, method, path, body);
}

std::string HashForLog(std::string_view text) { return crypto::Sha256Hex(text); }

// ---- replay memory ----

bool Gateway::RecordAndCheckReplay(std::chrono::nanoseconds window, std::uint64_t key_id,
                                   const std::string& timestamp, const std::string& signature) {
  std::string key = std::to_string(key_id) + "|" + timestamp + "|" + signature;
  auto now = manager_.Clock().Now();
  std::lock_guard lock(replay_mu_);
  if (replay_seen_.contains(key)) return true;
  auto span = 2 * window;
  if (replay_seen_.size() >= 4096 || now - last_replay_prune_ >= span) {
    auto cutoff = now - span;
    std::erase_if(replay_seen_, [&](const auto& e) { return e.second < cutoff; });
    last_replay_prune_ = now;
  }
  replay_seen_.emplace(std::move(key), now);
  return false;
}

// ---- chain links ----

web::Handler Gateway::GlobalKillswitchMiddleware() {
  return [this](web::Ctx& c) {
    if (IsGlobalEnabled()) {
      c.Next();
      return;
    }
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "External API is currently disabled");
  };
}

web::Handler Gateway::EndpointKillswitchMiddleware(std::shared_ptr<EndpointConfig> ep) {
  return [this, ep](web::Ctx& c) {
    // A block written to the table applies at once: the switches kept in
    // memory serve only while the database's change stamp has not moved
    // since they were read (any commit, by this program or another
    // process, moves it); otherwise, and where the database cannot tell
    // (PostgreSQL), the record is read again, by primary key once the
    // endpoint is mounted.
    const db::DB h = manager_.DB();
    const std::optional<std::uint64_t> stamp = h.ChangeStamp();
    std::optional<EndpointConfig::Availability> state;
    if (stamp) state = ep->AvailabilityAt(*stamp);
    if (!state) {
      const std::uint64_t id = ep->StoredID();
      auto r = id != 0 ? h.First<EndpointRecord>("id = ?", {id})
                       : h.First<EndpointRecord>("app_scope = ? AND method = ? AND path = ?",
                                                 {ep->AppScope, ep->Method, ep->Path});
      if (!r.ok()) {
        global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to check endpoint availability", r.error());
        return;
      }
      state = EndpointConfig::Availability{.blocked = r->Blocked, .app_enabled = r->AppEnabled};
      if (stamp) ep->KeepAvailability(*stamp, *r);
      ep->SetDBRecord(std::move(r).value());
    }
    if (state->IsAvailable()) {
      c.Next();
      return;
    }
    global::ReplyFail(
        c, Log(), global::kCodeInvalidInput,
        state->blocked ? "This endpoint has been disabled by an administrator" : "This service is currently disabled");
  };
}

web::Handler Gateway::AuthMiddleware(std::shared_ptr<EndpointConfig> ep) {
  return [this, ep](web::Ctx& c) {
    std::string key_text(c.Header("X-API-Key"));
    std::string ts(c.Header("X-Timestamp"));
    std::string sig(c.Header("X-Signature"));
    bool from_headers = true;
    if (key_text.empty() && ep->IsWebSocket) {
      key_text = c.Query("apiKey");
      ts = c.Query("timestamp");
      sig = c.Query("signature");
      from_headers = false;
    }
    if (key_text.empty() || ts.empty() || sig.empty()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                        "Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)");
      return;
    }
    const auto window = TimestampWindow();
    if (!global::IsTimestampValid(ts, window, global::Time::FromSys(manager_.Clock().Now()))) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid or expired timestamp");
      return;
    }
    auto found = manager_.Keys().LookupAPIKey(key_text);
    const APIKey* key = found.ok() ? found->get() : nullptr;
    if (key == nullptr || !key->Enabled) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid or disabled API key",
                        found.ok() ? global::Error::New("Invalid or disabled API key") : found.error());
      return;
    }
    if (key->Source != "extapi") {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "This API key is not valid for the external API");
      return;
    }
    if (key->ExpiresAt && global::Time::FromSys(manager_.Clock().Now()).After(*key->ExpiresAt)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key has expired");
      return;
    }
    const std::int64_t cap = conf::Instance(conf::kCoreAppID).Get(0, kMaxBodyBytesKey);
    std::string_view body = c.Body();
    if (cap > 0 && body.size() > static_cast<std::size_t>(cap)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "request body too large");
      return;
    }
    std::string method(c.Method());
    // Clients sign the path they sent (decoded, not normalised); routing
    // already used the normalised one.
    std::string path = c.RequestedPath();
    std::string expected = GenerateHMAC(key->GetDecryptedSecret(), ts, method, path, body);
    if (!crypto::ConstantTimeEqual(sig, expected)) {
      global::ReplyFail(
          c, Log(), global::kCodeInvalidInput, "",
          global::Errorf("signature mismatch when verifying HMAC signature for request to %s %s (client sig "
                         "sha256: %s, expected sig sha256: %s, body len: %d)",
                         method, path, HashForLog(sig), HashForLog(expected), body.size()));
      return;
    }
    const bool safe_method = method == "GET" || method == "HEAD";
    if (!safe_method && !(ep->IsWebSocket && from_headers)) {
      if (RecordAndCheckReplay(window, key->ID, ts, sig)) {
        global::ReplyFail(c, Log(), global::kCodeInvalidInput, "replayed request");
        return;
      }
    }
    if (!ep->Scope.empty()) {
      if (auto err = manager_.Keys().ValidateAPIKeyAccess(*key, ep->Scope); err) {
        global::ReplyError(c, Log(), err);
        return;
      }
    }
    if (!ep->AppID.empty()) {
      if (auto gate = internal::Hooks().app(); gate && !gate(ep->AppID, key->UserID)) {
        global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                          "The app this endpoint belongs to is not available for this account");
        return;
      }
    }
    manager_.Keys().StartLastUsedUpdate(key->ID);
    const std::uint64_t id = key->ID;
    c.SetLocals("api_key", std::move(found).value());
    c.SetLocals("api_key_id", id);
    c.Next();
  };
}

// ---- meta endpoints ----

global::Error Gateway::RegisterMetaEndpoints() {
  auto meta = [](std::string path, std::string scope, bool auth, double rps, int burst, std::string_view rl_scope,
                 std::string desc, web::Handler h) {
    EndpointConfig e;
    e.AppID = "externalapi";
    e.AppScope = "meta";
    e.Method = "GET";
    e.Path = std::move(path);
    e.Scope = std::move(scope);
    e.Description = std::move(desc);
    e.Handler = std::move(h);
    e.Version = "v1";
    e.RateLimit = std::make_shared<RateLimitConfig>(RateLimitConfig{rps, burst, std::string(rl_scope)});
    e.RequireAuth = auth;
    e.Quick = true;  // answers from memory and reads; the key's last use is written in the background
    return e;
  };
  if (auto err = RegisterEndpoint(meta("/endpoints", "meta.endpoints.read", false, 5, 10, kScopeIP,
                                       "List available external API endpoints with rate limits",
                                       [this](web::Ctx& c) { ListEndpointsPublicHandler(c); }))) {
    return err;
  }
  if (auto err = RegisterEndpoint(meta("/key", "", true, 30, 60, kScopeAPIKey, "Introspect the calling API key",
                                       [this](web::Ctx& c) { KeyInfoHandler(c); }))) {
    return err;
  }
  return RegisterEndpoint(meta("/ping", "", false, 2, 10, kScopeIP, "Reachability ping (fixed challenge/response)",
                               [](web::Ctx& c) {
                                 std::string nonce(c.Query("nonce"));
                                 if (!ValidNonce(nonce)) {
                                   c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Invalid nonce.")));
                                   return;
                                 }
                                 global::ReplyOK(c, Pong{nonce});
                               }));
}

void Gateway::KeyInfoHandler(web::Ctx& c) {
  const auto* key = c.LocalsAs<std::shared_ptr<const APIKey>>("api_key");
  if (key == nullptr || !*key) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                      "Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)");
    return;
  }
  const APIKey& k = **key;
  // The owner's role as the access middleware knows it: kept in memory and
  // dropped by the user package whenever a role changes.
  auto standing = accessctl::CachedUserStanding(k.UserID);
  global::ReplyOK(c, KeyInfo{k.Name, k.Enabled, k.Scopes, standing && accessctl::IsAllowAll(standing->role_id)});
}

void Gateway::ListEndpointsPublicHandler(web::Ctx& c) {
  std::vector<PublicEndpoint> out;
  for (const auto& ep : ListEndpoints()) {
    if (ep->Hidden) continue;
    if (auto r = ep->GetDBRecord(); r && !r->IsAvailable()) continue;
    PublicEndpoint p;
    p.Method = ep->Method;
    p.Path = ep->Path;
    p.FullPath = ep->FullPath();
    p.Description = ep->Description;
    p.Version = ep->Version;
    p.RequireAuth = ep->RequireAuth;
    p.RateLimit = manager_.Limits().GetEffectiveRateLimit(*ep);
    out.push_back(std::move(p));
  }
  global::ReplyOK(c, out);
}

}  // namespace externalapi
