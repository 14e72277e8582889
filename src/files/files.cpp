#include "files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "files/confined.hpp"
#include "global/format.hpp"

namespace files {

using global::Error;
using global::Errorf;

namespace {

std::mutex base_dir_mu;
std::string& BaseDirStorage() {
  static std::string dir;
  return dir;
}

}  // namespace

void SetAppDataBaseDir(std::string dir) {
  std::lock_guard lock(base_dir_mu);
  BaseDirStorage() = std::move(dir);
}

std::string AppDataBaseDir() {
  std::lock_guard lock(base_dir_mu);
  return BaseDirStorage();
}

namespace {

// Whether cleaning would leave the path as it is: no empty, "." or ".."
// step and no trailing slash ("/" itself is clean). Most paths handed
// around are, and copying them spares splitting and joining.
bool AlreadyClean(std::string_view path) {
  if (path == "/") return true;
  std::size_t i = path.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (AlreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
      // skip
    } else if (comp == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(comp);
      }
    } else {
      out.push_back(comp);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

std::string AppDataDir(std::string_view name, std::initializer_list<std::string_view> parts) {
  std::string base = AppDataBaseDir();
  std::string joined;
  for (std::string_view e : {std::string_view(base), name}) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  for (std::string_view e : parts) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

Error EnsureAppDir(std::string_view name, std::initializer_list<std::string_view> parts) {
  return MkdirAll(AppDataDir(name, parts), 0755);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, ENOTDIR);
  }
  std::string clean = CleanPath(path);
  // Create each missing component from the top down.
  for (std::size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int code = errno;
    if (code == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return MakePathError("mkdir", prefix, ENOTDIR);
    }
    return MakePathError("mkdir", prefix, code);
  }
  return {};
}

namespace {

Error CopyBytes(int in, int out, const std::string& src, const std::string& dst) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakePathError("read", src, errno);
    }
    if (n == 0) return {};
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return MakePathError("write", dst, errno);
      }
      off += w;
    }
  }
}

}  // namespace

Error CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) {
    return Errorf("failed to open source file %s: %w", src, MakePathError("open", src, errno));
  }
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) {
    return Errorf("failed to get source file info %s: %w", src, MakePathError("stat", src, errno));
  }
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (!out.Valid()) {
    return Errorf("failed to create destination file %s: %w", dst, MakePathError("open", dst, errno));
  }
  Error err = CopyBytes(in.Get(), out.Get(), src, dst);
  int fd = out.Release();
  if (::close(fd) != 0 && !err) err = MakePathError("close", dst, errno);
  return err;
}

Error CopyDir(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return MakePathError("stat", src, errno);
  if (!S_ISDIR(st.st_mode)) return MakePathError("readdirent", src, ENOTDIR);
  if (Error err = MkdirAll(dst, st.st_mode & 0777)) return err;

  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) return MakePathError("open", src, errno);
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* de = ::readdir(dir)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat est {};
      is_dir = ::fstatat(::dirfd(dir), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return MakePathError("readdirent", src, read_errno);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  for (const Entry& e : entries) {
    std::string from = JoinPath({src, e.name});
    std::string to = JoinPath({dst, e.name});
    // A link is not a directory here even when it points at one: copying it
    // as a file follows it for regular files and fails for directories,
    // which keeps a link cycle from recursing forever.
    Error err = e.is_dir ? CopyDir(from, to) : CopyFile(from, to);
    if (err) return err;
  }
  return {};
}

std::string SanitizeFilename(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string RandomFileName(std::string_view name) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(16 + 8);
  while (out.size() < 16) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) continue;
    for (unsigned char b : buf) {
      // 252 = 7 * 36: rejecting larger bytes keeps every character equally likely.
      if (b >= 252) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == 16) break;
    }
  }
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) out += base.substr(dot);
  return out;
}

}  // namespace files
