// The file tools and the shell of a workspace on a machine, against the
// loopback OpenSSH server: every case table runs once with the agent-helper
// serving the connection and once on plain shell commands.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "apps/agents/remote/deploy.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "apps/agents/remote/shell_provider.hpp"
#include "apps/agents/loopback_machine.hpp"
#include "apps/agents/sshd.hpp"
#include "apps/agents/tools/remote_fs.hpp"
#include "apps/agents/tools/shell.hpp"
#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/format.hpp"
#include "support/temp_dir.hpp"

namespace agents {
namespace {

using namespace std::chrono_literals;
using remote::Manager;
using remote::MachineConfig;

// A manager of one machine ("box" of user 7) on the loopback server, the
// helper on or off; waits until the set-up after the dial has reported.
class MachineFixture : public testsupport::SshdSuite {
 protected:
  void SetUp() override {
    testsupport::SshdSuite::SetUp();
    if (IsSkipped()) return;
    setenv(remote::kHelperArtifactsEnv, HELPER_ARTIFACTS_DIR, 1);
    sshd_->AsLogin("rm -rf \"$HOME/.brimel-agent\" \"$HOME/remote tools ws\" \"$HOME/remote-tools-outside\"");
    ws_ = sshd_->Home() + "/remote tools ws";
    sshd_->AsLogin("mkdir -p '" + ws_ + "'");
  }
  void TearDown() override {
    if (m_) m_->Shutdown();
    if (sshd_ != nullptr)
      sshd_->AsLogin("rm -rf \"$HOME/.brimel-agent\" \"$HOME/remote tools ws\" \"$HOME/remote-tools-outside\"");
    unsetenv(remote::kHelperArtifactsEnv);
  }

  std::shared_ptr<remote::Transport> Start(bool helper) {
    const MachineConfig cfg = testsupport::LoopbackMachine(*sshd_, helper, true);
    m_ = std::make_shared<Manager>([cfg](const context::Context&, std::uint64_t, const std::string&) {
      return global::Result<MachineConfig>(cfg);
    });
    m_->SetHelperCacheDir(cache_.Path());
    m_->SetHelperSetup(remote::EnsureHelper);
    m_->SetHelperStateSink([this](const context::Context&, std::uint64_t, const std::string&, const std::string&,
                                  const std::string& mode) {
      std::lock_guard lock(mu_);
      modes_.push_back(mode);
      cv_.notify_all();
      return global::Error{};
    });
    auto t = m_->TransportFor(7, "box");
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return !modes_.empty(); });
    EXPECT_EQ(modes_.empty() ? "<none>" : modes_[0], helper ? "helper" : "exec-fallback");
    return t;
  }
  std::string OnPeer(const std::string& line) { return sshd_->AsLogin(line).out; }

  testsupport::TempDir cache_;
  std::shared_ptr<Manager> m_;
  std::string ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> modes_;
};

class RemoteToolsTest : public MachineFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    if (IsSkipped()) return;
    t_ = Start(GetParam());
    janitor_ = std::make_shared<tools::Janitor>(std::make_shared<tools::ReadStateTracker>(), nullptr);
    for (auto& tool : janitor_->RemoteFSTools("box", t_)) tools_[tool->Name()] = tool;
  }

  tools::ToolResult Call(const std::string& tool, const std::string& args, const std::string& session = "s1") {
    agentcore::ToolRequest req;
    req.SessionID = session;
    req.Args = args;
    req.WorkspacePath = ws_;
    req.Roots = {agentcore::RootRef{.Path = ws_, .Root = nullptr}};
    auto r = tools_.at(tool)->Execute(context::Background(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : tools::ToolResult{};
  }
  // Writes a file on the machine as the login, outside the tools.
  void Put(const std::string& rel, const std::string& content) {
    const std::string path = ws_ + "/" + rel;
    sshd_->AsLogin("mkdir -p \"$(dirname '" + path + "')\"");
    ASSERT_FALSE(t_->WriteFile(path, content, 0644));
  }

  std::shared_ptr<remote::Transport> t_;
  std::shared_ptr<tools::Janitor> janitor_;
  std::map<std::string, agentcore::ToolPtr> tools_;
};

std::string Lines(int from, int to, const std::string& word = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += global::Sprintf("%s %d\n", word, i);
  return out;
}

TEST_P(RemoteToolsTest, TheToolsKeepTheLocalNamesSchemasAndPolicies) {
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"read", "", true}, {"write", "ask", false}, {"edit", "ask", false}, {"glob", "", true}, {"grep", "", true}};
  auto local = std::map<std::string, agentcore::ToolPtr>{{"read", tools::NewReadTool(nullptr)},
                                                          {"write", tools::NewWriteTool(nullptr)},
                                                          {"edit", tools::NewEditTool(nullptr)},
                                                          {"glob", tools::NewGlobTool()},
                                                          {"grep", tools::NewGrepTool(nullptr)}};
  auto list = janitor_->RemoteFSTools("box", t_);
  ASSERT_EQ(list.size(), 5u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, policy, safe] = want[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(list[i]->Name(), name);
    EXPECT_EQ(list[i]->InputSchema(), local[name]->InputSchema());
    EXPECT_EQ(list[i]->Description(), local[name]->Description());
    EXPECT_EQ(list[i]->IsConcurrencySafe(), safe);
    auto* rt = dynamic_cast<const tools::RemoteFSTool*>(list[i].get());
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->DefaultPolicy(), policy);
    EXPECT_EQ(rt->ToolSource(), "remote");
    EXPECT_EQ(rt->ToolServer(), "box");
  }
  tools::RemoteFSTool other("box", t_, nullptr, nullptr, tools::NewSpillTool(nullptr), false);
  auto r = other.Execute(context::Background(), agentcore::ToolRequest{});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Text, "remote fs: unknown tool \"spill\"");
}

TEST_P(RemoteToolsTest, ReadCutsTheLocalWindowsOutOfTheWholeFile) {
  // 40,000 lines of 10 bytes: the first window ends after line 26,214.
  std::string big;
  for (int i = 1; i <= 40000; ++i) big += global::Sprintf("%09d\n", i);
  Put("big.txt", big);
  Put("small.txt", Lines(1, 5));
  Put("empty.txt", "");
  Put("pic.png", "PNGDATA");
  struct Case {
    std::string name, args, want;
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"whole small file", R"({"path":"small.txt"})", Lines(1, 5)},
      {"limit cuts lines", R"({"path":"small.txt","offset":2,"limit":2})",
       "line 2\nline 3\n\n[more lines follow — re-read with offset 4 for the next window]"},
      {"numbered", R"({"path":"small.txt","offset":4,"numbered":true})", "4:line 4\n5:line 5"},
      {"empty file", R"({"path":"empty.txt"})", "(empty file)"},
      {"an image is read like any file", R"({"path":"pic.png"})", "PNGDATA"},
      {"negative offset", R"({"path":"small.txt","offset":-1})", "read small.txt: offset must be >= 0", true},
      {"escapes the workspace", R"({"path":"../x"})", "", true},
      {"batch", R"({"paths":["small.txt","missing.txt","small.txt"]})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Call("read", tc.args);
    EXPECT_EQ(r.IsError, tc.error) << r.Text;
    if (!tc.want.empty()) EXPECT_EQ(r.Text, tc.want);
  }
  auto batch = Call("read", R"({"paths":["small.txt","missing.txt","small.txt"]})");
  EXPECT_TRUE(batch.Text.starts_with("=== small.txt ===\n" + Lines(1, 5) + "\n=== missing.txt ===\nread missing.txt: "))
      << batch.Text;
  EXPECT_EQ(batch.Text.find("=== small.txt ===", 10), std::string::npos) << "a repeated path is read once";

  auto first = Call("read", R"({"path":"big.txt"})");
  ASSERT_FALSE(first.IsError) << first.Text.substr(0, 200);
  EXPECT_TRUE(first.Text.ends_with("000026214\n\n[truncated at 262144 bytes — re-read with offset 26215 for the next window]"))
      << first.Text.substr(first.Text.size() - 200);
  auto second = Call("read", R"({"path":"big.txt","offset":30000,"limit":2})");
  EXPECT_EQ(second.Text, "000030000\n000030001\n\n[more lines follow — re-read with offset 30002 for the next window]");
  auto beyond = Call("read", R"({"path":"big.txt","offset":26215})");
  EXPECT_TRUE(beyond.Text.starts_with("000026215\n")) << beyond.Text.substr(0, 100);
  EXPECT_TRUE(beyond.Text.ends_with("000040000\n")) << "the rest fits one window";

  // The read is remembered under the machine's key, with the whole content's hash.
  auto [state, found] = janitor_->Tracker()->Lookup("s1", tools::RemoteKey("s1", "box", ws_ + "/big.txt"));
  ASSERT_TRUE(found);
  EXPECT_EQ(state.Size, 400000);
  EXPECT_EQ(state.Hash, OnPeer("sha256sum '" + ws_ + "/big.txt' | cut -d' ' -f1"));
  EXPECT_EQ(state.ModNano, std::stoll(OnPeer("stat -c %Y '" + ws_ + "/big.txt'")) * 1000000000);
}

TEST_P(RemoteToolsTest, WriteAndEditNeedTheCurrentContentRead) {
  Put("seen.txt", "alpha\nbeta\n");
  // A file that exists but was never read is refused; after a read it is not.
  auto refused = Call("write", R"({"path":"seen.txt","content":"x"})");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Text,
            "seen.txt exists but was never read in this session — read it with the read tool, then retry");
  ASSERT_FALSE(Call("read", R"({"path":"seen.txt"})").IsError);
  auto wrote = Call("write", R"({"path":"seen.txt","content":"alpha\nbeta\ngamma\n"})");
  EXPECT_EQ(wrote.Text, "wrote seen.txt (17 bytes)");
  EXPECT_FALSE(wrote.IsError);
  EXPECT_EQ(OnPeer("cat '" + ws_ + "/seen.txt'"), "alpha\nbeta\ngamma");
  // What the session wrote it may edit.
  auto edited = Call("edit", R"({"path":"seen.txt","old":"beta","new":"BETA"})");
  EXPECT_EQ(edited.Text, "edited seen.txt (1 replacement(s))");
  auto two = Call("edit", R"({"path":"seen.txt","edits":[{"old":"alpha","new":"A"},{"old":"gamma","new":"G"}]})");
  EXPECT_EQ(two.Text, "edited seen.txt (2 replacement(s) across 2 hunks)");
  EXPECT_EQ(OnPeer("cat '" + ws_ + "/seen.txt'"), "A\nBETA\nG");
  auto miss = Call("edit", R"({"path":"seen.txt","old":"nowhere","new":"x"})");
  EXPECT_TRUE(miss.Text.starts_with("edit seen.txt: hunk 1: old text not found.")) << miss.Text;

  // New files: parents made, mode 0644.
  auto fresh = Call("write", R"({"path":"new/deep/file.txt","content":"hi"})");
  EXPECT_EQ(fresh.Text, "wrote new/deep/file.txt (2 bytes)");
  EXPECT_EQ(OnPeer("stat -c %a '" + ws_ + "/new/deep/file.txt'"), "644");
  auto missing = Call("edit", R"({"path":"absent.txt","old":"a","new":"b"})");
  EXPECT_TRUE(missing.IsError);
  EXPECT_TRUE(missing.Text.starts_with("edit absent.txt: ")) << missing.Text;

  // Same size and time, other content: refused. Other time, same content: passes.
  Put("same.txt", "aaaa\n");
  ASSERT_FALSE(Call("read", R"({"path":"same.txt"})").IsError);
  const std::string file = ws_ + "/same.txt";
  const std::string mtime = OnPeer("stat -c %Y '" + file + "'");
  sshd_->AsLogin("printf 'bbbb\\n' > '" + file + "' && touch -d @" + mtime + " '" + file + "'");
  auto changed = Call("edit", R"({"path":"same.txt","old":"bbbb","new":"cccc"})");
  EXPECT_EQ(changed.Text, "same.txt changed since it was last read — re-read it before writing");
  ASSERT_FALSE(Call("read", R"({"path":"same.txt"})").IsError);
  sshd_->AsLogin("touch -d @" + std::to_string(std::stoll(mtime) - 100) + " '" + file + "'");
  auto touched = Call("write", R"({"path":"same.txt","content":"dddd\n"})");
  EXPECT_EQ(touched.Text, "wrote same.txt (5 bytes)");
  // Another session has read nothing.
  auto other = Call("write", R"({"path":"same.txt","content":"e"})", "s2");
  EXPECT_TRUE(other.Text.starts_with("same.txt exists but was never read")) << other.Text;
}

TEST_P(RemoteToolsTest, ALinkOutOfTheWorkspaceIsRefused) {
  sshd_->AsLogin("mkdir -p \"$HOME/remote-tools-outside\" && echo secret > \"$HOME/remote-tools-outside/key\" && ln -s "
                 "\"$HOME/remote-tools-outside\" '" + ws_ + "/out' && ln -s \"$HOME/remote-tools-outside/key\" '" +
                 ws_ + "/key' && mkdir -p '" + ws_ + "/in' && echo fine > '" + ws_ + "/in/ok' && ln -s in '" + ws_ +
                 "/inlink'");
  for (const std::string& tool : {"read", "write", "edit"}) {
    for (const std::string& path : {"key", "out/key"}) {
      SCOPED_TRACE(tool + " " + path);
      auto r = Call(tool, global::Sprintf(R"({"path":%q,"content":"x","old":"secret","new":"x"})", path));
      EXPECT_TRUE(r.IsError);
      EXPECT_NE(r.Text.find("outside its root"), std::string::npos) << r.Text;
    }
  }
  EXPECT_EQ(OnPeer("cat \"$HOME/remote-tools-outside/key\""), "secret");
  // A link that stays inside works.
  auto in = Call("read", R"({"path":"inlink/ok"})");
  EXPECT_EQ(in.Text, "fine\n");
  EXPECT_FALSE(in.IsError);
}

TEST_P(RemoteToolsTest, GlobAndGrepFilterOneSnapshot) {
  Put("docs/a.md", "see x\n");
  Put("docs/b.txt", "x\n");
  Put("docs/sub/c.md", "x\n");
  Put("top.md", "nothing\n");
  Put(".git/HEAD.md", "x\n");
  Put("many/one.txt", Lines(1, 90, "hit"));
  Put("many/two.txt", Lines(1, 60, "hit"));
  // A NUL byte past the first 512 bytes: text to the remote grep.
  Put("late/nul.txt", std::string(600, 'a') + std::string(1, '\0') + "\nneedle\n");
  Put("late/early.txt", std::string(100, 'a') + std::string(1, '\0') + "\nneedle\n");
  struct Case {
    std::string name, tool, args, want;
  };
  const std::string root = ws_;
  const std::vector<Case> cases = {
      {"glob in a directory", "glob", R"({"pattern":"*.md","path":"docs"})", "docs/a.md"},
      {"glob with an absolute root", "glob", global::Sprintf(R"({"pattern":"docs/*.md","path":%q})", root),
       root + "/docs/a.md"},
      {"glob one level down, .git passed over", "glob", R"({"pattern":"*/*.md"})", "docs/a.md"},
      {"glob at the top", "glob", R"({"pattern":"*.md"})", "top.md"},
      {"glob lists files, never directories", "glob", R"({"pattern":"*"})", "top.md"},
      {"grep reads past a NUL beyond 512 bytes", "grep", R"({"pattern":"needle","path":"late","mode":"files"})",
       "late/nul.txt"},
      {"glob skip", "glob", R"({"pattern":"*/*","skip":5})", "many/two.txt\n\n[showing entries 6-6 of 6]"},
      {"glob nothing", "glob", R"({"pattern":"*.none"})", "No files found."},
      {"grep below a directory", "grep", R"({"pattern":"^x$","path":"docs","mode":"files"})",
       "docs/b.txt\ndocs/sub/c.md"},
      {"grep one file", "grep", R"({"pattern":"x","path":"docs/a.md"})", "docs/a.md:1:see x"},
      {"grep count", "grep", R"({"pattern":"hit 1","path":"many","mode":"count"})",
       "many/one.txt:11\nmany/two.txt:11"},
      {"grep files mode without a match", "grep", R"({"pattern":"absent","mode":"files"})", ""},
      {"grep content without a match", "grep", R"({"pattern":"absent"})", "No matches."},
      {"grep skip past every row", "grep", R"({"pattern":"^hit","path":"many","skip":150})",
       "All 150 matches skipped (skip=150)."},
      {"grep bad pattern", "grep", R"({"pattern":"("})", "invalid pattern: missing ): ("},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Call(tc.tool, tc.args);
    EXPECT_EQ(r.Text, tc.want);
  }
  // 150 rows from two files: the first 100 and the note; skip 100 gives the rest.
  auto page = Call("grep", R"({"pattern":"^hit","path":"many"})");
  EXPECT_TRUE(page.Text.starts_with("many/one.txt:1:hit 1\n")) << page.Text.substr(0, 100);
  EXPECT_TRUE(page.Text.ends_with("many/two.txt:10:hit 10\n\n[showing first 100 matches — raise skip or narrow the pattern]"))
      << page.Text.substr(page.Text.size() - 200);
  auto rest = Call("grep", R"({"pattern":"^hit","path":"many","skip":100})");
  EXPECT_TRUE(rest.Text.starts_with("many/two.txt:11:hit 11\n")) << rest.Text.substr(0, 100);
  EXPECT_TRUE(rest.Text.ends_with("many/two.txt:60:hit 60")) << rest.Text.substr(rest.Text.size() - 100);
}

// A content grep whose gathered rows reach 4 MiB keeps them whole in the
// spill store and names the spill.
TEST_P(RemoteToolsTest, GrepSpillsItsFullOutputFromFourMiB) {
  testsupport::TempDir dir;
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir / "spill.db"});
  ASSERT_TRUE(h.ok());
  auto [list, janitor] = tools::New({.db = &*h});
  for (auto& tool : janitor->RemoteFSTools("box", t_)) tools_[tool->Name()] = tool;
  // Five files of twenty 50,000-byte lines: 100 rows of about 50 KB.
  std::string file;
  for (int i = 0; i < 20; ++i) file += "wide " + std::string(49994, 'w') + "\n";
  for (int f = 0; f < 5; ++f) Put(global::Sprintf("wide/%d.txt", f), file);
  auto r = Call("grep", R"({"pattern":"^wide","path":"wide"})");
  EXPECT_FALSE(r.IsError);
  const std::string note = "\n\n[showing first 100 matches — raise skip or narrow the pattern]\n\n[spilled — full grep "
                           "output (100 matches); read slices with spill {\"id\":";
  const std::size_t at = r.Text.find(note);
  ASSERT_NE(at, std::string::npos) << r.Text.substr(r.Text.size() > 300 ? r.Text.size() - 300 : 0);
  const std::int64_t id = std::stoll(r.Text.substr(at + note.size()));
  auto [kept, found] = janitor->Spill()->Get("s1", id);
  ASSERT_TRUE(found);
  EXPECT_EQ(kept.size(), tools::kSpillMaxBytes) << "the spill keeps its first 4 MiB";
  EXPECT_TRUE(kept.starts_with("wide/0.txt:1:wide ")) << kept.substr(0, 40);
  h->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, RemoteToolsTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Helper" : "PlainShell"; });

TEST(RemotePathContains, TellsInsideFromOutsideByText) {
  struct Case {
    std::string root, path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/w/proj", "/w/proj", true},        {"/w/proj", "/w/proj/", true},     {"/w/proj", "/w/proj/a/b", true},
      {"/w/proj", "/w/proj/../etc", false}, {"/w/proj", "/w/proj-old", false}, {"/w/proj", "/w", false},
      {"/w/proj", "proj", false},           {"/", "/anything", true},          {"/w//proj/", "/w/proj/./x", true},
      {"rel", "rel/x", true},               {"rel", "../rel", false},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(remote::RemotePathContains(tc.root, tc.path), tc.inside) << tc.root << " " << tc.path;
}

// The remote shell: refusals before any connection, and the commands on
// the machine's helper.
class RemoteShellTest : public MachineFixture {};

TEST(RemoteShellRefusals, ScopeAndModeAreCheckedBeforeAnyConnection) {
  int lookups = 0;
  auto m = std::make_shared<Manager>([&](const context::Context&, std::uint64_t, const std::string&) {
    ++lookups;
    return global::Result<MachineConfig>(global::Error::New("no machine"));
  });
  remote::ShellProvider p("dev1", m, 7, "box", "/w/proj");
  struct Case {
    std::string name, cwd;
    std::vector<std::string> binds;
    std::string mode, want;
  };
  const std::vector<Case> cases = {
      {"cwd outside", "/w/proj/../etc", {"/w/proj"}, "workspace-write",
       "remote shell: cwd /w/proj/../etc is outside the workspace root /w/proj"},
      {"sibling cwd", "/w/proj-old", {}, "workspace-write",
       "remote shell: cwd /w/proj-old is outside the workspace root /w/proj"},
      {"bind outside", "/w/proj/", {"/w/proj", "/etc", "/var"}, "workspace-write",
       "remote shell: bind /etc is outside the workspace root /w/proj"},
      {"read-only", "/w/proj", {"/w/proj"}, "read-only",
       "remote shell: read-only mode is not enforceable on machine dev1 yet"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = p.Run(context::Background(), {.SessionID = "s1", .Cwd = tc.cwd, .Argv = {"true"}, .Mode = tc.mode,
                                           .Binds = tc.binds});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), tc.want);
  }
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(m->Size(), 0u) << "no connection record was made";
  auto avail = p.Available(context::Background());
  EXPECT_TRUE(avail.Is(exec::ErrBackendUnavailable));
  EXPECT_EQ(avail.Text(), "exec backend unavailable: machine dev1 offline");
  EXPECT_EQ(p.Name(), "remote-helper");
  EXPECT_FALSE(p.ReleaseSession(context::Background(), "s1")) << "nothing to release without a helper";
  m->Shutdown();
}

TEST_F(RemoteShellTest, CommandsRunInTheHelperShellOfTheSession) {
  Start(true);
  remote::ShellProvider p("dev1", m_, 7, "box", ws_);
  EXPECT_FALSE(p.Available(context::Background()));
  sshd_->AsLogin("echo kept > '" + ws_ + "/note'");
  struct Case {
    std::string name, mode, cmd;
    std::string output;
    int exit;
    std::string enforcement;
  };
  const std::vector<Case> cases = {
      {"workspace-write", "workspace-write", "cat note; pwd", "kept\n" + ws_ + "\n", 0, "partial"},
      {"danger-full-access", "danger-full-access", "echo x; exit 3", "x\n", 3, "none"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = p.Run(context::Background(), {.SessionID = "s1", .Cwd = ws_, .Argv = {"bash", "-c", tc.cmd},
                                           .Mode = tc.mode, .Binds = {ws_}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Output, tc.output);
    EXPECT_EQ(r->ExitCode, tc.exit);
    EXPECT_EQ(r->Enforcement, tc.enforcement);
  }
  // Past its time-out: the output so far and the kill.
  std::string partial;
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = p.Run(context::Background(),
                    {.SessionID = "s1", .Cwd = ws_, .Argv = {"bash", "-c", "echo before; sleep 20"},
                     .Mode = "workspace-write", .TimeoutSec = 1},
                    &partial);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Text(), "killed after 1s: context deadline exceeded");
  EXPECT_EQ(partial, "before\n");
  EXPECT_FALSE(p.ReleaseSession(context::Background(), "s1"));

  // The tool over it answers as the local shell tool does.
  auto tool = tools::NewRemoteShellTool(std::make_shared<remote::ShellProvider>("dev1", m_, 7, "box", ws_), nullptr,
                                        nullptr, nullptr);
  agentcore::ToolRequest req;
  req.SessionID = "s2";
  req.WorkspacePath = ws_;
  req.Roots = {agentcore::RootRef{.Path = ws_, .Root = nullptr}};
  req.Args = R"({"command":"cat note"})";
  auto out = tool->Execute(context::Background(), req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Text, "exit=0\nkept\n[sandbox: partial enforcement — some requested restrictions are unsupported by "
                       "this kernel]");

  // The helper killed on the machine: the command in flight is unreachable.
  auto running = std::async(std::launch::async, [&] {
    return p.Run(context::Background(), {.SessionID = "s1", .Cwd = ws_, .Argv = {"sleep", "20"},
                                         .Mode = "workspace-write", .TimeoutSec = 20});
  });
  std::this_thread::sleep_for(500ms);
  sshd_->AsLogin("pkill -9 -u \"$(id -u)\" -f \"^$HOME/[.]brimel-agent/helper --serve\"");
  auto lost = running.get();
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(exec::ErrBackendUnavailable));
  EXPECT_EQ(lost.error().Text(), "exec backend unavailable: machine dev1 helper unreachable");
}

TEST_F(RemoteShellTest, AMachineWithoutHelperFailsAfterThirtySeconds) {
  Start(false);
  clk::Fake clock;
  remote::ShellProvider p("dev1", m_, 7, "box", ws_, clock);
  EXPECT_FALSE(p.Available(context::Background())) << "online on plain shell";
  auto run = std::async(std::launch::async, [&] {
    return p.Run(context::Background(), {.SessionID = "s1", .Cwd = ws_, .Argv = {"true"}, .Mode = "workspace-write"});
  });
  for (int i = 0; i < 299; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(100ms);
  }
  ASSERT_EQ(run.wait_for(200ms), std::future_status::timeout) << "still waiting after 29.9 s";
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(100ms);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(exec::ErrBackendUnavailable));
  EXPECT_EQ(r.error().Text(), "exec backend unavailable: machine dev1 helper not running");
}

}  // namespace
}  // namespace agents
