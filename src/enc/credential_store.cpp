#include "enc/credential_store.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "global/format.hpp"

namespace enc {

const global::Error kCredentialNotFound = global::Error::New("secret not found in keyring");

namespace {

constexpr std::size_t kMaxSecretSize = 64 * 1024;

std::string Errno() { return std::strerror(errno); }

global::Error CheckName(std::string_view what, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return global::Errorf("invalid credential %s %q", what, name);
  }
  return {};
}

// Creates `dir` and any missing parents with mode 0700; existing directories
// keep their mode.
global::Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return global::Errorf("%s is not a directory", dir);
    return {};
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (global::Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return global::Errorf("failed to create directory %s: %s", dir, Errno());
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

global::Result<std::unique_ptr<FileCredentialStore>> FileCredentialStore::Default() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::string base = env(std::string(kCredentialDirEnv).c_str());
  if (base.empty()) {
    // As the XDG base-directory rules say, a relative $XDG_CONFIG_HOME is ignored.
    base = env("XDG_CONFIG_HOME");
    if (!base.empty() && base.front() != '/') base.clear();
  }
  if (base.empty()) {
    const std::string home = env("HOME");
    if (home.empty()) return global::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = home + "/.config";
  }
  return std::make_unique<FileCredentialStore>(std::move(base));
}

std::string FileCredentialStore::PathOf(std::string_view service, std::string_view account) const {
  std::string path = base_dir_;
  path += '/';
  path += service;
  path += '/';
  path += account;
  return path;
}

global::Result<std::string> FileCredentialStore::Get(std::string_view service, std::string_view account) const {
  if (global::Error err = CheckName("service", service)) return err;
  if (global::Error err = CheckName("account", account)) return err;
  const std::string path = PathOf(service, account);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kCredentialNotFound;
    return global::Errorf("failed to open %s: %s", path, Errno());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return global::Errorf("failed to stat %s: %s", path, Errno());
  if (!S_ISREG(st.st_mode)) return global::Errorf("%s is not a regular file", path);
  if ((st.st_mode & 077) != 0) {
    return global::Errorf("%s is accessible by other users (mode %04o); it must be 0600", path,
                          static_cast<unsigned>(st.st_mode & 07777));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxSecretSize) return global::Errorf("%s is too large", path);
  std::string value;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = Errno();
      OPENSSL_cleanse(value.data(), value.size());
      OPENSSL_cleanse(buf, sizeof(buf));
      return global::Errorf("failed to read %s: %s", path, reason);
    }
    if (n == 0) break;
    value.append(buf, static_cast<std::size_t>(n));
    if (value.size() > kMaxSecretSize) {
      OPENSSL_cleanse(value.data(), value.size());
      OPENSSL_cleanse(buf, sizeof(buf));
      return global::Errorf("%s is too large", path);
    }
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  if (value.ends_with("\r\n")) {
    value.resize(value.size() - 2);
  } else if (value.ends_with('\n')) {
    value.pop_back();
  }
  return value;
}

global::Error FileCredentialStore::Set(std::string_view service, std::string_view account, std::string_view secret) {
  if (global::Error err = CheckName("service", service)) return err;
  if (global::Error err = CheckName("account", account)) return err;
  if (global::Error err = MakeDirs(base_dir_)) return err;
  const std::string dir = base_dir_ + "/" + std::string(service);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return global::Errorf("failed to create directory %s: %s", dir, Errno());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return global::Errorf("failed to stat %s: %s", dir, Errno());
  if (!S_ISDIR(st.st_mode)) return global::Errorf("%s is not a directory", dir);
  // The service directory is ours alone; tighten it if someone widened it.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return global::Errorf("failed to protect %s: %s", dir, Errno());
  }

  const std::string path = PathOf(service, account);
  std::string tmp = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created with mode 0600
  if (fd.get() < 0) return global::Errorf("failed to create temporary file in %s: %s", dir, Errno());
  auto fail = [&](std::string_view what) {
    const std::string reason = Errno();
    ::unlink(tmp.c_str());
    return global::Errorf("failed to %s %s: %s", what, tmp, reason);
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("protect");
  std::size_t done = 0;
  while (done < secret.size()) {
    const ssize_t n = ::write(fd.get(), secret.data() + done, secret.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.Release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // Make the rename itself durable.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace enc
