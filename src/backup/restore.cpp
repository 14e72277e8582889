// `backup restore` and `backup decrypt`.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "archive/zip.hpp"
#include "backup/backup.hpp"
#include "backup/internal/staging.hpp"
#include "db/instance_lock.hpp"
#include "files/files.hpp"
#include "fsbrowse/keys.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace backup {
namespace {

namespace fs = std::filesystem;

const std::string kRule(50, '=');

// Copies of one replaced directory kept from restores of one archive.
constexpr int kMaxKeptCopies = 100;

std::string Trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Prints the question and reads one line; only "y" or "yes" (any case) count.
bool Ask(Env& env, std::string_view question) {
  env.out << question << std::flush;
  std::string line;
  if (!std::getline(env.in, line)) return false;
  std::string a = Trim(line);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  return a == "y" || a == "yes";
}

// Reads a line from the terminal on standard input without echo.
global::Result<std::string> ReadPasswordFromTerminal(std::ostream& out, std::string_view prompt) {
  // Echo goes off before the prompt shows: whoever answers the prompt (a
  // person or a script) types only once it is up, so nothing typed can be
  // echoed or thrown away by the mode change.
  termios old {};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return files::MakePathError("tcgetattr", "/dev/stdin", errno);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return files::MakePathError("tcsetattr", "/dev/stdin", errno);
  out << prompt << std::flush;
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  // TCSANOW keeps anything already typed for the next question.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  out << "\n";
  if (!got) return global::Error::New("EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

global::Result<std::string> Password(Env& env, const std::string& flag) {
  if (!flag.empty()) return flag;
  auto pw = env.read_password ? env.read_password("Enter backup password: ")
                              : ReadPasswordFromTerminal(env.out, "Enter backup password: ");
  if (!pw.ok()) return global::Errorf("failed to read password: %w", pw.error());
  return pw;
}

global::Error DecryptFile(const std::string& archive, const std::string& output, const std::string& password) {
  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  if (ec) return global::Errorf("failed to read encrypted file: %w", global::Error::New(ec.message()));
  if (size > kMaxEncryptedBytes) {
    return global::Errorf("failed to read encrypted file: %w", global::Errorf("file exceeds %d bytes", kMaxEncryptedBytes));
  }
  std::ifstream in(archive, std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return global::Errorf("failed to read encrypted file: %w", global::Error::New("read failed"));
  auto plain = internal::Open(sealed, password);
  if (!plain.ok()) return plain.error();
  if (auto err = internal::WritePrivateFile(output, *plain)) return global::Errorf("failed to write decrypted file: %w", err);
  return {};
}

std::string ShowTime(const global::Time& t) { return t.Format("2006-01-02 15:04:05"); }

std::string Home(const Env& env) {
  if (!env.home.empty()) return env.home;
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// Settings that are not archived themselves but name a place that may lie
// inside an archived directory; a remapping of that directory moves them.
constexpr std::string_view kFollowingPathSettings[] = {fsbrowse::kFilePickerRoot.name};

// `path` moved from below `from` to below `to`; nothing when it is not
// `from` or inside it.
std::optional<std::string> Relocated(const std::string& path, const std::string& from, const std::string& to) {
  const std::string p = files::CleanPath(path), f = files::CleanPath(from);
  if (p == f) return files::CleanPath(to);
  const std::string prefix = f == "/" ? f : f + "/";
  if (!p.starts_with(prefix)) return std::nullopt;
  return files::JoinPath({to, p.substr(prefix.size())});
}

bool IsTerminalOut(const Env& env) { return env.output_is_terminal ? env.output_is_terminal() : ::isatty(1) == 1; }
bool IsTerminalIn(const Env& env) { return env.input_is_terminal ? env.input_is_terminal() : ::isatty(0) == 1; }

// The manifest names only known settings, their own place in the archive and
// targets a restore may replace; anything else is refused before a change.
global::Error CheckManifest(const BackupManifest& m, const std::string& home) {
  const auto& known = PathSettingKeys();
  for (const auto& p : m.PathSettings) {
    if (std::find(known.begin(), known.end(), p.Key) == known.end()) {
      return global::Errorf("backup manifest names an unknown path setting %q", p.Key);
    }
    if (p.BackupPath != "paths/" + p.Key) {
      return global::Errorf("backup manifest places setting %s at %q instead of %q", p.Key, p.BackupPath, "paths/" + p.Key);
    }
    if (auto why = UnsafeTarget(p.OriginalPath, home); !why.empty()) {
      return global::Errorf("refusing to restore %s to %q: %s", p.Key, p.OriginalPath, why);
    }
  }
  return {};
}

// Moves a file aside when it exists; the companion files of an SQLite
// database must not meet a database they do not belong to.
void MoveAside(const std::string& path, const std::string& to, std::ostream& out) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::rename(path, to, ec);
  if (ec) {
    out << global::Sprintf("Failed to move %s aside: %v\n", path, ec.message());
  } else {
    out << global::Sprintf("Moved stale %s to %s\n", path, to);
  }
}

// Where the directory of `p` is restored: its original place or where the
// operator moved it.
std::string TargetOf(const PathSetting& p, const std::vector<PathMapping>& mappings) {
  for (const auto& mp : mappings) {
    if (mp.From == p.OriginalPath) return mp.To;
  }
  return p.OriginalPath;
}

// Puts `src` in place of `dst`: a private copy beside the target (the
// database holds password hashes and sealed secrets), renamed over it.
global::Error SwapIn(const std::string& src, const std::string& dst) {
  const std::string tmp = dst + ".restore-tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  // Made 0600 first; the copy then keeps that mode whatever the archive's.
  if (auto err = db::PreparePrivateFile(tmp)) return err;
  if (auto err = files::CopyFile(src, tmp)) {
    fs::remove(tmp, ec);
    return err;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    fs::remove(tmp, ec);
    return files::MakePathError("rename", tmp, e);
  }
  return {};
}

void PrintSecret(Env& env, const std::string& secret, const std::string& db_path, std::string_view lead) {
  env.out << lead;
  if (IsTerminalOut(env)) {
    env.out << global::Sprintf("  --encryption-secret=%s\n", secret);
    return;
  }
  // Not a terminal (a log, a pipe): the secret goes into a private file.
  const std::string file = db_path + ".encryption-secret";
  if (auto err = internal::WritePrivateFile(file, secret)) {
    env.out << global::Sprintf("Failed to write the encryption secret to %s: %v\n", file, err);
    return;
  }
  env.out << global::Sprintf("  --encryption-secret=\"$(cat %s)\"\n", file);
  env.out << global::Sprintf("(the secret is not printed because the output is not a terminal; it was written to %s, mode 0600)\n", file);
}

// With -y nobody is asked: the credential store takes the secret when it
// holds none; one it holds already (another instance's) is left alone and
// the restored secret goes into a private file beside the database.
void KeepSecretUnasked(Env& env, const std::string& secret, const std::string& db_path) {
  std::ostream& out = env.out;
  if (env.store != nullptr) {
    auto held = env.store->Get(enc::kCredentialService, enc::kCredentialAccount);
    if (held.ok() && *held == secret) {
      out << "The credential store already holds the restored encryption secret\n";
      return;
    }
    if (!held.ok() && held.error().Is(enc::kCredentialNotFound)) {
      if (auto err = env.store->Set(enc::kCredentialService, enc::kCredentialAccount, secret); !err) {
        out << "Encryption secret restored to OS keyring\n";
        return;
      } else {
        out << global::Sprintf("Failed to store encryption secret in keyring: %v\n", err);
      }
    } else if (held.ok()) {
      out << "The credential store holds another encryption secret; it is left as it is\n";
    } else {
      out << global::Sprintf("Failed to read the credential store: %v\n", held.error());
    }
  }
  const std::string file = db_path + ".encryption-secret";
  if (auto err = internal::WritePrivateFile(file, secret)) {
    out << global::Sprintf("Failed to write the encryption secret to %s: %v\n", file, err);
    return;
  }
  out << global::Sprintf("The restored encryption secret was written to %s (mode 0600); start the server with:\n", file);
  out << global::Sprintf("  --encryption-secret=\"$(cat %s)\"\n", file);
}

}  // namespace

global::Error DecryptBackup(const cmd::BackupDecryptFlags& flags, Env& env) {
  std::ostream& out = env.out;
  out << "Starting decrypt and extract process...\n";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(flags.output, ec))) return global::Errorf("output directory already exists: %s", flags.output);
  if (auto err = files::MkdirAll(flags.output, 0755)) return global::Errorf("failed to create output directory: %w", err);

  std::string zip_path = flags.input;
  internal::RemoveOnExit tmp_guard;
  if (flags.input.ends_with(".age") || !flags.password.empty()) {
    out << "Decrypting backup archive...\n";
    auto pw = Password(env, flags.password);
    if (!pw.ok()) return pw.error();
    auto tmp = internal::MakeTempFile("brimel-decrypt-", ".zip");
    if (!tmp.ok()) return global::Errorf("failed to create temporary zip file: %w", tmp.error());
    tmp_guard.path = *tmp;
    if (auto err = DecryptFile(flags.input, *tmp, *pw)) return global::Errorf("failed to decrypt backup: %w", err);
    out << "Archive decrypted successfully\n";
    zip_path = *tmp;
  }

  out << global::Sprintf("Extracting backup to: %s\n", flags.output);
  if (auto err = archive::UnzipArchive(zip_path, flags.output)) return global::Errorf("failed to extract archive: %w", err);

  std::ifstream mf(flags.output + "/manifest.json", std::ios::binary);
  const bool opened = static_cast<bool>(mf);
  std::string text;
  if (opened) {
    std::string buf(kMaxManifestBytes + 1, '\0');
    mf.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.resize(static_cast<std::size_t>(mf.gcount()));
    text = std::move(buf);
  }
  if (auto m = ParseManifest(text); opened && m.ok()) {
    out << "\n" << kRule << "\nBackup Information\n" << kRule << "\n";
    out << global::Sprintf("Created: %s\n", ShowTime(m->CreatedAt));
    out << global::Sprintf("Version: %s\n", m->Version);
    out << global::Sprintf("Database: %s\n", m->DatabaseType);
    out << global::Sprintf("Has Encryption Secret: %v\n", m->HasEncryption);
    if (!m->EncryptionNote.empty()) out << global::Sprintf("Note: %s\n", m->EncryptionNote);
    if (!m->PathSettings.empty()) {
      out << "\nPath Settings:\n";
      for (const auto& p : m->PathSettings) out << global::Sprintf("  %s: %s\n", p.Key, p.OriginalPath);
    }
    if (!m->SkippedPaths.empty()) {
      out << "\nSkipped Paths:\n";
      for (const auto& s : m->SkippedPaths) out << global::Sprintf("  %s: %s\n", s.Path, s.Reason);
    }
  }
  out << "\n" << kRule << "\nExtraction completed successfully!\n" << kRule << "\n";
  out << global::Sprintf("Backup contents extracted to: %s\n", flags.output);
  out << "\nYou can now:\n"
         "  - Inspect the manifest.json file\n"
         "  - Review the databases/ directory\n"
         "  - Check the paths/ directory\n"
         "  - View the encryption-secret.txt (if present)\n"
         "  - Use 'restore' command to apply this backup\n";
  return {};
}

global::Error RestoreBackup(const cmd::BackupRestoreFlags& flags, Env& env) {
  std::ostream& out = env.out;
  const std::string home = Home(env);
  // Without -y every change waits for an answer; without a terminal none
  // can come, and a run that skipped every question would restore half.
  if (!flags.yes && !IsTerminalIn(env)) {
    return global::Error::New(
        "restore asks before it changes anything, and standard input is not a terminal: nothing was restored; "
        "run it from a terminal or pass -y");
  }
  out << "Starting restore process...\n";
  auto staging = internal::MakeTempDir("brimel-restore-");
  if (!staging.ok()) return global::Errorf("failed to create temp directory: %w", staging.error());
  internal::RemoveTreeOnExit staging_guard{*staging};
  const std::string extracted = *staging + "/extracted";
  if (auto err = files::MkdirAll(extracted, 0755)) return global::Errorf("failed to create extraction directory: %w", err);

  std::string zip_path = flags.input;
  if (flags.input.ends_with(".age") || !flags.password.empty()) {
    out << "Decrypting backup archive...\n";
    auto pw = Password(env, flags.password);
    if (!pw.ok()) return pw.error();
    zip_path = *staging + "/decrypted.zip";
    if (auto err = DecryptFile(flags.input, zip_path, *pw)) return global::Errorf("failed to decrypt backup: %w", err);
    out << "Archive decrypted successfully\n";
  }

  out << "Extracting backup archive...\n";
  if (auto err = archive::UnzipArchive(zip_path, extracted)) return global::Errorf("failed to extract archive: %w", err);

  std::ifstream mf(extracted + "/manifest.json", std::ios::binary);
  if (!mf) return global::Errorf("failed to read manifest: %w", files::MakePathError("open", extracted + "/manifest.json", ENOENT));
  std::string text(kMaxManifestBytes + 1, '\0');
  mf.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(mf.gcount()));
  auto parsed = ParseManifest(text);
  if (!parsed.ok()) return global::Errorf("failed to parse manifest: %w", parsed.error());
  const BackupManifest& m = *parsed;
  if (auto err = CheckManifest(m, home)) return err;
  out << global::Sprintf("Backup created: %s\n", ShowTime(m.CreatedAt));
  out << global::Sprintf("Source version: %s\n", m.Version);
  out << global::Sprintf("Current version: %s\n", env.version);

  std::vector<PathMapping> mappings;
  if (!flags.yes && !m.PathSettings.empty()) {
    out << "\nPath Remapping Configuration\n============================\nThe backup contains the following paths:\n";
    int n = 0;
    for (const auto& p : m.PathSettings) {
      out << global::Sprintf("\n[%d] %s\n", ++n, p.Key);
      out << global::Sprintf("    Original: %s\n", p.OriginalPath);
      std::error_code ec;
      bool missing = !fs::exists(p.OriginalPath, ec) && !ec;
      // An existing one may belong to another instance on this machine (the
      // archive's own, still serving): a new place is offered for it too.
      if (!missing) {
        out << "    Status: \u2713 Path exists (restoring here replaces it; the current one is kept beside it)\n";
      } else {
        out << "    Status: \u26a0 Path does not exist on this system\n";
      }
      if (!Ask(env, "\nDo you want to remap this path? (y/n): ")) continue;
      out << "Enter new path: " << std::flush;
      std::string answer;
      std::getline(env.in, answer);
      answer = Trim(answer);
      if (answer.starts_with("~/")) answer = home + answer.substr(1);
      fs::path abs = fs::absolute(answer, ec);
      if (ec) {
        out << global::Sprintf("Failed to get absolute path for %s: %v\n", answer, ec.message());
        continue;
      }
      std::string to = abs.string();
      if (auto why = UnsafeTarget(to, home); !why.empty()) {
        out << global::Sprintf("Refusing %s as a target (%s); the path is not remapped\n", to, why);
        continue;
      }
      to = files::CleanPath(to);
      mappings.push_back({p.OriginalPath, to});
      out << global::Sprintf("    Will remap: %s -> %s\n", p.OriginalPath, to);
    }
    if (!Ask(env, "\nProceed with restore? (y/n): ")) {
      out << "Restore cancelled by user\n";
      return {};
    }
  }

  const std::string db_type = flags.db_type.empty() ? "sqlite" : flags.db_type;
  if (db_type != "sqlite") return global::Error::New("restore only supports SQLite databases currently");
  std::error_code ec;
  fs::path db_abs = fs::absolute(flags.db_path.empty() ? "terminal.db" : flags.db_path, ec);
  if (ec) return global::Errorf("failed to get absolute path for database: %w", global::Error::New(ec.message()));
  const std::string db_path = db_abs.lexically_normal().string();

  // With -y nobody confirms a directory: only the data directory that the
  // database being replaced names may be replaced, so a crafted manifest
  // cannot aim the restore at another directory of this machine.
  std::string own_data_dir;
  if (flags.yes && fs::exists(db_path, ec)) {
    if (auto rows = internal::ReadSettings(db_path); rows.ok()) {
      own_data_dir = internal::SettingText(*rows, PathSettingKeys().front());
    }
  }

  if (internal::HeldByOtherProcess(db_path)) {
    return global::Errorf("the database %s is open in another process (a running server?); stop it before restoring",
                          db_path);
  }
  // A server that starts while the files are replaced would migrate a
  // half-restored database: the instance lock keeps it out until the end.
  // (A directory that does not exist holds no database and no server; the
  // restore itself refuses to create it.)
  std::unique_ptr<db::InstanceLock> instance_lock;
  if (fs::is_directory(db_abs.parent_path(), ec)) {
    auto lock = db::LockInstance(db_path);
    if (!lock.ok()) return global::Errorf("cannot restore: %w", lock.error());
    instance_lock = std::move(lock).value();
  }

  // Every existing directory this restore would replace is locked as the
  // database is: a server using it (whatever database it runs on) keeps the
  // restore off it, and none starts on it until the restore ends.
  std::vector<std::unique_ptr<db::InstanceLock>> dir_locks;
  for (const auto& p : m.PathSettings) {
    const std::string target = TargetOf(p, mappings);
    if (flags.yes && files::CleanPath(target) != files::CleanPath(own_data_dir)) continue;  // skipped below
    if (!fs::is_directory(target, ec)) continue;
    auto lock = db::LockDirectory(target);
    if (!lock.ok()) {
      return global::Errorf("cannot restore %s: %w; stop the server using it or restore it elsewhere", p.Key,
                            lock.error());
    }
    dir_locks.push_back(std::move(lock).value());
  }

  if (fs::exists(db_path, ec)) {
    if (!flags.yes) {
      out << global::Sprintf("\nWarning: Database already exists at %s\n", db_path);
      if (!Ask(env, "This will OVERWRITE the existing database. Continue? (y/n): ")) {
        return global::Error::New("restore cancelled: database already exists");
      }
    }
    const std::string safety = global::Sprintf("%s.backup-%d", db_path, m.CreatedAt.Unix());
    out << global::Sprintf("Creating backup of existing database: %s\n", safety);
    // Through SQLite, so what a write-ahead log left by a killed server
    // holds is part of the copy.
    if (auto err = internal::OnlineCopy(db_path, safety)) out << global::Sprintf("Failed to backup existing database: %v\n", err);
  }

  out << "Restoring database...\n";
  const std::string src_db = extracted + "/databases/" + db_abs.filename().string();
  if (!fs::exists(src_db, ec)) {
    out << "No database found in backup\n";
  } else {
    if (!fs::is_directory(db_abs.parent_path(), ec)) {
      return global::Errorf("failed to restore database: %w", files::MakePathError("open", db_path, ENOENT));
    }
    const std::string stamp = global::Sprintf(".stale-%d", global::Time::Now().Unix());
    MoveAside(db_path + "-wal", db_path + "-wal" + stamp, out);
    MoveAside(db_path + "-shm", db_path + "-shm" + stamp, out);
    if (auto err = SwapIn(src_db, db_path)) return global::Errorf("failed to restore database: %w", err);
    out << "Database restored successfully\n";
  }

  if (!mappings.empty()) {
    out << "Applying path remappings to settings...\n";
    for (const auto& mp : mappings) {
      for (const auto& p : m.PathSettings) {
        if (p.OriginalPath != mp.From) continue;
        out << global::Sprintf("Updating setting %s: %s -> %s\n", p.Key, mp.From, mp.To);
        std::string value;
        json::AppendString(value, mp.To);
        if (auto err = internal::UpdateSetting(db_path, p.Key, value)) {
          out << global::Sprintf("Failed to update setting %s: %v\n", p.Key, err);
        }
      }
    }
    // Settings that name a place inside a moved directory move with it.
    if (auto rows = internal::ReadSettings(db_path); rows.ok()) {
      for (std::string_view short_key : kFollowingPathSettings) {
        const std::string key = conf::CoreFullKey(short_key);
        const std::string old_path = internal::SettingText(*rows, key);
        if (old_path.empty()) continue;
        for (const auto& mp : mappings) {
          auto moved = Relocated(old_path, mp.From, mp.To);
          if (!moved) continue;
          out << global::Sprintf("Updating setting %s: %s -> %s\n", key, old_path, *moved);
          std::string value;
          json::AppendString(value, *moved);
          if (auto err = internal::UpdateSetting(db_path, key, value)) {
            out << global::Sprintf("Failed to update setting %s: %v\n", key, err);
          }
          break;
        }
      }
    }
  }

  out << "Restoring filesystem paths...\n";
  std::vector<std::string> refused, unmoved;
  std::size_t restored = 0;
  for (const auto& p : m.PathSettings) {
    const std::string src = extracted + "/" + p.BackupPath;
    const std::string target = TargetOf(p, mappings);
    out << global::Sprintf("Restoring path: %s -> %s\n", p.Key, target);
    if (flags.yes && files::CleanPath(target) != files::CleanPath(own_data_dir)) {
      out << global::Sprintf(
          "Skipping: %s (with -y only the data directory of the database being replaced is restored%s; run restore "
          "without -y to confirm this one)\n",
          target, own_data_dir.empty() ? ", and there is none" : ", " + own_data_dir);
      refused.push_back(target);
      continue;
    }
    fs::path parent = fs::path(target).parent_path();
    if (auto err = files::MkdirAll(parent.string(), 0755)) {
      out << global::Sprintf("Failed to create parent directory %s: %v\n", parent.string(), err);
      continue;
    }
    if (fs::exists(fs::symlink_status(target, ec))) {
      if (!flags.yes) {
        out << global::Sprintf("\nWarning: Path already exists: %s\n", target);
        if (!Ask(env, "Overwrite? (y/n): ")) {
          out << global::Sprintf("Skipping: %s\n", target);
          continue;
        }
      }
      // Kept beside it, as the replaced database is.
      // A name of its own even when the same archive was restored before.
      const std::string stem = global::Sprintf("%s.backup-%d", files::CleanPath(target), m.CreatedAt.Unix());
      std::string kept = stem;
      for (int n = 1; n <= kMaxKeptCopies && fs::exists(fs::symlink_status(kept, ec)); ++n) {
        kept = global::Sprintf("%s.%d", stem, n);
      }
      if (fs::exists(fs::symlink_status(kept, ec))) {
        out << global::Sprintf("Skipping: %s (%d earlier copies of it are kept already; remove some)\n", target,
                               kMaxKeptCopies);
        unmoved.push_back(target);
        continue;
      }
      fs::rename(target, kept, ec);
      if (ec) {
        out << global::Sprintf("Failed to move existing path %s aside: %v\n", target, ec.message());
        unmoved.push_back(target);
        continue;
      }
      out << global::Sprintf("Kept the replaced %s as %s\n", target, kept);
    }
    if (!fs::exists(src, ec)) {
      out << global::Sprintf("Failed to restore path %s: %v\n", target, "not in the archive");
      continue;
    }
    if (auto err = files::CopyDir(src, target)) {
      out << global::Sprintf("Failed to restore path %s: %v\n", target, err);
    } else {
      out << global::Sprintf("Restored: %s\n", target);
      ++restored;
    }
  }

  const std::string secret_file = extracted + "/encryption-secret.txt";
  if (fs::exists(secret_file, ec)) {
    out << "Encryption secret found in backup\n";
    std::ifstream sf(secret_file, std::ios::binary);
    std::string secret((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
    if (sf.bad()) {
      out << global::Sprintf("Failed to read encryption secret: %v\n", "read failed");
    } else if (flags.yes) {
      KeepSecretUnasked(env, Trim(secret), db_path);
    } else {
      secret = Trim(secret);
      if (Ask(env, "\nDo you want to restore the encryption secret to OS keyring? (y/n): ")) {
        global::Error err = env.store != nullptr ? env.store->Set(enc::kCredentialService, enc::kCredentialAccount, secret)
                                                 : global::Error::New("no credential store");
        if (!err) {
          out << "Encryption secret restored to OS keyring\n";
        } else {
          out << global::Sprintf("Failed to store encryption secret in keyring: %v\n", err);
          PrintSecret(env, secret, db_path,
                      "\nYou can manually set the encryption secret by starting the terminal app with the following flag:\n");
        }
      } else {
        PrintSecret(env, secret, db_path, "\nTo use the encryption secret, start the server with:\n");
      }
    }
  } else if (m.HasEncryption) {
    out << "Backup manifest indicates encryption secret exists, but file not found in backup\n";
    if (!m.EncryptionNote.empty()) out << global::Sprintf("Note: %s\n", m.EncryptionNote);
  }

  const bool complete = refused.empty() && unmoved.empty();
  out << "\n" << kRule << (complete ? "\nRestore completed successfully!\n" : "\nRestore incomplete\n") << kRule << "\n";
  out << global::Sprintf("Database: %s\n", db_path);
  out << global::Sprintf("Restored %d paths\n", restored);
  if (!mappings.empty()) {
    out << "\nPath mappings applied:\n";
    for (const auto& mp : mappings) out << global::Sprintf("  %s -> %s\n", mp.From, mp.To);
  }
  if (!refused.empty()) {
    out << "\nNot restored (not confirmed):\n";
    for (const auto& r : refused) out << global::Sprintf("  - %s\n", r);
    return global::Errorf("restore incomplete: %d path(s) not restored without confirmation", refused.size());
  }
  if (!unmoved.empty()) {
    out << "\nNot restored (what is there could not be kept):\n";
    for (const auto& r : unmoved) out << global::Sprintf("  - %s\n", r);
    return global::Errorf("restore incomplete: %d path(s) not restored", unmoved.size());
  }
  return {};
}

}  // namespace backup
