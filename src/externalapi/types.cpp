#include "externalapi/types.hpp"

#include <algorithm>

#include "global/format.hpp"

namespace externalapi {

void APIKey::Describe(rec::Record<APIKey>& r) {
  r.Name(kTypeName).Table(std::string(TableName()));
  r.Field("ID", &APIKey::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Key", &APIKey::Key).Json("key").UniqueIndex("idx_external_api_keys_key").NotNull();
  r.Field("Secret", &APIKey::Secret).Json("secret").OmitEmpty().NoColumn();
  r.Field("SecretEncrypted", &APIKey::SecretEncrypted).NoJson().Column("secret_encrypted").NotNull();
  r.Field("Name", &APIKey::Name).Json("name").NotNull();
  r.Field("Description", &APIKey::Description).Json("description");
  r.Field("Scopes", &APIKey::Scopes).Json("scopes").NotNull();
  r.Field("IPWhitelist", &APIKey::IPWhitelist).Json("ipWhitelist").Column("ip_whitelist");
  r.Field("Enabled", &APIKey::Enabled).Json("enabled").Default("true").NotNull();
  r.Field("ExpiresAt", &APIKey::ExpiresAt).Json("expiresAt").OmitEmpty();
  r.Field("CreatedAt", &APIKey::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &APIKey::UpdatedAt).Json("updatedAt");
  r.Field("LastUsedAt", &APIKey::LastUsedAt).Json("lastUsedAt").OmitEmpty();
  r.Field("UserID", &APIKey::UserID).Json("userId").Column("user_id");
  r.Field("Source", &APIKey::Source).Json("source").Default("'extapi'").NotNull();
  r.Field("Hidden", &APIKey::Hidden).Json("hidden").Default("false").NotNull();
  r.Field("Subject", &APIKey::Subject).Json("subject").Default("''");
  r.Field("PairedApp", &APIKey::PairedApp).Json("pairedApp").Default("''").NotNull();
}

bool APIKey::HasScope(std::string_view scope) const { return Enabled && ScopeCovers(Scopes, scope); }

void EndpointRecord::Describe(rec::Record<EndpointRecord>& r) {
  r.Name("externalapi.EndpointRecord").Table(std::string(TableName()));
  r.Field("ID", &EndpointRecord::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("AppID", &EndpointRecord::AppID).Json("appId").Column("app_id").UniqueIndex("idx_app_method_path").NotNull();
  r.Field("AppScope", &EndpointRecord::AppScope).Json("appScope").NotNull().Index("idx_external_api_endpoints_app_scope");
  r.Field("Method", &EndpointRecord::Method).Json("method").UniqueIndex("idx_app_method_path").NotNull();
  r.Field("Path", &EndpointRecord::Path).Json("path").UniqueIndex("idx_app_method_path").NotNull();
  r.Field("Scope", &EndpointRecord::Scope).Json("scope").NotNull();
  r.Field("Description", &EndpointRecord::Description).Json("description");
  r.Field("Blocked", &EndpointRecord::Blocked).Json("blocked").Default("false").NotNull();
  r.Field("AppEnabled", &EndpointRecord::AppEnabled).Json("appEnabled").Default("true").NotNull();
  r.Field("Version", &EndpointRecord::Version).Json("version").Default("'v1'");
  r.Field("CreatedAt", &EndpointRecord::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &EndpointRecord::UpdatedAt).Json("updatedAt");
}

std::string EndpointRecord::Key() const { return global::Sprintf("%s:%s:%s", AppScope, Method, Path); }

void IPBlocklist::Describe(rec::Record<IPBlocklist>& r) {
  r.Name("externalapi.IPBlocklist").Table(std::string(TableName()));
  r.Field("ID", &IPBlocklist::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Pattern", &IPBlocklist::Pattern).Json("pattern").UniqueIndex("idx_external_api_ip_blocklist_pattern").NotNull();
  r.Field("Reason", &IPBlocklist::Reason).Json("reason");
  r.Field("CreatedAt", &IPBlocklist::CreatedAt).Json("createdAt");
  r.Field("CreatedBy", &IPBlocklist::CreatedBy).Json("createdBy");
}

void RateLimitOverride::Describe(rec::Record<RateLimitOverride>& r) {
  r.Name("externalapi.RateLimitOverride").Table(std::string(TableName()));
  r.Field("ID", &RateLimitOverride::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("EndpointID", &RateLimitOverride::EndpointID)
      .Json("endpointId")
      .Column("endpoint_id")
      .UniqueIndex("idx_external_api_ratelimit_overrides_endpoint_id")
      .NotNull();
  r.Field("RPS", &RateLimitOverride::RPS).Json("rps").Column("rps").NotNull();
  r.Field("Burst", &RateLimitOverride::Burst).Json("burst").NotNull();
  r.Field("Scope", &RateLimitOverride::Scope).Json("scope").NotNull();
  r.Field("CreatedAt", &RateLimitOverride::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &RateLimitOverride::UpdatedAt).Json("updatedAt");
}

void WSRateLimitOverride::Describe(rec::Record<WSRateLimitOverride>& r) {
  r.Name("externalapi.WSRateLimitOverride").Table(std::string(TableName()));
  r.Field("ID", &WSRateLimitOverride::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("EndpointKey", &WSRateLimitOverride::EndpointKey)
      .Json("endpointKey")
      .UniqueIndex("idx_ws_endpoint_apikey")
      .NotNull();
  r.Field("APIKeyID", &WSRateLimitOverride::APIKeyID)
      .Json("apiKeyId")
      .Column("api_key_id")
      .UniqueIndex("idx_ws_endpoint_apikey");
  r.Field("MaxConnections", &WSRateLimitOverride::MaxConnections).Json("maxConnections").OmitEmpty();
  r.Field("MaxSubscriptions", &WSRateLimitOverride::MaxSubscriptions).Json("maxSubscriptions").OmitEmpty();
  r.Field("MessagesPerSec", &WSRateLimitOverride::MessagesPerSec).Json("messagesPerSec").OmitEmpty();
  r.Field("MessageBurst", &WSRateLimitOverride::MessageBurst).Json("messageBurst").OmitEmpty();
  r.Field("CreatedAt", &WSRateLimitOverride::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &WSRateLimitOverride::UpdatedAt).Json("updatedAt");
}

void RateLimitConfig::Describe(rec::Record<RateLimitConfig>& r) {
  r.Name("externalapi.RateLimitConfig");
  r.Field("RPS", &RateLimitConfig::RPS).Json("rps");
  r.Field("Burst", &RateLimitConfig::Burst).Json("burst");
  r.Field("Scope", &RateLimitConfig::Scope).Json("scope");
}

// ---- WSConnection ----

WSConnection::WSConnection() {
  auto [done, cancel] = context::WithCancel(context::Background());
  Done = std::move(done);
  close_done_ = std::move(cancel);
}

void WSConnection::Close() {
  {
    std::unique_lock lock(Mu);
    if (done_closed_) return;
    done_closed_ = true;
  }
  close_done_();
}

bool WSConnection::IsClosed() const {
  std::shared_lock lock(Mu);
  return done_closed_;
}

bool WSConnection::IncrementSubCount() {
  std::unique_lock lock(Mu);
  if (sub_count_ >= MaxSubs) return false;
  ++sub_count_;
  return true;
}

void WSConnection::DecrementSubCount() {
  std::unique_lock lock(Mu);
  if (sub_count_ > 0) --sub_count_;
}

int WSConnection::GetSubCount() const {
  std::shared_lock lock(Mu);
  return sub_count_;
}

void WSConnection::BindServer(const std::string& name) {
  std::unique_lock lock(Mu);
  bound_servers_.insert(name);
}

int WSConnection::UnbindServer(const std::string& name) {
  std::unique_lock lock(Mu);
  bound_servers_.erase(name);
  return static_cast<int>(bound_servers_.size());
}

std::vector<std::string> WSConnection::BoundServers() const {
  std::shared_lock lock(Mu);
  return {bound_servers_.begin(), bound_servers_.end()};
}

bool WSConnection::HasBoundServer(const std::string& name) const {
  std::shared_lock lock(Mu);
  return bound_servers_.contains(name);
}

// ---- EndpointConfig ----

std::string EndpointConfig::Key() const {
  // Asked on every request (the rate limits and counters are kept by it).
  std::string key;
  key.reserve(AppScope.size() + Method.size() + Path.size() + 2);
  key.append(AppScope).append(":").append(Method).append(":").append(Path);
  return key;
}

std::string EndpointConfig::FullPath() const {
  if (!Version.empty()) return global::Sprintf("/extapi/%s/%s%s", AppScope, Version, Path);
  return global::Sprintf("/extapi/%s%s", AppScope, Path);
}

std::shared_ptr<const EndpointRecord> EndpointConfig::GetDBRecord() const { return slot_->rec.load(); }

void EndpointConfig::SetDBRecord(EndpointRecord r) {
  const std::uint64_t id = r.ID;
  slot_->rec.store(std::make_shared<const EndpointRecord>(std::move(r)));
  slot_->id.store(id, std::memory_order_release);
}

std::optional<EndpointConfig::Availability> EndpointConfig::AvailabilityAt(std::uint64_t stamp) const {
  const std::uint64_t word = slot_->availability.load(std::memory_order_acquire);
  if (word == 0 || (word >> 2) != ((stamp + 1) & (~std::uint64_t{0} >> 2))) return std::nullopt;
  return Availability{.blocked = (word & 1) != 0, .app_enabled = (word & 2) != 0};
}

void EndpointConfig::KeepAvailability(std::uint64_t stamp, const EndpointRecord& r) {
  const std::uint64_t word = (stamp + 1) << 2 | (r.AppEnabled ? 2u : 0u) | (r.Blocked ? 1u : 0u);
  slot_->availability.store(word, std::memory_order_release);
}

// ---- scopes ----

bool MatchesScope(std::string_view granted, std::string_view requested) {
  if (granted == requested) return true;
  if (granted.size() <= 2 || !granted.ends_with(".*")) return false;
  std::string_view prefix = granted.substr(0, granted.size() - 2);
  return requested.size() > prefix.size() && requested.starts_with(prefix) && requested[prefix.size()] == '.';
}

bool ScopeCovers(const std::vector<std::string>& granted, std::string_view requested) {
  return std::any_of(granted.begin(), granted.end(), [&](const std::string& g) { return MatchesScope(g, requested); });
}

}  // namespace externalapi
