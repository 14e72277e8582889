#include "apps/taxes/internal/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/confined.hpp"
#include "global/format.hpp"
#include "global/time.hpp"
#include "ttl/ttl.hpp"

namespace taxes::internal {
namespace {

// A real folder (not a link) owned by this process's user with no rights
// for anyone else.
bool OwnPrivateDir(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

}  // namespace

global::Result<std::string> Downloads::Dir() {
  std::lock_guard lk(dir_mu_);
  if (!dir_.empty() && OwnPrivateDir(dir_)) return dir_;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/terminal-tax-reports-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return global::Errorf("create download folder: %s", std::strerror(errno));
  dir_ = tmpl;
  return dir_;
}

global::Result<std::string> Downloads::WritePrivateFile(std::string_view name, std::string_view bytes) {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  const std::string path = *dir + "/" + std::to_string(++seq_) + "_" + std::string(name);
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return global::Errorf("create %s: %s", path, std::strerror(errno));
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::unlink(path.c_str());
      return global::Errorf("write %s: %s", path, std::strerror(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.Release()) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return global::Errorf("close %s: %s", path, std::strerror(e));
  }
  return path;
}

OfferResult Downloads::Offer(const std::string& name, std::string_view bytes) {
  OfferResult out;
  auto path = WritePrivateFile(name, bytes);
  if (!path.ok()) {
    out.failed = OfferStep::kSave;
    out.err = path.error();
    return out;
  }
  auto id = ttl::AddExpiringFile(name, *path, kDownloadTTL);
  if (!id.ok()) {
    ::unlink(path->c_str());
    out.failed = OfferStep::kLink;
    out.err = id.error();
    return out;
  }
  out.offered = {.url = "/pubrest/dl/" + *id, .filename = name};
  return out;
}

std::string FileStamp() { return global::Time::Now().In(global::Location::Local()).Format("20060102_150405"); }

}  // namespace taxes::internal
