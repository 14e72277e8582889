// Confined file work through a root handle: create, mkdir -p, stat, rename
// and remove stay beneath the root, and the walk lists links without
// following them.

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "apps/agents/tools/internal/fsops.hpp"
#include "driver.hpp"
#include "files/server_paths.hpp"

namespace {

namespace fsops = agents::tools::fsops;
using agentstest::Mounted;

TEST(AgentRootOps, EveryOperationStaysBeneathTheRoot) {
  Mounted m;
  const std::string ws = m.ws_path();
  const std::string outside = m.base() + "/outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, ws + "/out-link");
  std::filesystem::create_symlink("/etc", ws + "/etc-abs");

  ASSERT_FALSE(fsops::MkdirAll(m.ws, "a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/a/b/c"));
  auto fd = fsops::Open(m.ws, "a/b/c/f.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  ASSERT_FALSE(fsops::WriteAll(fd->Get(), "hello", "f.txt"));
  auto st = fsops::Stat(m.ws, "a/b/c/f.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->st_size, 5);
  ASSERT_FALSE(fsops::Rename(m.ws, "a/b/c/f.txt", "a/g.txt"));
  EXPECT_TRUE(std::filesystem::exists(ws + "/a/g.txt"));
  ASSERT_FALSE(fsops::Remove(m.ws, "a/g.txt"));
  ASSERT_FALSE(fsops::Remove(m.ws, "a/b/c"));
  EXPECT_FALSE(std::filesystem::exists(ws + "/a/b/c"));

  // Through links that lead outside, nothing happens there.
  std::filesystem::create_directories(ws + "/a");
  { std::ofstream(ws + "/a/keep.txt") << "k"; }
  struct Case {
    const char* name;
    global::Error err;
  };
  const std::vector<Case> cases = {
      {"mkdir through a link", fsops::MkdirAll(m.ws, "out-link/made", 0755)},
      {"create through a link", fsops::Open(m.ws, "out-link/new.txt", O_WRONLY | O_CREAT, 0644).error()},
      {"create through an absolute link", fsops::Open(m.ws, "etc-abs/agents-test", O_WRONLY | O_CREAT, 0644).error()},
      {"rename out", fsops::Rename(m.ws, "a/keep.txt", "out-link/keep.txt")},
      {"remove through a link", fsops::Remove(m.ws, "etc-abs/hostname")},
      {"stat through a link", fsops::Stat(m.ws, "etc-abs/hostname").error()},
      {"dot-dot", fsops::Open(m.ws, "../outside", O_RDONLY).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.err);
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(std::filesystem::exists(ws + "/a/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists("/etc/hostname"));
  EXPECT_FALSE(std::filesystem::exists("/etc/agents-test"));
  EXPECT_TRUE(fsops::Open(nullptr, "x", O_RDONLY).error().Text().ends_with("no local root handle for this scope"));

  // The walk: sorted, depth first, links reported and never entered.
  std::vector<std::string> seen;
  auto err = fsops::Walk(m.ws, ".", [&](const std::string& rel, const fsops::Entry& e, const global::Error& werr,
                                        global::Error&) {
    if (!werr) seen.push_back(rel + (e.is_dir ? "/" : e.is_symlink ? "@" : ""));
    return fsops::Step::kContinue;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "a/", "a/b/", "a/keep.txt", "etc-abs@", "out-link@"}));
}

// A root that holds the server's own files (a credential directory, a
// database with its companions): the walk neither enters nor names them,
// whatever the start, and what else is there is walked as before.
TEST(AgentRootOps, TheWalkLeavesTheServersFilesOut) {
  Mounted m;
  const std::string ws = m.ws_path();
  std::filesystem::create_directories(ws + "/home/cred");
  std::filesystem::create_directories(ws + "/home/src");
  for (const char* f : {"home/cred/encryption-secret", "home/t.db", "home/t.db-wal", "home/src/main.cpp", "home/notes"})
    std::ofstream(ws + "/" + f) << "x";
  files::ClearServerPaths();
  files::AddServerPath(ws + "/home/cred");
  files::AddServerDatabase(ws + "/home/t.db");
  struct Case {
    const char* start;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {".", {"./", "home/", "home/notes", "home/src/", "home/src/main.cpp"}},
      {"home", {"home/", "home/notes", "home/src/", "home/src/main.cpp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<std::string> seen;
    auto err = fsops::Walk(m.ws, c.start, [&](const std::string& rel, const fsops::Entry& e,
                                              const global::Error& werr, global::Error&) {
      if (!werr) seen.push_back(rel + (e.is_dir ? "/" : ""));
      return fsops::Step::kContinue;
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(seen, c.want);
  }
  files::ClearServerPaths();
}

}  // namespace
