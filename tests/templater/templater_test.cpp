#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "templater/templater.hpp"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

class TemplaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    base_ = fs::temp_directory_path() / ("terminal-templater-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(base_);
    root_ = base_ / "project";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  void Write(const Files& files) {
    for (const auto& [rel, body] : files) {
      fs::create_directories((root_ / rel).parent_path());
      std::ofstream(root_ / rel, std::ios::binary) << body;
    }
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path base_;
  fs::path root_;
};

templater::TemplateFuncMap Funcs() {
  return {{"camelcase",
           [](const std::vector<nlohmann::json>& args) -> global::Result<nlohmann::json> {
             std::string out;
             bool up = false;
             for (char c : args.at(0).get<std::string>()) {
               if (c == '-' || c == '_' || c == ' ') {
                 up = true;
               } else {
                 out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                 up = false;
               }
             }
             return nlohmann::json(out);
           }},
          {"fail", [](const std::vector<nlohmann::json>&) -> global::Result<nlohmann::json> {
             return global::Error::New("refused");
           }}};
}

TEST_F(TemplaterTest, RendersEveryFileInPlaceWithDataFunctionsAndModes) {
  Write({{"README.md", "# {{.name}}"},
         {"src/main.go", "package {{camelcase .name}}\n"},
         {"run.sh", "echo {{len .tags}}"}});
  fs::permissions(root_ / "run.sh", fs::perms(0750));
  auto t = templater::New(root_.string(), {{"name", "my-plugin"}, {"tags", {"a", "b"}}},
                          {templater::WithFuncMap(Funcs())});
  ASSERT_FALSE(t.Process());
  EXPECT_EQ(Read("README.md"), "# my-plugin");
  EXPECT_EQ(Read("src/main.go"), "package myPlugin\n");
  EXPECT_EQ(Read("run.sh"), "echo 2");
  EXPECT_EQ(fs::status(root_ / "run.sh").permissions() & fs::perms::all, fs::perms(0750));
}

TEST_F(TemplaterTest, ExtensionFilterAndExcludedDirectories) {
  struct Case {
    std::string name;
    std::vector<std::string> endings;
    std::vector<std::string> excluded;
    std::vector<std::string> rendered;
  };
  const Files tree = {{"README.md", "{{.v}}"},
                      {"app.tmpl", "{{.v}}"},
                      {"node_modules/dep.tmpl", "{{.v}}"},
                      {"a/node_modules/inner.tmpl", "{{.v}}"},
                      {"a/b/c.md", "{{.v}}"}};
  const std::vector<Case> cases = {
      {"all files", {}, {}, {"README.md", "app.tmpl", "node_modules/dep.tmpl", "a/node_modules/inner.tmpl", "a/b/c.md"}},
      {"dotted ending", {".tmpl"}, {}, {"app.tmpl", "node_modules/dep.tmpl", "a/node_modules/inner.tmpl"}},
      {"bare ending", {"tmpl"}, {}, {"app.tmpl", "node_modules/dep.tmpl", "a/node_modules/inner.tmpl"}},
      {"top-level exclusion only", {}, {"node_modules"}, {"README.md", "app.tmpl", "a/node_modules/inner.tmpl", "a/b/c.md"}},
      {"exclusion is cleaned", {}, {"./a/b/"}, {"README.md", "app.tmpl", "node_modules/dep.tmpl", "a/node_modules/inner.tmpl"}},
      {"root is never skipped", {}, {"."}, {"README.md", "app.tmpl", "node_modules/dep.tmpl", "a/node_modules/inner.tmpl", "a/b/c.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    Write(tree);
    auto t = templater::New(root_.string(), {{"v", "done"}},
                            {templater::WithExtensionFilter(c.endings), templater::WithExcludedDirs(c.excluded)});
    ASSERT_FALSE(t.Process());
    for (const auto& [rel, body] : tree) {
      bool want = std::find(c.rendered.begin(), c.rendered.end(), rel) != c.rendered.end();
      EXPECT_EQ(Read(rel), want ? "done" : body) << rel;
    }
  }
}

TEST_F(TemplaterTest, ErrorInTheThirdOfFiveFilesLeavesTheFirstTwoRendered) {
  Write({{"a.txt", "{{.v}}"}, {"b.txt", "{{.v}}"}, {"c.txt", "x {{fail .v}}"}, {"d.txt", "{{.v}}"}, {"e.txt", "{{.v}}"}});
  auto t = templater::New(root_.string(), {{"v", "ok"}}, {templater::WithFuncMap(Funcs())});
  auto err = t.Process();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to process template " + (root_ / "c.txt").string() +
                            ": template: c.txt:1:4: executing \"c.txt\" at <fail .v>: error calling fail: refused");
  EXPECT_EQ(Read("a.txt"), "ok");
  EXPECT_EQ(Read("b.txt"), "ok");
  EXPECT_EQ(Read("c.txt"), "x {{fail .v}}");
  EXPECT_EQ(Read("d.txt"), "{{.v}}");
  EXPECT_EQ(Read("e.txt"), "{{.v}}");
}

TEST_F(TemplaterTest, ParseErrorInAnyFileWritesNothing) {
  Write({{"a.txt", "{{.v}}"}, {"b.txt", "{{nope .v}}"}, {"c.txt", "{{.v}}"}});
  auto t = templater::New(root_.string(), {{"v", "ok"}});
  auto err = t.Process();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to parse template files: template: b.txt:1: function \"nope\" not defined");
  EXPECT_EQ(Read("a.txt"), "{{.v}}");
  EXPECT_EQ(Read("c.txt"), "{{.v}}");
}

TEST_F(TemplaterTest, FilesInvokeEachOtherByBaseNameAndRenderFromTheirOwnText) {
  Write({{"partials/header.tmpl", "== {{.title}} =="},
         {"page.tmpl", "{{template \"header.tmpl\" .}}\nbody"},
         {"x/same.txt", "first {{.title}}"},
         {"y/same.txt", "second {{.title}}"}});
  auto t = templater::New(root_.string(), {{"title", "Hi"}});
  ASSERT_FALSE(t.Process());
  EXPECT_EQ(Read("page.tmpl"), "== Hi ==\nbody");
  EXPECT_EQ(Read("partials/header.tmpl"), "== Hi ==");
  EXPECT_EQ(Read("x/same.txt"), "first Hi");
  EXPECT_EQ(Read("y/same.txt"), "second Hi");
}

TEST_F(TemplaterTest, LinksAreNeitherFollowedNorRendered) {
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "secret.txt") << "{{.v}} outside";
  Write({{"in.txt", "{{.v}}"}});
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link.txt");
  fs::create_directory_symlink(base_ / "outside", root_ / "linkdir");
  auto t = templater::New(root_.string(), {{"v", "ok"}});
  ASSERT_FALSE(t.Process());
  EXPECT_EQ(Read("in.txt"), "ok");
  std::ifstream in(base_ / "outside" / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{{.v}} outside");
}

TEST_F(TemplaterTest, EmptyTreeAndMissingRoot) {
  EXPECT_FALSE(templater::New(root_.string(), nullptr).Process());
  auto err = templater::New((base_ / "missing").string(), nullptr).Process();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("error collecting template files: ")) << err.Text();
}

}  // namespace
