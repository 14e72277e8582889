#pragma once
// Backup and restore of a whole instance from the command line: one archive
// with a consistent copy of the main SQLite database, the master secret, the
// data directories that path settings name and a manifest; optionally sealed
// with an age passphrase. The commands run in their own process.
//
//   backup::Env env{.in = std::cin, .out = std::cout, .store = store.get(), .version = cmd::kVersion};
//   auto err = backup::CreateBackup(ctx.backup_create, env);

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.hpp"
#include "enc/credential_store.hpp"
#include "global/error.hpp"
#include "global/time.hpp"
#include "program/keys.hpp"

namespace backup {

/// A directory taken from a path setting.
struct PathSetting {
  std::string Key;           // full settings key, e.g. "app.appdata.basedir"
  std::string OriginalPath;  // as the setting held it
  std::string BackupPath;    // "paths/" + Key
};

/// Something left out of the archive and why.
struct SkippedPath {
  std::string Path;
  std::string Reason;
};

/// manifest.json of an archive.
struct BackupManifest {
  global::Time CreatedAt;
  std::string Version;
  std::string DatabaseType = "sqlite";
  std::vector<PathSetting> PathSettings;
  std::vector<std::string> IncludedPaths;
  std::vector<SkippedPath> SkippedPaths;
  bool HasEncryption = false;
  std::string EncryptionNote;
};

/// A directory moved to a new place during a restore.
struct PathMapping {
  std::string From;
  std::string To;
};

/// The settings whose directories go into an archive.
inline const std::vector<std::string>& PathSettingKeys() {
  static const std::vector<std::string> keys{conf::CoreFullKey(server::kAppDataBaseDir.name)};
  return keys;
}

/// Largest manifest read back (bytes).
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
/// Largest archive that is decrypted (it is held in memory twice).
inline constexpr std::size_t kMaxEncryptedBytes = std::size_t{4} << 30;
/// Sealed values of the database the exported secret is tried on.
inline constexpr std::size_t kMaxSecretSamples = 64;
/// Highest scrypt work factor accepted when opening an archive.
inline constexpr int kMaxReadWorkFactor = 22;

/// The manifest as written: keys in field order, two-space indentation.
std::string ManifestJSON(const BackupManifest& m);
/// Parses manifest.json. Fails on malformed JSON or wrong member types.
global::Result<BackupManifest> ParseManifest(std::string_view text);

/// The archive name for `name`: ".zip.age" with a password, ".zip" without.
std::string OutputName(std::string_view name, bool encrypted);

/// Why a directory may not be the target of a restore (it would be removed
/// and replaced): empty when it may. Absolute, no ".." element, not "/",
/// not a system directory, not the home directory.
std::string UnsafeTarget(std::string_view path, std::string_view home);

/// What the commands read, write and ask.
struct Env {
  std::istream& in;
  std::ostream& out;
  enc::CredentialStore* store = nullptr;  // none: treated as an unreadable store
  std::string version;
  /// Asks for a password without echo; none: read from the terminal on
  /// standard input ("failed to read password: %w" when it is none).
  std::function<global::Result<std::string>(std::string_view prompt)> read_password;
  /// Whether standard output is a terminal (the restored secret is printed
  /// only there); none: isatty(1).
  std::function<bool()> output_is_terminal;
  /// Whether standard input is a terminal (without -y a restore asks, and
  /// refuses to start when nobody can answer); none: isatty(0).
  std::function<bool()> input_is_terminal;
  /// The user's home directory; empty: $HOME.
  std::string home;
};

/// `backup create`.
global::Error CreateBackup(const cmd::BackupCreateFlags& flags, Env& env);
/// `backup restore`.
global::Error RestoreBackup(const cmd::BackupRestoreFlags& flags, Env& env);
/// `backup decrypt`.
global::Error DecryptBackup(const cmd::BackupDecryptFlags& flags, Env& env);

namespace internal {
/// Copies the SQLite database at `src` (opened read-only) into the new file
/// `dst` with VACUUM INTO, the path bound as a parameter.
global::Error VacuumInto(const std::string& src, const std::string& dst);
/// Copies a live SQLite database, its write-ahead log included, with
/// SQLite's backup API into `dst` (replaced).
global::Error OnlineCopy(const std::string& src, const std::string& dst);
/// Every (key, value) row of the settings table in row order; values are
/// the stored JSON texts. The file must exist; it is opened read-only.
global::Result<std::vector<std::pair<std::string, std::string>>> ReadSettings(const std::string& db_path);
/// The text value of the first of `rows` named `key`; empty when there is
/// none or it is not a text.
std::string SettingText(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view key);
/// Sets the first row of `key` to the JSON text `value`. Fails when no row has the key.
global::Error UpdateSetting(const std::string& db_path, std::string_view key, const std::string& value_json);
/// A sealed value of the settings table, with the key that sealed it.
struct SealedSample {
  std::uint64_t user_id = 0;
  bool per_user = false;  // sealed with the user's key, else the system key
  std::string sealed;
};
/// Up to `max` sealed texts of the settings table (encrypted "string" rows
/// and the entries of encrypted "keyval" rows), in row order; opened
/// read-only.
global::Result<std::vector<SealedSample>> ReadSealedSamples(const std::string& db_path, std::size_t max);
/// Whether the master secret `secret` opens at least one of `samples`.
bool SecretOpens(std::string_view secret, const std::vector<SealedSample>& samples);
/// True when the file starts with SQLite's database header.
bool IsSQLiteFile(const std::string& path);
/// True for a DuckDB file: named "*.duckdb" or starting with DuckDB's header.
bool IsDuckDBFile(const std::string& path);
/// Copies the DuckDB file `src` and its "<src>.wal" into a scratch
/// directory, opens the copy there (replaying the log) and checkpoints it,
/// then writes the one self-contained file to `dst`. Works while another
/// process holds `src` open and locked. Fails with DuckDB's message when the
/// copy does not open (a truncated or damaged file). A copy torn by a write
/// that still opens is not detected.
global::Error DuckSnapshot(const std::string& src, const std::string& dst);
/// Copies the directory tree `src` into the new directory `dst` for an
/// archive, without following links to directories: SQLite databases are
/// snapshotted with VACUUM INTO (their -wal, -shm and -journal files are
/// left out, the snapshot holds what they held), DuckDB files with
/// DuckSnapshot (their .wal left out likewise), other files copied, links
/// to files followed. Whatever cannot be taken (a link to a directory, a
/// dangling link, a special file, an unreadable entry, a failed snapshot) is
/// appended to `skipped` with the reason and printed on `out`; the rest of
/// the tree is still copied. Fails only when the staging side fails.
global::Error StageTree(const std::string& src, const std::string& dst, std::vector<SkippedPath>& skipped,
                        std::ostream& out);
/// True when another process holds the database open (SQLite locks on the
/// file or on its shared-memory index).
bool HeldByOtherProcess(const std::string& db_path);
/// Seals `plain` for `password` with work factor 18.
global::Result<std::string> Seal(std::string_view plain, std::string_view password);
/// Opens an age passphrase file (work factors up to 22).
global::Result<std::string> Open(std::string_view sealed, std::string_view password);
/// Writes `data` to `path` through a 0600 temporary file in the same
/// directory, renamed over `path` at the end.
global::Error WritePrivateFile(const std::string& path, std::string_view data);
}  // namespace internal

}  // namespace backup
