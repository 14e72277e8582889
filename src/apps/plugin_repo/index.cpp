// The repositories' signing keys and the signed index.
#include <cctype>

#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "apps/plugin_repo/settings.hpp"
#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/ed25519.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/semver.hpp"

namespace plugin_repo {
namespace {

// Signed documents kept at most; past it the table starts again empty.
constexpr std::size_t kMaxSignedIndexes = 1024;

// Up to three leading decimal numbers separated by dots.
void ReadVersion(std::string_view s, long long out[3]) {
  out[0] = out[1] = out[2] = 0;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return;
      ++i;
    }
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return;
    long long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (v < 1'000'000'000'000'000LL) v = v * 10 + (s[i] - '0');
      ++i;
    }
    out[part] = v;
  }
}

}  // namespace

std::string Slugify(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    char c = (u >= 'A' && u <= 'Z') ? static_cast<char>(u - 'A' + 'a') : ch;
    if (c == ' ' || c == '_') c = '-';
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

int CompareSemver(std::string_view a, std::string_view b) {
  long long va[3];
  long long vb[3];
  ReadVersion(a, va);
  ReadVersion(b, vb);
  for (int i = 0; i < 3; ++i) {
    if (va[i] != vb[i]) return va[i] > vb[i] ? 1 : -1;
  }
  return 0;
}

bool IsStrictSemver(std::string_view v) {
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front()))) return false;
  const std::string_view core = v.substr(0, v.find_first_of("-+"));
  int dots = 0;
  for (char ch : core) {
    if (ch == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  // The shared parser checks the rest: empty or leading-zero identifiers.
  return dots == 2 && global::ParseSemver(v).ok();
}

std::string LatestVersion(const std::vector<IndexRelease>& releases) {
  if (releases.empty()) return {};
  std::string best = releases.front().Version;
  for (std::size_t i = 1; i < releases.size(); ++i) {
    if (CompareSemver(releases[i].Version, best) > 0) best = releases[i].Version;
  }
  return best;
}

std::string KeyIDForPubkey(std::string_view raw_pubkey) {
  const std::string digest = crypto::Sha256(raw_pubkey);
  return "ed25519:" + codec::Base64Encode(std::string_view(digest).substr(0, 16), codec::kRawURLEncoding);
}

std::string IndexTime(const global::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

std::string BaseURL(bool tls, std::string_view host, std::string_view prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out = tls ? "https" : "http";
  out += "://";
  out += host;
  out += prefix;
  return out;
}

global::Result<RepoSigningKey> NewSigningKey() {
  auto pair = crypto::Ed25519Generate();
  if (!pair) return global::Errorf("generate repo signing key: %w", global::Error::New("no key pair from the system"));
  RepoSigningKey k;
  k.KeyID = KeyIDForPubkey(pair->public_key);
  k.Pubkey = codec::Base64Encode(pair->public_key, codec::kStdEncoding);
  k.Privkey = codec::Base64Encode(pair->private_key + pair->public_key, codec::kStdEncoding);
  return k;
}

global::Result<RepoSigningKey> CheckSigningKey(const RepoSigningKey& k) {
  auto priv = codec::Base64Decode(k.Privkey, codec::kStdEncoding);
  if (!priv.ok()) return global::Errorf("decode repo private key: %w", priv.error());
  if (priv->size() != 64) {
    return global::Errorf("decode repo private key: %w",
                          global::Errorf("private key has %d bytes, want 64", static_cast<int>(priv->size())));
  }
  auto pair = crypto::Ed25519FromSeed(std::string_view(*priv).substr(0, 32));
  auto pub = codec::Base64Decode(k.Pubkey, codec::kStdEncoding);
  if (!pair || !pub.ok() || pair->public_key != *pub || priv->substr(32) != *pub) {
    return global::Errorf("decode repo private key: %w",
                          global::Error::New("private key does not match the stored public key"));
  }
  return k;
}

global::Result<std::string> SignIndexBytes(const RepoSigningKey& k, std::string_view bytes) {
  auto priv = codec::Base64Decode(k.Privkey, codec::kStdEncoding);
  if (!priv.ok()) return global::Errorf("decode repo private key: %w", priv.error());
  if (priv->size() != 64) return global::Errorf("decode repo private key: %w", global::Error::New("wrong key size"));
  const std::string sig = crypto::Ed25519Sign(std::string_view(*priv).substr(0, 32), bytes);
  if (sig.empty()) return global::Error::New("sign index: no signature from the system");
  return codec::Base64Encode(sig, codec::kStdEncoding);
}

// ---------------------------------------------------------------- keys

global::Result<RepoSigningKey> PluginRepoApp::StoreNewKey(const std::string& slug) {
  auto k = NewSigningKey();
  if (!k.ok()) return k.error();
  json::Value all = cfg_->Get(0, kRepoKeys);
  if (!all.is_object()) all = json::Value::object();
  all[slug] = rec::ToJSON(*k);
  if (auto err = cfg_->Set(0, kRepoKeys, std::move(all))) return global::Errorf("persist repo signing key: %w", err);
  return k;
}

global::Result<RepoSigningKey> PluginRepoApp::GetOrCreateRepoSigningKey(const std::string& slug) {
  // The whole map is read, changed and written back: without the lock two
  // first requests for two slugs would each write their own map and one
  // key would be lost after hosts had pinned it.
  std::lock_guard lock(keys_mu_);
  const json::Value all = cfg_->Get(0, kRepoKeys);
  if (all.is_object()) {
    auto it = all.find(slug);
    if (it != all.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      RepoSigningKey k;
      if (!rec::FromJSON(it->get_ref<const std::string&>(), k) && !k.Privkey.empty()) return CheckSigningKey(k);
    }
  }
  return StoreNewKey(slug);
}

global::Result<RepoSigningKey> PluginRepoApp::RotateRepoSigningKey(std::uint64_t repo_id, const std::string& slug) {
  global::Result<RepoSigningKey> k = global::Error::New("not rotated");
  {
    std::lock_guard lock(keys_mu_);
    k = StoreNewKey(slug);
  }
  if (k.ok()) BumpRepoSeq(db::MainDB(), repo_id);
  return k;
}

// ---------------------------------------------------------------- sequence

void PluginRepoApp::BumpRepoSeq(const db::DB& h, std::uint64_t repo_id) {
  const global::Time now = global::Time::Now().UTC();
  (void)h.Exec(
      "UPDATE plugin_repo_repos SET index_seq = index_seq + 1, index_issued_at = ?, updated_at = ? WHERE id = ?",
      {now, now, repo_id});
}

void PluginRepoApp::BumpRepoSeqByEntry(const db::DB& h, std::uint64_t entry_id) {
  auto links = h.Find<RepoAssociation>("repo_plugin_entry_id = ?", {entry_id});
  if (!links.ok()) return;
  for (const RepoAssociation& a : *links) BumpRepoSeq(h, a.RepoPluginRepoID);
}

// ---------------------------------------------------------------- index

global::Result<RepoIndex> PluginRepoApp::BuildRepoIndex(const db::DB& h, const std::string& slug,
                                                        const std::string& base_url) {
  auto repo = h.First<RepoPluginRepo>("slug = ? AND deleted_at IS NULL", {slug});
  if (!repo.ok()) return global::Errorf("repo not found: %w", repo.error());
  RepoIndex idx;
  idx.RepoName = repo->Name;
  idx.Seq = repo->IndexSeq;
  idx.IssuedAt = IndexTime(repo->IndexIssuedAt);
  auto authors = h.Find<RepoAuthorKey>("plugin_repo_id = ?", {repo->ID}, {.order = "id"});
  if (authors.ok() && !authors->empty()) {
    std::map<std::string, IndexAuthor> m;
    for (const RepoAuthorKey& a : *authors) {
      m[a.KeyID] = {.Pubkey = a.Pubkey,
                    .Name = a.Name,
                    .KeyVersion = a.KeyVersion,
                    .MinKeyVersion = a.MinKeyVersion,
                    .Revoked = a.Revoked};
    }
    idx.Authors = std::move(m);
  }
  auto entries = h.Find<RepoPluginEntry>(
      "active = ? AND deleted_at IS NULL AND id IN (SELECT repo_plugin_entry_id FROM plugin_repo_associations WHERE "
      "repo_plugin_repo_id = ?)",
      {true, repo->ID}, {.order = "id"});
  if (!entries.ok()) entries = std::vector<RepoPluginEntry>{};
  for (RepoPluginEntry& e : *entries) {
    auto releases =
        h.Find<RepoPluginRelease>("plugin_entry_id = ? AND deleted_at IS NULL", {e.ID}, {.order = "id"});
    if (!releases.ok() || releases->empty()) continue;
    IndexPlugin p;
    for (const RepoPluginRelease& r : *releases) {
      p.Releases.push_back({.Version = r.Version,
                            .WasmInstallURL = base_url + "/" + slug + "/files/" + r.Sha256,
                            .ReleaseDate = IndexTime(r.ReleaseDate),
                            .Sha256 = r.Sha256,
                            .Channel = r.Channel,
                            .Yanked = r.Yanked,
                            .Changelog = r.Changelog,
                            .Ticket = r.Ticket,
                            .TicketSig = r.TicketSig});
    }
    p.Meta = {.PluginID = e.PluginID,
              .Name = e.Name,
              .AppID = e.AppID,
              .Category = e.Category,
              .Description = e.Description,
              .Author = e.Author,
              .Version = LatestVersion(p.Releases),
              .Repository = e.Repository,
              .Tags = std::move(e.Tags),
              .Contacts = std::move(e.Contacts),
              .Resources = std::move(e.Resources),
              .Features = std::move(e.Features),
              .Chain = ""};
    idx.Plugins.push_back(std::move(p));
  }
  return idx;
}

global::Result<SignedIndex> PluginRepoApp::MarshalSignedIndex(const db::DB& h, const std::string& slug,
                                                              const std::string& base_url) {
  auto repo = h.First<RepoPluginRepo>("slug = ? AND deleted_at IS NULL", {slug});
  if (!repo.ok()) return global::Errorf("repo not found: %w", repo.error());
  auto key = GetOrCreateRepoSigningKey(slug);
  if (!key.ok()) return global::Errorf("load repo signing key: %w", key.error());
  // Whatever the index shows moves the sequence (or, for a new key, the
  // key id), so a document made for the same four is the same document.
  IndexKey cache_key{repo->ID, base_url, repo->IndexSeq, key->KeyID};
  {
    std::lock_guard lock(index_mu_);
    if (auto it = signed_.find(cache_key); it != signed_.end()) return it->second;
  }
  auto idx = BuildRepoIndex(h, slug, base_url);
  if (!idx.ok()) return idx.error();
  // The row read by the build may be newer than the one the key names.
  std::get<2>(cache_key) = idx->Seq;
  SignedIndex out;
  out.bytes = rec::ToJSON(*idx);
  auto sig = SignIndexBytes(*key, out.bytes);
  if (!sig.ok()) return sig.error();
  out.signature = std::move(sig).value();
  out.key_id = key->KeyID;
  std::lock_guard lock(index_mu_);
  if (signed_.size() >= kMaxSignedIndexes) signed_.clear();
  signed_[cache_key] = out;
  return out;
}

}  // namespace plugin_repo
