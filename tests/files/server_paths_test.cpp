#include "files/server_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/files.hpp"
#include "support/temp_dir.hpp"

namespace files {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

class ServerPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.Path()).string();
    fs::create_directories(root_ + "/srv/cred");
    fs::create_directories(root_ + "/srv/appdata/agents/workspaces/t1");
    fs::create_directories(root_ + "/work");
    WriteFile(root_ + "/srv/terminal.db", "SQLite format 3");
    WriteFile(root_ + "/srv/cred/secret", "s");
    WriteFile(root_ + "/srv/appdata/agents/workspaces/t1/a.txt", "mine");
    WriteFile(root_ + "/work/notes.txt", "notes");
    ClearServerPaths();
    AddServerDatabase(root_ + "/srv/terminal.db");
    AddServerPath(root_ + "/srv/cred");
    SetAppDataBaseDir(root_ + "/srv/appdata");
    AddUserArea(root_ + "/srv/appdata/agents/workspaces");
  }
  void TearDown() override {
    ClearServerPaths();
    SetAppDataBaseDir("");
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(ServerPathsTest, NamedPathsCoverCompanionsLinksAndSpellingsButNotUserAreas) {
  fs::create_symlink(root_ + "/srv/cred", root_ + "/work/cred-link");
  fs::create_symlink(root_ + "/srv", root_ + "/work/srv-link");
  struct Case {
    std::string path;
    bool server;
  };
  const Case cases[] = {
      {root_ + "/srv/terminal.db", true},
      {root_ + "/srv/terminal.db-wal", true},  // not there yet: still the server's
      {root_ + "/srv/terminal.db-shm", true},
      {root_ + "/srv/terminal.db-journal", true},
      {root_ + "/srv/terminal.db.lock", true},
      {root_ + "/srv/terminal.db.bak", false},
      {root_ + "/srv/cred/secret", true},
      {root_ + "/srv/cred/", true},
      {root_ + "/work/../srv/cred/secret", true},
      {root_ + "/work/cred-link/secret", true},
      {root_ + "/work/srv-link/terminal.db-wal", true},
      {root_ + "/srv/appdata/agents/agents.db", true},
      {root_ + "/srv/appdata", true},
      {root_ + "/srv/appdata/agents/workspaces/t1/a.txt", false},
      {root_ + "/srv/appdata/agents/workspaces", true},  // the area itself is not handed out
      {root_ + "/srv", false},
      {root_ + "/work/notes.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsServerPath(c.path), c.server) << c.path;
  EXPECT_TRUE(HoldsServerPath(root_ + "/srv"));
  EXPECT_TRUE(HoldsServerPath("/"));
  EXPECT_TRUE(HoldsServerPath(root_ + "/work/srv-link"));
  EXPECT_FALSE(HoldsServerPath(root_ + "/work"));
}

TEST_F(ServerPathsTest, OpenedFilesAreJudgedByWhereTheyAreAndWhatTheyAre) {
  // A hard link elsewhere is the same file.
  ASSERT_EQ(::link((root_ + "/srv/terminal.db").c_str(), (root_ + "/work/copy.db").c_str()), 0);
  struct Case {
    std::string path;
    bool server;
  };
  const Case cases[] = {
      {root_ + "/srv/terminal.db", true},
      {root_ + "/work/copy.db", true},
      {root_ + "/srv/cred/secret", true},
      {root_ + "/srv/cred", true},
      {root_ + "/srv/appdata/agents/workspaces/t1/a.txt", false},
      {root_ + "/work/notes.txt", false},
  };
  for (const Case& c : cases) {
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(IsServerFile(fd), c.server) << c.path;
    ::close(fd);
  }
  const ServerPathSet set;
  EXPECT_TRUE(set.Covers(root_ + "/srv/terminal.db-wal"));
  EXPECT_FALSE(set.Covers(root_ + "/srv/appdata/agents/workspaces/t1/a.txt"));
  EXPECT_FALSE(set.Covers(root_ + "/work/notes.txt"));
  ClearServerPaths();
  EXPECT_FALSE(IsServerPath(root_ + "/srv/cred/secret")) << "a new server starts from an empty list";
  EXPECT_TRUE(IsServerPath(root_ + "/srv/appdata/x")) << "the data directory always counts";
}

// A folder handed out whole (one that users share): the folder itself and
// what lies in it are theirs, except a server file put inside it; the data
// directory around it stays the server's.
TEST_F(ServerPathsTest, AFolderHandedOutWholeIsTheUsersButNotWhatTheServerKeepsInIt) {
  const std::string shared = root_ + "/srv/appdata/filepicker";
  fs::create_directories(shared + "/incoming");
  WriteFile(shared + "/incoming/plugin.wasm", "wasm");
  WriteFile(shared + "/kept.db", "SQLite format 3");
  fs::create_symlink(root_ + "/srv/terminal.db", shared + "/db-link");
  fs::create_symlink(root_ + "/srv/appdata", shared + "/data-link");
  ASSERT_EQ(::link((root_ + "/srv/terminal.db").c_str(), (shared + "/hard.db").c_str()), 0);
  AddServerDatabase(shared + "/kept.db");
  ASSERT_TRUE(IsServerPath(shared)) << "nothing handed out yet";
  AddUserArea(shared, /*whole=*/true);
  struct Case {
    std::string path;
    bool server;
  };
  const Case cases[] = {
      {shared, false},
      {shared + "/", false},
      {shared + "/incoming/plugin.wasm", false},
      {shared + "/not-yet-there.txt", false},
      {shared + "/kept.db", true},
      {shared + "/kept.db-wal", true},
      {shared + "/db-link", true},
      {shared + "/data-link/app", true},
      {shared + "/../agents/agents.db", true},
      {root_ + "/srv/appdata", true},
      {root_ + "/srv/appdata/filepicker-other", true},
      {root_ + "/srv/appdata/agents/workspaces", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsServerPath(c.path), c.server) << c.path;
  const ServerPathSet set;
  EXPECT_FALSE(set.Covers(shared));
  EXPECT_FALSE(set.Covers(shared + "/incoming/plugin.wasm"));
  EXPECT_TRUE(set.Covers(shared + "/kept.db"));

  for (const auto& [path, server] : {std::pair<std::string, bool>{shared, false},
                                     {shared + "/incoming/plugin.wasm", false},
                                     {shared + "/hard.db", true},
                                     {shared + "/kept.db", true}}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(IsServerFile(fd), server) << path;
    ::close(fd);
  }
  EXPECT_FALSE(HoldsServerPath(shared + "/incoming"));
  EXPECT_TRUE(HoldsServerPath(shared)) << "it holds a database";
  EXPECT_TRUE(HoldsServerPath(root_ + "/srv/appdata"));
  EXPECT_TRUE(HoldsServerPath(root_ + "/srv/appdata/agents/workspaces/t1")) << "only whole areas are exempt";
}

}  // namespace
}  // namespace files
