// The download-link service: the copy, the token and its hash, the quota,
// the one-statement download count, revocation and the sweep.

#include "apps/agents/share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/agents/settings.hpp"
#include "codec/base64.hpp"
#include "codec/percent.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "db/schema.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace agents {

const global::Error ErrShareNotFound = global::Error::New("download link not found");
const global::Error ErrShareUnavailable = global::Error::New("download link is no longer available");

void AgentSharedFile::Describe(rec::Record<AgentSharedFile>& r) {
  r.Name("agents.AgentSharedFile").Table("agent_shared_files");
  r.Field("ID", &AgentSharedFile::ID).Column("id").PrimaryKey().AutoIncrement();
  r.Field("TokenHash", &AgentSharedFile::TokenHash).Column("token_hash").Size(64).UniqueIndex("idx_agent_shared_token");
  r.Field("UserID", &AgentSharedFile::UserID).Column("user_id").Index("idx_agent_shared_user");
  r.Field("SessionID", &AgentSharedFile::SessionID).Column("session_id").Size(64);
  r.Field("WorkspacePath", &AgentSharedFile::WorkspacePath).Column("workspace_path").Type("TEXT");
  r.Field("Filename", &AgentSharedFile::Filename).Column("filename").Size(255);
  r.Field("Size", &AgentSharedFile::Size).Column("size");
  r.Field("SHA256", &AgentSharedFile::SHA256).Column("sha256").Size(64);
  r.Field("ContentType", &AgentSharedFile::ContentType).Column("content_type").Size(127);
  r.Field("StoragePath", &AgentSharedFile::StoragePath).Column("storage_path").Size(255);
  r.Field("MaxDownloads", &AgentSharedFile::MaxDownloads).Column("max_downloads");
  r.Field("DownloadCount", &AgentSharedFile::DownloadCount).Column("download_count");
  r.Field("LastDownloadAt", &AgentSharedFile::LastDownloadAt).Column("last_download_at");
  r.Field("CreatedAt", &AgentSharedFile::CreatedAt).Column("created_at");
  r.Field("ExpiresAt", &AgentSharedFile::ExpiresAt).Column("expires_at").Index("idx_agent_shared_expires");
  r.Field("RevokedAt", &AgentSharedFile::RevokedAt).Column("revoked_at");
}

json::Value SharedLink::ToJSON() const {
  return {{"url", URL},   {"absolute", Absolute}, {"filename", Filename},
          {"size", Size}, {"sha256", SHA256},     {"expiresAt", ExpiresAt.Format(global::kRFC3339)}};
}

global::Result<std::chrono::nanoseconds> ParseShareDuration(std::string_view text) {
  const auto bad = global::Errorf("invalid duration %q", std::string(text));
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad;
    s.remove_prefix(i);
    static constexpr std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 6e10}, {"h", 3.6e12}};
    long double unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (s.starts_with(name) && (name.size() > 1 || s.size() == 1 || !(s[1] == 's'))) {
        unit = ns;
        s.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return bad;
    total += (whole + frac / scale) * unit;
    if (total > 9.2e18L) return bad;
  }
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string HumanBytes(std::int64_t n) {
  if (n < 1024) return global::Sprintf("%d B", n);
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return global::Sprintf("%.1f %siB", static_cast<double>(n) / static_cast<double>(div), std::string(1, "KMGTPE"[exp]));
}

std::string SanitizeShareName(std::string_view name, std::string_view fallback) {
  std::string s;
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) continue;  // never into a header
    s.push_back(ch == '\\' ? '/' : ch);
  }
  const auto b = s.find_first_not_of(" \t");
  s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t") - b + 1);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (auto slash = s.rfind('/'); slash != std::string::npos && s != "/") s = s.substr(slash + 1);
  if (s.empty() || s == "." || s == ".." || s == "/") return std::string(fallback);
  if (s.size() > 255) s = s.substr(s.size() - 255);
  return s;
}

std::string ShareContentType(std::string_view filename, std::string_view mime_types) {
  const auto slash = filename.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "apk") return "application/vnd.android.package-archive";
  if (ext == "pdf") return "application/pdf";
  if (ext == "zip") return "application/zip";
  if (ext.empty()) return "application/octet-stream";
  std::istringstream in{std::string(mime_types)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, e;
    if (!(words >> type)) continue;
    while (words >> e)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string ShareTokenHash(std::string_view token) { return crypto::Sha256Hex(token); }

namespace {

std::chrono::nanoseconds DurationSetting(const conf::TextKey& key, std::chrono::nanoseconds fallback) {
  std::string t = conf::Instance(kAppID).Get(0, key);
  const auto b = t.find_first_not_of(" \t\r\n");
  t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  auto d = ParseShareDuration(t);
  return d.ok() && d->count() > 0 ? *d : fallback;
}

std::string ReadMimeTypes() {
  std::ifstream in("/etc/mime.types");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

global::Result<std::string> NewToken() {
  std::uint8_t b[32];
  if (!crypto::RandomBytes(b)) return global::Error::New("no random bytes for a download token");
  return codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b), codec::kRawURLEncoding);
}

}  // namespace

ShareLimits ShareLimitsFromSettings() {
  conf::Config& cfg = conf::Instance(kAppID);
  ShareLimits l;
  l.DefaultTTL = DurationSetting(kShareDefaultTtl, std::chrono::hours(24));
  l.MaxTTL = DurationSetting(kShareMaxTtl, std::chrono::hours(168));
  l.MaxFile = cfg.Get(0, kShareMaxFileMiB) * 1048576;
  l.Quota = cfg.Get(0, kShareQuotaMiB) * 1048576;
  std::string base = cfg.Get(0, kSharePublicBaseUrl);
  const auto b = base.find_first_not_of(" \t\r\n");
  base = b == std::string::npos ? std::string() : base.substr(b, base.find_last_not_of(" \t\r\n") - b + 1);
  while (!base.empty() && base.back() == '/') base.pop_back();
  l.PublicBase = base;
  return l;
}

global::Error ShareService::Migrate() const { return db::Migrate(h_, rec::Info<AgentSharedFile>()); }

void ShareService::RemoveCopy(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos) return;
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dir_) / name, ec);
}

global::Result<std::int64_t> ShareService::OutstandingBytes(std::uint64_t user) const {
  auto rows = h_.Query(
      "SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM agent_shared_files WHERE user_id = ? AND revoked_at IS NULL AND expires_at > ?",
      {user, global::Time::Now()});
  if (!rows.ok()) return rows.error();
  return rows->rows.empty() ? 0 : rows->rows[0][0].Int();
}

global::Result<SharedLink> ShareService::Mint(const context::Context& c, std::uint64_t user,
                                              const std::string& session, const std::string& root,
                                              const std::string& path, const std::string& filename,
                                              const std::string& ttl, std::int64_t max_downloads) const {
  const ShareLimits lim = limits_();
  std::string p = path;
  {
    const auto b = p.find_first_not_of(" \t\r\n");
    p = b == std::string::npos ? std::string() : p.substr(b, p.find_last_not_of(" \t\r\n") - b + 1);
  }
  if (p.empty() || p == ".") return global::Error::New("path must name a file inside the mounted roots");
  if (root.empty()) return global::Error::New("path must name a file inside the mounted roots");
  auto root_fd = files::OpenDirectory(root);
  if (!root_fd.ok()) return global::Errorf("cannot open %s: %w", p, root_fd.error());
  // A path inside the root by its absolute name is taken relative to it.
  std::string rel = p;
  if (!rel.empty() && rel.front() == '/') {
    const auto r = std::filesystem::path(rel).lexically_normal().lexically_relative(
        std::filesystem::path(root).lexically_normal());
    rel = r.empty() ? rel : r.string();
  }
  auto src = files::OpenBeneath(root_fd->Get(), rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!src.ok()) return global::Errorf("cannot open %s: %w", p, src.error());
  struct stat st {};
  if (::fstat(src->Get(), &st) != 0) return files::MakePathError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) return global::Errorf("%s is not a regular file", p);
  if (st.st_size > lim.MaxFile)
    return global::Errorf("file is %s; the share limit is %s (share.maxFileMiB)", HumanBytes(st.st_size),
                          HumanBytes(lim.MaxFile));
  std::chrono::nanoseconds life = lim.DefaultTTL;
  if (!ttl.empty()) {
    auto d = ParseShareDuration(ttl);
    if (!d.ok()) return global::Errorf("ttl %q is not a duration like '30m' or '24h'", ttl);
    life = *d;
  }
  auto quota_error = [&](std::int64_t outstanding) {
    return global::Errorf(
        "share quota exceeded: %s of %s already in active links — revoke one or wait for expiry (share.quotaMiB)",
        HumanBytes(outstanding), HumanBytes(lim.Quota));
  };
  auto outstanding = OutstandingBytes(user);
  if (!outstanding.ok()) return outstanding.error();
  if (*outstanding + st.st_size > lim.Quota) return quota_error(*outstanding);

  auto token = NewToken();
  if (!token.ok()) return token.error();
  auto storage = global::GenerateRandomHexE(16);
  if (!storage.ok()) return storage.error();
  const std::string name = "s_" + *storage;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0755);
  auto dir_fd = files::OpenDirectory(dir_);
  if (!dir_fd.ok()) return dir_fd.error();
  // Created exclusively: a name already there is never written through.
  auto dst = files::OpenBeneath(dir_fd->Get(), name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!dst.ok()) return dst.error();
  crypto::Sha256Stream sha;
  std::int64_t copied = 0;
  std::string buf(1 << 20, '\0');
  global::Error copy_err;
  while (!copy_err) {
    const ssize_t n = ::read(src->Get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      copy_err = files::MakePathError("read", p, errno);
      break;
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::write(dst->Get(), buf.data() + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        copy_err = files::MakePathError("write", name, errno);
        break;
      }
      put += w;
    }
    copied += n;
  }
  if (!copy_err && ::close(dst->Release()) != 0) copy_err = files::MakePathError("close", name, errno);
  if (copy_err) {
    RemoveCopy(name);
    return copy_err;
  }
  AgentSharedFile row;
  row.TokenHash = ShareTokenHash(*token);
  row.UserID = user;
  row.SessionID = session;
  row.WorkspacePath = root;
  row.Filename = SanitizeShareName(filename, std::filesystem::path(rel).filename().string());
  row.Size = copied;
  row.SHA256 = sha.FinishHex();
  row.ContentType = ShareContentType(row.Filename, ReadMimeTypes());
  row.StoragePath = name;
  row.MaxDownloads = std::max<std::int64_t>(0, max_downloads);
  row.CreatedAt = global::Time::Now();
  life = std::max<std::chrono::nanoseconds>(life, std::chrono::minutes(5));
  life = std::min(life, lim.MaxTTL);
  row.ExpiresAt = row.CreatedAt.Add(life);
  // The quota once more, with the insert, under the user's lock: two links
  // made at once cannot both pass it.
  auto err = h_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.LockInTransaction("agent_share_quota", user)) return e;
    auto rows = tx.Query("SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM agent_shared_files WHERE user_id = ? AND "
                         "revoked_at IS NULL AND expires_at > ?",
                         {user, global::Time::Now()});
    if (!rows.ok()) return rows.error();
    const std::int64_t now_out = rows->rows.empty() ? 0 : rows->rows[0][0].Int();
    if (now_out + row.Size > lim.Quota) return quota_error(now_out);
    return tx.Insert(row);
  });
  if (err) {
    RemoveCopy(name);
    return err;
  }
  SharedLink link;
  const std::string rel_url = "/pubrest/agents/share/" + *token + "/" + codec::PercentEncode(row.Filename, codec::kPathSegment);
  link.Absolute = !lim.PublicBase.empty();
  link.URL = link.Absolute ? lim.PublicBase + rel_url : rel_url;
  link.Filename = row.Filename;
  link.Size = row.Size;
  link.SHA256 = row.SHA256;
  link.ExpiresAt = row.ExpiresAt;
  return link;
}

global::Result<AgentSharedFile> ShareService::Lookup(std::string_view token) const {
  auto row = h_.First<AgentSharedFile>("token_hash = ?", {ShareTokenHash(token)});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return ErrShareNotFound;
    return row.error();
  }
  if (row->RevokedAt || !row->ExpiresAt.After(global::Time::Now())) return ErrShareUnavailable;
  return row;
}

global::Error ShareService::Consume(const AgentSharedFile& row) const {
  const global::Time now = global::Time::Now();
  auto n = h_.Exec(
      "UPDATE agent_shared_files SET download_count = download_count + 1, last_download_at = ? WHERE id = ? AND "
      "revoked_at IS NULL AND expires_at > ? AND (max_downloads = 0 OR download_count < max_downloads)",
      {now, row.ID, now});
  if (!n.ok()) return n.error();
  if (*n == 0) return ErrShareUnavailable;
  return {};
}

global::Result<files::UniqueFd> ShareService::Open(const AgentSharedFile& row) const {
  auto dir = files::OpenDirectory(dir_);
  if (!dir.ok()) return dir.error();
  return files::OpenBeneath(dir->Get(), row.StoragePath, O_RDONLY);
}

global::Result<std::vector<AgentSharedFile>> ShareService::List(std::uint64_t user, int limit) const {
  return h_.Find<AgentSharedFile>("user_id = ?", {user},
                                  {.order = "\"created_at\" DESC, \"id\" DESC", .limit = limit > 0 ? limit : 0});
}

global::Result<bool> ShareService::Revoke(std::uint64_t user, std::uint64_t id) const {
  auto row = h_.First<AgentSharedFile>("id = ? AND user_id = ? AND revoked_at IS NULL", {id, user});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return false;
    return row.error();
  }
  auto n = h_.Exec("UPDATE agent_shared_files SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                   {global::Time::Now(), id});
  if (!n.ok()) return n.error();
  RemoveCopy(row->StoragePath);
  return *n > 0;
}

global::Result<std::int64_t> ShareService::SweepExpired() const {
  auto rows = h_.Find<AgentSharedFile>("expires_at <= ?", {global::Time::Now()});
  if (!rows.ok()) return rows.error();
  std::int64_t deleted = 0;
  for (const auto& r : *rows) {
    RemoveCopy(r.StoragePath);
    auto n = h_.Exec("DELETE FROM agent_shared_files WHERE id = ?", {r.ID});
    if (!n.ok()) return global::Errorf("after %d deleted: %w", deleted, n.error());
    ++deleted;
  }
  return deleted;
}

}  // namespace agents
