#include "files/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace files {

using global::Error;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

mode_t Perm(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class BaseDirGuard {
 public:
  explicit BaseDirGuard(std::string dir) : old_(AppDataBaseDir()) { SetAppDataBaseDir(std::move(dir)); }
  ~BaseDirGuard() { SetAppDataBaseDir(old_); }

 private:
  std::string old_;
};

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},         {"a/b/", "a/b"},       {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},     {"a/../../b", "../b"}, {"/../a", "/a"},    {"/", "/"},
      {"../../x", "../../x"}, {"/a/b/..", "/a"}, {"./", "."},
      // Paths that are clean already come back as they are; one stray step
      // anywhere still gets the whole cleaning.
      {"/srv/agents/x", "/srv/agents/x"}, {"a", "a"}, {"a/b", "a/b"}, {"/a/.b/...", "/a/.b/..."},
      {"//", "/"}, {"//a", "/a"}, {"/a/.", "/a"}, {"/a/..", "/"}, {"a/", "a"}, {"./a", "a"}, {"..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(JoinPath({"/data", "", "x/", "../y"}), "/data/y");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(AppDataDirTest, JoinsBaseAppAndParts) {
  BaseDirGuard base("/srv/terminal/data/");
  EXPECT_EQ(AppDataDir("brimel_chat", {"emoji", "packs"}), "/srv/terminal/data/brimel_chat/emoji/packs");
  EXPECT_EQ(AppDataDir("brimel_chat"), "/srv/terminal/data/brimel_chat");
  EXPECT_EQ(AppDataDir("datasrc", {"a/./b", "../c"}), "/srv/terminal/data/datasrc/a/c");
}

TEST(AppDataDirTest, EnsureCreatesWith0755AndLeavesExistingAlone) {
  UmaskGuard mask(0);
  TempDir tmp;
  BaseDirGuard base(tmp.Path());
  ASSERT_FALSE(EnsureAppDir("brimel_chat", {"emoji"}));
  const std::string dir = tmp / "brimel_chat/emoji";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(Perm(dir), 0755u);
  EXPECT_EQ(Perm(tmp / "brimel_chat"), 0755u);

  WriteFile(dir + "/keep.txt", "x");
  ::chmod(dir.c_str(), 0700);
  EXPECT_FALSE(EnsureAppDir("brimel_chat", {"emoji"}));
  EXPECT_EQ(Perm(dir), 0700u);
  EXPECT_EQ(ReadFile(dir + "/keep.txt"), "x");

  // A file in the way is an error.
  WriteFile(tmp / "blocked", "");
  Error err = EnsureAppDir("blocked");
  EXPECT_TRUE(err);
}

TEST(AppDataDirTest, BaseDirIsSafeToReadWhileSet) {
  BaseDirGuard base("/a");
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) SetAppDataBaseDir(i % 2 ? "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "/b");
  });
  for (int i = 0; i < 2000; ++i) {
    std::string got = AppDataBaseDir();
    ASSERT_TRUE(got == "/a" || got == "/b" || got == "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") << got;
  }
  writer.join();
}

TEST(CopyTest, CopyFileTakesSourceModeAndTruncates) {
  UmaskGuard mask(0);
  TempDir tmp;
  WriteFile(tmp / "src", "hello");
  ::chmod((tmp / "src").c_str(), 04751);
  ASSERT_FALSE(CopyFile(tmp / "src", tmp / "new"));
  EXPECT_EQ(ReadFile(tmp / "new"), "hello");
  EXPECT_EQ(Perm(tmp / "new"), 0751u);  // set-id bits are not copied

  WriteFile(tmp / "old", "a much longer previous content");
  ::chmod((tmp / "old").c_str(), 0600);
  ASSERT_FALSE(CopyFile(tmp / "src", tmp / "old"));
  EXPECT_EQ(ReadFile(tmp / "old"), "hello");
  EXPECT_EQ(Perm(tmp / "old"), 0600u);
}

TEST(CopyTest, CopyFileErrorTexts) {
  TempDir tmp;
  Error err = CopyFile(tmp / "missing", tmp / "out");
  EXPECT_EQ(err.Text(), "failed to open source file " + (tmp / "missing") + ": open " + (tmp / "missing") +
                            ": no such file or directory");
  WriteFile(tmp / "src", "x");
  err = CopyFile(tmp / "src", tmp / "no/such/dir/out");
  EXPECT_EQ(err.Text(), "failed to create destination file " + (tmp / "no/such/dir/out") + ": open " +
                            (tmp / "no/such/dir/out") + ": no such file or directory");
}

TEST(CopyTest, CopyDirCopiesTreeAndFollowsFileLinks) {
  UmaskGuard mask(0);
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "A");
  WriteFile(tmp / "src/sub/deep/b.txt", "B");
  WriteFile(tmp / "target.txt", "T");
  fs::create_symlink(tmp / "target.txt", tmp / "src/link.txt");
  ::chmod((tmp / "src/sub").c_str(), 0750);
  ASSERT_FALSE(CopyDir(tmp / "src", tmp / "dst"));
  EXPECT_EQ(ReadFile(tmp / "dst/a.txt"), "A");
  EXPECT_EQ(ReadFile(tmp / "dst/sub/deep/b.txt"), "B");
  EXPECT_FALSE(fs::is_symlink(tmp / "dst/link.txt"));
  EXPECT_EQ(ReadFile(tmp / "dst/link.txt"), "T");
  EXPECT_EQ(Perm(tmp / "dst/sub"), 0750u);
}

TEST(CopyTest, CopyDirStopsAtALinkToADirectory) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "A");
  fs::create_directory_symlink(tmp / "src", tmp / "src/z_loop");
  Error err = CopyDir(tmp / "src", tmp / "dst");
  EXPECT_TRUE(err);  // a link to a directory is read as a file and fails, no endless recursion
  EXPECT_EQ(ReadFile(tmp / "dst/a.txt"), "A");
}

TEST(CopyTest, CopyDirOfMissingSourceFails) {
  TempDir tmp;
  EXPECT_TRUE(CopyDir(tmp / "missing", tmp / "dst"));
  EXPECT_FALSE(fs::exists(tmp / "dst"));
}

TEST(FileNameTest, SanitizeReplacesTheNineCharactersOnly) {
  EXPECT_EQ(SanitizeFilename("a:b/c?d"), "a_b_c_d");
  EXPECT_EQ(SanitizeFilename("\\*\"<>|"), "______");
  EXPECT_EQ(SanitizeFilename("report 2024 \xc3\xa9t\xc3\xa9.txt"), "report 2024 \xc3\xa9t\xc3\xa9.txt");
}

TEST(FileNameTest, RandomNameKeepsOnlyTheLastExtension) {
  struct Case {
    const char* in;
    const char* ext;
  } cases[] = {
      {"archive.tar.GZ", ".GZ"}, {"README", ""}, {"dir.v2/file", ""}, {"dir.v2/file.Png", ".Png"}, {".env", ".env"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = RandomFileName(c.in);
    ASSERT_EQ(got.size(), 16 + std::string(c.ext).size());
    EXPECT_EQ(got.substr(16), c.ext);
    for (char ch : got.substr(0, 16)) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << got;
    seen.insert(got.substr(0, 16));
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

}  // namespace
}  // namespace files
