#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>

#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "fsbrowse/internal/log.hpp"

namespace fsbrowse {

std::string CleanBrowseRel(std::string_view p) {
  if (p.empty() || p == "/") return ".";
  if (p.front() == '/') p.remove_prefix(1);
  if (p == "~") return ".";
  if (p.starts_with("~/")) {
    p.remove_prefix(2);
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) return ".";
  }
  std::string clean = files::CleanPath(p);
  return clean.empty() ? "." : clean;
}

std::string BrowseDisplayPath(std::string_view rel) { return rel == "." ? "/" : "/" + std::string(rel); }

bool MatchesExtension(std::string_view name, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  ext = lower(ext);
  for (const auto& e : extensions) {
    if (lower(e) == ext) return true;
  }
  return false;
}

namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open directory in byte order, "." and ".." left out.
// Takes ownership of `fd`.
// At most `limit` entries; `cut` (when given) tells whether more were left
// unread.
global::Result<std::vector<Entry>> ReadEntries(files::UniqueFd fd, std::size_t limit = kMaxDirEntries,
                                               bool* cut = nullptr) {
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return files::MakePathError("fdopendir", "", errno);
  fd.Release();
  std::vector<Entry> out;
  if (cut) *cut = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (out.size() >= limit) {
      if (cut) *cut = true;
      break;
    }
    out.push_back({std::string(n), e->d_type});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return files::MakePathError("readdir", "", err);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The entry's type without following links, asking the disk only when the
// directory read did not say.
unsigned char TypeOf(int dir_fd, const Entry& e) {
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st {};
  if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_REG;
}

struct StopWalk {};

}  // namespace

global::Result<ListFilesResult> ListFiles(const Root& root, std::string_view browse, int max) {
  if (max < 1) max = kDefaultMaxFiles;
  std::string r = CleanBrowseRel(browse);
  struct stat st {};
  {
    auto fd = root.OpenAt(r, O_PATH);
    if (!fd.ok()) return global::Errorf("failed to open path: %w", fd.error());
    if (::fstat(fd->Get(), &st) != 0) return global::Errorf("failed to open path: %w", files::MakePathError("stat", r, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    auto slash = r.rfind('/');
    r = slash == std::string::npos ? "." : r.substr(0, slash);
  }
  std::vector<IgnoreLevel> levels;
  if (auto rules = ReadIgnoreFile(root, r); !rules.empty()) levels.push_back({r == "." ? "" : r, std::move(rules)});

  ListFilesResult res;
  res.path = BrowseDisplayPath(r);
  // The server's own files are neither entered nor listed.
  const files::ServerPathSet server;
  auto own = [&](const std::string& path) { return !server.Empty() && server.Covers(files::JoinPath({root.Path(), path})); };
  const std::size_t cap = static_cast<std::size_t>(max);
  // Directories are opened one below the other with O_NOFOLLOW: only real
  // directory entries are entered, so the walk cannot leave the start
  // directory, which itself was opened beneath the root.
  std::function<void(int, const std::string&)> walk = [&](int dir_fd, const std::string& dir) {
    auto dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    bool cut = false;
    auto entries = dup < 0 ? global::Result<std::vector<Entry>>(files::MakePathError("dup", dir, errno))
                           : ReadEntries(files::UniqueFd(dup), kMaxDirEntries, &cut);
    if (cut) res.truncated = true;
    if (!entries.ok()) {
      Log().Warnf("fileindex: skipping unreadable directory '%s':%v", dir, entries.error());
      return;
    }
    for (const Entry& e : *entries) {
      const std::string path = dir == "." ? e.name : dir + "/" + e.name;
      const unsigned char type = TypeOf(dir_fd, e);
      const bool is_dir = type == DT_DIR;
      if (is_dir && e.name == ".git") continue;
      if (!levels.empty() && IgnoredBy(levels, path, e.name, is_dir)) continue;
      if (own(path)) continue;
      if (is_dir) {
        int sub = ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          Log().Warnf("fileindex: skipping unreadable directory '%s':%v", path, files::MakePathError("open", path, errno));
          continue;
        }
        files::UniqueFd sub_fd(sub);
        auto rules = ReadIgnoreFileAt(sub_fd.Get());
        const bool pushed = !rules.empty();
        if (pushed) levels.push_back({path, std::move(rules)});
        walk(sub_fd.Get(), path);
        if (pushed) levels.pop_back();
        continue;
      }
      if (res.files.size() >= cap) {
        res.truncated = true;
        throw StopWalk{};
      }
      res.files.push_back(path);
    }
  };
  auto start = root.OpenAt(r, O_RDONLY | O_DIRECTORY);
  if (!start.ok()) return global::Errorf("failed to walk %s: %w", std::string(browse), start.error());
  try {
    walk(start->Get(), r);
  } catch (const StopWalk&) {
  }
  // The walk visits names in order, so the list is mostly sorted already.
  if (!std::is_sorted(res.files.begin(), res.files.end())) std::sort(res.files.begin(), res.files.end());
  return res;
}

global::Result<ListDirResponse> ListDir(const Root& root, std::string_view browse, std::string_view filter,
                                        const std::vector<std::string>& extensions, std::size_t max_entries) {
  std::string r = CleanBrowseRel(browse);
  auto fd = root.OpenAt(r, O_RDONLY);
  if (!fd.ok()) return global::Errorf("failed to open path: %w", fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return global::Errorf("failed to get path info: %w", files::MakePathError("stat", r, errno));
  if (!S_ISDIR(st.st_mode)) {
    fd->Reset();
    auto slash = r.rfind('/');
    r = slash == std::string::npos ? "." : r.substr(0, slash);
    fd = root.OpenAt(r, O_RDONLY | O_DIRECTORY);
    if (!fd.ok()) return global::Errorf("failed to open parent directory: %w", fd.error());
  }
  const int dir_fd = fd->Get();
  auto dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return global::Errorf("failed to read directory: %w", files::MakePathError("dup", r, errno));
  ListDirResponse resp;
  auto entries = ReadEntries(files::UniqueFd(dup), max_entries, &resp.Truncated);
  if (!entries.ok()) return global::Errorf("failed to read directory: %w", entries.error());
  const files::ServerPathSet server;
  for (const Entry& e : *entries) {
    // The server's own files are left out of every listing.
    if (!server.Empty() && server.Covers(files::JoinPath({root.Path(), r, e.name}))) continue;
    struct stat es {};
    if (::fstatat(dir_fd, e.name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
      Log().Warnf("Failed to get file info:%v", files::MakePathError("lstat", e.name, errno));
      continue;
    }
    const bool is_dir = S_ISDIR(es.st_mode);
    if (filter == "files" && is_dir) continue;
    if (filter == "dirs" && !is_dir) continue;
    if (!is_dir && !MatchesExtension(e.name, extensions)) continue;
    resp.Files.push_back({.Name = e.name,
                          .Path = r == "." ? e.name : r + "/" + e.name,
                          .IsDir = is_dir,
                          .IsSymlink = S_ISLNK(es.st_mode),
                          .Size = static_cast<std::int64_t>(es.st_size)});
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::stable_sort(resp.Files.begin(), resp.Files.end(), [&](const FileInfo& a, const FileInfo& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return lower(a.Name) < lower(b.Name);
  });
  resp.CurrentPath = BrowseDisplayPath(r);
  return resp;
}

}  // namespace fsbrowse
