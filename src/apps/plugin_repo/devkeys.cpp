// Developer keys: the owner routes that issue, list and revoke them, and the
// check in front of every developer endpoint. A developer tool signs each
// call with HMAC-SHA256, keyed with the secret's text, over "X-Timestamp",
// the method, the path as it sent it and the raw body. The secret is stored
// sealed with the system key and shown once, in the reply that creates it.
#include <array>
#include <cstdint>
#include <span>

#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/internal/params.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "crypto/compare.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"
#include "externalapi/gateway.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "global/sign.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace plugin_repo {
namespace {

constexpr std::string_view kDevKeyLocal = "dev_key";
constexpr std::string_view kDevKeyIDLocal = "api_key_id";

struct CreateDevKeyBody {
  std::string Name;
  std::string Email;
  std::vector<std::string> Scopes;
  static void Describe(rec::Record<CreateDevKeyBody>& r) {
    r.Name("plugin_repo.createDevKeyBody");
    r.Field("Name", &CreateDevKeyBody::Name).Json("name").Rules("required");
    r.Field("Email", &CreateDevKeyBody::Email).Json("email").Rules("required,email");
    r.Field("Scopes", &CreateDevKeyBody::Scopes).Json("scopes");
  }
};

struct ListAllBody {
  std::uint64_t RepoID = 0;
  static void Describe(rec::Record<ListAllBody>& r) {
    r.Name("plugin_repo.listAllDevKeysBody");
    r.Field("RepoID", &ListAllBody::RepoID).Json("repoId");
  }
};

struct RevokeBody {
  std::string Reason;
  static void Describe(rec::Record<RevokeBody>& r) {
    r.Name("plugin_repo.revokeDevKeyBody");
    r.Field("Reason", &RevokeBody::Reason).Json("reason");
  }
};

// One row of the list over all repositories.
struct DevKeyWithStats {
  DevKey Key;
  std::string RepoName;
  std::string RepoSlug;
  std::int64_t PluginCount = 0;
  std::int64_t PendingCount = 0;
  std::string AuthorKeyID;
  bool AuthorRevoked = false;
  // The author key's record number, which its revoke and raise-min-version
  // routes take, and its versions, so that an owner can act on the key
  // from this list alone.
  std::uint64_t AuthorKeyRecordID = 0;
  std::int64_t AuthorKeyVersion = 0;
  std::int64_t AuthorMinKeyVersion = 0;
  static void Describe(rec::Record<DevKeyWithStats>& r) {
    r.Name("plugin_repo.devKeyWithStats");
    r.Field("Key", &DevKeyWithStats::Key).Embedded();
    r.Field("RepoName", &DevKeyWithStats::RepoName).Json("repoName");
    r.Field("RepoSlug", &DevKeyWithStats::RepoSlug).Json("repoSlug");
    r.Field("PluginCount", &DevKeyWithStats::PluginCount).Json("pluginCount");
    r.Field("PendingCount", &DevKeyWithStats::PendingCount).Json("pendingCount");
    r.Field("AuthorKeyID", &DevKeyWithStats::AuthorKeyID).Json("authorKeyId").OmitEmpty();
    r.Field("AuthorRevoked", &DevKeyWithStats::AuthorRevoked).Json("authorRevoked").OmitEmpty();
    r.Field("AuthorKeyRecordID", &DevKeyWithStats::AuthorKeyRecordID).Json("authorKeyRecordId").OmitEmpty();
    r.Field("AuthorKeyVersion", &DevKeyWithStats::AuthorKeyVersion).Json("authorKeyVersion").OmitEmpty();
    r.Field("AuthorMinKeyVersion", &DevKeyWithStats::AuthorMinKeyVersion).Json("authorMinKeyVersion").OmitEmpty();
  }
};

global::Result<std::string> RandomHex32() {
  std::array<std::uint8_t, 32> raw{};
  if (!crypto::RandomBytes(std::span<std::uint8_t>(raw))) {
    return global::Error::New("failed to read the system random source");
  }
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Grouped counts per developer key: rows of (dev_key_id, count).
std::map<std::uint64_t, std::int64_t> CountsByKey(const db::DB& h, const std::string& sql,
                                                  const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::int64_t> out;
  auto rows = h.Query(sql, {db::Value(ids)});
  if (!rows.ok()) {
    Log().Errorf("failed to count per developer key: %v", rows.error());
    return out;
  }
  for (const auto& row : rows->rows) {
    if (row.size() == 2) out[static_cast<std::uint64_t>(row[0].Int())] = row[1].Int();
  }
  return out;
}

// A refusal of the signed-request check: logged with the cause, answered
// with the sentence and code 1009.
void Refuse(web::Ctx& c, std::string_view sentence, global::Error cause = {}) {
  global::ReplyFail(c, Log(), global::kCodeInvalidInput, sentence, std::move(cause));
}

bool ParseUnixSeconds(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  bool neg = text.front() == '-';
  std::string_view digits = neg ? text.substr(1) : text;
  if (digits.empty()) return false;
  std::int64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    if (v > (INT64_MAX - (ch - '0')) / 10) return false;
    v = v * 10 + (ch - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- helpers

global::Result<DevKeyPair> GenerateDevKeyPair() {
  auto key = RandomHex32();
  if (!key.ok()) return key.error();
  auto secret = RandomHex32();
  if (!secret.ok()) return secret.error();
  return DevKeyPair{.key = std::move(key).value(), .secret = std::move(secret).value()};
}

const DevKey* GetDevKey(const web::Ctx& c) { return c.LocalsAs<DevKey>(kDevKeyLocal); }

global::Result<RepoPluginRepo> GetDevKeyRepo(web::Ctx& c) {
  const DevKey* key = GetDevKey(c);
  if (key == nullptr) return global::Error::New("no dev key in context");
  auto repo = db::MainDB().WithContext(c.Context()).Find<RepoPluginRepo>("id = ?", {key->PluginRepoID},
                                                                         {.limit = 1, .unscoped = true});
  if (!repo.ok()) return global::Errorf("repo %d not found: %w", key->PluginRepoID, repo.error());
  if (repo->empty()) return global::Errorf("repo %d not found: %w", key->PluginRepoID, global::errs::kNotFound);
  if (repo->front().DeletedAt) return global::Error::New("repo has been deleted");
  return std::move(repo->front());
}

bool ReplayMemory::SeenBefore(std::uint64_t key_id, const std::string& signature, std::int64_t timestamp) {
  const std::int64_t now = global::Time::Now().Unix();
  const std::int64_t window = kDevTimestampWindow.count();
  std::string key = std::to_string(key_id) + "|" + signature;
  std::lock_guard lock(mu_);
  if (now >= next_prune_) {
    std::erase_if(seen_, [&](const auto& e) { return e.second < now; });
    next_prune_ = now + 30;
  }
  if (auto it = seen_.find(key); it != seen_.end() && it->second >= now) return true;
  // The timestamp passed the window check, so it is accepted up to
  // timestamp + window; the signature covers the timestamp, so a later
  // request with a fresh timestamp signs differently.
  seen_[std::move(key)] = timestamp + window;
  return false;
}

// ---------------------------------------------------------------- signed requests

void PluginRepoApp::DevKeyAuth(web::Ctx& c) {
  const std::string key_text(c.Header("X-API-Key"));
  const std::string ts(c.Header("X-Timestamp"));
  const std::string sig(c.Header("X-Signature"));
  if (key_text.empty() || ts.empty() || sig.empty()) {
    Refuse(c, "Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)");
    return;
  }
  std::int64_t ts_seconds = 0;
  // Nothing touches the database before the timestamp passes. The header
  // counts whole seconds, so now does too: a timestamp exactly the window
  // away is taken.
  const global::Time now = global::Time::FromUnixNano(global::Time::Now().Unix() * 1'000'000'000);
  if (!global::IsTimestampValid(ts, kDevTimestampWindow, now) || !ParseUnixSeconds(ts, ts_seconds)) {
    Refuse(c, "Invalid or expired timestamp");
    return;
  }
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto found = h.First<DevKey>("key = ?", {key_text});
  if (!found.ok()) {
    Refuse(c, "Invalid API key", found.error());
    return;
  }
  DevKey key = std::move(found).value();
  if (auto err = OpenDevKey(key); err || key.GetDecryptedSecret().empty()) {
    Refuse(c, "Invalid API key", err ? err : global::Errorf("developer key %d has no secret", key.ID));
    return;
  }
  if (key.IsRevoked()) {
    Refuse(c, "API key has been revoked");
    return;
  }
  const std::string method(c.Method());
  // The path as the client wrote it, which is what it signed; routing used
  // the normalised one.
  const std::string path = c.RequestedPath();
  const std::string expected = global::SignHMAC(key.GetDecryptedSecret(), ts, method, path, c.Body());
  if (!crypto::ConstantTimeEqual(sig, expected)) {
    Refuse(c, "Invalid signature", global::Errorf("signature mismatch for %s %s", method, path));
    return;
  }
  if (method != "GET" && method != "HEAD" && replays_.SeenBefore(key.ID, sig, ts_seconds)) {
    Refuse(c, "Request already received", global::Errorf("replayed request for %s %s by developer key %d", method,
                                                         path, key.ID));
    return;
  }
  const std::uint64_t id = key.ID;
  c.SetLocals(std::string(kDevKeyLocal), std::move(key));
  c.SetLocals(std::string(kDevKeyIDLocal), id);
  c.Next();
}

void PluginRepoApp::WhoAmI(web::Ctx& c) {
  auto repo = GetDevKeyRepo(c);
  if (!repo.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Could not resolve repository.", repo.error());
    return;
  }
  global::ReplyOK(c, *repo);
}

// ---------------------------------------------------------------- owner routes

void PluginRepoApp::CreateDevKey(web::Ctx& c) {
  const std::uint64_t repo_id = PathID(c, "repoID").value_or(0);
  CreateDevKeyBody body;
  if (!global::ReadJSON(c, body)) return;
  // Keys are issued by the repository's owner or an administrator; a key
  // for an ID that names no repository only by an administrator.
  auto repo = db::MainDB().WithContext(c.Context()).First<RepoPluginRepo>("id = ?", {repo_id});
  if (!MayManageRepo(c, repo.ok() ? *repo : RepoPluginRepo{})) {
    RefuseRepoChange(c);
    return;
  }
  auto pair = GenerateDevKeyPair();
  if (!pair.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to generate key pair.", pair.error());
    return;
  }
  DevKey k{.PluginRepoID = repo_id,
           .Key = pair->key,
           .Name = std::move(body.Name),
           .Email = std::move(body.Email),
           .Secret = pair->secret,
           .Scopes = std::move(body.Scopes),
           .CreatedAt = global::Time::Now().UTC(),
           .CreatedBy = session::GetUserID(c)};
  if (auto err = SealDevKey(k)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create dev key.", err);
    return;
  }
  if (auto err = db::MainDB().WithContext(c.Context()).Insert(k)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create dev key.", err);
    return;
  }
  // The one reply that carries the secret.
  k.Secret = pair->secret;
  global::ReplyOK(c, k);
}

void PluginRepoApp::ListRepoDevKeys(web::Ctx& c) {
  const std::uint64_t repo_id = PathID(c, "repoID").value_or(0);
  auto keys = db::MainDB().WithContext(c.Context()).Find<DevKey>("plugin_repo_id = ?", {repo_id},
                                                                  {.order = "created_at DESC, id DESC"});
  if (!keys.ok()) {
    Log().Errorf("failed to list the developer keys of repo %d: %v", repo_id, keys.error());
    global::ReplyOK(c, std::vector<DevKey>{});
    return;
  }
  for (DevKey& k : *keys) k.Secret.clear();
  global::ReplyOK(c, *keys);
}

void PluginRepoApp::ListAllDevKeys(web::Ctx& c) {
  // The body is optional: absent or unreadable means every repository.
  ListAllBody body;
  if (!c.Body().empty() && rec::FromJSON(c.Body(), body)) body = {};
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto keys = body.RepoID != 0
                  ? h.Find<DevKey>("plugin_repo_id = ?", {body.RepoID}, {.order = "created_at DESC, id DESC"})
                  : h.Find<DevKey>("", {}, {.order = "created_at DESC, id DESC"});
  std::vector<DevKeyWithStats> out;
  if (!keys.ok()) {
    Log().Errorf("failed to list developer keys: %v", keys.error());
    global::ReplyOK(c, out);
    return;
  }
  if (keys->empty()) {
    global::ReplyOK(c, out);
    return;
  }
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> repo_ids;
  for (const DevKey& k : *keys) {
    ids.push_back(k.ID);
    repo_ids.push_back(k.PluginRepoID);
  }
  std::map<std::uint64_t, RepoPluginRepo> repos;
  if (auto found = h.Find<RepoPluginRepo>("id IN (?)", {db::Value(repo_ids)}, {.unscoped = true}); found.ok()) {
    for (RepoPluginRepo& r : *found) repos.emplace(r.ID, std::move(r));
  } else {
    Log().Errorf("failed to load the repositories of developer keys: %v", found.error());
  }
  const auto plugins = CountsByKey(
      h, "SELECT dev_key_id, COUNT(*) FROM plugin_repo_entries WHERE dev_key_id IN (?) AND deleted_at IS NULL "
         "GROUP BY dev_key_id",
      ids);
  const auto pending = CountsByKey(
      h, "SELECT dev_key_id, COUNT(*) FROM plugin_repo_submissions WHERE dev_key_id IN (?) AND status = 'pending' "
         "GROUP BY dev_key_id",
      ids);
  std::map<std::uint64_t, const RepoAuthorKey*> authors;
  auto author_rows = h.Find<RepoAuthorKey>("dev_key_id IN (?)", {db::Value(ids)}, {.order = "id"});
  if (author_rows.ok()) {
    for (const RepoAuthorKey& a : *author_rows) authors[*a.DevKeyID] = &a;  // the last read wins
  }
  out.reserve(keys->size());
  for (DevKey& k : *keys) {
    DevKeyWithStats row;
    if (auto r = repos.find(k.PluginRepoID); r != repos.end()) {
      row.RepoName = r->second.Name;
      row.RepoSlug = r->second.Slug;
    }
    if (auto n = plugins.find(k.ID); n != plugins.end()) row.PluginCount = n->second;
    if (auto n = pending.find(k.ID); n != pending.end()) row.PendingCount = n->second;
    if (auto a = authors.find(k.ID); a != authors.end()) {
      row.AuthorKeyID = a->second->KeyID;
      row.AuthorRevoked = a->second->Revoked;
      row.AuthorKeyRecordID = a->second->ID;
      row.AuthorKeyVersion = a->second->KeyVersion;
      row.AuthorMinKeyVersion = a->second->MinKeyVersion;
    }
    k.Secret.clear();
    row.Key = std::move(k);
    out.push_back(std::move(row));
  }
  global::ReplyOK(c, out);
}

void PluginRepoApp::RevokeDevKey(web::Ctx& c) {
  const std::uint64_t key_id = PathID(c, "keyID").value_or(0);
  RevokeBody body;
  if (!c.Body().empty() && rec::FromJSON(c.Body(), body)) body = {};
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto key = h.First<DevKey>("id = ?", {key_id});
  if (!key.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Dev key not found.", key.error());
    return;
  }
  // The key's repository decides; a key whose repository is gone is an
  // administrator's to revoke.
  auto repo = h.First<RepoPluginRepo>("id = ?", {key->PluginRepoID});
  if (!MayManageRepo(c, repo.ok() ? *repo : RepoPluginRepo{})) {
    RefuseRepoChange(c);
    return;
  }
  if (!key->IsRevoked()) {
    // Only an active key changes: the first revocation's time, user and
    // reason stay.
    auto n = h.Exec(
        "UPDATE plugin_repo_dev_keys SET revoked_at = ?, revoked_by = ?, revoke_reason = ? WHERE id = ? AND "
        "revoked_at IS NULL",
        {global::Time::Now().UTC(), session::GetUserID(c), body.Reason, key->ID});
    if (!n.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke dev key.", n.error());
      return;
    }
  }
  global::ReplyOK(c);
}

}  // namespace plugin_repo
