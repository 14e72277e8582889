#include "apps/agents/remote/helper/scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "global/format.hpp"

namespace agents::remote::helper {

const global::Error kErrOutsideRoots = global::Error::New("path outside the session's registered roots");
const global::Error kErrDenied = global::Error::New("path is on a scope-denied tree");
const global::Error kErrNotRegular = global::Error::New("not a regular file");

std::string SysText(int code) {
  std::string s = std::strerror(code);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string CleanAbs(std::string_view base, std::string_view p) {
  std::string joined;
  if (p.empty() || p.front() != '/') {
    joined.assign(base);
    joined += '/';
  }
  joined += p;
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

bool Inside(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

namespace {

// Every link of `p` resolved; the errno on failure.
global::Result<std::string> Resolve(const std::string& p, int& code) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    code = errno;
    return global::Error::New(SysText(code));
  }
  return std::string(buf);
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

}  // namespace

global::Result<std::shared_ptr<const Scope>> Scope::New(std::string_view base, const std::vector<std::string>& roots,
                                                       std::string_view home) {
  std::string b(base);
  if (b.empty()) {
    if (roots.empty()) return global::Error::New("scope: no base and no roots");
    b = roots.front();
  }
  const std::string cwd = CurrentDir();
  std::shared_ptr<Scope> s(new Scope());
  s->base_ = CleanAbs(cwd, b);
  auto add_root = [&](const std::string& abs, std::string_view what) -> global::Error {
    int code = 0;
    auto resolved = Resolve(abs, code);
    if (!resolved.ok()) return global::Errorf("scope %s %s: %w", what, abs, resolved.error());
    auto fd = files::OpenDirectory(*resolved);
    if (!fd.ok()) return global::Errorf("scope %s %s: %w", what, abs, fd.error());
    s->roots_.push_back(*resolved);
    s->root_fds_.push_back(std::make_shared<files::UniqueFd>(std::move(fd).value()));
    return {};
  };
  for (const auto& r : roots) {
    if (auto err = add_root(CleanAbs(cwd, r), "root"); err) return err;
  }
  if (roots.empty()) {
    if (auto err = add_root(s->base_, "base"); err) return err;
  }
  s->deny_ = {"/proc", "/sys", "/dev"};
  if (!home.empty()) s->deny_.push_back(CleanAbs("/", std::string(home) + "/.brimel-agent"));
  return std::shared_ptr<const Scope>(std::move(s));
}

global::Error Scope::CheckLexical(const std::string& p) const {
  bool in_root = false;
  for (const auto& r : roots_) {
    if (Inside(r, p)) {
      in_root = true;
      break;
    }
  }
  if (!in_root) return global::Errorf("%s: %w", p, kErrOutsideRoots);
  for (const auto& d : deny_) {
    if (Inside(d, p)) return global::Errorf("%s: %w", p, kErrDenied);
  }
  return {};
}

global::Result<std::string> Scope::CleanInBase(std::string_view p) const {
  if (p.empty()) return global::Errorf("%w: empty path", kErrOutsideRoots);
  return CleanAbs(base_, p);
}

global::Result<Scope::Checked> Scope::Check(std::string_view path) const {
  auto clean = CleanInBase(path);
  if (!clean.ok()) return clean.error();
  if (auto err = CheckLexical(*clean); err) return err;
  int code = 0;
  auto resolved = Resolve(*clean, code);
  if (!resolved.ok()) return global::Errorf("resolve %s: %w", *clean, resolved.error());
  if (auto err = CheckLexical(*resolved); err) return err;
  return Checked{std::move(clean).value(), std::move(resolved).value()};
}

global::Result<Scope::Checked> Scope::CheckDir(std::string_view path) const {
  auto c = Check(path);
  if (!c.ok()) return c.error();
  struct stat st;
  if (::stat(c->resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return global::Errorf("%s: not a directory", c->resolved);
  }
  return c;
}

global::Result<Scope::Checked> Scope::CheckRegular(std::string_view path) const {
  auto c = Check(path);
  if (!c.ok()) return c.error();
  struct stat st;
  if (::lstat(c->resolved.c_str(), &st) != 0) {
    return global::Errorf("stat %s: %s", c->resolved, SysText(errno));
  }
  if (!S_ISREG(st.st_mode)) return global::Errorf("%s: %w", c->resolved, kErrNotRegular);
  return c;
}

global::Result<Scope::Create> Scope::CheckCreate(std::string_view path) const {
  auto clean = CleanInBase(path);
  if (!clean.ok()) return clean.error();
  if (auto err = CheckLexical(*clean); err) return err;
  const auto last = clean->rfind('/');
  const std::string name = clean->substr(last + 1);
  const std::string parent = last == 0 ? "/" : clean->substr(0, last);
  // The nearest ancestor that exists; the elements below it are created.
  std::string dir = parent;
  std::string below;
  for (;;) {
    int code = 0;
    auto resolved = Resolve(dir, code);
    if (resolved.ok()) {
      if (auto err = CheckLexical(*resolved); err) return err;
      std::string joined = *resolved;
      if (!below.empty()) joined = CleanAbs(joined, below);
      return Create{std::move(clean).value(), std::move(joined), name};
    }
    if (dir == "/") return global::Errorf("no existing ancestor of %s inside the scope", *clean);
    const auto cut = dir.rfind('/');
    const std::string el = dir.substr(cut + 1);
    below = below.empty() ? el : el + "/" + below;
    dir = cut == 0 ? "/" : dir.substr(0, cut);
  }
}

int Scope::RootFor(std::string_view resolved, std::string& rel) const {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    const auto& r = roots_[i];
    if (!Inside(r, resolved)) continue;
    if (resolved.size() == r.size()) {
      rel.clear();
    } else {
      rel.assign(resolved.substr(r == "/" ? 1 : r.size() + 1));
    }
    return root_fds_[i]->Get();
  }
  return -1;
}

global::Result<files::UniqueFd> Scope::Open(std::string_view resolved, int flags, mode_t mode) const {
  std::string rel;
  const int fd = RootFor(resolved, rel);
  if (fd < 0) return global::Errorf("%s: %w", resolved, kErrOutsideRoots);
  return files::OpenBeneath(fd, rel, flags, mode);
}

}  // namespace agents::remote::helper
