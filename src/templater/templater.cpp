#include "templater/templater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace templater {
namespace {

// Template files are source files; anything bigger is not one.
constexpr std::size_t kMaxTemplateBytes = 64u << 20;

struct Listed {
  std::string rel;   // relative to the root, as walked
  std::string path;  // root joined with rel, for messages
  mode_t mode = 0;
};

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string BaseName(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

class Walker {
 public:
  Walker(int root_fd, const std::string& root, const std::vector<std::string>& endings,
         const std::vector<std::string>& excluded)
      : root_fd_(root_fd), root_(root), endings_(endings) {
    for (const auto& d : excluded) excluded_.push_back(files::CleanPath(d));
  }

  global::Error Walk(const std::string& rel, std::vector<Listed>& out) {
    auto fd = files::OpenBeneath(root_fd_, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd.ok()) return fd.error();
    DIR* d = ::fdopendir(fd->Get());
    if (d == nullptr) return files::MakePathError("opendir", Path(rel), errno);
    fd->Release();  // owned by the DIR now
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int read_errno = errno;
    int dir_fd = ::dirfd(d);
    std::vector<std::pair<std::string, struct stat>> entries;
    global::Error err;
    if (read_errno != 0) err = files::MakePathError("readdir", Path(rel), read_errno);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (err) break;
      struct stat st{};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = files::MakePathError("lstat", Path(Join(rel, name)), errno);
        break;
      }
      entries.emplace_back(name, st);
    }
    ::closedir(d);
    if (err) return err;

    for (const auto& [name, st] : entries) {
      const std::string child = Join(rel, name);
      if (S_ISDIR(st.st_mode)) {
        if (std::find(excluded_.begin(), excluded_.end(), files::CleanPath(child)) != excluded_.end()) continue;
        if (auto e = Walk(child, out)) return e;
      } else if (S_ISREG(st.st_mode) && Taken(child)) {
        out.push_back({child, Path(child), st.st_mode & 07777});
      }
      // Links and special files are never templates: following a link
      // could read or overwrite a file outside the tree.
    }
    return {};
  }

 private:
  std::string Path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  bool Taken(const std::string& rel) const {
    if (endings_.empty()) return true;
    const std::string path = Path(rel);
    return std::any_of(endings_.begin(), endings_.end(), [&](const std::string& e) { return path.ends_with(e); });
  }

  int root_fd_;
  std::string root_;
  const std::vector<std::string>& endings_;
  std::vector<std::string> excluded_;
};

global::Result<std::string> ReadBeneath(int root_fd, const Listed& f) {
  auto fd = files::OpenBeneath(root_fd, f.rel, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", f.path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxTemplateBytes) return global::Errorf("%s is larger than %d bytes", f.path, kMaxTemplateBytes);
  }
  return out;
}

global::Error WriteBeneath(int root_fd, const Listed& f, mode_t mode, const std::string& data) {
  auto fd = files::OpenBeneath(root_fd, f.rel, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd->Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", f.path, errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd->Get(), mode) != 0) return files::MakePathError("chmod", f.path, errno);
  return {};
}

}  // namespace

Option WithFuncMap(TemplateFuncMap funcs) {
  return [funcs = std::move(funcs)](Templater& t) { t.func_map_ = funcs; };
}

Option WithExtensionFilter(std::vector<std::string> endings) {
  return [endings = std::move(endings)](Templater& t) { t.file_extensions_ = endings; };
}

Option WithExcludedDirs(std::vector<std::string> dirs) {
  return [dirs = std::move(dirs)](Templater& t) { t.excluded_dirs_ = dirs; };
}

Templater New(std::string dir, nlohmann::json data, const std::vector<Option>& options) {
  Templater t;
  t.dir_ = std::move(dir);
  t.context_ = std::move(data);
  for (const auto& o : options) o(t);
  return t;
}

global::Error Templater::Process() {
  auto root = files::OpenDirectory(dir_);
  if (!root.ok()) return global::Errorf("error collecting template files: %w", root.error());
  std::vector<Listed> files;
  Walker walker(root->Get(), dir_, file_extensions_, excluded_dirs_);
  if (auto err = walker.Walk("", files)) return global::Errorf("error collecting template files: %w", err);
  if (files.empty()) return {};

  std::map<std::string, mode_t> modes;
  std::vector<std::string> texts;
  texts.reserve(files.size());
  TemplateSet set("templates", func_map_);
  for (const auto& f : files) {
    modes[f.path] = f.mode;
    auto text = ReadBeneath(root->Get(), f);
    if (!text.ok()) return global::Errorf("failed to parse template files: %w", text.error());
    if (auto err = set.Parse(BaseName(f.rel), *text)) return global::Errorf("failed to parse template files: %w", err);
    texts.push_back(std::move(text).value());
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    const Listed& f = files[i];
    const std::string name = BaseName(f.rel);
    // Each file renders from its own text, also when another file of the
    // same base name was parsed after it.
    if (auto err = set.Parse(name, texts[i])) return global::Errorf("failed to process template %s: %w", f.path, err);
    auto out = set.Execute(name, context_);
    if (!out.ok()) return global::Errorf("failed to process template %s: %w", f.path, out.error());
    auto mode = modes.find(f.path);
    if (mode == modes.end()) return global::Errorf("internal error: could not find original mode for %s", f.path);
    if (auto err = WriteBeneath(root->Get(), f, mode->second, *out)) {
      return global::Errorf("failed to write processed template %s: %w", f.path, err);
    }
  }
  return {};
}

}  // namespace templater
