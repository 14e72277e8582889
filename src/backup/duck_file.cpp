// DuckDB files of the data directory as they go into an archive. A running
// server keeps its candle stores open and locked, so they cannot be opened
// where they lie: the file and its write-ahead log are copied into a scratch
// directory and the copy is opened there, which replays the log and shows
// that the copy is whole; a checkpoint folds the log in, so the archived file
// stands alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "backup/backup.hpp"
#include "backup/internal/staging.hpp"
#include "duck/duck.hpp"
#include "files/files.hpp"

namespace backup::internal {

bool IsDuckDBFile(const std::string& path) {
  constexpr std::string_view kSuffix = ".duckdb";
  if (path.size() > kSuffix.size() && path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return true;
  }
  // The main header: an 8-byte checksum, then the magic bytes.
  char head[12] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head + 8, "DUCK", 4) == 0;
}

global::Error DuckSnapshot(const std::string& src, const std::string& dst) {
  auto scratch = MakeTempDir("terminal-backup-duck-");
  if (!scratch.ok()) return scratch.error();
  RemoveTreeOnExit cleanup{*scratch};
  const std::string copy = *scratch + "/copy.duckdb";
  // The file before its log: a checkpoint between the two copies leaves an
  // older file with a shorter log, which still opens to a committed state.
  if (auto err = files::CopyFile(src, copy)) return err;
  struct stat st {};
  if (::stat((src + ".wal").c_str(), &st) == 0) {
    if (auto err = files::CopyFile(src + ".wal", copy + ".wal")) return err;
  }
  {
    auto db = duck::Database::Open(copy, {.max_idle = 1});
    if (!db.ok()) return db.error();
    if (auto err = (*db)->Exec("CHECKPOINT")) return err;
  }
  return files::CopyFile(copy, dst);
}

}  // namespace backup::internal
