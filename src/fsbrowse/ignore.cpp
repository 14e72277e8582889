#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/server_paths.hpp"
#include "fsbrowse/ignore.hpp"

namespace fsbrowse {

global::Result<std::shared_ptr<Root>> Root::Open(const std::string& path) {
  auto fd = files::OpenDirectory(path);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<Root>(new Root(path, std::move(fd).value()));
}

global::Result<std::shared_ptr<Root>> Root::Adopt(std::string path, int dir_fd) {
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return files::MakePathError("dup", path, errno);
  return std::shared_ptr<Root>(new Root(std::move(path), files::UniqueFd(fd)));
}

global::Result<files::UniqueFd> Root::OpenAt(std::string_view rel, int flags) const {
  const std::string_view r = rel == "." ? std::string_view() : rel;
  // What could change a file is judged before the open touches it.
  if ((flags & (O_WRONLY | O_RDWR | O_TRUNC | O_CREAT)) != 0) {
    auto probe = files::OpenBeneath(fd_.Get(), r, O_PATH);
    if (probe.ok() && files::IsServerFile(probe->Get())) return files::MakePathError("open", rel, EACCES);
  }
  auto fd = files::OpenBeneath(fd_.Get(), r, flags);
  // The server's own files are not opened for any user, whatever the root.
  if (fd.ok() && files::IsServerFile(fd->Get())) return files::MakePathError("open", rel, EACCES);
  return fd;
}


std::vector<IgnoreRule> ParseIgnore(std::string_view text) {
  std::vector<IgnoreRule> rules;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    IgnoreRule r;
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    r.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.text = std::string(line);
    r.globstar = r.text.find("**") != std::string::npos;
    r.pattern = Glob(line);
    rules.push_back(std::move(r));
    if (end == text.size()) break;
  }
  return rules;
}

namespace {

bool RuleMatches(const IgnoreRule& r, std::string_view p, std::string_view name) {
  if (r.anchored) return r.pattern.Match(p);
  if (r.pattern.Match(name)) return true;
  // Without "**" (and without "/", or it would be anchored) the pattern
  // spans one element, which the name already was.
  if (!r.globstar) return false;
  // "**/" + pattern against the whole path: the pattern against any tail
  // that starts an element.
  for (std::size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
    if (r.pattern.Match(p.substr(i + 1))) return true;
  }
  return false;
}

}  // namespace

bool IgnoredBy(const std::vector<IgnoreLevel>& levels, std::string_view rel, std::string_view name, bool is_dir) {
  for (auto lv = levels.rbegin(); lv != levels.rend(); ++lv) {
    std::string_view p = rel;
    if (!lv->dir.empty()) {
      if (rel.size() <= lv->dir.size() || !rel.starts_with(lv->dir) || rel[lv->dir.size()] != '/') continue;
      p = rel.substr(lv->dir.size() + 1);
    }
    for (auto r = lv->rules.rbegin(); r != lv->rules.rend(); ++r) {
      if (r->dir_only && !is_dir) continue;
      if (RuleMatches(*r, p, name)) return !r->negate;
    }
  }
  return false;
}

namespace {

std::vector<IgnoreRule> ReadIgnoreFd(int fd) {
  std::string text;
  char buf[16384];
  while (text.size() < kMaxIgnoreFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxIgnoreFile) text.resize(kMaxIgnoreFile);
  // A line longer than the limit ends the reading; the lines before count.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t len = (nl == std::string::npos ? text.size() : nl) - start;
    if (len > kMaxIgnoreLine) {
      text.resize(start);
      break;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return ParseIgnore(text);
}

}  // namespace

std::vector<IgnoreRule> ReadIgnoreFile(const Root& root, std::string_view rel_dir) {
  std::string path = (rel_dir.empty() || rel_dir == ".") ? std::string(".gitignore") : std::string(rel_dir) + "/.gitignore";
  auto fd = root.OpenAt(path, O_RDONLY);
  if (!fd.ok()) return {};
  return ReadIgnoreFd(fd->Get());
}

std::vector<IgnoreRule> ReadIgnoreFileAt(int dir_fd) {
  // Most directories have none: a cheap look first.
  if (::faccessat(dir_fd, ".gitignore", F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  auto fd = files::OpenBeneath(dir_fd, ".gitignore", O_RDONLY);
  if (!fd.ok()) return {};
  return ReadIgnoreFd(fd->Get());
}

namespace {
int Slashes(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '/')); }
}  // namespace

IgnoreStack::IgnoreStack(std::shared_ptr<const Root> root) : root_(std::move(root)) {
  auto rules = ReadIgnoreFile(*root_, ".");
  if (!rules.empty()) {
    levels_.push_back({"", std::move(rules)});
    depths_.push_back(-1);
  }
}

void IgnoreStack::Descend(std::string_view rel_dir) {
  if (rel_dir.empty() || rel_dir == ".") return;
  auto rules = ReadIgnoreFile(*root_, rel_dir);
  if (rules.empty()) return;
  levels_.push_back({std::string(rel_dir), std::move(rules)});
  depths_.push_back(Slashes(rel_dir));
}

void IgnoreStack::Ascend(std::string_view rel) {
  const int d = Slashes(rel);
  while (!depths_.empty() && depths_.back() >= 0 && depths_.back() >= d) {
    depths_.pop_back();
    levels_.pop_back();
  }
}

bool IgnoreStack::Ignored(std::string_view rel, std::string_view name, bool is_dir) const {
  if (is_dir && name == ".git") return true;
  return IgnoredBy(levels_, rel, name, is_dir);
}

}  // namespace fsbrowse
