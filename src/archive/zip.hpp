#pragma once
// Zip archives: writing a tree, three ways of reading, and download plus
// extraction.
//
// Extraction treats every archive as hostile: entries are written only below
// the destination (through `OpenBeneath`, so links already on disk cannot
// redirect them), link and device entries are skipped, stored permission
// bits are masked to 0777, and entry count, per-entry size and total size
// are capped (`ZipLimits`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "httpclient/client.hpp"

namespace archive {

/// Bounds on what one extraction may write. Counted on the bytes actually
/// decompressed, not on the sizes the archive claims.
struct ZipLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_entry_bytes = std::uint64_t{2} << 30;  // 2 GiB
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  // 4 GiB
};

/// Writes the tree under `src_dir` into a new zip file at `zip_path`
/// (created with mode 0666 before the umask, or truncated). Entries follow a
/// lexical walk, parents first; the source directory itself is the entry
/// "./", directories end in "/", files are stored with Deflate, and every
/// entry carries its modification time and permission bits. Symbolic links
/// and special files are left out, so a link cannot pull files from outside
/// the tree into the archive.
global::Error ZipDirectory(const std::string& src_dir, const std::string& zip_path);

/// An archive built in memory, for answers and downloads made from stored
/// data: files are added in order, each compressed with Deflate and stored
/// byte for byte under its name (UTF-8), and `Finish` hands out the
/// archive's bytes. Nothing touches the disk. Not thread-safe.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Adds the file `name` holding `bytes` (copied). Errors: "zip writer is
  /// finished", "add %s to zip: %s" (a name already in the archive too).
  global::Error Add(const std::string& name, std::string_view bytes);
  /// Writes the central directory and returns the archive; the writer is
  /// finished afterwards. Errors: "finish zip: %s", "read zip: %s".
  global::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Extracts every entry of `zip_path` into `dest` (created when missing). An
/// entry that would land outside `dest` (absolute name, climbing "..")
/// stops the extraction with "illegal file path: %s"; entries before it
/// stay written. Files get their stored permission bits masked to 0777.
/// Open failure: "failed to open zip: %w".
global::Error UnzipArchive(const std::string& zip_path, const std::string& dest, const ZipLimits& limits = {});

/// Extracts every entry of `zip_path` into `dest`. With `strip_top_dir` the
/// one top directory that all entries share is dropped (files at the
/// archive's root are skipped; a second top directory fails with
/// "inconsistent top directory in ZIP: expected %s, got %s"). Files are
/// written with mode 0666, directories 0755 (before the umask). Errors:
/// "failed to open ZIP file: %w", "illegal file path: %s",
/// "failed to extract file %s: %w".
global::Error ExtractZipFile(const std::string& zip_path, const std::string& dest, bool strip_top_dir,
                     const ZipLimits& limits = {});

/// Bounds of `DownloadZipAndExtract`.
struct DownloadOptions {
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // 1 GiB
  ZipLimits limits{};
  /// Checks each redirect hop (for example against an allow list of
  /// hosts); none follows every hop.
  httpclient::RedirectPolicy redirect_policy;
};

/// Downloads a zip archive from `url` into a temporary "dl-*.zip" file in
/// the system's temporary directory (always removed afterwards) and
/// extracts it with `ExtractZipFile`. Errors: "failed to create destination
/// directory: %w", "failed to create temporary file: %w", "failed to
/// download repository: %w", "failed to download repository, status code:
/// %d", "failed to save downloaded repository: %w", "failed to extract zip
/// file: %w".
global::Error DownloadZipAndExtract(const std::string& url, const std::string& dest, bool strip_top_dir,
                            const DownloadOptions& options = {});

/// Reader of one entry of an open archive. Not thread-safe. The destructor
/// closes the entry and the archive if `Close` was not called.
class ZipEntryReader {
 public:
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  /// Reads up to `buf.size()` bytes; 0 at the end of the entry. The
  /// checksum is verified when the end is reached.
  global::Result<std::size_t> Read(std::span<char> buf);
  /// Reads the rest of the entry; fails when it holds more than `max_bytes`.
  global::Result<std::string> ReadAll(std::uint64_t max_bytes = std::uint64_t{64} << 20);
  /// The uncompressed size the archive states for the entry.
  std::uint64_t Size() const { return size_; }
  /// Closes the entry and the archive. Idempotent.
  void Close();

 private:
  friend global::Result<std::unique_ptr<ZipEntryReader>> ReadFileFromZip(const std::string&, const std::string&);
  struct Handles;
  explicit ZipEntryReader(std::unique_ptr<Handles> handles, std::uint64_t size);
  std::unique_ptr<Handles> handles_;
  std::uint64_t size_ = 0;
};

/// The entry names of an archive in archive order (directories end in "/").
/// Fails with "open zip: %w", or "zip archive has more than %d entries"
/// beyond `max_entries`.
global::Result<std::vector<std::string>> ListZipEntries(const std::string& zip_path,
                                                        std::uint64_t max_entries = 100'000);

/// Opens the first entry named exactly `name` (case matters). Errors:
/// "open zip: %w", "file %q not found in archive", "open file in zip: %w".
global::Result<std::unique_ptr<ZipEntryReader>> ReadFileFromZip(const std::string& zip_path, const std::string& name);

}  // namespace archive
