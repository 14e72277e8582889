#pragma once
// The files the report routes offer for download (entry exports, document
// archives): written into one private folder of the process below the
// system's temporary directory, each file created anew (never through an
// existing name or link) and readable by the owner only, then registered
// with the expiring-download registry, whose sweep deletes it when its
// time is over.

#include <chrono>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace taxes::internal {

/// How long an export or archive link works.
inline constexpr std::chrono::minutes kDownloadTTL{30};

/// The private folder (mode 0700, made on first use, made again when it is
/// gone or no longer a folder of ours).
global::Result<std::string> DownloadDir();

/// Creates a new file holding `bytes` in the private folder, mode 0600,
/// with O_EXCL and O_NOFOLLOW; a per-process number before `name` keeps two
/// files of one second apart. The file's path; nothing stays on failure.
global::Result<std::string> WritePrivateFile(std::string_view name, std::string_view bytes);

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

/// WritePrivateFile and then the registration for kDownloadTTL; a file
/// whose registration fails is deleted again.
OfferResult Offer(const std::string& name, std::string_view bytes);

/// The time stamp of export file names: the server's local time as
/// yyyyMMdd_HHmmss.
std::string FileStamp();

}  // namespace taxes::internal
