#pragma once
// Download links: a file of a task's workspace copied into the app's
// "shared" directory and served under a random token for a limited time,
// optionally a limited number of times, within a per-user quota. Only the
// token's SHA-256 is stored.
//
//   ShareService svc(store.DB(), files::AppDataDir(kAppID, {"shared"}), ShareLimitsFromSettings);
//   auto link = svc.Mint(c, user, task, workspace, "dist/app.apk", "", "2h", 0);
//   auto row = svc.Lookup(token);  ...  svc.Consume(*row);  svc.Open(*row);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "files/confined.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace agents {

/// One link (table "agent_shared_files").
struct AgentSharedFile {
  std::uint64_t ID = 0;
  std::string TokenHash;
  std::uint64_t UserID = 0;
  std::string SessionID;
  std::string WorkspacePath;
  std::string Filename;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string ContentType;
  std::string StoragePath;
  std::int64_t MaxDownloads = 0;
  std::int64_t DownloadCount = 0;
  std::optional<global::Time> LastDownloadAt;
  global::Time CreatedAt;
  global::Time ExpiresAt;
  std::optional<global::Time> RevokedAt;
  static void Describe(rec::Record<AgentSharedFile>& r);
};

struct ShareLimits {
  std::chrono::nanoseconds DefaultTTL{std::chrono::hours(24)};
  std::chrono::nanoseconds MaxTTL{std::chrono::hours(168)};
  std::int64_t MaxFile = std::int64_t{2048} << 20;
  std::int64_t Quota = std::int64_t{10240} << 20;
  std::string PublicBase;
};

struct SharedLink {
  std::string URL;
  bool Absolute = false;
  std::string Filename;
  std::int64_t Size = 0;
  std::string SHA256;
  global::Time ExpiresAt;
  json::Value ToJSON() const;
};

/// "link not found" and "no longer available" of Lookup and Consume.
extern const global::Error ErrShareNotFound;
extern const global::Error ErrShareUnavailable;

/// A duration text of numbers with units ns, us, µs, ms, s, m, h ("1h30m").
global::Result<std::chrono::nanoseconds> ParseShareDuration(std::string_view text);
/// "%d B" below 1024, else "%.1f %ciB".
std::string HumanBytes(std::int64_t n);
/// The last path element of the trimmed name (backslashes as slashes,
/// control characters dropped); `fallback` for an empty one, ".", ".." or "/".
std::string SanitizeShareName(std::string_view name, std::string_view fallback);
/// The media type of a filename: apk, pdf and zip by name, others from
/// `mime_types` (the text of /etc/mime.types), else application/octet-stream.
std::string ShareContentType(std::string_view filename, std::string_view mime_types);
/// 64 lower-case hex digits of the token's SHA-256.
std::string ShareTokenHash(std::string_view token);
/// The limits from the app's global "share.*" settings, read afresh.
ShareLimits ShareLimitsFromSettings();

class ShareService {
 public:
  ShareService(db::DB h, std::string dir, std::function<ShareLimits()> limits)
      : h_(std::move(h)), dir_(std::move(dir)), limits_(std::move(limits)) {}

  global::Error Migrate() const;
  /// Copies `path` (beneath `root`) and stores a new link; the texts of the
  /// refusals are meant for the agent that asked.
  global::Result<SharedLink> Mint(const context::Context& c, std::uint64_t user, const std::string& session,
                                  const std::string& root, const std::string& path, const std::string& filename,
                                  const std::string& ttl, std::int64_t max_downloads) const;
  /// The active link of a token.
  global::Result<AgentSharedFile> Lookup(std::string_view token) const;
  /// Counts one download in one conditional update.
  global::Error Consume(const AgentSharedFile& row) const;
  /// The stored copy, opened for reading.
  global::Result<files::UniqueFd> Open(const AgentSharedFile& row) const;
  global::Result<std::int64_t> OutstandingBytes(std::uint64_t user) const;
  /// Newest first; `limit` > 0 caps the count.
  global::Result<std::vector<AgentSharedFile>> List(std::uint64_t user, int limit) const;
  /// False (no error) when the user has no unrevoked link of that ID.
  global::Result<bool> Revoke(std::uint64_t user, std::uint64_t id) const;
  /// Deletes links expired by now, copies first; how many went.
  global::Result<std::int64_t> SweepExpired() const;
  const std::string& Dir() const { return dir_; }

 private:
  void RemoveCopy(const std::string& name) const;
  db::DB h_;
  std::string dir_;
  std::function<ShareLimits()> limits_;
};

}  // namespace agents
