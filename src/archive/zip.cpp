#include "archive/zip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "archive/internal/log.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "httpclient/client.hpp"

namespace archive {

using files::CleanPath;
using files::JoinPath;
using files::MakePathError;
using files::MkdirAll;
using files::MkdirAllBeneath;
using files::OpenBeneath;
using files::OpenDirectory;
using files::UniqueFd;
using global::Error;
using global::Errorf;
using global::Result;
using httpclient::HTTPRequest;
using httpclient::HTTPResponse;
using httpclient::StdHTTPClient;

namespace {

Error ZipCodeError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error err = Error::New(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return err;
}

Error ZipArchiveError(zip_t* za) { return Error::New(zip_strerror(za)); }

struct ZipCloser {
  void operator()(zip_t* za) const {
    if (za != nullptr) zip_discard(za);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const {
    if (zf != nullptr) zip_fclose(zf);
  }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

Result<ZipPtr> OpenForReading(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    if (code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ) {
      // errno tells more than libzip's "Can't open file".
      int sys = errno;
      if (sys != 0) return MakePathError("open", path, sys);
    }
    return ZipCodeError(code);
  }
  return ZipPtr(za);
}

// ---- writing ----

struct WalkEntry {
  std::string name;
  struct stat st;
};

Error AddDirectory(zip_t* za, const std::string& entry_name, const struct stat& st) {
  zip_int64_t idx = zip_dir_add(za, entry_name.c_str(), ZIP_FL_ENC_UTF_8);
  if (idx < 0) return ZipArchiveError(za);
  auto i = static_cast<zip_uint64_t>(idx);
  zip_file_set_mtime(za, i, st.st_mtime, 0);
  // High 16 bits: Unix mode; low byte: the MS-DOS directory attribute.
  zip_uint32_t attr = (static_cast<zip_uint32_t>(S_IFDIR | (st.st_mode & 07777)) << 16) | 0x10;
  if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attr) != 0) return ZipArchiveError(za);
  return {};
}

Error AddFile(zip_t* za, const std::string& path, const std::string& entry_name, const struct stat& st) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &ze);
  if (src == nullptr) {
    Error err = Errorf("%s: %s", path, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }
  zip_error_fini(&ze);
  zip_int64_t idx = zip_file_add(za, entry_name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return ZipArchiveError(za);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0) return ZipArchiveError(za);
  zip_file_set_mtime(za, i, st.st_mtime, 0);
  zip_uint32_t attr = static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16;
  if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attr) != 0) return ZipArchiveError(za);
  return {};
}

// Adds the children of `dir` (whose entry name prefix is `prefix`, "" for
// the root) in lexical order, each directory followed by its own children.
Error WalkInto(zip_t* za, const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return MakePathError("open", dir, errno);
  std::vector<WalkEntry> entries;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry e{std::move(name), {}};
    if (::fstatat(::dirfd(d), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      int code = errno;
      ::closedir(d);
      return MakePathError("lstat", JoinPath({dir, e.name}), code);
    }
    entries.push_back(std::move(e));
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return MakePathError("readdirent", dir, read_errno);
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });

  for (const WalkEntry& e : entries) {
    std::string path = dir + "/" + e.name;
    std::string entry_name = prefix + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      if (Error err = AddDirectory(za, entry_name + "/", e.st)) return err;
      if (Error err = WalkInto(za, path, entry_name + "/")) return err;
    } else if (S_ISREG(e.st.st_mode)) {
      if (Error err = AddFile(za, path, entry_name, e.st)) return err;
    }
    // Links and special files are left out on purpose.
  }
  return {};
}

// ---- reading ----

struct EntryInfo {
  std::string name;
  bool is_dir = false;
  bool is_special = false;  // link, device, fifo, socket
  mode_t perm = 0666;
  std::uint64_t size = 0;
};

Result<EntryInfo> StatEntry(zip_t* za, zip_uint64_t i) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return ZipArchiveError(za);
  EntryInfo info;
  info.name = st.name != nullptr ? st.name : "";
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  info.is_dir = !info.name.empty() && info.name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return ZipArchiveError(za);
  mode_t unix_mode = attr >> 16;
  if (opsys == ZIP_OPSYS_UNIX && unix_mode != 0) {
    mode_t type = unix_mode & S_IFMT;
    if (type == S_IFDIR) info.is_dir = true;
    else if (type != 0 && type != S_IFREG) info.is_special = true;
    // Set-id and sticky bits never come from an archive.
    info.perm = unix_mode & 0777;
  } else {
    info.perm = (attr & 0x01) != 0 ? 0444 : 0666;  // MS-DOS read-only attribute
  }
  if (info.is_dir) info.perm = 0777;
  return info;
}

// The entry's path relative to the destination, or false when it would land
// outside it.
bool ConfinedName(std::string_view name, std::string& rel) {
  if (!name.empty() && name.front() == '/') return false;
  rel = CleanPath(name);
  return !(rel == ".." || rel.starts_with("../"));
}

std::string ParentOf(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
}

// Copies the entry's bytes into `fd`, within the per-entry and total bounds.
Error CopyEntry(zip_file_t* zf, int fd, const EntryInfo& info, const ZipLimits& limits,
                std::uint64_t& total) {
  std::vector<char> buf(1 << 16);
  std::uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return Error::New(zip_file_strerror(zf));
    if (n == 0) return {};
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > limits.max_entry_bytes) {
      return Errorf("zip entry %s is larger than %d bytes", info.name, limits.max_entry_bytes);
    }
    if (total > limits.max_total_bytes) {
      return Errorf("zip archive expands to more than %d bytes", limits.max_total_bytes);
    }
    zip_int64_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return MakePathError("write", info.name, errno);
      }
      off += w;
    }
  }
}

Error CheckEntryCount(zip_t* za, const ZipLimits& limits) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) return ZipArchiveError(za);
  if (static_cast<std::uint64_t>(n) > limits.max_entries) {
    return Errorf("zip archive has more than %d entries", limits.max_entries);
  }
  return {};
}

// Writes one file entry below the root: parents, target, then the entry's
// bytes.
Error WriteFileEntry(zip_t* za, zip_uint64_t i, int root_fd, const std::string& rel, const EntryInfo& info,
                     mode_t dir_mode, mode_t file_mode, const ZipLimits& limits, std::uint64_t& total) {
  if (info.size > limits.max_entry_bytes) {
    return Errorf("zip entry %s is larger than %d bytes", info.name, limits.max_entry_bytes);
  }
  Result<UniqueFd> parent = MkdirAllBeneath(root_fd, ParentOf(rel), dir_mode);
  if (!parent.ok()) return parent.error();
  Result<UniqueFd> out = OpenBeneath(root_fd, rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, file_mode);
  if (!out.ok()) return out.error();
  ZipFilePtr zf(zip_fopen_index(za, i, 0));
  if (!zf) return ZipArchiveError(za);
  Error err = CopyEntry(zf.get(), out->Get(), info, limits, total);
  zf.reset();
  int fd = out->Release();
  if (::close(fd) != 0 && !err) err = MakePathError("close", rel, errno);
  return err;
}

Result<UniqueFd> PrepareDestination(const std::string& dest, mode_t mode) {
  if (Error err = MkdirAll(dest, mode)) return err;
  return OpenDirectory(dest);
}

}  // namespace

Error ZipDirectory(const std::string& src_dir, const std::string& zip_path) {
  struct stat root_st {};
  if (::stat(src_dir.c_str(), &root_st) != 0) return MakePathError("lstat", src_dir, errno);
  {
    // Create (or truncate) the file first: a failure shows at once, and
    // libzip keeps the mode of the file it replaces.
    UniqueFd f(::open(zip_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!f.Valid()) return MakePathError("open", zip_path, errno);
  }
  int code = 0;
  ZipPtr za(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) return ZipCodeError(code);
  if (!S_ISDIR(root_st.st_mode)) return MakePathError("readdirent", src_dir, ENOTDIR);
  if (Error err = AddDirectory(za.get(), "./", root_st)) return err;
  if (Error err = WalkInto(za.get(), src_dir, "")) return err;
  if (zip_close(za.get()) != 0) return ZipArchiveError(za.get());
  za.release();  // zip_close freed it
  return {};
}

Error UnzipArchive(const std::string& zip_path, const std::string& dest, const ZipLimits& limits) {
  Result<ZipPtr> za = OpenForReading(zip_path);
  if (!za.ok()) return Errorf("failed to open zip: %w", za.error());
  if (Error err = CheckEntryCount(za->get(), limits)) return err;
  Result<UniqueFd> root = PrepareDestination(dest, 0777);
  if (!root.ok()) return root.error();

  std::uint64_t total = 0;
  const zip_int64_t n = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t k = 0; k < n; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    Result<EntryInfo> info = StatEntry(za->get(), i);
    if (!info.ok()) return info.error();
    std::string rel;
    if (!ConfinedName(info->name, rel)) {
      bool absolute = !info->name.empty() && info->name.front() == '/';
      return Errorf("illegal file path: %s", absolute ? info->name : JoinPath({dest, info->name}));
    }
    if (info->is_special) {
      Log().Warnf("skipping link or special file %s in %s", info->name, zip_path);
      continue;
    }
    if (info->is_dir) {
      (void)MkdirAllBeneath(root->Get(), rel, 0777);  // errors ignored, as for any existing entry
      continue;
    }
    if (Error err = WriteFileEntry(za->get(), i, root->Get(), rel, *info, 0777, info->perm, limits, total)) {
      return err;
    }
  }
  return {};
}

Error ExtractZipFile(const std::string& zip_path, const std::string& dest, bool strip_top_dir,
                     const ZipLimits& limits) {
  Result<ZipPtr> za = OpenForReading(zip_path);
  if (!za.ok()) return Errorf("failed to open ZIP file: %w", za.error());
  if (Error err = CheckEntryCount(za->get(), limits)) return err;
  Result<UniqueFd> root = PrepareDestination(dest, 0755);
  if (!root.ok()) return root.error();

  std::uint64_t total = 0;
  std::string top_dir;
  bool have_top = false;
  const zip_int64_t n = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t k = 0; k < n; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    Result<EntryInfo> info = StatEntry(za->get(), i);
    if (!info.ok()) return info.error();
    std::string name = info->name;
    if (strip_top_dir) {
      std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;  // a file at the archive's root
      std::string first = name.substr(0, slash);
      if (!have_top) {
        top_dir = first;
        have_top = true;
      } else if (first != top_dir) {
        return Errorf("inconsistent top directory in ZIP: expected %s, got %s", top_dir, first);
      }
      name = name.substr(slash + 1);
    }
    std::string rel;
    if (!ConfinedName(name, rel)) return Errorf("illegal file path: %s", info->name);
    if (info->is_special) {
      Log().Warnf("skipping link or special file %s in %s", info->name, zip_path);
      continue;
    }
    if (info->is_dir) {
      (void)MkdirAllBeneath(root->Get(), rel, 0755);
      continue;
    }
    if (Error err = WriteFileEntry(za->get(), i, root->Get(), rel, *info, 0755, 0666, limits, total)) {
      return Errorf("failed to extract file %s: %w", info->name, err);
    }
  }
  return {};
}

Error DownloadZipAndExtract(const std::string& url, const std::string& dest, bool strip_top_dir,
                            const DownloadOptions& options) {
  if (Error err = MkdirAll(dest, 0755)) return Errorf("failed to create destination directory: %w", err);

  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  std::string tmp_path = JoinPath({dir, "dl-XXXXXX.zip"});
  UniqueFd file(::mkstemps(tmp_path.data(), 4));
  if (!file.Valid()) return Errorf("failed to create temporary file: %w", MakePathError("open", tmp_path, errno));
  ::fcntl(file.Get(), F_SETFD, FD_CLOEXEC);
  // The temporary file goes on every way out.
  struct Remover {
    const std::string& path;
    ~Remover() { ::unlink(path.c_str()); }
  } remover{tmp_path};

  StdHTTPClient client({.timeout = options.timeout,
                        .redirect_policy = options.redirect_policy,
                        .max_response_bytes = options.max_bytes});
  HTTPRequest request{.method = "GET", .url = url};
  // The body goes straight to the file; a reply other than 200 is thrown
  // away with it.
  const int fd = file.Get();
  Error save_err;
  request.body_sink = [&](std::string_view chunk) -> Error {
    std::size_t off = 0;
    while (off < chunk.size()) {
      ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        save_err = MakePathError("write", tmp_path, errno);
        return save_err;
      }
      off += static_cast<std::size_t>(w);
    }
    return {};
  };
  Result<HTTPResponse> res = client.Send(std::move(request));
  if (save_err) return Errorf("failed to save downloaded repository: %w", save_err);
  if (!res.ok()) return Errorf("failed to download repository: %w", res.error());
  if (res->status_code != 200) {
    return Errorf("failed to download repository, status code: %d", res->status_code);
  }
  if (::close(file.Release()) != 0) {
    return Errorf("failed to save downloaded repository: %w", MakePathError("close", tmp_path, errno));
  }
  if (Error err = ExtractZipFile(tmp_path, dest, strip_top_dir, options.limits)) {
    return Errorf("failed to extract zip file: %w", err);
  }
  return {};
}

// ---- single entry reader ----

struct ZipEntryReader::Handles {
  ZipPtr archive;
  ZipFilePtr file;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<Handles> handles, std::uint64_t size)
    : handles_(std::move(handles)), size_(size) {}

ZipEntryReader::~ZipEntryReader() { Close(); }

void ZipEntryReader::Close() {
  if (!handles_) return;
  handles_->file.reset();
  handles_->archive.reset();
  handles_.reset();
}

Result<std::size_t> ZipEntryReader::Read(std::span<char> buf) {
  if (!handles_) return Error::New("read from closed zip entry");
  zip_int64_t n = zip_fread(handles_->file.get(), buf.data(), buf.size());
  if (n < 0) return Error::New(zip_file_strerror(handles_->file.get()));
  return static_cast<std::size_t>(n);
}

Result<std::string> ZipEntryReader::ReadAll(std::uint64_t max_bytes) {
  std::string out;
  char buf[1 << 14];
  for (;;) {
    Result<std::size_t> n = Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) return Errorf("zip entry is larger than %d bytes", max_bytes);
    out.append(buf, *n);
  }
}

Result<std::vector<std::string>> ListZipEntries(const std::string& zip_path, std::uint64_t max_entries) {
  Result<ZipPtr> za = OpenForReading(zip_path);
  if (!za.ok()) return Errorf("open zip: %w", za.error());
  const zip_int64_t n = zip_get_num_entries(za->get(), 0);
  if (n < 0) return Errorf("open zip: %w", ZipArchiveError(za->get()));
  if (static_cast<std::uint64_t>(n) > max_entries) return Errorf("zip archive has more than %d entries", max_entries);
  std::vector<std::string> names;
  for (zip_int64_t k = 0; k < n; ++k) {
    const char* entry = zip_get_name(za->get(), static_cast<zip_uint64_t>(k), ZIP_FL_ENC_RAW);
    names.emplace_back(entry == nullptr ? "" : entry);
  }
  return names;
}

Result<std::unique_ptr<ZipEntryReader>> ReadFileFromZip(const std::string& zip_path, const std::string& name) {
  Result<ZipPtr> za = OpenForReading(zip_path);
  if (!za.ok()) return Errorf("open zip: %w", za.error());
  const zip_int64_t n = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t k = 0; k < n; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    const char* entry = zip_get_name(za->get(), i, ZIP_FL_ENC_RAW);
    if (entry == nullptr || name != entry) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    std::uint64_t size = zip_stat_index(za->get(), i, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    ZipFilePtr zf(zip_fopen_index(za->get(), i, 0));
    if (!zf) return Errorf("open file in zip: %w", ZipArchiveError(za->get()));
    auto handles = std::make_unique<ZipEntryReader::Handles>();
    handles->archive = std::move(*za);
    handles->file = std::move(zf);
    return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(std::move(handles), size));
  }
  return Errorf("file %q not found in archive", name);
}

}  // namespace archive

namespace archive {

// The archive lives in a libzip buffer source that outlives the archive
// handle: closing the handle writes into the source, which is then read
// back.
struct ZipWriter::State {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  std::string open_error;
  ~State() {
    if (za != nullptr) zip_discard(za);
    if (src != nullptr) zip_source_free(src);
  }
};

ZipWriter::ZipWriter() : state_(std::make_unique<State>()) {
  zip_error_t ze;
  zip_error_init(&ze);
  state_->src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (state_->src != nullptr) {
    zip_source_keep(state_->src);
    state_->za = zip_open_from_source(state_->src, ZIP_TRUNCATE, &ze);
  }
  if (state_->za == nullptr) state_->open_error = zip_error_strerror(&ze);
  zip_error_fini(&ze);
}

ZipWriter::~ZipWriter() = default;

Error ZipWriter::Add(const std::string& name, std::string_view bytes) {
  if (state_->za == nullptr) {
    return state_->open_error.empty() ? Error::New("zip writer is finished")
                                      : Errorf("add %s to zip: %s", name, state_->open_error);
  }
  // libzip frees the copy with the source.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (copy == nullptr) return Errorf("add %s to zip: out of memory", name);
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* s = zip_source_buffer(state_->za, copy, bytes.size(), 1);
  if (s == nullptr) {
    std::free(copy);
    return Errorf("add %s to zip: %s", name, zip_strerror(state_->za));
  }
  const zip_int64_t idx = zip_file_add(state_->za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    return Errorf("add %s to zip: %s", name, zip_strerror(state_->za));
  }
  if (zip_set_file_compression(state_->za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
    return Errorf("add %s to zip: %s", name, zip_strerror(state_->za));
  }
  return {};
}

Result<std::string> ZipWriter::Finish() {
  if (state_->za == nullptr) {
    return Errorf("finish zip: %s", state_->open_error.empty() ? "zip writer is finished" : state_->open_error);
  }
  zip_t* za = std::exchange(state_->za, nullptr);
  // An archive without entries is written by libzip as nothing at all;
  // an empty archive is its end-of-central-directory record alone.
  const bool empty = zip_get_num_entries(za, 0) == 0;
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    return Errorf("finish zip: %s", why);
  }
  if (empty) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_source_t* src = state_->src;
  if (zip_source_open(src) != 0) return Errorf("read zip: %s", zip_error_strerror(zip_source_error(src)));
  std::string out;
  char buf[1 << 15];
  for (;;) {
    const zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      std::string why = zip_error_strerror(zip_source_error(src));
      zip_source_close(src);
      return Errorf("read zip: %s", why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  return out;
}

}  // namespace archive
