#pragma once
// Compiled machine code of modules kept on disk, so that a restart skips the
// compile. One file per module, named by the SHA-256 of the module's bytes
// and of the V8 version; each file repeats the module's SHA-256, the V8
// version and the runtime's flags and ends with the SHA-256 of its payload.
// A file that does not match in every point, is not a regular file of this
// user, or is readable by others, is a miss, and the next store replaces it.
// Files are written 0600 to a temporary name and renamed into place.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "files/confined.hpp"
#include "global/error.hpp"

namespace wasm {

/// A compilation cache that could not be opened ("failed to create
/// compilation cache"); Open's failures wrap it and the cause.
extern const global::Error kErrCompilationCache;

class DiskCache {
 public:
  /// Opens `dir`, creating it (0700) when missing. Fails with
  /// "failed to create compilation cache: %w", wrapping kErrCompilationCache.
  static global::Result<std::shared_ptr<DiskCache>> Open(const std::string& dir);

  /// The code stored for the module whose SHA-256 (32 raw bytes) is
  /// `module_sha`, or nothing.
  std::optional<std::string> Load(std::string_view module_sha);
  /// Stores `code` for the module.
  global::Error Store(std::string_view module_sha, std::string_view code);

  struct Counts {
    std::uint64_t hits = 0;    // compiles that took the stored code
    std::uint64_t misses = 0;  // compiles that found nothing usable
    std::uint64_t stores = 0;  // files written
  };
  Counts Stats() const;
  /// Counts a compile: `hit` when V8 took the stored code.
  void Count(bool hit);

  /// Ends the cache; later loads miss and stores fail.
  global::Error Close();

  /// The name of a module's file in the directory.
  static std::string FileName(std::string_view module_sha);

 private:
  DiskCache() = default;
  mutable std::mutex mu_;
  files::UniqueFd dir_;
  Counts counts_;
};

}  // namespace wasm
