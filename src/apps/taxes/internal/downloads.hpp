#pragma once
// The files the report routes offer for download (entry exports, document
// archives): written into one private folder of the app below the
// system's temporary directory, each file created anew (never through an
// existing name or link) and readable by the owner only, then registered
// with the expiring-download registry, whose sweep deletes it when its
// time is over.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace taxes::internal {

/// How long an export or archive link works.
inline constexpr std::chrono::minutes kDownloadTTL{30};

/// A download offered for `name`.
struct Offered {
  std::string url;       // "/pubrest/dl/<id>"
  std::string filename;  // the name the browser is offered
};

/// Which step of `Offer` failed.
enum class OfferStep { kNone, kSave, kLink };

struct OfferResult {
  Offered offered;
  OfferStep failed = OfferStep::kNone;
  global::Error err;
};

/// The app's downloads: its private folder and the number that keeps the
/// names of its files apart. Safe for concurrent use.
class Downloads {
 public:
  /// The private folder (mode 0700, made on first use, made again when it
  /// is gone or no longer a folder of ours).
  global::Result<std::string> Dir();

  /// Creates a new file holding `bytes` in the private folder, mode 0600,
  /// with O_EXCL and O_NOFOLLOW; a number counted per app before `name`
  /// keeps two files of one second apart. The file's path; nothing stays on
  /// failure.
  global::Result<std::string> WritePrivateFile(std::string_view name, std::string_view bytes);

  /// WritePrivateFile and then the registration for kDownloadTTL; a file
  /// whose registration fails is deleted again.
  OfferResult Offer(const std::string& name, std::string_view bytes);

 private:
  std::mutex dir_mu_;
  std::string dir_;  // guarded by dir_mu_
  std::atomic<std::uint64_t> seq_{0};
};

/// The time stamp of export file names: the server's local time as
/// yyyyMMdd_HHmmss.
std::string FileStamp();

}  // namespace taxes::internal
