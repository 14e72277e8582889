#include "wasm/disk_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <v8.h>

#include <cerrno>
#include <cstring>

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "scripting/runtime.hpp"

namespace wasm {
namespace {

constexpr std::string_view kMagic = "terminal wasm code 1\n";
// The flags that shape the machine code; V8 checks them inside the payload
// as well.
constexpr std::string_view kFlags = scripting::kV8Flags;

std::string V8Version() { return v8::V8::GetVersion(); }

void PutString(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

bool GetString(std::string_view& in, std::string_view& out) {
  std::uint32_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string DiskCache::FileName(std::string_view module_sha) {
  return crypto::HexEncode(module_sha) + "-" + crypto::Sha256Hex(V8Version() + "\n" + std::string(kFlags)).substr(0, 16) +
         ".code";
}

const global::Error kErrCompilationCache = global::Error::New("failed to create compilation cache");

global::Result<std::shared_ptr<DiskCache>> DiskCache::Open(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return global::Errorf("%w: %w", kErrCompilationCache, files::MakePathError("mkdir", dir, errno));
  }
  auto fd = files::OpenDirectory(dir);
  if (!fd.ok()) return global::Errorf("%w: %w", kErrCompilationCache, fd.error());
  std::shared_ptr<DiskCache> out(new DiskCache());
  out->dir_ = std::move(*fd);
  return out;
}

std::optional<std::string> DiskCache::Load(std::string_view module_sha) {
  std::lock_guard lock(mu_);
  if (!dir_.Valid()) return std::nullopt;
  files::UniqueFd fd(::openat(dir_.Get(), FileName(module_sha).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  std::string data;
  if (!ReadAll(fd.Get(), data)) return std::nullopt;
  std::string_view in(data);
  if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::string_view version, flags, sha, code, check;
  if (!GetString(in, version) || !GetString(in, flags) || !GetString(in, sha) || !GetString(in, code) ||
      !GetString(in, check) || !in.empty()) {
    return std::nullopt;
  }
  if (version != V8Version() || flags != kFlags || sha != module_sha || check != crypto::Sha256(code)) {
    return std::nullopt;
  }
  return std::string(code);
}

global::Error DiskCache::Store(std::string_view module_sha, std::string_view code) {
  std::string data(kMagic);
  PutString(data, V8Version());
  PutString(data, kFlags);
  PutString(data, module_sha);
  PutString(data, code);
  PutString(data, crypto::Sha256(code));

  std::lock_guard lock(mu_);
  if (!dir_.Valid()) return global::Error::New("compilation cache is closed");
  const std::string name = FileName(module_sha);
  std::uint8_t salt[8] = {};
  if (!crypto::RandomBytes(salt)) return global::Error::New("no random bytes for a temporary name");
  const std::string tmp =
      name + ".tmp-" + crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
  files::UniqueFd fd(::openat(dir_.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return files::MakePathError("open", tmp, errno);
  if (!WriteAll(fd.Get(), data) || ::fsync(fd.Get()) != 0) {
    const int code_err = errno;
    ::unlinkat(dir_.Get(), tmp.c_str(), 0);
    return files::MakePathError("write", tmp, code_err);
  }
  fd.Reset();
  if (::renameat(dir_.Get(), tmp.c_str(), dir_.Get(), name.c_str()) != 0) {
    const int code_err = errno;
    ::unlinkat(dir_.Get(), tmp.c_str(), 0);
    return files::MakePathError("rename", name, code_err);
  }
  ++counts_.stores;
  return {};
}

void DiskCache::Count(bool hit) {
  std::lock_guard lock(mu_);
  ++(hit ? counts_.hits : counts_.misses);
}

DiskCache::Counts DiskCache::Stats() const {
  std::lock_guard lock(mu_);
  return counts_;
}

global::Error DiskCache::Close() {
  std::lock_guard lock(mu_);
  dir_.Reset();
  return {};
}

}  // namespace wasm
