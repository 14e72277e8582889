// Our subset of WASI preview 1. Pointers and lengths come from the plugin:
// every one is checked against the memory as it is at the moment of use
// (an answer of EFAULT when it falls outside), and every path is opened
// beneath its directory descriptor.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "files/confined.hpp"
#include "global/format.hpp"
#include "wasm/plugin/internal/state.hpp"

namespace wasm::plugin {
namespace {

using Args = std::span<const Value>;
using Out = global::Result<std::vector<Value>>;

// WASI errno values.
enum Errno : std::int32_t {
  kSuccess = 0,
  kAcces = 2,
  kBadf = 8,
  kExist = 20,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kMfile = 33,
  kNametoolong = 37,
  kNoent = 44,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kPerm = 63,
  kSpipe = 70,
  kNotcapable = 76,
};

constexpr std::uint32_t kMaxIovecs = 1024;
constexpr std::uint64_t kMaxIoBytes = std::uint64_t{16} << 20;
constexpr std::uint32_t kMaxPath = 4096;
constexpr std::size_t kMaxFds = 128;

Errno FromErrno(int e) {
  switch (e) {
    case EACCES: return kAcces;
    case EBADF: return kBadf;
    case EEXIST: return kExist;
    case EINVAL: return kInval;
    case EISDIR: return kIsdir;
    case ELOOP: return kLoop;
    case EMFILE: return kMfile;
    case ENAMETOOLONG: return kNametoolong;
    case ENOENT: return kNoent;
    case ENOSPC: return kNospc;
    case ENOTDIR: return kNotdir;
    case ENOTEMPTY: return kNotempty;
    case EPERM: return kPerm;
    case ESPIPE: return kSpipe;
    case EXDEV: return kNotcapable;
    default: return kIo;
  }
}

Errno FromError(const global::Error& err) {
  if (err.Is(files::kErrOutsideRoot)) return kNotcapable;
  const int code = files::PathErrorCode(err);
  return code != 0 ? FromErrno(code) : kIo;
}

Out Ret(std::int32_t e) { return std::vector<Value>{Value{e}}; }

std::int32_t I32(const Value& v) { return std::get<std::int32_t>(v); }
std::uint32_t U32(const Value& v) { return static_cast<std::uint32_t>(std::get<std::int32_t>(v)); }

// Little-endian stores and loads in the plugin's memory.
bool Put(Caller& c, std::uint32_t off, const void* p, std::size_t n) {
  return !c.Write(off, std::string_view(static_cast<const char*>(p), n));
}
bool PutU32(Caller& c, std::uint32_t off, std::uint32_t v) { return Put(c, off, &v, 4); }
bool PutU64(Caller& c, std::uint32_t off, std::uint64_t v) { return Put(c, off, &v, 8); }

struct Iovec {
  std::uint32_t buf;
  std::uint32_t len;
};

// The iovec list, bounded in count and total size.
std::optional<std::vector<Iovec>> ReadIovecs(Caller& c, std::uint32_t iovs, std::uint32_t n) {
  if (n > kMaxIovecs) return std::nullopt;
  auto raw = c.Read(iovs, std::uint64_t{n} * 8);
  if (!raw.ok()) return std::nullopt;
  std::vector<Iovec> out(n);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::memcpy(&out[i].buf, raw->data() + i * 8, 4);
    std::memcpy(&out[i].len, raw->data() + i * 8 + 4, 4);
    total += out[i].len;
  }
  if (total > kMaxIoBytes) return std::nullopt;
  return out;
}

std::optional<std::string> ReadPath(Caller& c, std::uint32_t off, std::uint32_t len) {
  if (len > kMaxPath) return std::nullopt;
  auto p = c.Read(off, len);
  if (!p.ok()) return std::nullopt;
  if (p->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*p);
}

Plugin::State::Fd* FindFd(Plugin::State& s, std::int32_t fd) {
  auto it = s.fds.find(fd);
  return it == s.fds.end() ? nullptr : &it->second;
}

std::uint8_t FileType(mode_t m) {
  if (S_ISDIR(m)) return 3;
  if (S_ISREG(m)) return 4;
  if (S_ISCHR(m)) return 2;
  if (S_ISBLK(m)) return 1;
  if (S_ISLNK(m)) return 7;
  return 0;
}

std::uint64_t Nanos(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

bool PutFilestat(Caller& c, std::uint32_t buf, const struct stat& st) {
  char out[64] = {};
  const std::uint64_t dev = st.st_dev, ino = st.st_ino, nlink = st.st_nlink, size = st.st_size;
  const std::uint64_t atim = Nanos(st.st_atim), mtim = Nanos(st.st_mtim), ctim = Nanos(st.st_ctim);
  std::memcpy(out, &dev, 8);
  std::memcpy(out + 8, &ino, 8);
  out[16] = static_cast<char>(FileType(st.st_mode));
  std::memcpy(out + 24, &nlink, 8);
  std::memcpy(out + 32, &size, 8);
  std::memcpy(out + 40, &atim, 8);
  std::memcpy(out + 48, &mtim, 8);
  std::memcpy(out + 56, &ctim, 8);
  return Put(c, buf, out, sizeof out);
}

// A directory descriptor of the plugin and a path beneath it, split into
// the opened parent and the last name (for unlink and rmdir).
struct Parent {
  files::UniqueFd dir;
  std::string name;
};
std::variant<Parent, Errno> OpenParent(Plugin::State& s, std::int32_t fd, const std::string& path) {
  auto* d = FindFd(s, fd);
  if (d == nullptr || !d->directory) return kBadf;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return kInval;
  auto opened = files::OpenBeneath(d->host.Get(), dir, O_RDONLY | O_DIRECTORY);
  if (!opened.ok()) return FromError(opened.error());
  return Parent{std::move(*opened), std::move(name)};
}

// The path functions that act on a name in its parent directory (fd,
// path pointer, path length): `op` gets the opened parent and the name.
Out AtParent(Plugin::State& s, Caller& c, Args a, int (*op)(int dir, const char* name)) {
  auto path = ReadPath(c, U32(a[1]), U32(a[2]));
  if (!path) return Ret(kFault);
  auto parent = OpenParent(s, I32(a[0]), *path);
  if (auto* e = std::get_if<Errno>(&parent)) return Ret(*e);
  auto& p = std::get<Parent>(parent);
  if (op(p.dir.Get(), p.name.c_str()) != 0) return Ret(FromErrno(errno));
  return Ret(kSuccess);
}

using Body = Out (*)(Plugin::State&, Caller&, Args);

struct Entry {
  std::string_view name;
  Signature sig;
  Body body;
};

constexpr ValType I = ValType::kI32;
constexpr ValType L = ValType::kI64;

const Entry kWasi[] = {
    {"args_sizes_get", {{I, I}, {I}},
     [](Plugin::State&, Caller& c, Args a) -> Out {
       return Ret(PutU32(c, U32(a[0]), 0) && PutU32(c, U32(a[1]), 0) ? kSuccess : kFault);
     }},
    {"args_get", {{I, I}, {I}}, [](Plugin::State&, Caller&, Args) -> Out { return Ret(kSuccess); }},
    {"environ_sizes_get", {{I, I}, {I}},
     [](Plugin::State&, Caller& c, Args a) -> Out {
       return Ret(PutU32(c, U32(a[0]), 0) && PutU32(c, U32(a[1]), 0) ? kSuccess : kFault);
     }},
    {"environ_get", {{I, I}, {I}}, [](Plugin::State&, Caller&, Args) -> Out { return Ret(kSuccess); }},
    {"clock_res_get", {{I, I}, {I}},
     [](Plugin::State&, Caller& c, Args a) -> Out {
       if (U32(a[0]) > 3) return Ret(kInval);
       return Ret(PutU64(c, U32(a[1]), 1000) ? kSuccess : kFault);
     }},
    {"clock_time_get", {{I, L, I}, {I}},
     [](Plugin::State&, Caller& c, Args a) -> Out {
       static constexpr clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                               CLOCK_THREAD_CPUTIME_ID};
       const auto id = U32(a[0]);
       if (id > 3) return Ret(kInval);
       struct timespec ts {};
       ::clock_gettime(kClocks[id], &ts);
       return Ret(PutU64(c, U32(a[2]), Nanos(ts)) ? kSuccess : kFault);
     }},
    {"random_get", {{I, I}, {I}},
     [](Plugin::State&, Caller& c, Args a) -> Out {
       const auto len = U32(a[1]);
       if (len > kMaxIoBytes) return Ret(kInval);
       std::string bytes(len, '\0');
       std::size_t got = 0;
       while (got < len) {
         const auto n = ::getrandom(bytes.data() + got, len - got, 0);
         if (n < 0) {
           if (errno == EINTR) continue;
           return Ret(kIo);
         }
         got += static_cast<std::size_t>(n);
       }
       return Ret(c.Write(U32(a[0]), bytes) ? kFault : kSuccess);
     }},
    {"proc_exit", {{I}, {}},
     [](Plugin::State& s, Caller&, Args a) -> Out {
       s.exit_code = U32(a[0]);
       return kProcExit;
     }},
    {"sched_yield", {{}, {I}}, [](Plugin::State&, Caller&, Args) -> Out { return Ret(kSuccess); }},
    {"fd_write", {{I, I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       const auto fd = I32(a[0]);
       auto* f = FindFd(s, fd);
       if (f == nullptr || (fd >= 3 && (f->directory || !f->host.Valid())) || fd == 0) return Ret(kBadf);
       auto iovs = ReadIovecs(c, U32(a[1]), U32(a[2]));
       if (!iovs) return Ret(kFault);
       std::uint64_t written = 0;
       for (const auto& v : *iovs) {
         auto bytes = c.Read(v.buf, v.len);
         if (!bytes.ok()) return Ret(kFault);
         if (fd == 1 || fd == 2) {
           s.Stream(fd == 1 ? s.out_line : s.err_line, fd == 1 ? "info" : "error", *bytes);
           written += bytes->size();
           continue;
         }
         std::size_t done = 0;
         while (done < bytes->size()) {
           const auto n = ::write(f->host.Get(), bytes->data() + done, bytes->size() - done);
           if (n < 0) {
             if (errno == EINTR) continue;
             if (written + done > 0) break;
             return Ret(FromErrno(errno));
           }
           done += static_cast<std::size_t>(n);
         }
         written += done;
         if (done < bytes->size()) break;
       }
       return Ret(PutU32(c, U32(a[3]), static_cast<std::uint32_t>(written)) ? kSuccess : kFault);
     }},
    {"fd_read", {{I, I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       const auto fd = I32(a[0]);
       auto* f = FindFd(s, fd);
       if (f == nullptr || fd == 1 || fd == 2 || f->directory) return Ret(kBadf);
       auto iovs = ReadIovecs(c, U32(a[1]), U32(a[2]));
       if (!iovs) return Ret(kFault);
       std::uint64_t total = 0;
       if (fd != 0) {  // standard input is empty
         for (const auto& v : *iovs) {
           std::string buf(v.len, '\0');
           const auto n = ::read(f->host.Get(), buf.data(), buf.size());
           if (n < 0) return Ret(total > 0 ? kSuccess : FromErrno(errno));
           buf.resize(static_cast<std::size_t>(n));
           // Fetched anew: the memory may have grown since the iovecs were read.
           if (c.Write(v.buf, buf)) return Ret(kFault);
           total += buf.size();
           if (static_cast<std::size_t>(n) < v.len) break;
         }
       }
       return Ret(PutU32(c, U32(a[3]), static_cast<std::uint32_t>(total)) ? kSuccess : kFault);
     }},
    {"fd_close", {{I}, {I}},
     [](Plugin::State& s, Caller&, Args a) -> Out {
       const auto fd = I32(a[0]);
       auto it = s.fds.find(fd);
       if (it == s.fds.end()) return Ret(kBadf);
       if (fd >= 3) s.fds.erase(it);
       return Ret(kSuccess);
     }},
    {"fd_seek", {{I, L, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       const auto fd = I32(a[0]);
       auto* f = FindFd(s, fd);
       if (f == nullptr) return Ret(kBadf);
       if (fd < 3 || f->directory) return Ret(kSpipe);
       static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
       const auto whence = U32(a[2]);
       if (whence > 2) return Ret(kInval);
       const off_t pos = ::lseek(f->host.Get(), std::get<std::int64_t>(a[1]), kWhence[whence]);
       if (pos < 0) return Ret(FromErrno(errno));
       return Ret(PutU64(c, U32(a[3]), static_cast<std::uint64_t>(pos)) ? kSuccess : kFault);
     }},
    {"fd_fdstat_get", {{I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       const auto fd = I32(a[0]);
       auto* f = FindFd(s, fd);
       if (f == nullptr) return Ret(kBadf);
       std::uint8_t type = 2;  // the standard streams are character devices
       std::uint16_t flags = 0;
       if (fd >= 3) {
         struct stat st {};
         if (::fstat(f->host.Get(), &st) != 0) return Ret(FromErrno(errno));
         type = FileType(st.st_mode);
         const int fl = ::fcntl(f->host.Get(), F_GETFL);
         if (fl >= 0 && (fl & O_APPEND)) flags |= 1;
       }
       const std::uint32_t buf = U32(a[1]);
       char out[24] = {};
       out[0] = static_cast<char>(type);
       std::memcpy(out + 2, &flags, 2);
       const std::uint64_t rights = ~std::uint64_t{0};
       std::memcpy(out + 8, &rights, 8);
       std::memcpy(out + 16, &rights, 8);
       return Ret(Put(c, buf, out, sizeof out) ? kSuccess : kFault);
     }},
    {"fd_fdstat_set_flags", {{I, I}, {I}},
     [](Plugin::State& s, Caller&, Args a) -> Out {
       return Ret(FindFd(s, I32(a[0])) != nullptr ? kSuccess : kBadf);
     }},
    {"fd_filestat_get", {{I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       const auto fd = I32(a[0]);
       auto* f = FindFd(s, fd);
       if (f == nullptr) return Ret(kBadf);
       struct stat st {};
       if (fd < 3) {
         st.st_mode = S_IFCHR;
       } else if (::fstat(f->host.Get(), &st) != 0) {
         return Ret(FromErrno(errno));
       }
       return Ret(PutFilestat(c, U32(a[1]), st) ? kSuccess : kFault);
     }},
    {"fd_prestat_get", {{I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       auto* f = FindFd(s, I32(a[0]));
       if (f == nullptr || !f->preopen) return Ret(kBadf);
       const std::uint32_t buf = U32(a[1]);
       return Ret(PutU32(c, buf, 0) && PutU32(c, buf + 4, static_cast<std::uint32_t>(f->guest.size())) ? kSuccess
                                                                                                      : kFault);
     }},
    {"fd_prestat_dir_name", {{I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       auto* f = FindFd(s, I32(a[0]));
       if (f == nullptr || !f->preopen) return Ret(kBadf);
       const auto len = U32(a[2]);
       if (len < f->guest.size()) return Ret(kNametoolong);
       return Ret(c.Write(U32(a[1]), f->guest) ? kFault : kSuccess);
     }},
    {"path_open", {{I, I, I, I, I, L, L, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       auto* d = FindFd(s, I32(a[0]));
       if (d == nullptr || !d->directory) return Ret(kBadf);
       auto path = ReadPath(c, U32(a[2]), U32(a[3]));
       if (!path) return Ret(kFault);
       const auto oflags = U32(a[4]);
       const auto rights = static_cast<std::uint64_t>(std::get<std::int64_t>(a[5]));
       const auto fdflags = U32(a[7]);
       constexpr std::uint64_t kRead = 1 << 1, kWrite = 1 << 6;
       int flags = 0;
       if (oflags & 2) {
         flags = O_RDONLY | O_DIRECTORY;
       } else if ((rights & kRead) && (rights & kWrite)) {
         flags = O_RDWR;
       } else if (rights & kWrite) {
         flags = O_WRONLY;
       } else {
         flags = O_RDONLY;
       }
       if (oflags & 1) flags |= O_CREAT;
       if (oflags & 4) flags |= O_EXCL;
       if (oflags & 8) flags |= O_TRUNC;
       if (fdflags & 1) flags |= O_APPEND;
       if (s.fds.size() >= kMaxFds) return Ret(kMfile);
       auto opened = files::OpenBeneath(d->host.Get(), *path, flags, 0644);
       if (!opened.ok()) return Ret(FromError(opened.error()));
       struct stat st {};
       const bool dir = ::fstat(opened->Get(), &st) == 0 && S_ISDIR(st.st_mode);
       std::int32_t fd = 3;
       while (s.fds.count(fd)) ++fd;
       if (!PutU32(c, U32(a[8]), static_cast<std::uint32_t>(fd))) return Ret(kFault);
       s.fds.emplace(fd, Plugin::State::Fd{.host = std::move(*opened), .directory = dir});
       return Ret(kSuccess);
     }},
    {"path_filestat_get", {{I, I, I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       auto* d = FindFd(s, I32(a[0]));
       if (d == nullptr || !d->directory) return Ret(kBadf);
       auto path = ReadPath(c, U32(a[2]), U32(a[3]));
       if (!path) return Ret(kFault);
       auto opened = files::OpenBeneath(d->host.Get(), *path, O_PATH);
       if (!opened.ok()) return Ret(FromError(opened.error()));
       struct stat st {};
       if (::fstat(opened->Get(), &st) != 0) return Ret(FromErrno(errno));
       return Ret(PutFilestat(c, U32(a[4]), st) ? kSuccess : kFault);
     }},
    {"path_create_directory", {{I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       return AtParent(s, c, a, [](int dir, const char* name) { return ::mkdirat(dir, name, 0755); });
     }},
    {"path_unlink_file", {{I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       return AtParent(s, c, a, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
     }},
    {"path_remove_directory", {{I, I, I}, {I}},
     [](Plugin::State& s, Caller& c, Args a) -> Out {
       return AtParent(s, c, a, [](int dir, const char* name) { return ::unlinkat(dir, name, AT_REMOVEDIR); });
     }},
};

}  // namespace

std::optional<HostFunction> WasiFunction(std::string_view name, const Signature& imported) {
  for (const auto& e : kWasi) {
    if (e.name != name) continue;
    Body body = e.body;
    return HostFunction{.module = std::string(kWasiModule),
                        .name = std::string(name),
                        .signature = e.sig,
                        .fn = [body](Caller& c, std::span<const Value> args) -> Out {
                          auto* s = Current();
                          if (s == nullptr) return global::Error::New("WASI function called outside a plugin call");
                          return body(*s, c, args);
                        }};
  }
  // Outside the subset: an answer of ENOSYS where the import returns an errno.
  if (imported.results != std::vector<ValType>{ValType::kI32}) return std::nullopt;
  return HostFunction{.module = std::string(kWasiModule),
                      .name = std::string(name),
                      .signature = imported,
                      .fn = [](Caller&, std::span<const Value>) -> Out { return Ret(kNosys); }};
}

global::Error OpenPreopens(Plugin::State& s) {
  s.fds.emplace(0, Plugin::State::Fd{});
  s.fds.emplace(1, Plugin::State::Fd{});
  s.fds.emplace(2, Plugin::State::Fd{});
  std::int32_t fd = 3;
  for (const auto& [host, guest] : s.shared->allowed_paths) {
    auto dir = files::OpenDirectory(host);
    if (!dir.ok()) return global::Errorf("failed to open allowed path %s: %w", host, dir.error());
    s.fds.emplace(fd++, Plugin::State::Fd{.host = std::move(*dir), .guest = guest, .preopen = true, .directory = true});
  }
  return {};
}

}  // namespace wasm::plugin
