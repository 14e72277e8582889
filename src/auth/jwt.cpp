#include "auth/jwt.hpp"

#include <jwt.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "auth/keys.hpp"
#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "global/logging.hpp"
#include "auth/internal/log.hpp"
#include "global/random.hpp"
#include "global/resp.hpp"
#include "session/keys.hpp"
#include "session/session.hpp"

namespace auth {

const global::Error kTokenEmpty = global::Error::New("jwt: token is empty");
const global::Error kTokenForm = global::Error::New("jwt: invalid token form");
const global::Error kTokenAlg = global::Error::New("jwt: unexpected token algorithm");
const global::Error kTokenSignature = global::Error::New("jwt: invalid token signature");
const global::Error kTokenMissingExp = global::Error::New("jwt: token is missing a required field");
const global::Error kTokenExpired = global::Error::New("jwt: token expired");
const global::Error kTokenBlocked = global::Error::New("jwt: token is blocked");

namespace {

constexpr web::LocalKey<std::shared_ptr<const VerifiedToken>> kVerifiedLocal{"jwt.verified"};
constexpr std::string_view kUserPath = "/api/user";

std::int64_t UnixSeconds(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The process-wide signer, block list and purge task that EnableJWT makes.
struct State {
  std::shared_ptr<const Signer> signer;
  std::shared_ptr<BlockList> blocked;
  std::unique_ptr<concurrency::Executor> own_executor;
  concurrency::Executor* executor = nullptr;
  concurrency::TaskId purge_task = 0;

  ~State() {
    if (executor != nullptr && purge_task != 0) executor->Cancel(purge_task);
  }
};

}  // namespace

// Holds what EnableJWT made.
struct JWTState {
  std::mutex mu;
  std::shared_ptr<State> state;
};

namespace {

std::shared_ptr<State> CurrentState() {
  JWTState& st = global::SlotOf<JWTState>().Get();
  std::lock_guard lock(st.mu);
  return st.state;
}

void Reply(web::Ctx& c, std::string body) {
  c.Status(401);
  c.SendJSON(std::move(body));
  c.StopExecution();
}

}  // namespace

// ---- Signer ----

// Tokens that passed Verify, in shards so that the I/O threads checking
// requests at once seldom meet on one lock.
struct Signer::Memory {
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerShard = 256;
  // Tokens longer than this are verified every time (sign-in's are a few
  // hundred bytes).
  static constexpr std::size_t kMaxToken = 4096;

  struct Entry {
    std::shared_ptr<const VerifiedToken> token;
    double exp_seconds = 0;  // "exp" as signed, for the same comparison as Verify's
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, global::TextHash, global::TextEqual> entries;
  };
  std::array<Shard, kShards> shards;

  Shard& ShardOf(std::size_t hash) { return shards[hash % kShards]; }
};

Signer::Signer(std::string secret, clk::Duration max_age, const clk::Clock& clock)
    : secret_(std::move(secret)), max_age_(max_age), clock_(clock), memory_(std::make_shared<Memory>()) {}

global::Result<std::string> Signer::Sign(const json::Value& claims) const {
  if (!claims.is_object()) return global::Error::New("jwt: claims must be a JSON object");
  json::Value payload = claims;
  std::int64_t now = UnixSeconds(clock_.Now());
  payload["iat"] = now;
  payload["exp"] = now + std::chrono::duration_cast<std::chrono::seconds>(max_age_).count();

  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return global::Error::New("jwt: out of memory");
  std::unique_ptr<jwt_t, decltype(&jwt_free)> token(raw, jwt_free);
  if (jwt_set_alg(token.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret_.data()),
                  static_cast<int>(secret_.size())) != 0)
    return global::Error::New("jwt: cannot use the signing key");
  if (jwt_add_grants_json(token.get(), json::Dump(payload).c_str()) != 0)
    return global::Error::New("jwt: cannot encode claims");
  char* encoded = jwt_encode_str(token.get());
  if (encoded == nullptr) return global::Error::New("jwt: cannot sign token");
  std::string out(encoded);
  std::free(encoded);
  return out;
}

global::Result<std::string> Signer::SignUser(const UserClaim& claim) const {
  // A random token ID: two sign-ins of one user within the same second would
  // otherwise get byte-identical tokens, and signing out of the first would
  // block the second as well.
  auto jti = global::GenerateRandomHexE(16);
  if (!jti.ok()) return jti.error();
  return Sign(json::Value{{"email", claim.Email}, {"jti", *jti}});
}

global::Result<VerifiedToken> Signer::Verify(std::string_view token) const {
  if (token.empty()) return kTokenEmpty;
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return kTokenForm;

  auto header_raw = codec::Base64Decode(token.substr(0, dot1), codec::kRawURLEncoding);
  auto payload_raw = codec::Base64Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), codec::kRawURLEncoding);
  auto sig = codec::Base64Decode(token.substr(dot2 + 1), codec::kRawURLEncoding);
  if (!header_raw.ok() || !payload_raw.ok() || !sig.ok()) return kTokenForm;
  auto header = json::Parse(*header_raw);
  if (!header.ok() || !header->is_object()) return kTokenForm;
  // Only the algorithm we sign with: never "none", never a public-key
  // algorithm that would treat our secret as a public key.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "HS256") return kTokenAlg;

  // The signature is compared here rather than by libjwt, whose HMAC check
  // compares texts with strcmp (not constant time).
  std::string_view signing_input = token.substr(0, dot2);
  if (!crypto::ConstantTimeEqual(*sig, crypto::HmacSha256(secret_, signing_input))) return kTokenSignature;

  auto claims = json::Parse(*payload_raw);
  if (!claims.ok() || !claims->is_object()) return kTokenForm;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return kTokenMissingExp;
  double exp_seconds = exp->get<double>();
  if (!std::isfinite(exp_seconds)) return kTokenMissingExp;
  // A token is no longer valid at its "exp" second (RFC 7519, 4.1.4).
  if (static_cast<double>(UnixSeconds(clock_.Now())) >= exp_seconds) return kTokenExpired;
  // An expiry the clock cannot hold (past the year 2262, up to 1e300) would
  // be an undefined conversion; such a token is malformed, not valid for ever.
  static const std::int64_t kLastSecond = UnixSeconds(clk::TimePoint::max());
  if (!(exp_seconds < static_cast<double>(kLastSecond) + 1)) return kTokenForm;

  VerifiedToken out;
  out.token = std::string(token);
  out.claims = std::move(*claims);
  out.expires = clk::FromUnix(static_cast<std::int64_t>(exp_seconds));
  return out;
}

global::Result<std::shared_ptr<const VerifiedToken>> Signer::VerifyShared(std::string_view token) const {
  return VerifyShared(global::HashedText::Of(token));
}

global::Result<std::shared_ptr<const VerifiedToken>> Signer::VerifyShared(global::HashedText hashed) const {
  const std::string_view token = hashed.text;
  const bool rememberable = !token.empty() && token.size() <= Memory::kMaxToken;
  const std::size_t hash = hashed.hash;
  if (rememberable) {
    Memory::Shard& shard = memory_->ShardOf(hash);
    std::shared_ptr<const VerifiedToken> hit;
    double exp_seconds = 0;
    {
      std::lock_guard lock(shard.mu);
      if (auto it = shard.entries.find(hashed); it != shard.entries.end()) {
        hit = it->second.token;
        exp_seconds = it->second.exp_seconds;
      }
    }
    if (hit) {
      if (static_cast<double>(UnixSeconds(clock_.Now())) >= exp_seconds) return kTokenExpired;
      return hit;
    }
  }
  auto verified = Verify(token);
  if (!verified.ok()) return verified.error();
  const double exp_seconds = verified->claims.at("exp").get<double>();
  auto shared = std::make_shared<const VerifiedToken>(std::move(*verified));
  if (rememberable) {
    Memory::Shard& shard = memory_->ShardOf(hash);
    std::lock_guard lock(shard.mu);
    if (shard.entries.size() >= Memory::kPerShard) {
      // Expired tokens go first; a shard still full of live ones starts over
      // (they are verified again on their next use).
      const double now = static_cast<double>(UnixSeconds(clock_.Now()));
      std::erase_if(shard.entries, [&](const auto& e) { return now >= e.second.exp_seconds; });
      if (shard.entries.size() >= Memory::kPerShard) shard.entries.clear();
    }
    shard.entries.emplace(std::string(token), Memory::Entry{shared, exp_seconds});
  }
  return shared;
}

// ---- BlockList ----

void BlockList::Block(std::string token, clk::TimePoint expires) {
  std::lock_guard lock(mu_);
  tokens_[std::move(token)] = expires;
}

bool BlockList::Has(std::string_view token) const { return Has(global::HashedText::Of(token)); }

bool BlockList::Has(global::HashedText token) const {
  std::lock_guard lock(mu_);
  return tokens_.find(token) != tokens_.end();
}

std::size_t BlockList::Purge() {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  return std::erase_if(tokens_, [&](const auto& kv) { return kv.second <= now; });
}

std::size_t BlockList::Size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

// ---- the check ----

std::string TokenFromRequest(web::Ctx& c) {
  std::string_view auth = c.Header("Authorization");
  if (!auth.empty()) {
    auto sp = auth.find(' ');
    if (sp != std::string_view::npos && auth.find(' ', sp + 1) == std::string_view::npos &&
        EqualFold(auth.substr(0, sp), "bearer")) {
      std::string_view token = auth.substr(sp + 1);
      if (!token.empty()) return std::string(token);
    }
  }
  std::string_view query = c.Query("token");
  if (!query.empty()) return std::string(query);
  return session::GetString(c, session::kToken);
}

global::Error EnableJWTWith(web::RouteGroup& group, JWTOptions options) {
  if (options.secret.empty()) {
    Log().Fatalf("Found no jwt secret in config.");
    return global::Error::New("Found no jwt secret in config.");
  }
  const clk::Clock& clock = options.clock != nullptr ? *options.clock : clk::Default();
  std::int64_t hours = options.lifetime_hours > 0 ? options.lifetime_hours : 168;

  auto state = std::make_shared<State>();
  state->signer = std::make_shared<const Signer>(std::move(options.secret), std::chrono::hours(hours), clock);
  state->blocked = std::make_shared<BlockList>(clock);
  state->executor = options.executor;
  if (state->executor == nullptr) {
    state->own_executor = std::make_unique<concurrency::Executor>(clock);
    state->executor = state->own_executor.get();
  }
  state->purge_task =
      state->executor->Every(kBlockListPurgeInterval, [blocked = state->blocked] { blocked->Purge(); });

  group.Use([signer = state->signer, blocked = state->blocked](web::Ctx& c) {
    // Remembered verifications skip the decoding and the signature; expiry
    // and the block list are checked on every request.
    // One hash of the token serves both look-ups.
    const std::string token = TokenFromRequest(c);
    const global::HashedText hashed = global::HashedText::Of(token);
    auto verified = signer->VerifyShared(hashed);
    global::Error err = verified.ok() ? global::Error{} : verified.error();
    if (!err && blocked->Has(hashed)) err = kTokenBlocked;
    if (err) {
      if (err.Is(kTokenExpired)) {
        session::Destroy(c);
        if (c.Path() != kUserPath) {
          Reply(c, global::FailNullBody(global::kCodeSessionExpired));
          return;
        }
      }
      Reply(c, global::FailBody(0, err.Text()));
      return;
    }
    c.Set(kVerifiedLocal, std::move(*verified));
    c.Next();
  });

  std::shared_ptr<State> old;
  JWTState& st = global::SlotOf<JWTState>().Get();
  std::lock_guard lock(st.mu);
  old = std::exchange(st.state, std::move(state));
  return {};
}

global::Error EnableJWT(web::RouteGroup& group, concurrency::Executor* executor) {
  return EnableJWTWith(group, JWTOptions{
                                  .secret = conf::Instance(conf::kCoreAppID).Get(0, auth::kJWTSecret),
                                  .lifetime_hours = conf::Instance(conf::kCoreAppID).Get(0, session::kSessionLifetime),
                                  .executor = executor,
                              });
}

std::shared_ptr<const Signer> DefaultSigner() {
  auto s = CurrentState();
  return s ? s->signer : nullptr;
}

global::Result<std::string> SignUserToken(std::string_view email) {
  auto signer = DefaultSigner();
  if (!signer) return global::Error::New("jwt: token signing is not enabled");
  return signer->SignUser(UserClaim{.Email = std::string(email)});
}

const VerifiedToken* RequestToken(const web::Ctx& c) {
  const auto* v = c.Get(kVerifiedLocal);
  return v != nullptr ? v->get() : nullptr;
}

global::Error Logout(web::Ctx& c) {
  const VerifiedToken* v = RequestToken(c);
  auto state = CurrentState();
  if (v == nullptr || !state) return global::Error::New("jwt: no verified token to sign out");
  state->blocked->Block(v->token, v->expires);
  return {};
}

bool IsSignedOut(std::string_view token) {
  auto state = CurrentState();
  return state && state->blocked->Has(token);
}

global::Installed<JWTState> InstallJWTState() { return global::Install<JWTState>(); }

}  // namespace auth
