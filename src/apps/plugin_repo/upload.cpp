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

#include "apps/plugin_repo/plugin_repo.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "global/format.hpp"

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

UploadOutcome Failed(int code, std::string_view sentence, global::Error cause = {}) {
  return {.code = code, .sentence = sentence, .cause = std::move(cause)};
}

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
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0755);
  if (ec) return Failed(global::kCodeInternal, "Failed to create files directory.", global::Errorf("%s", ec.message()));
  if (auto err = PlaceFile(tmp.path, dest)) return Failed(global::kCodeInternal, "Failed to save uploaded file.", err);
  if (std::error_code gone; !fs::exists(tmp.path, gone)) tmp.path.clear();
  RepoFile rec{.Sha256 = sha, .FilePath = dest, .FileSize = size, .CreatedAt = global::Time::Now().UTC()};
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

}  // namespace plugin_repo
