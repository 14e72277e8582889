#include "crypto/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

// Every byte of the span is written, whatever its length: a buffer filled
// with one value keeps far fewer of them than chance allows.
TEST(RandomBytes, FillsEveryLength) {
  for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{33}, std::size_t{4096}, std::size_t{100000}}) {
    SCOPED_TRACE(n);
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xA5}}) {
      std::vector<std::uint8_t> buf(n + 1, fill);
      ASSERT_TRUE(crypto::RandomBytes(std::span<std::uint8_t>(buf.data(), n)));
      EXPECT_EQ(buf[n], fill) << "wrote past the span";
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) kept += buf[i] == fill;
      // Binomial(n, 1/256): the bound fails by chance far less than once
      // in 10^9 runs.
      EXPECT_LE(kept, n / 256 + 12 + n / 64) << "bytes left as they were";
    }
  }
  EXPECT_TRUE(crypto::RandomBytes({}));
}

TEST(RandomBytes, DrawsDiffer) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 1000; ++i) {
    std::array<std::uint8_t, 16> b{};
    ASSERT_TRUE(crypto::RandomBytes(b));
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// A generator that keeps state per process must not hand a forked child the
// bytes the parent draws next (the child would mint the parent's tokens).
TEST(RandomBytes, ForkedChildDrawsOtherBytesThanItsParent) {
  std::array<std::uint8_t, 32> warm{};
  ASSERT_TRUE(crypto::RandomBytes(warm));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 32> b{};
    const bool ok = crypto::RandomBytes(b);
    const ssize_t w = ok ? ::write(fds[1], b.data(), b.size()) : -1;
    ::_exit(w == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 32> parent{};
  ASSERT_TRUE(crypto::RandomBytes(parent));
  std::array<std::uint8_t, 32> child{};
  std::size_t got = 0;
  while (got < child.size()) {
    const ssize_t r = ::read(fds[0], child.data() + got, child.size() - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(std::memcmp(parent.data(), child.data(), parent.size()), 0);
}

}  // namespace
