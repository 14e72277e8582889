#pragma once
// What an uploaded file is, told from its bytes, and the part of its name
// that may be kept on disk. The profile picture and the sign-in logo
// uploads share these, so both accept and name files alike.

#include <cstddef>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace files {

/// How many leading bytes of a file the type check reads.
inline constexpr std::size_t kSniffBytes = 262;

/// The MIME type that libmagic's magic numbers give for `head` (the first
/// kSniffBytes of a file, or fewer), e.g. "image/png". Fails when the magic
/// database cannot be loaded or the bytes cannot be examined. Thread-safe:
/// the process maps the database once, on the first call, and a few
/// libmagic handles share it; a call waits while all of them are in use.
global::Result<std::string> SniffMIME(std::string_view head);

/// The extension of an uploaded file name (after its last "/"), dot
/// included, kept only when it is 1 to 16 letters and digits: it becomes
/// part of a stored name. "" otherwise, and when there is no dot.
std::string SafeExtension(std::string_view filename);

/// Writes an upload to a new file at `path` (mode 0644): never follows a
/// link, never replaces an existing file; a partial write is removed.
/// Fails with "failed to create <path>" or "failed to write <path>".
global::Error WriteNewFile(const std::string& path, std::string_view data);

}  // namespace files
