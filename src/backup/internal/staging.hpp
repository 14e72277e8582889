#pragma once
// Temporary directories and files of the backup commands, removed when the
// command returns on every path.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "files/confined.hpp"
#include "global/error.hpp"

namespace backup::internal {

/// A new private (0700) directory in the system's temporary directory.
inline global::Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return files::MakePathError("mkdtemp", tmpl, errno);
  return tmpl;
}

/// A new empty 0600 file in the system's temporary directory.
inline global::Result<std::string> MakeTempFile(std::string_view prefix, std::string_view suffix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return files::MakePathError("mkstemp", tmpl, errno);
  ::close(fd);
  return tmpl;
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

struct RemoveTreeOnExit {
  std::string path;
  ~RemoveTreeOnExit() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace backup::internal
