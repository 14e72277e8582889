// Uploaded plugin files: one file per distinct content, named by its
// SHA-256, shared by every repository.
#include "apps/plugin_repo/internal/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "wasm/binary.hpp"

namespace plugin_repo {
namespace {

namespace fs = std::filesystem;

// Removes a file on every path out of the upload.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts the finished temporary file at `dest`: a rename when both sit on
// one file system, else a copy into the files directory renamed into place,
// so that a reader never sees half a file under its digest.
global::Error PlaceFile(const std::string& tmp, const std::string& dest) {
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (!ec) {
    ::chmod(dest.c_str(), 0644);
    return {};
  }
  std::string part = dest + ".part-XXXXXX";
  const int fd = ::mkstemp(part.data());
  if (fd < 0) return global::Errorf("create %s: %s", part, std::strerror(errno));
  ::close(fd);
  fs::copy_file(tmp, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, dest, ec);
  if (ec) {
    ::unlink(part.c_str());
    return global::Errorf("copy to %s: %s", dest, ec.message());
  }
  ::chmod(dest.c_str(), 0644);
  return {};
}

UploadOutcome Failed(int code, std::string sentence, global::Error cause = {}) {
  return {.code = code, .sentence = std::move(sentence), .cause = std::move(cause)};
}

// Serialises the quota check with the insert that it allows, so parallel
// uploads cannot each pass a check that together they break.
std::mutex& QuotaMutex() {
  static std::mutex m;
  return m;
}

global::Result<std::int64_t> StoredBytes(const db::DB& h, std::optional<std::uint64_t> uploader) {
  // SUM of a BIGINT is NUMERIC on PostgreSQL: cast back to read an integer.
  static constexpr const char* kSum = "SELECT CAST(COALESCE(SUM(file_size), 0) AS BIGINT) FROM plugin_repo_files";
  auto rows = uploader ? h.Query(std::string(kSum) + " WHERE uploaded_by = ?", {*uploader}) : h.Query(kSum);
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return std::int64_t{0};
  return rows->rows[0][0].Int();
}

constexpr std::int64_t kMiB = 1024 * 1024;

UploadOutcome Stored(bool exists, std::int64_t size, std::string sha) {
  return {.result = {.Exists = exists, .FileSize = size, .Sha256 = std::move(sha)}};
}

}  // namespace

void UploadResult::Describe(rec::Record<UploadResult>& r) {
  r.Name("plugin_repo.uploadResult");
  r.Field("Exists", &UploadResult::Exists).Json("exists");
  r.Field("FileSize", &UploadResult::FileSize).Json("fileSize");
  r.Field("Sha256", &UploadResult::Sha256).Json("sha256");
}

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

UploadOutcome StoreUpload(const db::DB& h, std::string_view data, const std::string& tmp_dir, UploadOptions opts) {
  // Only what the plugin runtime would load is kept.
  if (auto err = wasm::CheckLimits(data)) {
    return Failed(global::kCodeInvalidInput, "The file is not a valid WebAssembly module.", err);
  }
  // The temporary name is ours alone (mkstemp, mode 0600), never the
  // client's file name.
  TempFile tmp;
  tmp.path = tmp_dir + "/plugin-upload-XXXXXX";
  tmp.fd = ::mkstemp(tmp.path.data());
  if (tmp.fd < 0) {
    const int err = errno;
    tmp.path.clear();
    return Failed(global::kCodeInternal, "Failed to create temp file.",
                  global::Errorf("mkstemp in %s: %s", tmp_dir, std::strerror(err)));
  }
  crypto::Sha256Stream hash;
  constexpr std::size_t kChunk = 1 << 16;
  std::string_view rest = data;
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, kChunk);
    hash.Update(piece);
    if (!WriteAll(tmp.fd, piece)) {
      return Failed(global::kCodeInternal, "Failed to read uploaded file.",
                    global::Errorf("write %s: %s", tmp.path, std::strerror(errno)));
    }
    rest.remove_prefix(piece.size());
  }
  std::string sha = hash.FinishHex();
  const auto size = static_cast<std::int64_t>(data.size());
  const std::string dir = PluginRepoApp::FilesDir();
  const std::string dest = dir + "/" + sha + ".wasm";
  if (auto known = h.First<RepoFile>("sha256 = ?", {sha}); known.ok()) {
    std::error_code ec;
    if (!opts.restore_vanished || fs::exists(dest, ec)) return Stored(true, known->FileSize, std::move(sha));
    // The row outlived its file: store the content again.
    (void)h.DeleteWhere<RepoFile>("id = ?", {known->ID});
  }
  ::close(tmp.fd);
  tmp.fd = -1;
  std::lock_guard quota_lock(QuotaMutex());
  if (opts.user_quota > 0) {
    auto used = StoredBytes(h, opts.uploader);
    if (!used.ok()) return Failed(global::kCodeInternal, "Failed to record uploaded file.", used.error());
    if (*used + size > opts.user_quota) {
      return Failed(global::kCodeInvalidInput,
                    global::Sprintf("Upload refused: your stored plugin files would pass your quota of %d MB.",
                                    opts.user_quota / kMiB));
    }
  }
  if (opts.total_quota > 0) {
    auto used = StoredBytes(h, std::nullopt);
    if (!used.ok()) return Failed(global::kCodeInternal, "Failed to record uploaded file.", used.error());
    if (*used + size > opts.total_quota) {
      return Failed(global::kCodeInvalidInput,
                    global::Sprintf("Upload refused: the stored plugin files would pass the limit of %d MB.",
                                    opts.total_quota / kMiB));
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0755);
  if (ec) return Failed(global::kCodeInternal, "Failed to create files directory.", global::Errorf("%s", ec.message()));
  if (auto err = PlaceFile(tmp.path, dest)) return Failed(global::kCodeInternal, "Failed to save uploaded file.", err);
  if (std::error_code gone; !fs::exists(tmp.path, gone)) tmp.path.clear();
  RepoFile rec{.Sha256 = sha,
               .FilePath = dest,
               .FileSize = size,
               .UploadedBy = opts.uploader,
               .CreatedAt = global::Time::Now().UTC()};
  if (auto err = h.Insert(rec)) {
    // The same bytes recorded by a parallel upload: the file it recorded is
    // this file, and stays.
    if (auto known = h.First<RepoFile>("sha256 = ?", {sha}); known.ok()) {
      return Stored(true, known->FileSize, std::move(sha));
    }
    ::unlink(dest.c_str());
    return Failed(global::kCodeInternal, "Failed to record uploaded file.", err);
  }
  return Stored(false, size, std::move(sha));
}

std::int64_t SweepUnreferencedFiles(const db::DB& h) {
  const global::Time cutoff = global::Time::Now().UTC().Add(-kUnreferencedFileAge);
  // A release (live, yanked or marked deleted) refers to its file by
  // digest, and so does a publish submission still waiting for review.
  auto unused = h.Find<RepoFile>(
      "created_at < ? AND sha256 NOT IN (SELECT sha256 FROM plugin_repo_releases WHERE sha256 IS NOT NULL) "
      "AND sha256 NOT IN (SELECT sha256 FROM plugin_repo_submissions WHERE status = 'pending' AND sha256 IS NOT "
      "NULL)",
      {cutoff});
  if (!unused.ok()) {
    Log().Errorf("failed to find unreferenced files: %v", unused.error());
    return 0;
  }
  const std::string dir = PluginRepoApp::FilesDir();
  std::int64_t removed = 0;
  for (const RepoFile& f : *unused) {
    auto n = h.DeleteWhere<RepoFile>("id = ?", {f.ID});
    if (!n.ok() || *n == 0) continue;
    // The file by its digest in our own directory, never a path the row holds.
    std::error_code ec;
    fs::remove(dir + "/" + f.Sha256 + ".wasm", ec);
    ++removed;
  }
  return removed;
}

}  // namespace plugin_repo
