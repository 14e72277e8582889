#pragma once
// Storing an uploaded plugin file under its digest, shared by the owner's
// and the developers' upload routes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace plugin_repo {

/// The reply of both upload routes.
struct UploadResult {
  bool Exists = false;
  std::int64_t FileSize = 0;
  std::string Sha256;
  static void Describe(rec::Record<UploadResult>& r);
};

/// The result, or the failure's code and sentence with the cause behind it.
struct UploadOutcome {
  UploadResult result;
  int code = 0;
  std::string sentence;
  global::Error cause;
  bool ok() const { return code == 0; }
};

struct UploadOptions {
  /// A row whose file has vanished from disk is dropped and the content
  /// stored again; otherwise the row answers "exists".
  bool restore_vanished = false;
  /// The user the new file counts against.
  std::uint64_t uploader = 0;
  /// Bytes the stored files of `uploader`, and of everybody, may take
  /// with this one; 0: no bound.
  std::int64_t user_quota = 0;
  std::int64_t total_quota = 0;
};

/// Files no release references, no pending submission names and that were
/// stored more than this long ago are removed by the daily purge.
inline constexpr auto kUnreferencedFileAge = std::chrono::hours(24);

/// TMPDIR, else "/tmp".
std::string SystemTempDir();

/// Refuses bytes that are not a WebAssembly module within the runtime's
/// limits (code 1009) before anything is written; new content that would
/// take its uploader or the whole store past a quota is refused (code
/// 1009) before it is placed. Otherwise writes `data` into a fresh mkstemp file (mode 0600) in `tmp_dir`
/// while hashing it, then moves it to "<files>/<sha256>.wasm" and records
/// the RepoFile. Content already recorded is answered as existing and
/// nothing is written. Of two uploads of identical content that race, the
/// one whose row insert fails answers "exists" and leaves the other's file.
UploadOutcome StoreUpload(const db::DB& h, std::string_view data, const std::string& tmp_dir, UploadOptions opts);

/// Removes the stored files (rows and files) that nothing refers to any
/// more and that are older than kUnreferencedFileAge by the default clock;
/// returns how many went.
std::int64_t SweepUnreferencedFiles(const db::DB& h);

}  // namespace plugin_repo
