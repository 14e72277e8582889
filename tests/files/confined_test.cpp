#include "files/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "files/openat2.hpp"
#include "support/temp_dir.hpp"

namespace files {

using global::Error;
using global::Result;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

bool KernelHasOpenat2() {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0 || errno != ENOSYS;
}

// root/a/b.txt, root/link_in -> a, root/link_out -> <outside>,
// root/a/up -> ../../outside, and outside/secret.txt next to root.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    WriteFile(root_ + "/a/b.txt", "inside");
    WriteFile(outside_ + "/secret.txt", "outside");
    fs::create_directory_symlink("a", root_ + "/link_in");
    fs::create_directory_symlink(outside_, root_ + "/link_out");
    fs::create_directory_symlink("../../outside", root_ + "/a/up");
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/file_out");
    auto fd = OpenDirectory(root_);
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    root_fd_ = std::move(*fd);
  }

  static std::string Contents(int fd) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  TempDir tmp_;
  std::string root_, outside_;
  UniqueFd root_fd_;
};

enum class Want { kInside, kEscapes };

struct Case {
  const char* path;
  Want kernel;  // with openat2
  Want walk;    // component walk without openat2
};

const Case kCases[] = {
    {"a/b.txt", Want::kInside, Want::kInside},
    {"./a//b.txt", Want::kInside, Want::kInside},
    {"a/../a/b.txt", Want::kInside, Want::kInside},
    {"../outside/secret.txt", Want::kEscapes, Want::kEscapes},
    {"/etc/passwd", Want::kEscapes, Want::kEscapes},
    {"a/../../outside/secret.txt", Want::kEscapes, Want::kEscapes},
    {"link_in/b.txt", Want::kInside, Want::kEscapes},  // the walk refuses every link
    {"link_out/secret.txt", Want::kEscapes, Want::kEscapes},
    {"a/up/secret.txt", Want::kEscapes, Want::kEscapes},
    {"file_out", Want::kEscapes, Want::kEscapes},
};

void Check(const Case& c, Want want, const Result<UniqueFd>& got) {
  if (want == Want::kInside) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    char buf[16];
    ssize_t n = ::read(got->Get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "inside");
  } else {
    ASSERT_FALSE(got.ok());
    // A refused link as last component shows as "too many levels of
    // symbolic links" in the walk; everything else names the escape.
    EXPECT_TRUE(got.error().Is(kErrOutsideRoot) || PathErrorCode(got.error()) == ELOOP) << got.error().Text();
  }
}

TEST_F(ConfinedTest, OpenBeneathKeepsEveryPathInsideTheRoot) {
  if (!KernelHasOpenat2()) GTEST_SKIP() << "kernel without openat2; the walk test covers the fallback";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Check(c, c.kernel, OpenBeneath(root_fd_.Get(), c.path, O_RDONLY));
  }
}

TEST_F(ConfinedTest, WalkFallbackRefusesLinksAndClimbing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Check(c, c.walk, internal::OpenBeneathByWalk(root_fd_.Get(), c.path, O_RDONLY, 0));
  }
}

TEST_F(ConfinedTest, EscapeErrorNamesThePath) {
  auto got = OpenBeneath(root_fd_.Get(), "../x", O_RDONLY);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "open ../x: path escapes its root");
}

TEST_F(ConfinedTest, CreatingThroughALinkNeverWritesOutside) {
  using Open = std::function<Result<UniqueFd>(const char*)>;
  const Open opens[] = {
      [&](const char* p) { return OpenBeneath(root_fd_.Get(), p, O_WRONLY | O_CREAT | O_TRUNC, 0644); },
      [&](const char* p) { return internal::OpenBeneathByWalk(root_fd_.Get(), p, O_WRONLY | O_CREAT | O_TRUNC, 0644); },
  };
  for (const Open& open : opens) {
    for (const char* p : {"file_out", "link_out/secret.txt", "link_out/new.txt", "a/up/new.txt"}) {
      SCOPED_TRACE(p);
      auto got = open(p);
      EXPECT_FALSE(got.ok());
    }
  }
  EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));
}

TEST_F(ConfinedTest, EmptyPathOpensTheRoot) {
  auto got = OpenBeneath(root_fd_.Get(), "", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto file = OpenBeneath(got->Get(), "a/b.txt", O_RDONLY);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(Contents(file->Get()), "inside");
}

TEST_F(ConfinedTest, MkdirAllBeneathCreatesInsideAndRefusesLinksOut) {
  auto made = MkdirAllBeneath(root_fd_.Get(), "x/y/z", 0755);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y/z"));
  // Existing directories are fine.
  EXPECT_TRUE(MkdirAllBeneath(root_fd_.Get(), "x/y", 0755).ok());

  for (const char* p : {"link_out/new", "a/up/new", "../new", "/tmp/new"}) {
    SCOPED_TRACE(p);
    auto got = MkdirAllBeneath(root_fd_.Get(), p, 0755);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(kErrOutsideRoot)) << got.error().Text();
  }
  EXPECT_FALSE(fs::exists(outside_ + "/new"));
  EXPECT_FALSE(fs::exists(tmp_ / "new"));
}

// A caller that always hands a mode along (a plugin's open, a tool's) may
// open a directory or an existing file with it: only a create uses it.
TEST_F(ConfinedTest, AModeIsUsedOnlyByOpensThatCreate) {
  if (!KernelHasOpenat2()) GTEST_SKIP() << "kernel without openat2";
  struct Case {
    const char* name;
    const char* path;
    int flags;
    mode_t want_perms;  // of what was opened
  };
  const Case cases[] = {
      {"directory", "a", O_RDONLY | O_DIRECTORY, 0},
      {"existing file", "a/b.txt", O_RDONLY, 0},
      {"new file", "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600},
      {"unnamed file", "a", O_RDWR | O_TMPFILE, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenBeneath(root_fd_.Get(), c.path, c.flags, 0600);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    if (c.want_perms == 0) continue;
    struct stat st {};
    ASSERT_EQ(::fstat(got->Get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.want_perms);
  }
}

TEST_F(ConfinedTest, OpenAt2AppliesItsResolveRulesAndClosesOnExec) {
  if (!KernelHasOpenat2()) GTEST_SKIP() << "kernel without openat2";
  struct Case {
    const char* path;
    std::uint64_t resolve;
    int want_errno;  // 0: opens
  };
  const Case cases[] = {
      {"a/b.txt", RESOLVE_BENEATH, 0},
      {"link_in/b.txt", RESOLVE_BENEATH, 0},
      {"link_in/b.txt", RESOLVE_NO_SYMLINKS, ELOOP},
      {"../outside/secret.txt", RESOLVE_BENEATH, EXDEV},
      {"link_out/secret.txt", RESOLVE_BENEATH, EXDEV},
      {"a/missing.txt", RESOLVE_BENEATH, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.resolve));
    errno = 0;
    const int fd = OpenAt2(root_fd_.Get(), c.path, O_RDONLY, 0, c.resolve);
    if (c.want_errno != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.want_errno);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    UniqueFd held(fd);
    EXPECT_EQ(Contents(fd), "inside");
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(HaveOpenAt2());
}

TEST(PathErrorTest, CarriesErrnoAndReadsLikeASystemMessage) {
  Error err = MakePathError("open", "/nope", ENOENT);
  EXPECT_EQ(err.Text(), "open /nope: no such file or directory");
  EXPECT_EQ(PathErrorCode(err), ENOENT);
  EXPECT_EQ(PathErrorCode(Error::New("plain")), 0);
}

}  // namespace
}  // namespace files
