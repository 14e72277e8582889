// API keys: creation, lookup, change, deletion, new secrets, the scope rules
// for users who are not administrators, paired mobile keys and re-sealing
// of secrets under a new master secret.

#include <algorithm>
#include <map>

#include "conf/rotation.hpp"
#include "db/dialect.hpp"
#include "db/store.hpp"
#include "externalapi/internal/log.hpp"
#include "externalapi/internal/state.hpp"
#include "externalapi/keys.hpp"
#include "externalapi/manager.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"

namespace externalapi {

namespace {

// The scopes a paired mobile key receives per enabled app.
const std::map<std::string, std::vector<std::string>>& ScopeFamilyMap() {
  static const std::map<std::string, std::vector<std::string>> kMap = {
      {"brimel_chat", {"chat.*"}},
      {"brimel_agents", {"agents.read", "agents.write"}},
      {"zelk5_yqv", {"yqv.read", "yqv.write"}},
  };
  return kMap;
}

global::Result<std::pair<std::string, std::string>> GenerateAPIKey() {
  auto key = global::GenerateRandomHexE(32);
  if (!key.ok()) return key.error();
  auto secret = global::GenerateRandomHexE(32);
  if (!secret.ok()) return secret.error();
  return std::make_pair(*key, *secret);
}

std::string Col(std::string_view name) { return db::Quote(name); }

}  // namespace

// ---- secret sealing ----

namespace internal {

const std::vector<std::string>& SelfServiceFamilies() {
  static const std::vector<std::string> kFamilies = {"chat", "logging", "agents", "vault", "plugin_repo", "yqv"};
  return kFamilies;
}

bool InFamily(std::string_view scope, std::string_view family) {
  return scope == family || (scope.size() > family.size() && scope.starts_with(family) && scope[family.size()] == '.');
}

global::Error SealSecret(APIKey& k) {
  if (k.Secret.empty()) return {};
  auto sealed = KeyEncryptor(k.UserID)->Encrypt(k.Secret);
  if (!sealed.ok()) return sealed.error();
  k.SecretEncrypted = *sealed;
  k.SetDecryptedSecret(std::move(k.Secret));
  k.Secret.clear();
  return {};
}

global::Error OpenSecret(APIKey& k) {
  if (k.SecretEncrypted.empty()) return {};
  auto plain = KeyEncryptor(k.UserID)->Decrypt(k.SecretEncrypted);
  if (!plain.ok()) return plain.error();
  k.SetDecryptedSecret(std::move(plain).value());
  return {};
}

}  // namespace internal

namespace {

global::Result<APIKey> FirstKey(const db::DB& h, std::string_view where, const db::Args& args) {
  auto k = h.First<APIKey>(where, args);
  if (!k.ok()) return k.error();
  if (auto err = internal::OpenSecret(*k)) return err;
  return k;
}

global::Error UpdateKey(const db::DB& h, APIKey& k, std::int64_t* changed = nullptr) {
  if (auto err = internal::SealSecret(k)) return err;
  k.UpdatedAt = global::Time::Now();
  auto n = h.Update(k);
  if (!n.ok()) return n.error();
  if (changed != nullptr) *changed = *n;
  return {};
}

}  // namespace

// ---- keys ----

global::Result<APIKey> KeyStore::CreateAPIKey(NewKey spec) {
  auto gen = GenerateAPIKey();
  if (!gen.ok()) return global::Errorf("failed to generate API key: %w", gen.error());
  if (spec.source.empty()) spec.source = "extapi";
  const bool mcp = spec.source == "mcp";
  APIKey k;
  k.Key = gen->first;
  k.Name = std::move(spec.name);
  k.Description = std::move(spec.description);
  k.Scopes = std::move(spec.scopes);
  k.IPWhitelist = std::move(spec.ip_whitelist);
  k.Enabled = true;
  k.UserID = spec.user_id;
  k.Source = spec.source;
  k.Hidden = spec.hidden;
  if (!mcp) k.Secret = gen->second;
  auto now = global::Time::Now();
  if (spec.lifetime) k.ExpiresAt = now.Add(*spec.lifetime);
  k.CreatedAt = now;
  k.UpdatedAt = now;
  if (auto err = internal::SealSecret(k)) return global::Errorf("failed to save API key: %w", err);
  if (auto err = manager_.DB().Insert(k)) return global::Errorf("failed to save API key: %w", err);
  if (!mcp) k.Secret = gen->second;
  Log().Infof("Created API key: %s (user: %d, source: %s, scopes: %v)", k.Name, k.UserID, k.Source, k.Scopes);
  return k;
}

global::Result<APIKey> KeyStore::GetAPIKey(std::string_view key) const {
  auto k = LookupAPIKey(key);
  if (!k.ok()) return k.error();
  return APIKey(**k);
}

global::Result<std::shared_ptr<const APIKey>> KeyStore::LookupAPIKey(std::string_view key) const {
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    generation = cache_generation_;
  }
  auto k = FirstKey(manager_.DB(), Col("key") + " = ?", {std::string(key)});
  if (!k.ok()) return k.error();
  auto shared = std::make_shared<const APIKey>(std::move(k).value());
  std::lock_guard lock(cache_mu_);
  // A drop since the read may concern this row: leave it to the next lookup.
  if (generation != cache_generation_) return shared;
  if (cache_.size() >= kMaxCachedKeys) cache_.erase(cache_.begin());
  cache_.insert_or_assign(std::string(key), shared);
  return shared;
}

std::shared_ptr<const APIKey> KeyStore::CachedAPIKey(std::string_view key) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

void KeyStore::ForgetCachedKey(std::uint64_t id) const {
  std::lock_guard lock(cache_mu_);
  ++cache_generation_;
  std::erase_if(cache_, [id](const auto& e) { return e.second->ID == id; });
}

void KeyStore::ForgetCachedKeys() const {
  std::lock_guard lock(cache_mu_);
  ++cache_generation_;
  cache_.clear();
}

std::size_t KeyStore::CachedKeyCount() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

global::Result<APIKey> KeyStore::GetAPIKeyByID(std::uint64_t id) const {
  return FirstKey(manager_.DB(), "id = ?", {id});
}

global::Error KeyStore::SaveAPIKey(APIKey& key) {
  auto err = UpdateKey(manager_.DB(), key);
  ForgetCachedKey(key.ID);
  return err;
}

void KeyStore::CloseAPIKeyConnections(std::uint64_t key_id) {
  int n = manager_.Sockets().CloseByAPIKey(key_id);
  if (n > 0) Log().Infof("Closed %d live WebSocket connection(s) for API key ID: %d", n, key_id);
}

void KeyStore::StartLastUsedUpdate(std::uint64_t key_id) {
  const auto now = manager_.Clock().Now();
  clk::Duration wait{};
  {
    std::lock_guard lock(last_used_mu_);
    last_used_[key_id] = now;
    if (last_used_queued_) return;
    last_used_queued_ = true;
    if (last_used_batch_ && now < *last_used_batch_ + kLastUsedInterval) wait = *last_used_batch_ + kLastUsedInterval - now;
    last_used_batch_ = now + wait;
  }
  auto submit = [this] {
    if (!manager_.background_->Submit([this] { WriteLastUsed(); })) {
      // Stopping or full: the stamps wait for the next use.
      std::lock_guard lock(last_used_mu_);
      last_used_queued_ = false;
    }
  };
  if (wait <= clk::Duration::zero()) {
    submit();
  } else if (manager_.executor_->After(wait, submit) == 0) {
    std::lock_guard lock(last_used_mu_);
    last_used_queued_ = false;
  }
}

void KeyStore::WriteLastUsed() {
  std::unordered_map<std::uint64_t, clk::TimePoint> batch;
  {
    std::lock_guard lock(last_used_mu_);
    batch.swap(last_used_);
    last_used_queued_ = false;
  }
  db::DB h = manager_.DB();
  if (!h) return;
  for (const auto& [id, at] : batch) {
    auto n = h.Exec("UPDATE external_api_keys SET last_used_at = ? WHERE id = ?", {global::Time::FromSys(at), id});
    if (!n.ok()) Log().Warnf("cannot record the last use of API key ID %d: %v", id, n.error());
  }
}

std::size_t KeyStore::PendingLastUsed() const {
  std::lock_guard lock(last_used_mu_);
  return last_used_.size();
}

global::Error KeyStore::DeleteAPIKey(std::uint64_t id) {
  auto n = manager_.DB().DeleteWhere<APIKey>("id = ?", {id});
  ForgetCachedKey(id);
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Error::New("API key not found");
  Log().Infof("Deleted API key ID: %d", id);
  CloseAPIKeyConnections(id);
  return {};
}

global::Error KeyStore::DeleteAPIKeyForUser(std::uint64_t id, std::uint64_t user_id) {
  auto n = manager_.DB().DeleteWhere<APIKey>("id = ? AND user_id = ? AND hidden = ?", {id, user_id, false});
  ForgetCachedKey(id);
  if (!n.ok()) return n.error();
  if (*n == 0) return global::errs::kNotFound;
  return {};
}

global::Error KeyStore::SetAPIKeySubject(std::uint64_t id, std::string subject) {
  auto n = manager_.DB().Exec("UPDATE external_api_keys SET subject = ? WHERE id = ?", {std::move(subject), id});
  ForgetCachedKey(id);
  if (!n.ok()) return global::Errorf("failed to set API key subject: %w", n.error());
  return {};
}

global::Error KeyStore::SetAPIKeyPairedApp(std::uint64_t id, std::string paired_app) {
  auto n =
      manager_.DB().Exec("UPDATE external_api_keys SET paired_app = ? WHERE id = ?", {std::move(paired_app), id});
  ForgetCachedKey(id);
  if (!n.ok()) return n.error();
  return {};
}

global::Result<std::string> KeyStore::RegenerateSecret(std::uint64_t id) {
  auto k = GetAPIKeyByID(id);
  if (!k.ok()) return k.error();
  auto gen = GenerateAPIKey();
  if (!gen.ok()) return global::Errorf("failed to generate new secret: %w", gen.error());
  k->Secret = gen->second;
  auto err = UpdateKey(manager_.DB(), *k);
  ForgetCachedKey(id);
  if (err) return err;
  Log().Infof("Regenerated secret for API key ID: %d", id);
  return gen->second;
}

global::Result<std::string> KeyStore::RegenerateSecretForUser(std::uint64_t id, std::uint64_t user_id) {
  auto k = FirstKey(manager_.DB(), "id = ? AND user_id = ? AND hidden = ?", {id, user_id, false});
  if (!k.ok()) return k.error();
  auto gen = GenerateAPIKey();
  if (!gen.ok()) return global::Errorf("failed to generate new secret: %w", gen.error());
  k->Secret = gen->second;
  std::int64_t changed = 0;
  auto err = UpdateKey(manager_.DB(), *k, &changed);
  ForgetCachedKey(id);
  if (err) return err;
  if (changed == 0) return global::errs::kNotFound;
  Log().Infof("Regenerated secret for API key ID: %d", id);
  return gen->second;
}

global::Result<std::vector<APIKey>> KeyStore::ListAPIKeys(const KeyFilter& f) const {
  std::vector<std::string> conds;
  db::Args args;
  if (f.user_id) {
    conds.push_back("user_id = ?");
    args.emplace_back(*f.user_id);
  }
  if (f.source) {
    conds.push_back("source = ?");
    args.emplace_back(*f.source);
  }
  if (f.hidden) {
    conds.push_back("hidden = ?");
    args.emplace_back(*f.hidden);
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  auto keys = manager_.DB().Find<APIKey>(where, args, {.order = "id"});
  if (!keys.ok()) return keys.error();
  for (auto& k : *keys) {
    if (auto err = internal::OpenSecret(k)) return err;
  }
  return keys;
}

global::Error KeyStore::ValidateAPIKeyAccess(const APIKey& key, std::string_view scope) const {
  auto refuse = [](const char* msg) {
    return global::NewExtError(global::kCodeInvalidInput, global::Error::New(msg), msg).ToError();
  };
  if (!key.Enabled) return refuse("API key is disabled");
  if (key.ExpiresAt && global::Time::Now().After(*key.ExpiresAt)) return refuse("API key has expired");
  if (ScopeCovers(key.Scopes, scope)) return {};
  return refuse("Insufficient permissions");
}

// ---- scope rules ----

void KeyStore::RegisterAdminOnlyScope(std::string scope) {
  std::unique_lock lock(mu_);
  admin_only_scopes_.insert(std::move(scope));
}

void RegisterAdminOnlyScope(std::string scope) {
  if (Manager* m = GetManager()) m->Keys().RegisterAdminOnlyScope(std::move(scope));
}

bool KeyStore::CoversAdminOnlyScope(std::string_view scope) const {
  std::shared_lock lock(mu_);
  const bool wildcard = scope.size() > 2 && scope.ends_with(".*");
  std::string_view prefix = wildcard ? scope.substr(0, scope.size() - 1) : std::string_view{};  // keeps the "."
  for (const auto& a : admin_only_scopes_) {
    if (a == scope) return true;
    if (wildcard && std::string_view(a).starts_with(prefix)) return true;
  }
  return false;
}

bool KeyStore::CallerIsAdmin(std::uint64_t user_id) const {
  auto gate = internal::Hooks().admin();
  return gate ? gate(user_id) : false;
}

namespace {
std::optional<std::string> SelfServiceFamilyOf(std::string_view scope) {
  for (const auto& f : internal::SelfServiceFamilies()) {
    if (internal::InFamily(scope, f)) return f;
  }
  return std::nullopt;
}
}  // namespace

std::vector<std::string> KeyStore::RefusedNonAdminScopes(const std::vector<std::string>& scopes) const {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    if (!SelfServiceFamilyOf(s) || CoversAdminOnlyScope(s)) out.push_back(s);
  }
  return out;
}

std::vector<std::string> KeyStore::UnusableFamilyScopes(const std::vector<std::string>& scopes,
                                                        std::uint64_t user_id) const {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    auto fam = SelfServiceFamilyOf(s);
    if (fam && !FamilyAppsUsable(*fam, user_id)) out.push_back(s);
  }
  return out;
}

bool KeyStore::FamilyAppsUsable(std::string_view family, std::uint64_t user_id) const {
  std::set<std::string> apps;
  for (const auto& ep : manager_.Gate().ListEndpoints()) {
    if (internal::InFamily(ep->AppScope, family) || internal::InFamily(ep->Scope, family)) apps.insert(ep->AppID);
  }
  // The gate belongs to another subsystem: consult it without a lock held.
  auto gate = internal::Hooks().app();
  if (apps.empty() || !gate) return true;
  return std::all_of(apps.begin(), apps.end(), [&](const std::string& app) { return gate(app, user_id); });
}

std::optional<std::vector<std::string>> KeyStore::PairedMobileWantedScopes(std::uint64_t user_id) const {
  auto lister = internal::Hooks().lister();
  if (!lister) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& app : lister(user_id)) {
    auto it = ScopeFamilyMap().find(app);
    if (it != ScopeFamilyMap().end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (CallerIsAdmin(user_id)) out.push_back("logging.read");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace internal {

bool ScopeSetsEqual(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::vector<std::string> DroppedScopes(const std::vector<std::string>& old_scopes,
                                       const std::vector<std::string>& new_scopes) {
  std::vector<std::string> out;
  for (const auto& s : old_scopes) {
    if (!ScopeCovers(new_scopes, s)) out.push_back(s);
  }
  return out;
}

}  // namespace internal

global::Error KeyStore::SyncPairedMobileKeys(std::uint64_t user_id) {
  auto wanted = PairedMobileWantedScopes(user_id);
  if (!wanted) return {};
  auto keys = ListAPIKeys({.user_id = user_id, .source = std::string("extapi"), .hidden = false});
  if (!keys.ok()) return keys.error();
  for (auto& k : *keys) {
    if (k.PairedApp != "mobile" || internal::ScopeSetsEqual(k.Scopes, *wanted)) continue;
    auto dropped = internal::DroppedScopes(k.Scopes, *wanted);
    k.Scopes = *wanted;
    if (auto err = SaveAPIKey(k)) return err;
    manager_.Sockets().PushToAPIKeyConnections(k.ID, json::Value{{"type", "key_scopes_changed"}});
    if (!dropped.empty()) {
      Log().Infof("Paired mobile key %d (%s) lost scope(s) %v — severing live connections", k.ID, k.Name, dropped);
      CloseAPIKeyConnections(k.ID);
    }
  }
  return {};
}

void KeyStore::SyncAllPairedMobileKeys() {
  if (!internal::Hooks().lister()) return;
  auto rows = manager_.DB().Query(
      "SELECT DISTINCT user_id FROM external_api_keys WHERE source = ? AND hidden = ? AND paired_app = ?",
      {"extapi", false, "mobile"});
  if (!rows.ok()) {
    Log().Errorf("Failed to list paired mobile key owners: %v", rows.error());
    return;
  }
  for (const auto& row : rows->rows) {
    auto uid = static_cast<std::uint64_t>(row[0].Int());
    if (auto err = SyncPairedMobileKeys(uid)) {
      Log().Errorf("Failed to sync paired mobile keys for user %d: %v", uid, err);
    }
  }
}

// ---- rotation ----

global::Error RotateEncryption(const enc::Rotation& rotation) {
  const logging::Logger& rot = conf::RotationLog();
  conf::ResealCounts counts;
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, user_id, secret_encrypted FROM external_api_keys");
    if (!rows.ok()) return global::Errorf("load api key secrets: %w", rows.error());
    for (const auto& row : rows->rows) {
      auto id = static_cast<std::uint64_t>(row[0].Int());
      auto uid = static_cast<std::uint64_t>(row[1].Int());
      const std::string& sealed = row[2].Text();
      if (sealed.empty()) continue;
      auto r = conf::Reseal(rotation.OldForUser(uid), rotation.NewForUser(uid), sealed);
      if (!r.ok()) return global::Errorf("encrypt api key %d: %w", id, r.error());
      counts.Add(r->outcome);
      if (r->outcome == conf::ResealOutcome::kUnreadable) {
        rot.Warnf("externalapi: skipping external_api_keys[%d]: %v", id, r->why);
      }
      if (r->outcome != conf::ResealOutcome::kResealed) continue;
      auto n = tx.Exec("UPDATE external_api_keys SET secret_encrypted = ? WHERE id = ?", {r->value, id});
      if (!n.ok()) return global::Errorf("persist api key %d: %w", id, n.error());
    }
    return {};
  });
  // Only the sealing changed, but cached rows carry the old sealed text.
  if (Manager* m = GetManager()) m->Keys().ForgetCachedKeys();
  if (err) return err;
  conf::LogRotationCounts("externalapi", counts);
  return {};
}

}  // namespace externalapi
