#pragma once
// Data directories, path joining, file and tree copies, and file-name
// helpers. Plain functions without state, apart from the application data
// directory that start-up sets.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace files {

/// Sets the application data directory under which every app keeps its
/// files. Start-up calls it (from the command line, then from the setting
/// "appdata.basedir"). Safe to call and read from any thread.
void SetAppDataBaseDir(std::string dir);

/// The application data directory; empty until set. Thread-safe.
std::string AppDataBaseDir();

/// Joins the non-empty elements with "/" and cleans the result; "" when all
/// are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

/// The shortest lexically equal path: repeated slashes collapsed, "." steps
/// dropped, ".." steps resolved where possible, no trailing slash; "" gives
/// ".". Symbolic links are not consulted.
std::string CleanPath(std::string_view path);

/// `AppDataBaseDir()`/name/parts..., joined and cleaned. Creates nothing.
std::string AppDataDir(std::string_view name, std::initializer_list<std::string_view> parts = {});

/// Creates `AppDataDir(name, parts)` and missing parents with mode 0755; an
/// existing directory is no error.
global::Error EnsureAppDir(std::string_view name, std::initializer_list<std::string_view> parts = {});

/// Creates `path` and missing parents with `mode` (before the umask); an
/// existing directory is no error, an existing non-directory is.
global::Error MkdirAll(const std::string& path, mode_t mode);

/// Copies one file's bytes. The destination is created or truncated; a new
/// destination takes the source's permission bits (without set-id and
/// sticky bits). Errors: "failed to open source file %s: %w", "failed to get
/// source file info %s: %w", "failed to create destination file %s: %w", or
/// the copy's error.
global::Error CopyFile(const std::string& src, const std::string& dst);

/// Copies a tree: directories (created with the source directory's mode)
/// recursively in name order, everything else with `CopyFile` (a symbolic
/// link is followed and its target's contents copied). Stops at the first
/// error; what was copied stays.
global::Error CopyDir(const std::string& src, const std::string& dst);

/// `name` with each of / \ : * ? " < > | replaced by "_"; other bytes kept.
std::string SanitizeFilename(std::string_view name);

/// 16 random characters from a-z and 0-9 (from a CSPRNG) followed by the
/// extension of `name`: from its last "." after its last "/", dot
/// included; nothing when it has none.
std::string RandomFileName(std::string_view name);

}  // namespace files
