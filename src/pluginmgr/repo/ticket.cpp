// Release tickets, the release check, the latest-release choice and the
// hashed download of a release file.

#include "pluginmgr/repo/ticket.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "global/format.hpp"
#include "global/semver.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

void Ticket::Describe(rec::Record<Ticket>& r) {
  r.Name("pluginmgr.Ticket");
  r.Field("V", &Ticket::V).Json("v");
  r.Field("PluginID", &Ticket::PluginID).Json("pluginId");
  r.Field("Version", &Ticket::Version).Json("version");
  r.Field("Sha256", &Ticket::Sha256).Json("sha256");
  r.Field("KeyID", &Ticket::KeyID).Json("keyId");
  r.Field("KeyVersion", &Ticket::KeyVersion).Json("keyVersion");
  r.Field("IssuedAt", &Ticket::IssuedAt).Json("issuedAt");
}

namespace {

void AppendCanonicalString(std::string& out, std::string_view raw) {
  const std::string s = json::ValidUTF8(raw);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (b < 0x20) {
      out += "\\u00";
      crypto::AppendHexByte(out, b);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(b);
  }
  out += '"';
}

global::Error Removed(const std::string& path, global::Error err) {
  std::error_code ec;
  fs::remove(path, ec);
  return err;
}

}  // namespace

std::string CanonicalJSON(const json::Value& v) {
  std::string out;
  json::AppendValueWith(out, v, {.text = &AppendCanonicalString});
  return out;
}

std::string CanonicalJSON(const Ticket& t) { return CanonicalJSON(rec::ToValue(t)); }

global::Error VerifyTicket(const std::string& author_pubkey, const Ticket& ticket, const std::string& signature_b64) {
  auto sig = codec::Base64Decode(signature_b64, codec::kStdEncoding);
  if (!sig.ok()) return global::Errorf("decode ticket signature: %w", sig.error());
  if (sig->size() != crypto::kEd25519SignatureSize) {
    return global::Errorf("invalid ticket signature length: %d", sig->size());
  }
  if (!crypto::Ed25519Verify(author_pubkey, CanonicalJSON(ticket), *sig)) {
    return global::Error::New("ticket signature verification failed");
  }
  return {};
}

global::Result<VerifiedInstall> VerifyRelease(const PluginRepoIndex& index, const std::string& plugin_id,
                                              const std::string& version, const std::optional<TrustedRepo>& trusted,
                                              const PluginRepoItemAsset& release) {
  if (release.Ticket.empty() || release.TicketSig.empty()) return global::Error::New("release has no signed ticket");
  Ticket t;
  if (auto err = rec::FromJSON(release.Ticket, t); err) return global::Errorf("parse ticket: %w", err);
  if (trusted && !trusted->PinnedAuthors.empty()) {
    auto pinned = trusted->PinnedAuthors.find(plugin_id);
    if (pinned != trusted->PinnedAuthors.end() &&
        std::find(pinned->second.begin(), pinned->second.end(), t.KeyID) == pinned->second.end()) {
      return global::Errorf("ticket keyId %s is not in the pinned author set for %s (author key changed — re-confirm)",
                            t.KeyID, plugin_id);
    }
  }
  if (!index.Authors) return global::Error::New("ticket present but index has no authors map");
  auto author = index.Authors->find(t.KeyID);
  if (author == index.Authors->end()) return global::Errorf("ticket keyId %s not found in index authors", t.KeyID);
  if (author->second.Revoked) return global::Errorf("author key %s is revoked", t.KeyID);
  if (t.KeyVersion < author->second.MinKeyVersion) {
    return global::Errorf("ticket keyVersion %d < minKeyVersion %d for %s", t.KeyVersion, author->second.MinKeyVersion,
                          t.KeyID);
  }
  auto key = codec::Base64Decode(author->second.Pubkey, codec::kStdEncoding);
  if (!key.ok()) return global::Errorf("decode author pubkey: %w", key.error());
  if (key->size() != crypto::kEd25519PublicKeySize) {
    return global::Errorf("invalid author pubkey length: %d", key->size());
  }
  if (auto err = VerifyTicket(*key, t, release.TicketSig); err) return global::Errorf("author ticket signature: %w", err);
  if (t.PluginID != plugin_id) {
    return global::Errorf("ticket pluginId %q != expected %q (cross-plugin swap)", t.PluginID, plugin_id);
  }
  if (t.Version != version) return global::Errorf("ticket version %q != expected %q", t.Version, version);
  if (t.Sha256 != release.Sha256) {
    return global::Errorf("ticket sha256 %q != asset sha256 %q", t.Sha256, release.Sha256);
  }
  return VerifiedInstall{.AuthorName = author->second.Name,
                         .AuthorKeyID = t.KeyID,
                         .RepoKeyID = "",
                         .Sha256 = release.Sha256,
                         .Signed = true};
}

std::optional<PluginRepoItemAsset> PickLatestRelease(const std::vector<PluginRepoItemAsset>& releases) {
  std::optional<PluginRepoItemAsset> best;
  std::optional<global::Semver> best_version;
  for (const auto& r : releases) {
    if (r.Yanked) continue;
    if (!r.Channel.empty() && r.Channel != "stable") continue;
    auto v = global::ParseSemver(r.Version);
    if (!v.ok()) continue;
    if (!best_version || global::CompareSemver(*v, *best_version) > 0) {
      best = r;
      best_version = *v;
    }
  }
  return best;
}

bool IsVersionNewer(const std::string& current, const std::string& candidate) {
  auto cur = global::ParseSemver(current);
  auto cand = global::ParseSemver(candidate);
  if (!cur.ok() || !cand.ok()) return false;
  return global::CompareSemver(*cand, *cur) > 0;
}

global::Result<std::string> DownloadRepoArtifactToTemp(const context::Context& ctx, const std::string& prefix,
                                                       const std::string& suffix, const std::string& url,
                                                       const std::string& sha256,
                                                       const std::optional<RepoCredentials>& creds) {
  if (url.empty()) return global::Errorf("failed to create request: %w", global::Error::New("empty URL"));
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return global::Errorf("failed to create temp file: %s", ec.message());
  std::string name = (dir / (prefix + "XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return global::Errorf("failed to create temp file: %s", std::strerror(errno));
  const std::string path = name;

  crypto::Sha256Stream hash;
  global::Error write_err;
  httpclient::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.max_response_bytes = kMaxReleaseBytes;
  req.should_abort = [&ctx] { return ctx.IsDone(); };
  req.body_sink = [&](std::string_view chunk) -> global::Error {
    hash.Update(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_err = global::Errorf("failed to write temp file: %s", std::strerror(errno));
        return write_err;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  SignRequestWithCredentials(req, creds);
  auto res = RepoDownloadClient().Send(std::move(req));
  const bool closed = ::close(fd) == 0;
  if (write_err) return Removed(path, write_err);
  if (!res.ok()) return Removed(path, global::Errorf("failed to download: %w", res.error()));
  if (res->status_code < 200 || res->status_code > 299) {
    return Removed(path, global::Errorf("unexpected status code %d", res->status_code));
  }
  if (!closed) return Removed(path, global::Errorf("failed to write temp file: %s", std::strerror(errno)));
  if (!sha256.empty()) {
    const std::string got = hash.FinishHex();
    if (got != sha256) return Removed(path, global::Errorf("sha256 mismatch: expected %s, got %s", sha256, got));
  }
  return path;
}

}  // namespace pluginmgr
