#pragma once
// Storing an uploaded plugin file under its digest, shared by the owner's
// and the developers' upload routes.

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
  std::string_view sentence;
  global::Error cause;
  bool ok() const { return code == 0; }
};

struct UploadOptions {
  /// A row whose file has vanished from disk is dropped and the content
  /// stored again; otherwise the row answers "exists".
  bool restore_vanished = false;
};

/// TMPDIR, else "/tmp".
std::string SystemTempDir();

/// Writes `data` into a fresh mkstemp file (mode 0600) in `tmp_dir`
/// while hashing it, then moves it to "<files>/<sha256>.wasm" and records
/// the RepoFile. Content already recorded is answered as existing and
/// nothing is written. Of two uploads of identical content that race, the
/// one whose row insert fails answers "exists" and leaves the other's file.
UploadOutcome StoreUpload(const db::DB& h, std::string_view data, const std::string& tmp_dir, UploadOptions opts);

}  // namespace plugin_repo
