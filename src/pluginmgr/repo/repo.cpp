// Repository index fetches, their signature and sequence checks, and the
// per-user repository list, credentials and trust store.

#include "pluginmgr/repo/repo.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/ed25519.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/semver.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "global/validate.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/repo/internal/user_lock.hpp"

namespace pluginmgr {

void AuthorKeyInfo::Describe(rec::Record<AuthorKeyInfo>& r) {
  r.Name("pluginmgr.AuthorKeyInfo");
  r.Field("Pubkey", &AuthorKeyInfo::Pubkey).Json("pubkey");
  r.Field("Name", &AuthorKeyInfo::Name).Json("name");
  r.Field("KeyVersion", &AuthorKeyInfo::KeyVersion).Json("keyVersion");
  r.Field("MinKeyVersion", &AuthorKeyInfo::MinKeyVersion).Json("minKeyVersion");
  r.Field("Revoked", &AuthorKeyInfo::Revoked).Json("revoked");
}

void PluginRepoItemAsset::Describe(rec::Record<PluginRepoItemAsset>& r) {
  r.Name("pluginmgr.PluginRepoItemAsset");
  r.Field("Version", &PluginRepoItemAsset::Version).Json("version").Rules("required");
  r.Field("WasmInstallURL", &PluginRepoItemAsset::WasmInstallURL)
      .Json("wasmInstallUrl")
      .Rules("required_without=DataInstallURL");
  r.Field("DataInstallURL", &PluginRepoItemAsset::DataInstallURL)
      .Json("dataInstallUrl")
      .OmitEmpty()
      .Rules("omitempty,url");
  r.Field("ReleaseDate", &PluginRepoItemAsset::ReleaseDate).Json("releaseDate");
  r.Field("Sha256", &PluginRepoItemAsset::Sha256).Json("sha256");
  r.Field("Channel", &PluginRepoItemAsset::Channel).Json("channel");
  r.Field("Yanked", &PluginRepoItemAsset::Yanked).Json("yanked");
  r.Field("Changelog", &PluginRepoItemAsset::Changelog).Json("changelog");
  r.Field("Ticket", &PluginRepoItemAsset::Ticket).Json("ticket").OmitEmpty();
  r.Field("TicketSig", &PluginRepoItemAsset::TicketSig).Json("ticketSig").OmitEmpty();
}

void PluginRepoItem::Describe(rec::Record<PluginRepoItem>& r) {
  r.Name("pluginmgr.PluginRepoItem");
  r.Field("Meta", &PluginRepoItem::Meta).Json("meta");
  r.Field("Releases", &PluginRepoItem::Releases).Json("releases").Rules("required,min=1,dive");
}

void PluginRepoIndex::Describe(rec::Record<PluginRepoIndex>& r) {
  r.Name("pluginmgr.PluginRepoIndex");
  r.Field("RepoName", &PluginRepoIndex::RepoName).Json("repoName").Rules("required");
  r.Field("Seq", &PluginRepoIndex::Seq).Json("seq");
  r.Field("IssuedAt", &PluginRepoIndex::IssuedAt).Json("issuedAt");
  r.Field("Authors", &PluginRepoIndex::Authors).Json("authors").OmitEmpty();
  r.Field("Plugins", &PluginRepoIndex::Plugins).Json("plugins").Rules("required,dive");
}

void RepoCredentials::Describe(rec::Record<RepoCredentials>& r) {
  r.Name("pluginmgr.RepoCredentials");
  r.Field("APIKey", &RepoCredentials::APIKey).Json("apiKey");
  r.Field("APISecret", &RepoCredentials::APISecret).Json("apiSecret");
}

void RepoPubDoc::Describe(rec::Record<RepoPubDoc>& r) {
  r.Name("pluginmgr.repoPubDoc");
  r.Field("KeyID", &RepoPubDoc::KeyID).Json("keyId");
  r.Field("Pubkey", &RepoPubDoc::Pubkey).Json("pubkey");
}

void TrustedRepo::Describe(rec::Record<TrustedRepo>& r) {
  r.Name("pluginmgr.TrustedRepo");
  r.Field("RepoKeyID", &TrustedRepo::RepoKeyID).Json("repoKeyId");
  r.Field("RepoPubkey", &TrustedRepo::RepoPubkey).Json("repoPubkey");
  r.Field("LastSeq", &TrustedRepo::LastSeq).Json("lastSeq");
  r.Field("AddedAt", &TrustedRepo::AddedAt).Json("addedAt");
  r.Field("PinnedAuthors", &TrustedRepo::PinnedAuthors).Json("pinnedAuthors").OmitEmpty();
}

void RepoPreview::Describe(rec::Record<RepoPreview>& r) {
  r.Name("pluginmgr.RepoPreview");
  r.Field("RepoName", &RepoPreview::RepoName).Json("repoName");
  r.Field("KeyID", &RepoPreview::KeyID).Json("keyId");
  r.Field("Pubkey", &RepoPreview::Pubkey).Json("pubkey");
  r.Field("Trusted", &RepoPreview::Trusted).Json("trusted");
}

const global::Error ErrRepoSignatureRequired =
    global::Error::New("repository signature is required but missing or invalid");

namespace {

struct TrustStoreEnvelope {
  std::map<std::string, TrustedRepo> Repos;
  static void Describe(rec::Record<TrustStoreEnvelope>& r) {
    r.Name("pluginmgr.trustStoreEnvelope");
    r.Field("Repos", &TrustStoreEnvelope::Repos).Json("repos");
  }
};

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

std::string NowRFC3339() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clk::Default().Now().time_since_epoch()).count();
  return global::Time::FromUnix(secs).UTC().Format(global::kRFC3339);
}

// Strict semantic versions: three numbers, no leading "v".
bool IsStrictSemver(const std::string& v) {
  if (v.empty() || v[0] == 'v' || v[0] == 'V') return false;
  const std::string core = v.substr(0, v.find_first_of("-+"));
  if (std::count(core.begin(), core.end(), '.') != 2) return false;
  return global::ParseSemver(v).ok();
}

global::Result<httpclient::HTTPResponse> SignedGet(const httpclient::StdHTTPClient& client, const std::string& url,
                                                   const std::optional<RepoCredentials>& creds,
                                                   std::uint64_t max_bytes) {
  httpclient::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.max_response_bytes = max_bytes;
  SignRequestWithCredentials(req, creds);
  return client.Send(std::move(req));
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The path of a URL without query or fragment, "/" when empty.
std::string URLPath(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

std::string FetchIndexSignature(const std::string& sig_url, const std::optional<RepoCredentials>& creds,
                                const httpclient::StdHTTPClient& client) {
  auto res = SignedGet(client, sig_url, creds, kMaxSmallDocBytes);
  if (!res.ok() || !Is2xx(res->status_code)) return {};
  std::string_view body = res->body;
  const auto first = body.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = body.find_last_not_of(" \t\r\n\f\v");
  return std::string(body.substr(first, last - first + 1));
}

std::map<std::string, TrustedRepo> LoadTrustStoreLocked(std::uint64_t user_id) {
  const json::Value stored = Core().Get(user_id, kTrustStore);
  TrustStoreEnvelope env;
  if (!stored.is_object()) return {};
  if (auto err = rec::FromJSON(json::Dump(stored), env); err) return {};
  return std::move(env.Repos);
}

global::Error SaveTrustStoreLocked(std::uint64_t user_id, const std::map<std::string, TrustedRepo>& repos) {
  TrustStoreEnvelope env{.Repos = repos};
  auto value = json::Parse(rec::ToJSON(env));
  if (!value.ok()) return value.error();
  return Core().Set(user_id, kTrustStore, std::move(value).value());
}

global::Error PinLocked(std::uint64_t user_id, const std::string& url, TrustedRepo entry) {
  if (entry.AddedAt.empty()) entry.AddedAt = NowRFC3339();
  auto repos = LoadTrustStoreLocked(user_id);
  repos[url] = std::move(entry);
  return SaveTrustStoreLocked(user_id, repos);
}

std::map<std::string, std::string> ListReposLocked(std::uint64_t user_id) {
  std::map<std::string, std::string> out;
  const json::Value stored = Core().Get(user_id, kRepositories);
  if (!stored.is_object()) return out;
  for (const auto& [url, label] : stored.items()) {
    out[url] = label.is_string() ? label.get<std::string>() : json::FormatV(label);
  }
  return out;
}

global::Error SaveReposLocked(std::uint64_t user_id, const std::map<std::string, std::string>& repos) {
  json::Value v = json::Value::object();
  for (const auto& [url, label] : repos) v[url] = label;
  return Core().Set(user_id, kRepositories, std::move(v));
}

global::Error CheckRepoURL(const std::string& url) {
  auto failures = global::Validator::Shared().Var(url, "required,url");
  if (failures.empty()) return {};
  return global::NewExtError(global::kCodeInvalidInput, global::FailuresError(failures), "Invalid repository URL").ToError();
}

}  // namespace

// ---- index ----

global::Error ValidateRepoIndex(const PluginRepoIndex& index) {
  auto failures = global::Validator::Shared().Struct(index);
  if (!failures.empty()) return global::FailuresError(failures);
  // Release versions are strict semantic versions; the validator's rule is
  // the lenient one.
  std::vector<global::FieldFailure> strict;
  for (std::size_t i = 0; i < index.Plugins->size(); ++i) {
    const auto& releases = (*index.Plugins)[i].Releases;
    for (std::size_t j = 0; j < releases.size(); ++j) {
      if (IsStrictSemver(releases[j].Version)) continue;
      strict.push_back({global::Sprintf("PluginRepoIndex.Plugins[%d].Releases[%d].Version", i, j), "Version",
                        "semver", ""});
    }
  }
  if (!strict.empty()) return global::FailuresError(strict);
  std::set<std::string> seen;
  for (const auto& item : *index.Plugins) {
    std::string key = item.Meta.AppID + ":" + item.Meta.Category + ":" + item.Meta.PluginID;
    if (!seen.insert(key).second) return global::Errorf("duplicate plugin entry: %s", key);
  }
  return {};
}

void SignRequestWithCredentials(httpclient::HTTPRequest& req, const std::optional<RepoCredentials>& creds) {
  if (!creds || creds->APIKey.empty() || creds->APISecret.empty()) return;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clk::Default().Now().time_since_epoch()).count();
  const std::string ts = std::to_string(secs);
  const std::string sig = global::SignHMAC(creds->APISecret, ts, req.method, URLPath(req.url), "");
  req.headers.Set("X-API-Key", creds->APIKey);
  req.headers.Set("X-Timestamp", ts);
  req.headers.Set("X-Signature", sig);
}

bool SameOrigin(const std::string& a, const std::string& b) {
  auto origin = [](const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    std::string o = url.substr(0, url.find_first_of("/?#", scheme + 3));
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return o;
  };
  const std::string oa = origin(a);
  return !oa.empty() && oa == origin(b);
}

const httpclient::StdHTTPClient& RepoIndexClient() {
  static const httpclient::StdHTTPClient client(
      {.timeout = std::chrono::seconds(12), .max_response_bytes = kMaxIndexBytes});
  return client;
}

const httpclient::StdHTTPClient& RepoDownloadClient() {
  static const httpclient::StdHTTPClient client(
      {.timeout = std::chrono::seconds(25), .max_response_bytes = kMaxReleaseBytes});
  return client;
}

global::Result<FetchedIndex> FetchAndValidateRepoIndex(const std::string& url,
                                                       const std::optional<RepoCredentials>& creds) {
  const auto& client = RepoIndexClient();
  if (url.empty()) return global::Errorf("failed to create request: %w", global::Error::New("empty URL"));
  auto res = SignedGet(client, url, creds, kMaxIndexBytes);
  if (!res.ok()) return global::Errorf("failed to fetch repo index: %w", res.error());
  if (!Is2xx(res->status_code)) return global::Errorf("unexpected status code %d", res->status_code);
  FetchedIndex out;
  out.raw = std::move(res->body);
  if (auto err = rec::FromJSONDirect(out.raw, out.index); err) {
    return global::Errorf("failed to decode repo index json: %w", err);
  }
  if (auto err = ValidateRepoIndex(out.index); err) return err;
  out.signature = FetchIndexSignature(url + ".sig", creds, client);
  return out;
}

std::string RepoPubURL(const std::string& index_url) {
  std::string base = index_url;
  constexpr std::string_view kSuffix = "/index";
  if (base.size() >= kSuffix.size() && base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    base.resize(base.size() - kSuffix.size());
  }
  return base + "/repo.pub";
}

std::optional<RepoPubDoc> FetchRepoPub(const std::string& index_url, const std::optional<RepoCredentials>& creds) {
  auto res = SignedGet(RepoIndexClient(), RepoPubURL(index_url), creds, kMaxSmallDocBytes);
  if (!res.ok() || !Is2xx(res->status_code)) return std::nullopt;
  RepoPubDoc doc;
  if (auto err = rec::FromJSON(res->body, doc); err) return std::nullopt;
  if (doc.Pubkey.empty()) return std::nullopt;
  return doc;
}

// ---- signatures ----

global::Error VerifyRepoSignature(const std::string& pubkey_b64, const std::string& raw,
                                  const std::string& signature_b64) {
  auto key = codec::Base64Decode(pubkey_b64, codec::kStdEncoding);
  if (!key.ok()) return global::Errorf("decode repo pubkey: %w", key.error());
  if (key->size() != crypto::kEd25519PublicKeySize) return global::Errorf("invalid repo pubkey length: %d", key->size());
  auto sig = codec::Base64Decode(signature_b64, codec::kStdEncoding);
  if (!sig.ok()) return global::Errorf("decode index signature: %w", sig.error());
  if (sig->size() != crypto::kEd25519SignatureSize) {
    return global::Errorf("invalid index signature length: %d", sig->size());
  }
  if (!crypto::Ed25519Verify(*key, raw, *sig)) return global::Error::New("index signature verification failed");
  return {};
}

global::Error EnforceRepoTrustPolicy(const TrustedRepo& trusted, const std::string& raw,
                                     const std::string& signature, std::uint64_t seq) {
  if (signature.empty()) return global::Errorf("%w: no index.sig served", ErrRepoSignatureRequired);
  if (auto err = VerifyRepoSignature(trusted.RepoPubkey, raw, signature); err) {
    return global::Errorf("%w: %v (repo key may have changed — re-confirm fingerprint)", ErrRepoSignatureRequired,
                          err);
  }
  if (seq < trusted.LastSeq) {
    return global::Errorf("%w: index seq %d is older than last-seen %d (possible rollback)",
                          ErrRepoSignatureRequired, seq, trusted.LastSeq);
  }
  return {};
}

global::Error EnforceTrustedRepoIndex(std::uint64_t user_id, const std::string& url, const std::string& raw,
                                      const std::string& signature, std::uint64_t seq) {
  auto trusted = GetTrustedRepo(user_id, url);
  if (!trusted) return ErrRepoSignatureRequired;
  if (auto err = EnforceRepoTrustPolicy(*trusted, raw, signature, seq); err) return err;
  if (seq > trusted->LastSeq) {
    // Raise only: a parallel fetch may have recorded a higher one meanwhile.
    internal::UserLockGuard lock(user_id);
    auto repos = LoadTrustStoreLocked(user_id);
    auto it = repos.find(url);
    if (it != repos.end() && seq > it->second.LastSeq) {
      it->second.LastSeq = seq;
      (void)SaveTrustStoreLocked(user_id, repos);
    }
  }
  return {};
}

// ---- trust store ----

std::map<std::string, TrustedRepo> LoadTrustStore(std::uint64_t user_id) {
  internal::UserLockGuard lock(user_id);
  return LoadTrustStoreLocked(user_id);
}

global::Error SaveTrustStore(std::uint64_t user_id, const std::map<std::string, TrustedRepo>& repos) {
  internal::UserLockGuard lock(user_id);
  return SaveTrustStoreLocked(user_id, repos);
}

std::optional<TrustedRepo> GetTrustedRepo(std::uint64_t user_id, const std::string& url) {
  auto repos = LoadTrustStore(user_id);
  auto it = repos.find(url);
  if (it == repos.end()) return std::nullopt;
  return it->second;
}

global::Error PinTrustedRepo(std::uint64_t user_id, const std::string& url, TrustedRepo entry) {
  internal::UserLockGuard lock(user_id);
  return PinLocked(user_id, url, std::move(entry));
}

global::Error UpdateLastSeq(std::uint64_t user_id, const std::string& url, std::uint64_t seq) {
  internal::UserLockGuard lock(user_id);
  auto repos = LoadTrustStoreLocked(user_id);
  auto it = repos.find(url);
  if (it == repos.end()) return global::Errorf("repo not in trust store: %s", url);
  it->second.LastSeq = seq;
  return SaveTrustStoreLocked(user_id, repos);
}

global::Error RemoveTrustedRepo(std::uint64_t user_id, const std::string& url) {
  internal::UserLockGuard lock(user_id);
  auto repos = LoadTrustStoreLocked(user_id);
  if (repos.erase(url) == 0) return {};
  return SaveTrustStoreLocked(user_id, repos);
}

// ---- list and credentials ----

std::map<std::string, std::string> ListRepos(std::uint64_t user_id) {
  internal::UserLockGuard lock(user_id);
  return ListReposLocked(user_id);
}

bool HasRepo(std::uint64_t user_id, const std::string& url) { return ListRepos(user_id).contains(url); }

std::optional<RepoCredentials> GetRepoCredentials(std::uint64_t user_id, const std::string& url) {
  const json::Value all = Core().Get(user_id, kRepoCredentials);
  if (!all.is_object()) return std::nullopt;
  auto it = all.find(url);
  if (it == all.end() || !it->is_string()) return std::nullopt;
  RepoCredentials creds;
  if (auto err = rec::FromJSON(it->get<std::string>(), creds); err) return std::nullopt;
  if (creds.APIKey.empty() || creds.APISecret.empty()) return std::nullopt;
  return creds;
}

std::optional<RepoCredentials> FindRepoCredentialsForURL(const std::string& url) {
  auto h = db::MainDB();
  if (!h) return std::nullopt;
  auto rows = h.Query("SELECT id FROM users");
  if (!rows.ok()) return std::nullopt;
  for (const auto& row : rows->rows) {
    if (auto creds = GetRepoCredentials(static_cast<std::uint64_t>(row[0].Int()), url)) return creds;
  }
  return std::nullopt;
}

// ---- add, preview, remove ----

namespace {
// Each index is fetched on every listing, so a user's list stays short.
global::Error CheckRepoCount(const std::map<std::string, std::string>& repos) {
  if (repos.size() < kMaxReposPerUser) return {};
  return global::NewExtError(global::kCodeInvalidInput,
                             global::Errorf("too many repositories: at most %d per user", kMaxReposPerUser),
                             "Too many repositories").ToError();
}
}  // namespace

global::Result<PluginRepoIndex> AddRepo(std::uint64_t user_id, const std::string& url) {
  if (auto err = CheckRepoURL(url); err) return err;
  if (HasRepo(user_id, url)) {
    return global::NewExtError(global::kCodeAlreadyExists, global::Errorf("repo already registered: %s", url),
                               "Repository already exists").ToError();
  }
  if (auto err = CheckRepoCount(ListRepos(user_id)); err) return err;
  const auto creds = GetRepoCredentials(user_id, url);
  auto fetched = FetchAndValidateRepoIndex(url, creds);
  if (!fetched.ok()) {
    return global::NewExtError(global::kCodeInvalidInput, fetched.error(), "Repository URL is not reachable or invalid").ToError();
  }
  auto pub = FetchRepoPub(url, creds);
  if (!pub) {
    return global::NewExtError(global::kCodeInvalidInput,
                               global::Errorf("repo %s does not advertise a signing key", url),
                               "This repository does not support signed indexes. Signing is required.").ToError();
  }
  internal::UserLockGuard lock(user_id);
  // Checked again under the lock: two adds of the same URL at once.
  auto repos = ListReposLocked(user_id);
  if (repos.contains(url)) {
    return global::NewExtError(global::kCodeAlreadyExists, global::Errorf("repo already registered: %s", url),
                               "Repository already exists").ToError();
  }
  if (auto err = CheckRepoCount(repos); err) return err;
  if (auto err = PinLocked(user_id, url, {.RepoKeyID = pub->KeyID, .RepoPubkey = pub->Pubkey}); err) {
    return global::NewExtError(global::kCodeInternal, err, "Failed to pin repository key").ToError();
  }
  repos[url] = fetched->index.RepoName;
  if (auto err = SaveReposLocked(user_id, repos); err) {
    return global::NewExtError(global::kCodeInternal, err, "Failed to save repository").ToError();
  }
  return std::move(fetched->index);
}

global::Result<RepoPreview> PreviewRepo(std::uint64_t user_id, const std::string& url) {
  if (auto err = CheckRepoURL(url); err) return err;
  auto fetched = FetchAndValidateRepoIndex(url, std::nullopt);
  if (!fetched.ok()) {
    return global::NewExtError(global::kCodeInvalidInput, fetched.error(), "Repository URL is not reachable or invalid").ToError();
  }
  RepoPreview out{.RepoName = fetched->index.RepoName};
  if (auto pub = FetchRepoPub(url, std::nullopt)) {
    out.KeyID = pub->KeyID;
    out.Pubkey = pub->Pubkey;
  }
  out.Trusted = GetTrustedRepo(user_id, url).has_value();
  return out;
}

global::Error RemoveRepo(std::uint64_t user_id, const std::string& url) {
  if (auto err = CheckRepoURL(url); err) return err;
  {
    internal::UserLockGuard lock(user_id);
    auto repos = ListReposLocked(user_id);
    if (repos.erase(url) == 0) {
      return global::NewExtError(global::kCodeNotFound, global::Errorf("repo not found: %s", url),
                                 "Repository not found").ToError();
    }
    if (auto err = SaveReposLocked(user_id, repos); err) {
      return global::NewExtError(global::kCodeInternal, err, "Failed to save repositories").ToError();
    }
  }
  (void)RemoveTrustedRepo(user_id, url);
  return {};
}

// ---- default repositories ----

void SeedDefaultRepos(std::uint64_t user_id, const std::vector<edition::PluginRepoSeed>& seeds) {
  for (const auto& seed : seeds) {
    if (seed.URL.empty() || seed.RepoPubkey.empty()) continue;
    internal::UserLockGuard lock(user_id);
    auto trusted = LoadTrustStoreLocked(user_id);
    if (!trusted.contains(seed.URL)) {
      if (auto err = PinLocked(user_id, seed.URL, {.RepoKeyID = seed.RepoKeyID, .RepoPubkey = seed.RepoPubkey});
          err) {
        Log().Errorf("failed to seed default repo trust for %s (user %d): %v", seed.URL, user_id, err);
        continue;
      }
    }
    auto repos = ListReposLocked(user_id);
    if (repos.contains(seed.URL)) continue;
    repos[seed.URL] = "";
    if (auto err = SaveReposLocked(user_id, repos); err) {
      Log().Errorf("failed to register default repo %s (user %d): %v", seed.URL, user_id, err);
    }
  }
}

}  // namespace pluginmgr
