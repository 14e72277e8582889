#pragma once
// The openat2(2) system call, which the C library does not wrap, for the
// confined opens and the path checks that need the kernel to resolve a
// path under its own rules.

#include <sys/types.h>

#include <cstdint>

namespace files {

/// openat2(2) of `path` from `dir_fd` with open(2) `flags` (O_CLOEXEC is
/// always added), `mode` for O_CREAT or O_TMPFILE (ignored otherwise, as
/// open(2) does), and the RESOLVE_* bits
/// `resolve`; tried again while the kernel answers EAGAIN (a concurrent
/// rename), at most 8 times. The descriptor, or -1 with errno set: ENOSYS
/// once the kernel is known to lack openat2. Thread-safe; the caller owns
/// the descriptor.
int OpenAt2(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve);
/// False once a call found the kernel without openat2.
bool HaveOpenAt2();

}  // namespace files
