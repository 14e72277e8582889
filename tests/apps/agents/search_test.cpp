// The glob and grep tools on real trees: glob against python3's glob, grep
// against ripgrep with nested .gitignore files (git agreeing on what is
// pruned), paging, notes, binary and large files.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "driver.hpp"

namespace {

using agentstest::Driver;
using agentstest::Mounted;
using agentstest::Shell;
using agentstest::ShQuote;
using namespace agents::tools;

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

// The result's rows before the first note.
std::set<std::string> Rows(const std::string& text) {
  const std::size_t note = text.find("\n\n[");
  return Lines(note == std::string::npos ? text : text.substr(0, note));
}

class AgentSearch : public ::testing::Test {
 protected:
  AgentSearch() : drv_(New({}).first) {}
  ToolResult Call(const std::string& tool, const std::string& args) { return drv_.Call(tool, args, m_.req); }
  static std::string J(const std::string& s) { return json::Value(s).dump(); }

  Driver drv_;
  Mounted m_;
};

TEST_F(AgentSearch, GlobMatchesLikePythonGlob) {
  for (const std::string f : {"a.md", "b.txt", ".hidden.md", "c1.go", "c2.go", "cx.go", "docs/x/b.md", "docs/y.md",
                              "docs/x/deep/z.md", "src/[odd].c", "src/main.c", "src/util_a.c", "q?.txt"})
    m_.Put(f, "x");
  struct Case {
    std::string pattern;
  };
  const std::vector<std::string> patterns = {"*",         "*.md",       "docs/*/*.md", "*/*",    "c?.go",
                                             "c[0-9].go", "c[a-z].go", "*/*/*",       "src/*.c", "src/util_[a-c].c",
                                             "docs/*",    "**",         "*/**.md"};
  for (const std::string& p : patterns) {
    SCOPED_TRACE(p);
    const std::string py = Shell("cd " + ShQuote(m_.ws_path()) +
                                 " && python3 -c 'import glob,sys\nfor m in glob.glob(sys.argv[1], root_dir=\".\", "
                                 "include_hidden=True): print(m)' " +
                                 ShQuote(p == "**" ? "*" : p == "*/**.md" ? "*/*.md" : p));
    auto r = Call("glob", "{\"pattern\":" + J(p) + ",\"includeIgnored\":true}");
    ASSERT_FALSE(r.IsError) << r.Text;
    std::set<std::string> want = Lines(py);
    if (want.empty()) want.insert("No files found.");
    EXPECT_EQ(Rows(r.Text), want);
  }
}

TEST_F(AgentSearch, GlobScopesPrunesAndPages) {
  m_.Put("a.md", "x");
  m_.Put("docs/x/b.md", "x");
  m_.Put("ignored/i.md", "x");
  m_.Put(".gitignore", "ignored/\n");
  m_.Put(".git/HEAD.md", "x");
  m_.Put("q?.txt", "x");
  m_.Put("qx.txt", "x");
  std::filesystem::create_symlink("docs", m_.ws_path() + "/docs-link");
  struct Case {
    std::string args, want;
    bool is_error = false;
  };
  const std::vector<Case> cases = {
      {R"({"pattern":"*.md"})", "a.md"},
      {R"({"pattern":"docs/*/*.md"})", "docs/x/b.md"},
      {R"({"pattern":"*/*.md","path":"docs"})", "docs/x/b.md"},
      {R"({"pattern":"docs/x"})", "docs/x"},
      {R"({"pattern":"docs-*"})", "docs-link"},
      {R"({"pattern":"q\\?.txt"})", "q?.txt"},
      {R"({"pattern":"q?.txt"})", "q?.txt\nqx.txt"},
      {R"({"pattern":"docs-link/*"})", "No files found."},
      {R"({"pattern":"ignored/*"})", "No files found."},
      {R"({"pattern":"ignored/*","includeIgnored":true})", "ignored/i.md"},
      {R"({"pattern":".git/*","includeIgnored":true})", "No files found."},
      {R"({"pattern":"[a-"})", "glob [a-: syntax error in pattern", true},
      {R"({"pattern":"../x"})", "path \"../x\" escapes the workspace root", true},
      {R"({"pattern":" "})", "path must not be empty", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Call("glob", c.args);
    EXPECT_EQ(r.Text, c.want);
    EXPECT_EQ(r.IsError, c.is_error);
  }
  auto abs = Call("glob", "{\"pattern\":\"*.md\",\"path\":" + J(m_.ws_path()) + "}");
  EXPECT_EQ(abs.Text, m_.ws_path() + "/a.md") << "absolute arguments show absolute names";

  for (int i = 0; i < 250; ++i) m_.Put(global::Sprintf("many/f%03d.txt", i), "");
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> pages = {
      {"", {200, "[showing first 200 of 250 matches]"}},
      {",\"skip\":200", {50, "[showing entries 201-250 of 250]"}},
      {",\"skip\":100", {150, "[showing entries 101-250 of 250]"}},
      {",\"skip\":10", {200, "[showing entries 11-210 of 250 — raise skip for the next page]"}},
  };
  for (const auto& [skip, want] : pages) {
    SCOPED_TRACE(skip);
    auto r = Call("glob", "{\"pattern\":\"many/*\"" + skip + "}");
    EXPECT_EQ(Rows(r.Text).size(), static_cast<std::size_t>(want.first));
    EXPECT_TRUE(r.Text.ends_with("\n\n" + want.second)) << r.Text.substr(r.Text.size() - 80);
  }
  EXPECT_EQ(Call("glob", R"({"pattern":"many/*","skip":250})").Text, "All 250 matches skipped (skip=250).");
}

TEST_F(AgentSearch, GrepAgreesWithRipgrepAndGit) {
  // A small repository with nested ignore files.
  m_.Put(".gitignore", "build/\n*.log\n!keep.log\n");
  m_.Put("README.md", "TODO: write docs\nfoo bar\n");
  m_.Put("main.c", "int main() { return foo(); }\n// todo lower\nfoo\n");
  m_.Put("keep.log", "foo kept\n");
  m_.Put("drop.log", "foo dropped\n");
  m_.Put("build/out.c", "foo built\n");
  m_.Put(".hidden/conf", "foo hidden\n");
  m_.Put("sub/.gitignore", "/local.txt\ndeep/\n");
  m_.Put("sub/local.txt", "foo local\n");
  m_.Put("sub/x/local.txt", "foo not anchored here\n");
  m_.Put("sub/deep/a.txt", "foo deep\n");
  m_.Put("sub/x/.gitignore", "*.tmp\n");
  m_.Put("sub/x/a.tmp", "foo tmp\n");
  m_.Put("sub/x/b.txt", "foo b\nFOO B\nbaz9\n");
  m_.Put("sub/y/deep/c.txt", "foo nested deep\n");
  m_.Put("bin.dat", std::string("\0foo\n", 5));
  m_.Put("large.txt", std::string(1048577, 'a') + "\nfoo\n");
  const std::string ws = ShQuote(m_.ws_path());
  ASSERT_EQ(std::system(("cd " + ws + " && git init -q . && git add -A >/dev/null 2>&1").c_str()), 0);

  for (const std::string pattern : {"foo", "(?i)todo", "^[a-z]+[0-9]$", "B$", "fo+ (b|k)", "o\\s*$", "^int", "[^o]+o"}) {
    SCOPED_TRACE(pattern);
    const std::string rg = Shell("cd " + ws + " && rg -n --no-heading --hidden -g '!.git' --max-filesize 1M " +
                                 ShQuote(pattern) + " 2>/dev/null");
    auto r = Call("grep", "{\"pattern\":" + J(pattern) + "}");
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(Rows(r.Text), Lines(rg));
  }
  // Every file the walk keeps is one git does not ignore, and the reverse
  // (the large and binary files aside, which grep passes over).
  const std::set<std::string> git = Lines(Shell("cd " + ws + " && git ls-files --cached --others --exclude-standard"));
  std::set<std::string> git_text;
  for (const auto& f : git)
    if (f != "bin.dat" && f != "large.txt") git_text.insert(f);
  auto files = Call("grep", R"({"pattern":"","mode":"files"})");
  EXPECT_EQ(Rows(files.Text), git_text);
  // What git prunes is what includeIgnored brings back.
  auto all = Call("grep", R"({"pattern":"","mode":"files","includeIgnored":true})");
  std::set<std::string> pruned;
  for (const auto& f : Rows(all.Text))
    if (!git_text.contains(f)) pruned.insert(f);
  std::string listed;
  for (const auto& f : pruned) listed += f + "\n";
  EXPECT_EQ(Lines(Shell("cd " + ws + " && printf %s " + ShQuote(listed) + " | git check-ignore --stdin")), pruned);
  EXPECT_FALSE(pruned.empty());
}

TEST_F(AgentSearch, GrepModesPagingAndSkips) {
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += "match " + std::to_string(i) + "\n";
  m_.Put("m.txt", lines);
  m_.Put("count.txt", "aa aa\naa aa\naa aa\n");
  m_.Put("nul-late.txt", std::string(900, 'x') + std::string(1, '\0') + "\nlate zz\n");
  m_.Put("nul-early.txt", std::string("x\0", 2) + "\nearly zz\n");
  m_.Put("exact.txt", std::string(1048576 - 4, 'q') + "\nzz\n");
  m_.Put("over.txt", std::string(1048577 - 4, 'q') + "\nzz\n");
  m_.Put(".gitignore", "hidden.txt\n");
  m_.Put("hidden.txt", "Word here\n");
  struct Case {
    std::string args, want;
    bool is_error = false;
  };
  const std::vector<Case> cases = {
      {R"({"pattern":"aa","mode":"count"})", "count.txt:3"},
      {R"({"pattern":"\\Aaa aa$","mode":"count"})", "count.txt:3"},
      {R"({"pattern":"aa\\s+aa","mode":"count"})", "count.txt:3"},
      {R"({"pattern":"zz","mode":"files"})", "exact.txt\nnul-late.txt"},
      {R"({"pattern":"x","mode":"files","skip":1})", "grep: skip pages content matches — not applicable to mode \"files\"",
       true},
      {R"({"pattern":"x","mode":"lines"})", "grep: unknown mode \"lines\" (use content, files, or count)", true},
      {R"({"pattern":"(x"})", "grep: invalid pattern: missing ): (x", true},
      {R"({"pattern":"word","path":"hidden.txt"})", "No matches found."},
      {R"({"pattern":"word","path":"hidden.txt","includeIgnored":true,"ignoreCase":true})", "hidden.txt:1:Word here"},
      {R"({"pattern":"x","path":"nope"})", "grep nope: ", true},
      {R"({"pattern":"match 1$","path":"m.txt"})", "m.txt:1:match 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = drv_.Direct("grep", c.args, m_.req);
    if (c.is_error && c.want.ends_with(": ")) {
      EXPECT_TRUE(r.Text.starts_with(c.want)) << r.Text;
    } else {
      EXPECT_EQ(r.Text, c.want);
    }
    EXPECT_EQ(r.IsError, c.is_error);
  }
  auto first = Call("grep", R"({"pattern":"^match","path":"m.txt"})");
  EXPECT_EQ(Rows(first.Text).size(), 100u);
  EXPECT_TRUE(first.Text.ends_with("m.txt:100:match 100\n\n[showing first 100 of 150 matches]")) << "no spill store here";
  auto paged = Call("grep", R"({"pattern":"^match","path":"m.txt","skip":100})");
  EXPECT_TRUE(paged.Text.starts_with("m.txt:101:match 101\n"));
  EXPECT_TRUE(paged.Text.ends_with("m.txt:150:match 150\n\n[showing matches 101-150 of 150]"));
  EXPECT_EQ(Call("grep", R"({"pattern":"^match","skip":150})").Text, "All 150 matches skipped (skip=150).");
  auto mid = Call("grep", R"({"pattern":"^match","skip":20})");
  EXPECT_TRUE(mid.Text.ends_with("[showing matches 21-120 of 150 — raise skip for the next page]"));
}

TEST_F(AgentSearch, UnreadableDirectoriesAreCounted) {
  m_.Put("open/a.txt", "hit\n");
  m_.Put("shut/b.txt", "hit\n");
  const std::string shut = m_.ws_path() + "/shut";
  ASSERT_EQ(::chmod(shut.c_str(), 0), 0);
  // Root reads every directory; as root, search in a child that runs as
  // "nobody" (the tree is readable for others but for "shut").
  std::string text;
  if (::geteuid() == 0) {
    for (const std::string p : {m_.base(), m_.ws_path(), m_.ws_path() + "/open"}) ::chmod(p.c_str(), 0755);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const std::string out = Call("grep", R"({"pattern":"hit"})").Text + "\x1f" + Call("glob", R"({"pattern":"*/*"})").Text;
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    text = Call("grep", R"({"pattern":"hit"})").Text + "\x1f" + Call("glob", R"({"pattern":"*/*"})").Text;
  }
  ::chmod(shut.c_str(), 0755);
  EXPECT_EQ(text, "open/a.txt:1:hit\n\n[1 skipped: permission denied]\x1fopen/a.txt\n\n[1 skipped: permission denied]");
}

TEST_F(AgentSearch, CancellationStopsTheWalk) {
  m_.Put("open/a.txt", "hit\n");
  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  drv_.signal = c;
  auto g = Call("grep", R"({"pattern":"hit"})");
  EXPECT_TRUE(g.IsError);
  EXPECT_TRUE(g.Text.starts_with("cancelled: ")) << g.Text;
  auto gl = Call("glob", R"({"pattern":"*"})");
  EXPECT_TRUE(gl.IsError);
  EXPECT_TRUE(gl.Text.starts_with("glob *: cancelled: ")) << gl.Text;
}

}  // namespace
