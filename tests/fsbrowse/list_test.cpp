#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fsbrowse/fsbrowse.hpp"
#include "support/temp_dir.hpp"
#include "web/test_client.hpp"

namespace fsbrowse {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

void Put(const std::string& path, std::string_view data = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// A tree with nested .gitignore files whose patterns git knows.
void NestedTree(const std::string& root) {
  Put(root + "/.gitignore", "*.log\n!keep.log\nbuild/\n/top.txt\ndocs/*.md\n*.tmp\n**/cache/**\n");
  for (const char* f : {"a.log", "keep.log", "top.txt", "src/top.txt", "src/main.cpp", "src/x.tmp", "src/y.bak",
                        "build/out.o", "src/build/out.o", "src/build", "docs/a.md", "docs/sub/b.md", "docs/c.txt",
                        "lib/cache/blob", "lib/cache/deep/blob", "lib/ok.c", "[weird].txt", "sp ace.txt"}) {
    if (std::string(f) == "src/build") continue;
    Put(root + "/" + f);
  }
  Put(root + "/pkg/.gitignore", "!*.log\n/only-here\nnested/\n#x\n");
  for (const char* f : {"pkg/a.log", "pkg/only-here", "pkg/sub/only-here", "pkg/nested/f", "pkg/sub/nested/g",
                        "pkg/deeper/.gitignore", "pkg/deeper/z.dat", "pkg/deeper/z.keep"}) {
    Put(root + "/" + f);
  }
  Put(root + "/pkg/deeper/.gitignore", "*.dat\n");
}

std::shared_ptr<Root> OpenRoot(const std::string& path) {
  auto r = Root::Open(path);
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(ListFilesTest, AgreesWithGitCheckIgnore) {
  TempDir tmp;
  const std::string root = tmp / "repo";
  NestedTree(root);
  ASSERT_EQ(std::system(("git init -q " + root).c_str()), 0);
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (rel == ".git" || rel.starts_with(".git/") || !e.is_regular_file()) continue;
    all += rel + "\n";
  }
  std::ofstream(tmp / "all.txt") << all;
  const std::string ignored_text = Shell("cd " + root + " && git check-ignore --stdin < " + tmp / "all.txt");
  std::set<std::string> want;
  std::set<std::string> ignored;
  for (std::size_t p = 0, n; (n = ignored_text.find('\n', p)) != std::string::npos; p = n + 1) ignored.insert(ignored_text.substr(p, n - p));
  for (std::size_t p = 0, n; (n = all.find('\n', p)) != std::string::npos; p = n + 1) {
    std::string f = all.substr(p, n - p);
    if (!ignored.count(f)) want.insert(f);
  }
  ASSERT_FALSE(ignored.empty());
  auto res = ListFiles(*OpenRoot(root), "/", 0);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(std::set<std::string>(res->files.begin(), res->files.end()), want);
  EXPECT_TRUE(std::is_sorted(res->files.begin(), res->files.end()));
  EXPECT_FALSE(res->truncated);
  // The same agreement as git ls-files for untracked files.
  const std::string ls = Shell("cd " + root + " && git ls-files -o --exclude-standard");
  std::set<std::string> git_listed;
  for (std::size_t p = 0, n; (n = ls.find('\n', p)) != std::string::npos; p = n + 1) {
    std::string f = ls.substr(p, n - p);
    if (f.front() == '"') continue;  // quoted names: compared through check-ignore above
    git_listed.insert(f);
  }
  for (const auto& f : git_listed) EXPECT_TRUE(want.count(f)) << f;
}

TEST(ListFilesTest, GitDirectoryMaxFileStartAndEscapes) {
  TempDir tmp;
  const std::string root = tmp / "r";
  for (const char* f : {"a", "b", "c", "d", "e", ".git/config", "sub/.git", "sub/f"}) Put(root + "/" + f);
  fs::create_directories(tmp / "outside");
  Put(tmp / "outside/secret");
  fs::create_directory_symlink(tmp / "outside", root + "/link");
  auto r = OpenRoot(root);

  auto all = ListFiles(*r, "", 0);
  ASSERT_TRUE(all.ok());
  // .git directories are never entered; a file named .git is listed; a link
  // is listed as an entry, never followed.
  EXPECT_EQ(all->files, (std::vector<std::string>{"a", "b", "c", "d", "e", "link", "sub/.git", "sub/f"}));
  EXPECT_EQ(all->path, "/");

  auto three = ListFiles(*r, "/", 3);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->files, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(three->truncated);
  auto exact = ListFiles(*r, "/sub", 2);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->path, "/sub");

  auto file = ListFiles(*r, "~/sub/f", 0);  // a file lists its directory
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->path, "/sub");

  for (const char* bad : {"../", "../r", "link", "link/secret", "/../outside"}) {
    auto res = ListFiles(*r, bad, 0);
    ASSERT_FALSE(res.ok()) << bad;
    EXPECT_TRUE(res.error().Text().starts_with("failed to open path: ")) << res.error().Text();
    auto dir = ListDir(*r, bad, "", {});
    ASSERT_FALSE(dir.ok()) << bad;
    EXPECT_TRUE(dir.error().Text().starts_with("failed to open path: ")) << dir.error().Text();
  }
}

TEST(IgnoreStackTest, WalkProtocol) {
  TempDir tmp;
  const std::string root = tmp / "r";
  Put(root + "/.gitignore", "*.o\n");
  Put(root + "/sub/.gitignore", "!x.o\n");
  auto r = OpenRoot(root);
  IgnoreStack st(r);
  EXPECT_TRUE(st.Ignored(".git", ".git", true));
  st.Ascend("sub");
  EXPECT_FALSE(st.Ignored("sub", "sub", true));
  st.Descend("sub");
  st.Ascend("sub/x.o");
  EXPECT_FALSE(st.Ignored("sub/x.o", "x.o", false));
  EXPECT_TRUE(st.Ignored("sub/y.o", "y.o", false));
  st.Ascend("top.o");  // back at the root level: the sub-level is popped
  EXPECT_TRUE(st.Ignored("x.o", "x.o", false));
}

TEST(ListDirTest, OrderFiltersAndExtensions) {
  TempDir tmp;
  const std::string root = tmp / "r";
  Put(root + "/b");
  Put(root + "/a");
  Put(root + "/plugin.wasm", "wasmwasm");
  fs::create_directories(root + "/A");
  fs::create_directories(root + "/.git");
  auto r = OpenRoot(root);
  auto all = ListDir(*r, "/", "", {});
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (const auto& f : all->Files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".git", "A", "a", "b", "plugin.wasm"}));
  EXPECT_EQ(all->CurrentPath, "/");

  auto files = ListDir(*r, "", "files", {".WASM"});
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->Files.size(), 1u);
  EXPECT_EQ(files->Files[0].Path, "plugin.wasm");
  EXPECT_EQ(files->Files[0].Size, 8);
  auto dirs = ListDir(*r, "", "dirs", {".wasm"});
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->Files.size(), 2u);
  auto parent = ListDir(*r, "/plugin.wasm", "", {});
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent->CurrentPath, "/");
}

TEST(ListDirTest, ReadsAtMostTheGivenNumberOfEntries) {
  TempDir tmp;
  const std::string root = tmp / "r";
  for (int i = 0; i < 8; ++i) Put(root + "/f" + std::to_string(i));
  auto r = OpenRoot(root);
  auto cut = ListDir(*r, "", "", {}, 5);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->Files.size(), 5u);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_NE(rec::ToJSON(*cut).find("\"truncated\":true"), std::string::npos);
  auto whole = ListDir(*r, "", "", {}, 8);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->Files.size(), 8u);
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(rec::ToJSON(*whole).find("truncated"), std::string::npos);
}

TEST(PickerTest, RoutesAndResolveFullPath) {
  TempDir tmp;
  const std::string root = tmp / "picker";
  Put(root + "/docs/a.md");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", root + "/out");
  SetPickerRoot(nullptr);
  EXPECT_EQ(ResolveFullPath("../../etc"), "../../etc");  // no root: unchanged

  web::App app;
  auto api = app.Group("/api");
  ASSERT_FALSE(AddRoutes(api));
  web::TestClient client(app);
  auto res = client.Post("/api/fsbrowse/list", R"({"path":"/"})");
  EXPECT_EQ(res.body, R"({"result":false,"data":"File system root not initialized","code":0})");

  SetPickerRoot(OpenRoot(root));
  EXPECT_EQ(ResolveFullPath("../../etc"), root + "/etc");
  EXPECT_EQ(ResolveFullPath("~"), root);
  EXPECT_EQ(ResolveFullPath("/docs/a.md"), root + "/docs/a.md");
  // A link inside that points outside resolves to a path under the root,
  // but opening it through the root is refused.
  EXPECT_EQ(ResolveFullPath("out"), root + "/out");
  EXPECT_FALSE(OpenInPicker("out", O_RDONLY).ok());
  EXPECT_TRUE(OpenInPicker("docs/a.md", O_RDONLY).ok());

  res = client.Post("/api/fsbrowse/files", R"({"path":"~/docs"})");
  EXPECT_EQ(res.body, R"({"result":true,"data":{"path":"/docs","files":["docs/a.md"],"truncated":false},"code":0})");
  res = client.Post("/api/fsbrowse/list", R"({"path":"docs","filter":"files","extensions":[".md"]})");
  EXPECT_EQ(res.body,
            R"({"result":true,"data":{"currentPath":"/docs","files":[{"name":"a.md","path":"docs/a.md","isDir":false,"isSymlink":false,"size":1}]},"code":0})");
  res = client.Post("/api/fsbrowse/files", R"({"path":"out"})");
  EXPECT_TRUE(res.body.starts_with(R"({"result":false,"data":"failed to open path: )")) << res.body;
  res = client.Post("/api/fsbrowse/files", "not json");
  EXPECT_EQ(res.status, 400);
  SetPickerRoot(nullptr);
}

}  // namespace
}  // namespace fsbrowse
