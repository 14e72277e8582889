#include "files/openat2.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace files {
namespace {

// 0: unknown, 1: openat2 works, -1: the kernel lacks it.
std::atomic<int> openat2_state{0};

}  // namespace

bool HaveOpenAt2() { return openat2_state.load(std::memory_order_relaxed) >= 0; }

int OpenAt2(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  if (!HaveOpenAt2()) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  // The kernel refuses a mode on an open that creates nothing. O_TMPFILE
  // holds O_DIRECTORY's bit, so it is matched whole: a directory open with
  // a mode handed along is no create.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = resolve;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) {
      openat2_state.store(1, std::memory_order_relaxed);
      return static_cast<int>(fd);
    }
    // EAGAIN: a concurrent rename touched the path; the kernel asks us to
    // try again.
    if (errno != EAGAIN) break;
  }
  const int code = errno;
  openat2_state.store(code == ENOSYS ? -1 : 1, std::memory_order_relaxed);
  errno = code;
  return -1;
}

}  // namespace files
