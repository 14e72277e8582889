#pragma once
// Re-sealing of every encrypted setting when the master secret changes, and
// the per-value rule that every part's rotation step follows.

#include <string>
#include <string_view>

#include "enc/enc.hpp"
#include "global/error.hpp"
#include "global/package_log.hpp"

namespace conf {

/// What re-sealing one value did.
enum class ResealOutcome {
  kAlreadyNew,  // opens under the new key: moved by an earlier run, kept as stored
  kResealed,    // opened under the old key and is now sealed under the new one
  kUnreadable,  // opens under neither key: kept as stored
};

struct Resealed {
  ResealOutcome outcome = ResealOutcome::kUnreadable;
  /// The value to store: the new sealing for kResealed, else the input.
  std::string value;
  /// For kUnreadable, why the old key did not open it (for the log).
  global::Error why;
};

/// Re-seals one stored value for a change of master secret, so that a step
/// run again after it stopped halfway finishes the job: a value that opens
/// under `new_key` is kept, one that opens under `old_key` is sealed under
/// `new_key`, one that opens under neither is kept and reported as
/// unreadable. A missing encryptor opens nothing. Fails only when sealing
/// under `new_key` fails. Thread-safe.
global::Result<Resealed> Reseal(const enc::EncryptorPtr& old_key, const enc::EncryptorPtr& new_key,
                                std::string_view sealed);

/// What one rotation step did with its values.
struct ResealCounts {
  int resealed = 0;
  int already_new = 0;
  int unreadable = 0;

  void Add(ResealOutcome outcome);
};

/// The logger every package's secret rotation step writes to: its lines
/// carry the tag "rotation" whichever package writes them, so that one
/// rotation reads as one story in the log.
inline const logging::Logger& RotationLog() { return logging::PackageLogger<"rotation">(); }

/// Logs the summary of a finished rotation step of `part` ("conf",
/// "externalapi", ...) with the rotation logger: the info line "<part>: re-encrypted %d
/// value(s), skipped %d undecryptable", an info line with the values that
/// were already under the new secret when there are any, and one warning
/// line with the number of values that open under neither secret when there
/// are any.
void LogRotationCounts(std::string_view part, const ResealCounts& counts);

/// Re-seals every sealed settings value of every app and user from the old
/// encryptors of `rotation` to the new ones (see `Reseal`), in one
/// transaction of the main database; a row is written only when one of its
/// values changed. After the commit every store's cache is emptied. On
/// failure nothing of the run is stored and the caches stay, and the step
/// can simply be run again. Meant for the rotation command, which runs
/// alone.
global::Error RotateEncryption(const enc::Rotation& rotation);

}  // namespace conf
