// `backup create`.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "archive/zip.hpp"
#include "backup/backup.hpp"
#include "backup/internal/staging.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace backup {
namespace {

namespace fs = std::filesystem;

// Zips the staging directory into `output` through a 0600 temporary file
// beside it, renamed at the end: a failed run leaves an older archive as it was.
global::Error ZipPrivately(const std::string& staging, const std::string& output) {
  fs::path target(output);
  std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string tmpl = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return files::MakePathError("create", tmpl, errno);
  ::fchmod(fd, 0600);
  ::close(fd);
  internal::RemoveOnExit guard{tmpl};
  if (auto err = archive::ZipDirectory(staging, tmpl)) return err;
  if (::chmod(tmpl.c_str(), 0600) != 0) return files::MakePathError("chmod", tmpl, errno);
  if (::rename(tmpl.c_str(), output.c_str()) != 0) return files::MakePathError("rename", tmpl, errno);
  guard.path.clear();
  return {};
}

// After a secret the credential store could not give: the file looked in
// (a backup run as another user than the server looks in that user's) and
// how to point at the server's, and what the archive lacks without it.
void WhereTheSecretWasLooked(Env& env, std::size_t sealed_samples, const std::string& db_path) {
  std::ostream& out = env.out;
  if (const auto* file = dynamic_cast<const enc::FileCredentialStore*>(env.store)) {
    out << global::Sprintf("Looked in %s. Run the backup as the user the server runs as, set %s to the server's "
                           "credential directory, or give the secret with --encryption-secret.\n",
                           file->PathOf(enc::kCredentialService, enc::kCredentialAccount), "KVT_CREDENTIAL_DIR");
  }
  if (sealed_samples > 0) {
    out << global::Sprintf("Warning: %s holds sealed values; this archive has no secret to open them after a "
                           "restore.\n",
                           db_path);
  }
}

}  // namespace

global::Error CreateBackup(const cmd::BackupCreateFlags& flags, Env& env) {
  std::ostream& out = env.out;
  const bool encrypt = !flags.password.empty();
  const std::string output = OutputName(flags.output, encrypt);

  out << "Starting backup process...\n";
  const std::string db_type = flags.db_type.empty() ? "sqlite" : flags.db_type;
  if (db_type != "sqlite") {
    return global::Errorf("backup only supports SQLite databases currently (detected: %s)", db_type);
  }
  std::error_code ec;
  fs::path db_abs = fs::absolute(flags.db_path.empty() ? "terminal.db" : flags.db_path, ec);
  if (ec) return global::Errorf("failed to get absolute path for database: %w", global::Error::New(ec.message()));
  const std::string db_path = db_abs.lexically_normal().string();

  // Read-only: a missing file is an error here, not a new empty database.
  auto rows = internal::ReadSettings(db_path);
  if (!rows.ok()) return global::Errorf("failed to load database: %w", rows.error());

  // The secret that goes into the archive must be the one that opens this
  // database: a server started with --encryption-secret seals with that
  // one, whatever the credential store holds. Checked before anything is
  // staged, so a refusal leaves nothing behind.
  auto samples = internal::ReadSealedSamples(db_path, kMaxSecretSamples);
  if (!samples.ok()) return global::Errorf("failed to read the sealed values of the database: %w", samples.error());
  const bool from_flag = !flags.encryption_secret.empty();
  global::Result<std::string> secret =
      from_flag ? global::Result<std::string>(flags.encryption_secret)
      : env.store != nullptr ? env.store->Get(enc::kCredentialService, enc::kCredentialAccount)
                             : global::Result<std::string>(global::Error::New("no credential store"));
  if (!samples->empty()) {
    if (from_flag && !internal::SecretOpens(*secret, *samples)) {
      return global::Errorf(
          "the secret given with --encryption-secret does not open the sealed values of %s; give the secret the "
          "server runs with",
          db_path);
    }
    if (!from_flag && secret.ok() && !internal::SecretOpens(*secret, *samples)) {
      return global::Errorf(
          "the encryption secret in the OS keyring does not open the sealed values of %s (a server started with "
          "--encryption-secret seals with that one); give the secret the server runs with using --encryption-secret",
          db_path);
    }
  }

  auto staging = internal::MakeTempDir("brimel-backup-");
  if (!staging.ok()) return global::Errorf("failed to create temp directory: %w", staging.error());
  internal::RemoveTreeOnExit staging_guard{*staging};
  const std::string stage = *staging;

  BackupManifest m;
  m.CreatedAt = global::Time::Now().In(global::Location::Local());
  m.Version = env.version;

  out << "Backing up SQLite database...\n";
  m.DatabaseType = "sqlite";
  if (auto err = files::MkdirAll(stage + "/databases", 0755)) {
    return global::Errorf("failed to create databases directory: %w", err);
  }
  const std::string db_name = db_abs.filename().string();
  if (!fs::exists(db_path, ec)) {
    out << global::Sprintf("Warning: Database file not found at %s, skipping\n", db_path);
    m.SkippedPaths.push_back({db_path, "file not found"});
  } else {
    if (auto err = internal::VacuumInto(db_path, stage + "/databases/" + db_name)) {
      return global::Errorf("failed to backup database: %w", err);
    }
    out << global::Sprintf("Database backed up safely: %s\n", db_name);
  }

  out << "Exporting encryption secret...\n";
  if (secret.ok()) {
    if (auto err = internal::WritePrivateFile(stage + "/encryption-secret.txt", *secret)) {
      return global::Errorf("failed to write encryption secret: %w", err);
    }
    m.HasEncryption = true;
    out << (from_flag ? "Encryption secret exported from --encryption-secret\n"
                      : "Encryption secret exported from OS keyring\n");
    if (samples->empty()) {
      out << "Note: the database holds no sealed value yet, so the secret could not be checked against it.\n";
    }
  } else if (secret.error().Is(enc::kCredentialNotFound)) {
    out << "Warning: Encryption secret not found in OS keyring.\n";
    out << "If you started the server with --encryption-secret flag, you must back it up manually.\n";
    WhereTheSecretWasLooked(env, samples->size(), db_path);
    m.EncryptionNote =
        "Encryption secret was provided via CLI flag and must be backed up manually. Use the same "
        "--encryption-secret flag when restoring.";
  } else {
    out << global::Sprintf("Warning: Failed to retrieve encryption secret from keyring: %v\n", secret.error());
    WhereTheSecretWasLooked(env, samples->size(), db_path);
    m.EncryptionNote = global::Sprintf("Failed to retrieve encryption secret: %v", secret.error());
  }

  out << "Backing up paths from settings...\n";
  if (auto err = files::MkdirAll(stage + "/paths", 0755)) return global::Errorf("failed to create paths directory: %w", err);
  for (const std::string& key : PathSettingKeys()) {
    const std::string path = internal::SettingText(*rows, key);
    if (path.empty()) {
      out << global::Sprintf("Warning: Setting %s not found or empty, skipping\n", key);
      continue;
    }
    out << global::Sprintf("Processing path from setting %s: %s\n", key, path);
    std::error_code sec;
    if (!fs::exists(path, sec) && !sec) {
      out << global::Sprintf("Warning: Path %s does not exist, skipping\n", path);
      m.SkippedPaths.push_back({path, "path does not exist"});
      continue;
    }
    if (auto err = internal::StageTree(path, stage + "/paths/" + key, m.SkippedPaths, out)) {
      out << global::Sprintf("Error: Failed to copy directory %s: %v\n", path, err);
      m.SkippedPaths.push_back({path, "copy failed: " + err.Text()});
      continue;
    }
    m.PathSettings.push_back({key, path, "paths/" + key});
    m.IncludedPaths.push_back(path);
    out << global::Sprintf("Backed up path: %s\n", path);
  }

  out << "Creating backup manifest...\n";
  {
    std::ofstream mf(stage + "/manifest.json", std::ios::binary | std::ios::trunc);
    mf << ManifestJSON(m);
    mf.close();
    if (!mf) return global::Errorf("failed to write manifest: %w", global::Error::New("write failed"));
    ::chmod((stage + "/manifest.json").c_str(), 0644);
  }

  out << global::Sprintf("Creating archive: %s\n", output);
  if (encrypt) {
    out << "Encrypting archive with password...\n";
    auto tmp_zip = internal::MakeTempFile("brimel-backup-", ".zip");
    if (!tmp_zip.ok()) return global::Errorf("failed to create temporary zip file: %w", tmp_zip.error());
    internal::RemoveOnExit zip_guard{*tmp_zip};
    if (auto err = archive::ZipDirectory(stage, *tmp_zip)) return global::Errorf("failed to create temporary zip: %w", err);
    std::ifstream in(*tmp_zip, std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      return global::Errorf("failed to encrypt archive: %w",
                            global::Errorf("failed to read input file: %w", global::Error::New("read failed")));
    }
    auto sealed = internal::Seal(plain, flags.password);
    if (!sealed.ok()) return global::Errorf("failed to encrypt archive: %w", sealed.error());
    if (auto err = internal::WritePrivateFile(output, *sealed)) {
      return global::Errorf("failed to encrypt archive: %w", global::Errorf("failed to write encrypted file: %w", err));
    }
    out << "Archive encrypted successfully\n";
  } else {
    if (auto err = ZipPrivately(stage, output)) return global::Errorf("failed to create archive: %w", err);
  }

  if (m.SkippedPaths.empty()) {
    out << global::Sprintf("Backup completed successfully: %s\n", output);
  } else {
    out << global::Sprintf("Backup completed with skipped paths: %s\n", output);
  }
  if (!encrypt && m.HasEncryption) {
    out << "Warning: this archive is not encrypted and holds the master encryption secret in the clear. "
           "Keep it private, or make it with --password.\n";
  }
  out << global::Sprintf("Backed up %d paths, skipped %d paths\n", m.IncludedPaths.size(), m.SkippedPaths.size());
  if (!m.SkippedPaths.empty()) {
    out << "\nSkipped paths:\n";
    for (const auto& s : m.SkippedPaths) out << global::Sprintf("  - %s: %s\n", s.Path, s.Reason);
    // The archive holds the rest; the exit status tells a script that it is
    // not the whole instance.
    return global::Errorf("backup incomplete: %d path(s) skipped (listed above and in the manifest)",
                          m.SkippedPaths.size());
  }
  return {};
}

}  // namespace backup
