// The file ops of the agent-helper and its op table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <re2/re2.h>

#include "apps/agents/remote/helper/server.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "fsbrowse/glob.hpp"
#include "fsbrowse/ignore.hpp"
#include "global/format.hpp"

namespace agents::remote::helper {

std::string_view SessionKey(std::string_view session_id) {
  return session_id.empty() ? kDefaultSession : session_id;
}

global::Error Server::Register(std::string_view session, std::string_view base, const std::vector<std::string>& roots) {
  auto scope = Scope::New(base, roots, home_);
  if (!scope.ok()) return scope.error();
  std::lock_guard lock(mu_);
  scopes_[std::string(SessionKey(session))] = std::move(scope).value();
  return {};
}

global::Result<std::shared_ptr<const Scope>> Server::ScopeOf(std::string_view session) const {
  const auto key = SessionKey(session);
  std::lock_guard lock(mu_);
  auto it = scopes_.find(key);
  if (it == scopes_.end()) return global::Errorf("session %q is not registered (send %s first)", key, "scope.register");
  return it->second;
}

std::shared_ptr<ShellState> Server::Shell(std::string_view session, const std::string& base) {
  const auto key = SessionKey(session);
  std::lock_guard lock(mu_);
  auto it = shells_.find(key);
  if (it == shells_.end()) it = shells_.emplace(std::string(key), std::make_shared<ShellState>(base)).first;
  return it->second;
}

namespace {

std::string LastElement(const std::string& clean) {
  if (clean == "/") return "/";
  return clean.substr(clean.rfind('/') + 1);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Reads the whole descriptor, at most `cap` bytes.
global::Result<std::string> ReadAll(int fd, std::size_t cap) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < cap) {
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return global::Error::New(SysText(errno));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

struct DirEntry {
  std::string name;
  struct stat st {};
  bool have_stat = false;
  unsigned char type = DT_UNKNOWN;
};

// The entries of an open directory (the descriptor is used up), sorted by
// name in byte order, each examined without following links.
std::vector<DirEntry> ReadEntries(files::UniqueFd fd) {
  std::vector<DirEntry> out;
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return out;
  fd.Release();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.name = std::string(n);
    de.type = e->d_type;
    de.have_stat = ::fstatat(::dirfd(d), e->d_name, &de.st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool EntryIsDir(const DirEntry& e) { return e.have_stat ? S_ISDIR(e.st.st_mode) : e.type == DT_DIR; }
bool EntryIsRegular(const DirEntry& e) { return e.have_stat ? S_ISREG(e.st.st_mode) : e.type == DT_REG; }

files::UniqueFd OpenChild(int dir_fd, const std::string& name, int flags) {
  return files::UniqueFd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

std::int64_t MtimeNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

global::Result<FileInfo> Server::OpStat(const StatParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  auto c = (*scope)->Check(p.Path);
  if (!c.ok()) return c.error();
  auto fd = (*scope)->Open(c->resolved, O_PATH);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return global::Errorf("stat %s: %s", c->resolved, SysText(errno));
  struct stat lst;
  if (::lstat(c->clean.c_str(), &lst) != 0) return global::Errorf("lstat %s: %s", c->clean, SysText(errno));
  FileInfo fi;
  fi.Name = LastElement(c->clean);
  fi.Path = c->clean;
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.IsSymlink = S_ISLNK(lst.st_mode);
  fi.Size = st.st_size;
  fi.MtimeUnix = st.st_mtim.tv_sec;
  return fi;
}

global::Result<ReadResult> Server::OpRead(const StatParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  auto c = (*scope)->CheckRegular(p.Path);
  if (!c.ok()) return c.error();
  auto fd = (*scope)->Open(c->resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return global::Errorf("stat %s: %s", c->resolved, SysText(errno));
  if (!S_ISREG(st.st_mode)) return global::Errorf("%s: %w", c->resolved, kErrNotRegular);
  if (st.st_size > kReadCap) {
    return global::Errorf("%s: file exceeds read cap (%d bytes)", c->resolved, static_cast<std::int64_t>(st.st_size));
  }
  auto data = ReadAll(fd->Get(), kReadCap);
  if (!data.ok()) return global::Errorf("read %s: %w", c->resolved, data.error());
  return ReadResult{Bytes{std::move(data).value()}};
}

global::Error Server::OpWrite(const WriteParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  auto c = (*scope)->CheckCreate(p.Path);
  if (!c.ok()) return c.error();
  std::string rel;
  const int root_fd = (*scope)->RootFor(c->parent, rel);
  if (root_fd < 0) return global::Errorf("%s: %w", c->parent, kErrOutsideRoots);
  auto dir = files::MkdirAllBeneath(root_fd, rel, 0755);
  if (!dir.ok()) return dir.error();
  std::uint8_t rnd[8];
  if (!crypto::RandomBytes(rnd)) return global::Error::New("write: no random source for the temporary name");
  const std::string tmp =
      ".brimel-tmp-" + crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  files::UniqueFd out(::openat(dir->Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return global::Errorf("open %s: %s", JoinPath(c->parent, tmp), SysText(errno));
  auto fail = [&](std::string_view op, int code) {
    out.Reset();
    ::unlinkat(dir->Get(), tmp.c_str(), 0);
    return global::Errorf("%s %s: %s", op, JoinPath(c->parent, tmp), SysText(code));
  };
  std::string_view data = p.Data.data;
  while (!data.empty()) {
    const ssize_t put = ::write(out.Get(), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  // Permission bits only: no set-user-ID, set-group-ID or sticky bit.
  const mode_t mode = p.Mode == 0 ? 0644 : static_cast<mode_t>(p.Mode & 0777);
  if (::fchmod(out.Get(), mode) != 0) return fail("chmod", errno);
  if (::close(out.Release()) != 0) return fail("close", errno);
  if (::renameat(dir->Get(), tmp.c_str(), dir->Get(), c->name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(dir->Get(), tmp.c_str(), 0);
    return global::Errorf("rename %s %s: %s", JoinPath(c->parent, tmp), JoinPath(c->parent, c->name), SysText(code));
  }
  return {};
}

global::Result<std::vector<FileInfo>> Server::OpList(const ListParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  auto c = (*scope)->CheckDir(p.Path);
  if (!c.ok()) return c.error();
  auto fd = (*scope)->Open(c->resolved, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  std::vector<FileInfo> out;
  for (auto& e : ReadEntries(std::move(fd).value())) {
    FileInfo fi;
    fi.Name = e.name;
    fi.Path = JoinPath(c->resolved, e.name);
    fi.IsDir = e.have_stat ? S_ISDIR(e.st.st_mode) : e.type == DT_DIR;
    fi.IsSymlink = e.have_stat ? S_ISLNK(e.st.st_mode) : e.type == DT_LNK;
    if (e.have_stat) {
      fi.Size = e.st.st_size;
      fi.MtimeUnix = e.st.st_mtim.tv_sec;
    }
    out.push_back(std::move(fi));
  }
  return out;
}

global::Result<std::vector<std::string>> Server::OpGlob(const GlobParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  if (p.Pattern.empty()) return global::Error::New("empty glob pattern");
  const auto slash = p.Pattern.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : p.Pattern.substr(0, slash + 1);
  const std::string elem = slash == std::string::npos ? p.Pattern : p.Pattern.substr(slash + 1);
  const fsbrowse::Glob glob(elem, fsbrowse::Glob::Syntax::kPath);
  if (!glob.Valid()) return global::Error::New("syntax error in pattern");
  std::vector<std::string> out;
  auto c = (*scope)->CheckDir(dir);
  if (!c.ok()) return out;
  auto fd = (*scope)->Open(c->resolved, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return out;
  for (auto& e : ReadEntries(std::move(fd).value())) {
    if (glob.Match(e.name)) out.push_back(JoinPath(c->resolved, e.name));
  }
  return out;
}

namespace {

struct GrepRun {
  const RE2& re;
  std::int64_t budget;
  std::vector<GrepMatch>& out;

  bool Full() const { return static_cast<std::int64_t>(out.size()) >= budget; }

  void File(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kGrepFileCap) return;
    auto data = ReadAll(fd, kGrepFileCap + 1);
    if (!data.ok() || static_cast<std::int64_t>(data->size()) > kGrepFileCap) return;
    const std::string_view text = *data;
    if (text.substr(0, 512).find('\0') != std::string_view::npos) return;
    std::int64_t line = 0;
    std::size_t pos = 0;
    while (!Full()) {
      const auto nl = text.find('\n', pos);
      const std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ++line;
      if (RE2::PartialMatch(l, re)) out.push_back({path, line, std::string(l)});
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  void Tree(files::UniqueFd dir, const std::string& path) {
    const int dfd = ::dup(dir.Get());
    if (dfd < 0) return;
    files::UniqueFd keep(dfd);
    for (auto& e : ReadEntries(std::move(dir))) {
      if (Full()) return;
      const std::string child = JoinPath(path, e.name);
      if (EntryIsDir(e)) {
        auto sub = OpenChild(keep.Get(), e.name, O_RDONLY | O_DIRECTORY);
        if (sub.Valid()) Tree(std::move(sub), child);
      } else if (EntryIsRegular(e)) {
        auto f = OpenChild(keep.Get(), e.name, O_RDONLY | O_NONBLOCK);
        if (f.Valid()) File(f.Get(), child);
      }
    }
  }
};

}  // namespace

global::Result<std::vector<GrepMatch>> Server::OpGrep(const GrepParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  if (p.Pattern.empty()) return global::Error::New("empty grep pattern");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(p.IgnoreCase ? "(?i)" + p.Pattern : p.Pattern, opts);
  if (!re.ok()) return global::Errorf("invalid pattern: %s", re.error());
  std::vector<std::string> paths = p.Paths.empty() ? std::vector<std::string>{"."} : p.Paths;
  std::vector<GrepMatch> out;
  GrepRun run{re, p.MaxMatches > 0 ? p.MaxMatches : kDefaultGrepBudget, out};
  for (const auto& path : paths) {
    if (run.Full()) break;
    if (auto d = (*scope)->CheckDir(path); d.ok()) {
      auto fd = (*scope)->Open(d->resolved, O_RDONLY | O_DIRECTORY);
      if (fd.ok()) run.Tree(std::move(fd).value(), d->resolved);
    } else if (auto f = (*scope)->CheckRegular(path); f.ok()) {
      auto fd = (*scope)->Open(f->resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd.ok()) run.File(fd->Get(), f->resolved);
    }
  }
  return out;
}

namespace {

FileState SnapshotFileState(int fd) {
  FileState fs;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fs;
  fs.Exists = true;
  fs.Size = st.st_size;
  fs.MtimeUnix = st.st_mtim.tv_sec;
  if (st.st_size <= kHashCap) {
    auto data = ReadAll(fd, kHashCap + 1);
    if (data.ok() && static_cast<std::int64_t>(data->size()) == st.st_size) {
      fs.Sha256 = crypto::Sha256Hex(*data);
      return fs;
    }
  }
  fs.Sha256 = global::Sprintf("s:%d:%d", static_cast<std::int64_t>(st.st_size), MtimeNanos(st));
  return fs;
}

struct SnapshotWalk {
  const std::string& root;
  bool include_ignored;
  fsbrowse::IgnoreStack* ignore;  // null with include_ignored
  std::map<std::string, FileState>& out;

  void Dir(files::UniqueFd dir, const std::string& rel) {
    const int dfd = ::dup(dir.Get());
    if (dfd < 0) return;
    files::UniqueFd keep(dfd);
    for (auto& e : ReadEntries(std::move(dir))) {
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (ignore) ignore->Ascend(child);
      if (EntryIsDir(e)) {
        if (e.name == ".git") continue;
        if (ignore && ignore->Ignored(child, e.name, true)) continue;
        auto sub = OpenChild(keep.Get(), e.name, O_RDONLY | O_DIRECTORY);
        if (!sub.Valid()) continue;
        if (ignore) ignore->Descend(child);
        Dir(std::move(sub), child);
        continue;
      }
      if (ignore && ignore->Ignored(child, e.name, false)) continue;
      if (!EntryIsRegular(e)) continue;
      auto f = OpenChild(keep.Get(), e.name, O_RDONLY | O_NONBLOCK);
      if (!f.Valid()) continue;
      FileState fs = SnapshotFileState(f.Get());
      if (fs.Exists) out[JoinPath(root, child)] = std::move(fs);
    }
  }
};

}  // namespace

global::Result<std::map<std::string, FileState>> Server::OpSnapshot(const SnapshotParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  std::map<std::string, FileState> out;
  for (const auto& r : p.Roots) {
    auto c = (*scope)->CheckDir(r);
    if (!c.ok()) continue;
    auto fd = (*scope)->Open(c->resolved, O_RDONLY | O_DIRECTORY);
    if (!fd.ok()) return fd.error();
    std::unique_ptr<fsbrowse::IgnoreStack> ignore;
    if (!p.IncludeIgnored) {
      auto root = fsbrowse::Root::Adopt(c->resolved, fd->Get());
      if (!root.ok()) return root.error();
      ignore = std::make_unique<fsbrowse::IgnoreStack>(std::move(root).value());
    }
    SnapshotWalk walk{c->resolved, p.IncludeIgnored, ignore.get(), out};
    walk.Dir(std::move(fd).value(), "");
  }
  return out;
}

namespace {

using Handler = std::function<global::Result<std::string>(Server&, const context::Context&, const json::Raw&)>;

global::Error MissingParams() { return global::Error::New("missing params"); }

template <class P>
global::Error DecodeInto(const json::Raw& raw, P& out) {
  const auto first = raw.text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || raw.text.compare(first, 4, "null") == 0) return MissingParams();
  return rec::FromJSON(raw.text, out);
}

template <class P, class F>
Handler Op(F fn) {
  return [fn](Server& s, const context::Context& ctx, const json::Raw& raw) -> global::Result<std::string> {
    P params;
    if (auto err = DecodeInto(raw, params); err) return err;
    return fn(s, ctx, params);
  };
}

// A result list that the wire writes as null when empty.
template <class T>
std::string ListOrNull(const std::vector<T>& v) {
  return v.empty() ? std::string("null") : rec::ToJSON(v);
}

template <class T>
global::Result<std::string> Encode(const global::Result<T>& r) {
  if (!r.ok()) return r.error();
  return rec::ToJSON(*r);
}

global::Result<std::string> EncodeOk(const global::Error& err) {
  if (err) return err;
  return rec::ToJSON(OkResult{});
}

const std::map<std::string, Handler, std::less<>>& OpTable() {
  static const auto* table = new std::map<std::string, Handler, std::less<>>{
      {"scope.register", Op<RegisterParams>([](Server& s, const context::Context&, const RegisterParams& p) {
         return EncodeOk(s.Register(p.SessionID, p.Base, p.Roots));
       })},
      {"stat", Op<StatParams>([](Server& s, const context::Context&, const StatParams& p) { return Encode(s.OpStat(p)); })},
      {"read", Op<StatParams>([](Server& s, const context::Context&, const StatParams& p) { return Encode(s.OpRead(p)); })},
      {"write", Op<WriteParams>([](Server& s, const context::Context&, const WriteParams& p) {
         return EncodeOk(s.OpWrite(p));
       })},
      {"list", Op<ListParams>([](Server& s, const context::Context&, const ListParams& p) { return Encode(s.OpList(p)); })},
      {"glob", Op<GlobParams>([](Server& s, const context::Context&, const GlobParams& p) -> global::Result<std::string> {
         auto r = s.OpGlob(p);
         if (!r.ok()) return r.error();
         return ListOrNull(*r);
       })},
      {"grep", Op<GrepParams>([](Server& s, const context::Context&, const GrepParams& p) -> global::Result<std::string> {
         auto r = s.OpGrep(p);
         if (!r.ok()) return r.error();
         return ListOrNull(*r);
       })},
      {"exec", Op<ExecParams>([](Server& s, const context::Context& ctx, const ExecParams& p) {
         return Encode(s.OpExec(ctx, p));
       })},
      {"shell", Op<ShellParams>([](Server& s, const context::Context& ctx, const ShellParams& p) {
         return Encode(s.OpShell(ctx, p));
       })},
      {"snapshot", Op<SnapshotParams>([](Server& s, const context::Context&, const SnapshotParams& p) {
         return Encode(s.OpSnapshot(p));
       })},
  };
  return *table;
}

}  // namespace

Response Server::Handle(const context::Context& ctx, const Request& req) {
  Response resp;
  resp.ID = req.ID;
  const auto& table = OpTable();
  auto it = table.find(req.Op);
  if (it == table.end()) {
    resp.Error = global::Sprintf("unknown op %q", req.Op);
    return resp;
  }
  auto result = it->second(*this, ctx, req.Params);
  if (!result.ok()) {
    resp.Error = result.error().Text();
    return resp;
  }
  resp.Ok = true;
  resp.Result.text = std::move(result).value();
  return resp;
}

int Serve(int in_fd, int out_fd, const std::string& home) {
  FdReader in(in_fd);
  FdWriter out(out_fd);
  Hello hello;
  hello.ProtocolVersion = kProtocolVersion;
  hello.BinaryVersion = std::string(kHelperVersion);
  hello.Features = {"scope", "stat", "read", "write", "list", "glob", "grep", "exec", "shell", "snapshot"};
  if (WriteFrame(out, rec::ToJSON(hello))) return 1;
  Server server(home);
  const auto ctx = context::Background();
  for (;;) {
    auto req = ReadRequest(in);
    if (!req.ok()) return req.error().Is(kEOF) ? 0 : 1;
    Response resp = server.Handle(ctx, *req);
    std::string body = rec::ToJSON(resp);
    if (body.size() > kMaxFrame) {
      // The answer does not fit a frame: say so instead of leaving the
      // caller waiting for one that never comes.
      Response too_big;
      too_big.ID = resp.ID;
      too_big.Error = global::Sprintf("%s result of %d bytes exceeds the frame limit of %d bytes", req->Op,
                                      static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(kMaxFrame));
      body = rec::ToJSON(too_big);
    }
    if (WriteFrame(out, body)) return 1;
  }
}

}  // namespace agents::remote::helper
