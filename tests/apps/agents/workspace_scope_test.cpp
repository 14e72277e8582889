// A task's file scope over real directories with the agents store on
// SQLite and PostgreSQL: the default directory, mounted project roots
// through the browse scope, the data directory kept out, escapes through
// the confined handles, the walk, and the remote scope and file access
// over a scripted transport on a fake clock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "accessctl/access.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/browse_files.hpp"
#include "apps/agents/browse_scope.hpp"
#include "apps/agents/context_files.hpp"
#include "apps/agents/images.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "support/run_process.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace {

namespace fs = std::filesystem;
using agents::ScopeList;
using agents::Session;
using agents::remote::FileInfo;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A machine whose answers the test scripts.
class FakeTransport : public agents::remote::Transport {
 public:
  std::function<global::Result<FileInfo>(int call, const std::string& path)> stat;
  agents::remote::ExecResult exec_result;
  std::vector<std::string> exec_argv;
  std::string exec_workdir, exec_session;
  agents::remote::FileStates snapshot;
  std::map<std::string, std::string> files;
  std::atomic<int> stats{0};

  agents::remote::ExecResult Exec(const std::string& session, const std::string& workdir,
                                  const std::vector<std::string>& argv, const std::vector<std::string>&,
                                  int) override {
    exec_session = session;
    exec_workdir = workdir;
    exec_argv = argv;
    return exec_result;
  }
  global::Result<std::vector<std::string>> Glob(const std::string&) override { return std::vector<std::string>{}; }
  global::Result<std::vector<agents::remote::GrepMatch>> Grep(const std::string&, const std::vector<std::string>&,
                                                              agents::remote::GrepOptions) override {
    return std::vector<agents::remote::GrepMatch>{};
  }
  global::Result<std::vector<FileInfo>> ListDir(const std::string&) override { return std::vector<FileInfo>{}; }
  global::Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return agents::remote::NotExist(path);
    return it->second;
  }
  global::Result<agents::remote::FileStates> Snapshot(const std::vector<std::string>&, bool) override {
    return snapshot;
  }
  global::Result<FileInfo> Stat(const std::string& path) override { return stat(++stats, path); }
  global::Error WriteFile(const std::string& path, const std::string& content, std::uint32_t) override {
    files[path] = content;
    return {};
  }
};

class WorkspaceScope : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("agents-scope-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    types::User ann;
    ann.Email = "ann@example.org";
    ann.Username = "ann";
    ann.RoleID = 0;
    ASSERT_FALSE(main.Insert(ann));
    kUser = ann.ID;
    conf::Init();
    conf::SetupSettings();
    data_ = fs::canonical(dir_.Path()) / "appdata";
    fs::create_directories(data_);
    files::SetAppDataBaseDir(data_.string());
    agents::DeclareSettings();
    store_ = std::make_unique<agents::Store>(h_);
    ASSERT_FALSE(store_->Migrate());
    // The member's own folder below the base, the only part of the disk
    // a member's tasks mount in any mode.
    tree_ = fs::canonical(dir_.Path()) / "ann";
    fs::create_directories(tree_);
    Mode("full", fs::canonical(dir_.Path()).string());
  }
  void TearDown() override {
    store_.reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }
  Session Task(const std::string& project = "", const std::string& workspace = "") {
    Session s{.ProjectID = project, .WorkspaceID = workspace, .UserID = kUser};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s;
  }
  static std::vector<std::string> Paths(const ScopeList& s) {
    std::vector<std::string> out;
    for (const auto& r : s) out.push_back(r.Path);
    return out;
  }
  void Mode(const std::string& mode, const std::string& base) {
    ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kFsBrowseMode, mode));
    ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kFsBrowseBaseDir, base));
  }

  std::uint64_t kUser = 0;  // an ordinary user
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();
  context::Context ctx_;
  std::unique_ptr<agents::Store> store_;
  fs::path data_, tree_;
};

TEST_P(WorkspaceScope, DefaultDirectoryWhenThereIsNoUsableWorkspace) {
  auto p = store_->CreateProject(ctx_, kUser, "p", {}, {});
  ASSERT_TRUE(p.ok());
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", tree_.string(), "");
  ASSERT_TRUE(w.ok());
  auto gone = store_->CreateWorkspace(ctx_, kUser, p->ID, "gone", (tree_ / "gone").string(), "");
  ASSERT_TRUE(gone.ok());
  const Session none = Task(), deleted = Task("", gone->ID), emptied = Task("", w->ID);
  ASSERT_FALSE(store_->DeleteWorkspace(ctx_, kUser, gone->ID));
  ASSERT_TRUE(h_.Exec("UPDATE agent_workspaces SET path = '' WHERE id = ?", {w->ID}).ok());
  for (const Session& t : {none, deleted, emptied}) {
    const std::string want = (data_ / "brimel_agents" / "workspaces" / t.ID).string();
    EXPECT_FALSE(fs::exists(want));
    auto scope = agents::OpenSessionScope(ctx_, *store_, t);
    ASSERT_TRUE(scope.ok()) << scope.error().Text();
    agents::ScopeCloser close(*scope);
    EXPECT_EQ(Paths(*scope), std::vector<std::string>{want});
    EXPECT_TRUE(fs::is_directory(want)) << "created on first use";
    ASSERT_FALSE(agents::RootFS((*scope)[0].Root)->WriteFile("a/b.txt", "x"));
    EXPECT_TRUE(fs::exists(want + "/a/b.txt"));
  }
}

TEST_P(WorkspaceScope, ProjectRootsMountAfterTheWorkspaceThroughTheBrowseScope) {
  fs::create_directories(tree_ / "ws");
  fs::create_directories(tree_ / "lib/long-name");
  fs::create_directories(tree_ / "docs");
  auto p = store_->CreateProject(
      ctx_, kUser, "p",
      {(tree_ / "ws").string(), (tree_ / "docs").string(), (tree_ / "missing").string(), "/proc/self",
       (data_ / "brimel_agents").string(), (tree_ / "lib/long-name").string()},
      {});
  ASSERT_TRUE(p.ok());
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", (tree_ / "ws").string(), "");
  ASSERT_TRUE(w.ok());
  const Session t = Task(p->ID, w->ID);
  auto scope = agents::OpenSessionScope(ctx_, *store_, t);
  ASSERT_TRUE(scope.ok()) << scope.error().Text();
  // The workspace once, the denied paths left out, the missing root
  // skipped, longest first.
  EXPECT_EQ(Paths(*scope), (std::vector<std::string>{(tree_ / "ws").string(), (tree_ / "lib/long-name").string(),
                                                      (tree_ / "docs").string()}));
  for (const auto& r : *scope) EXPECT_TRUE(r.Root && r.Root->Valid()) << r.Path;
  agents::CloseScope(*scope);
  for (const auto& r : *scope) EXPECT_FALSE(r.Root) << r.Path;

  // A member's folder moves with the base: below "lib" none of the roots
  // is theirs, whatever the mode; the task's workspace stays mounted.
  for (const char* mode : {"base", "user", "full"}) {
    SCOPED_TRACE(mode);
    Mode(mode, (tree_ / "lib").string());
    auto based = agents::OpenSessionScope(ctx_, *store_, t);
    ASSERT_TRUE(based.ok());
    agents::ScopeCloser close(*based);
    EXPECT_EQ(Paths(*based), (std::vector<std::string>{(tree_ / "ws").string()}));
  }
}

TEST_P(WorkspaceScope, AWorkspaceAboveTheDataDirectoryIsRefused) {
  auto p = store_->CreateProject(ctx_, kUser, "p", {}, {});
  ASSERT_TRUE(p.ok());
  for (const std::string& path : {std::string("/"), data_.parent_path().string(), (data_ / "brimel_agents").string()}) {
    SCOPED_TRACE(path);
    auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, path, path, "");
    ASSERT_TRUE(w.ok());
    auto scope = agents::OpenSessionScope(ctx_, *store_, Task(p->ID, w->ID));
    ASSERT_FALSE(scope.ok());
    EXPECT_EQ(scope.error().Text(), "open workspace root: root " + path + " is outside the allowed filesystem scope");
  }
}

TEST_P(WorkspaceScope, RootsAreCheckedOnTheDirectoryTheyOpenAs) {
  // Roots reached through links: each is judged by where it leads, and
  // the handle is the directory that was judged.
  Write(tree_ / "real/mark.txt", "real");
  Write(tree_ / "docs/mark.txt", "docs");
  fs::create_directories(tree_ / "lib");
  fs::create_directories(data_ / "brimel_agents");
  fs::create_directory_symlink(tree_ / "real", tree_ / "via");
  fs::create_directory_symlink("/proc", tree_ / "to-proc");
  fs::create_directory_symlink("/", tree_ / "to-slash");
  fs::create_directory_symlink(data_ / "brimel_agents", tree_ / "to-data");
  fs::create_directory_symlink("via", tree_ / "chain");
  fs::create_directory_symlink(tree_ / "docs", tree_ / "lib/out");
  fs::create_directory_symlink(tree_ / "gone", tree_ / "dangling");
  fs::create_directories(tree_ / "ws");
  const auto at = [&](const char* rel) { return (tree_ / rel).string(); };
  // The base above the member's folder.
  const std::string base = tree_.parent_path().string();
  auto p = store_->CreateProject(ctx_, kUser, "p",
                                 {at("via"), at("to-proc"), at("to-slash"), at("to-data"), at("chain"), at("lib/out"),
                                  at("dangling"), at("real")},
                                 {});
  ASSERT_TRUE(p.ok());
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", at("ws"), "");
  ASSERT_TRUE(w.ok());
  const Session t = Task(p->ID, w->ID);
  auto marks = [&](const ScopeList& scope) {
    std::map<std::string, std::string> out;
    for (std::size_t i = 1; i < scope.size(); ++i) {
      auto text = agents::RootFS(scope[i].Root)->ReadFile("mark.txt", 64);
      out[scope[i].Path] = text.ok() ? *text : "(" + text.error().Text() + ")";
    }
    return out;
  };
  struct Case {
    std::string mode, base;
    std::map<std::string, std::string> want;  // mounted root -> its mark
  };
  for (const Case& k : std::vector<Case>{
           // Links into /proc, above the data directory and into it stay out;
           // links to allowed directories mount what they lead to.
           {"full", base, {{at("via"), "real"}, {at("chain"), "real"}, {at("lib/out"), "docs"}, {at("real"), "real"}}},
           // Under the base by name, outside it by where it leads.
           {"base", at("lib"), {}},
           {"base", base, {{at("via"), "real"}, {at("chain"), "real"}, {at("lib/out"), "docs"}, {at("real"), "real"}}},
       }) {
    SCOPED_TRACE(k.mode + " " + k.base);
    Mode(k.mode, k.base);
    auto scope = agents::OpenSessionScope(ctx_, *store_, t);
    ASSERT_TRUE(scope.ok()) << scope.error().Text();
    agents::ScopeCloser close(*scope);
    if (k.mode == "base" && k.base == at("lib")) {
      // The workspace is not under this base either, but it is mounted as
      // the task's own directory; no root is.
      EXPECT_EQ(scope->size(), 1u);
      continue;
    }
    EXPECT_EQ(marks(*scope), k.want);
  }

  // A root replaced by a link after the scope opened: the handle stays on
  // the directory that was checked.
  Mode("full", base);
  auto scope = agents::OpenSessionScope(ctx_, *store_, t);
  ASSERT_TRUE(scope.ok());
  agents::ScopeCloser close(*scope);
  fs::rename(tree_ / "real", tree_ / "real-moved");
  fs::create_directory_symlink("/etc", tree_ / "real");
  std::map<std::string, std::string> after = marks(*scope);
  EXPECT_EQ(after[at("real")], "real");
  EXPECT_EQ(after[at("via")], "real");
  EXPECT_FALSE(agents::RootFS(scope->back().Root)->ReadFile("passwd", 64).ok());

  // A workspace through a link to "/" is refused like "/" itself.
  auto top = store_->CreateWorkspace(ctx_, kUser, p->ID, "top", at("to-slash"), "");
  ASSERT_TRUE(top.ok());
  auto refused = agents::OpenSessionScope(ctx_, *store_, Task(p->ID, top->ID));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "open workspace root: root " + at("to-slash") + " is outside the allowed filesystem scope");
}

TEST_P(WorkspaceScope, TheTasksWorkspaceNeedNotBeOneOfItsProjects) {
  for (const char* d : {"a-ws", "a-root", "b-ws"}) fs::create_directories(tree_ / d);
  auto a = store_->CreateProject(ctx_, kUser, "a", {(tree_ / "a-root").string()}, {});
  auto b = store_->CreateProject(ctx_, kUser, "b", {}, {});
  ASSERT_TRUE(a.ok() && b.ok());
  auto aw = store_->CreateWorkspace(ctx_, kUser, a->ID, "w", (tree_ / "a-ws").string(), "");
  auto bw = store_->CreateWorkspace(ctx_, kUser, b->ID, "w", (tree_ / "b-ws").string(), "");
  ASSERT_TRUE(aw.ok() && bw.ok());
  struct Case {
    std::string project, workspace;
    std::vector<std::string> want;
  };
  const std::string a_ws = (tree_ / "a-ws").string(), a_root = (tree_ / "a-root").string(),
                    b_ws = (tree_ / "b-ws").string();
  for (const Case& k : std::vector<Case>{{a->ID, aw->ID, {a_ws, a_root}},
                                         // b's workspace with a's roots: a's workspace is a root then.
                                         {a->ID, bw->ID, {b_ws, a_root, a_ws}},
                                         // An unknown project mounts the workspace alone.
                                         {"gone", bw->ID, {b_ws}}}) {
    SCOPED_TRACE(k.project + " " + k.workspace);
    auto scope = agents::OpenSessionScope(ctx_, *store_, Task(k.project, k.workspace));
    ASSERT_TRUE(scope.ok()) << scope.error().Text();
    agents::ScopeCloser close(*scope);
    EXPECT_EQ(Paths(*scope), k.want);
  }
}

TEST_P(WorkspaceScope, ARoleChangeDecidesTheNextScopeOpen) {
  // A root above the data directory is mounted for administrators only.
  db::DB main = db::MainDB();
  db::EnsureTable<accessctl::Role>(&main);
  auto admin = accessctl::EnsureAdminRole();
  ASSERT_TRUE(admin.ok());
  accessctl::RefreshRoleCache();
  fs::create_directories(tree_ / "ws");
  const std::string above = data_.parent_path().string();
  auto p = store_->CreateProject(ctx_, kUser, "p", {above}, {});
  ASSERT_TRUE(p.ok());
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", (tree_ / "ws").string(), "");
  ASSERT_TRUE(w.ok());
  const Session t = Task(p->ID, w->ID);
  auto open = [&] {
    auto scope = agents::OpenSessionScope(ctx_, *store_, t);
    EXPECT_TRUE(scope.ok()) << scope.error().Text();
    if (!scope.ok()) return std::vector<std::string>{};
    agents::ScopeCloser close(*scope);
    return Paths(*scope);
  };
  const std::vector<std::string> user_scope{(tree_ / "ws").string()}, admin_scope{(tree_ / "ws").string(), above};
  // Each step changes the role as the user routes do: the row, then the
  // kept standing is dropped.
  struct Step {
    std::uint64_t role;
    std::vector<std::string> want;
  };
  for (const Step& s : std::vector<Step>{{0, user_scope}, {*admin, admin_scope}, {0, user_scope}}) {
    SCOPED_TRACE(s.role);
    ASSERT_TRUE(main.Exec("UPDATE users SET role_id = ? WHERE id = ?", {s.role, kUser}).ok());
    accessctl::ForgetUserStanding(kUser);
    EXPECT_EQ(open(), s.want);
    EXPECT_EQ(open(), s.want) << "a second open with the standing kept";
  }
}

TEST_P(WorkspaceScope, LocalFileAccessStaysBeneathItsRoot) {
  const fs::path ws = tree_ / "ws";
  Write(ws / "sub/in.txt", "inside");
  Write(tree_ / "secret.txt", "outside");
  fs::create_symlink(tree_ / "secret.txt", ws / "abs-link");
  fs::create_symlink("../secret.txt", ws / "up-link");
  fs::create_symlink("abs-link", ws / "chain");
  fs::create_symlink("sub/in.txt", ws / "ok-link");
  auto p = store_->CreateProject(ctx_, kUser, "p", {}, {});
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", ws.string(), "");
  ASSERT_TRUE(w.ok());
  auto scope = agents::OpenSessionScope(ctx_, *store_, Task(p->ID, w->ID));
  ASSERT_TRUE(scope.ok());
  agents::ScopeCloser close(*scope);
  auto rfs = agents::RootFS((*scope)[0].Root);
  // A directory swapped for a link after the scope was opened.
  fs::create_directories(ws / "swapped");
  fs::remove(ws / "swapped");
  fs::create_symlink(tree_, ws / "swapped");
  struct Case {
    std::string rel;
    bool readable;
  };
  for (const Case& c : std::vector<Case>{{"sub/in.txt", true},
                                         {"ok-link", true},
                                         {"../secret.txt", false},
                                         {"/etc/passwd", false},
                                         {"abs-link", false},
                                         {"up-link", false},
                                         {"chain", false},
                                         {"swapped/secret.txt", false},
                                         {"sub/../../secret.txt", false}}) {
    SCOPED_TRACE(c.rel);
    auto data = rfs->ReadFile(c.rel, 1 << 20);
    EXPECT_EQ(data.ok(), c.readable) << (data.ok() ? *data : data.error().Text());
    if (c.rel[0] == '/') continue;
    const global::Error werr = rfs->WriteFile(c.rel, "overwritten");
    EXPECT_EQ(!werr, c.readable) << "a write follows the same rule: " << werr.Text();
  }
  std::ifstream secret(tree_ / "secret.txt");
  std::string text((std::istreambuf_iterator<char>(secret)), {});
  EXPECT_EQ(text, "outside");

  // Stat, read limits and removal.
  EXPECT_EQ(*rfs->Stat("nope"), agents::WsFileState{});
  auto st = rfs->Stat("sub/in.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->Exists);
  EXPECT_EQ(st->Size, 11);
  EXPECT_GT(st->Mtime, 1'600'000'000LL * 1'000'000'000LL);
  EXPECT_EQ(*rfs->ReadFile("sub/in.txt", 3), "ove");
  EXPECT_FALSE(rfs->Remove("sub/in.txt"));
  EXPECT_FALSE(rfs->Remove("sub/in.txt")) << "a missing file is no error";
  EXPECT_FALSE(rfs->Stat("sub/in.txt")->Exists);
}

TEST_P(WorkspaceScope, TheWalkReportsOnlyRegularFilesOutsideNoise) {
  const fs::path ws = tree_ / "walk";
  Write(ws / "a.txt", "12345");
  Write(ws / "src/deep/b.cpp", "x");
  Write(ws / ".git/HEAD", "ref");
  Write(ws / "src/node_modules/m.js", "m");
  Write(ws / "__pycache__/c.pyc", "c");
  Write(ws / ".gitignore", "*.log");
  Write(ws / "kept.log", "ignored files are still files");
  fs::create_symlink("a.txt", ws / "link.txt");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  auto h = files::OpenDirectory(ws.string());
  ASSERT_TRUE(h.ok());
  agentcore::DirHandle root = std::make_shared<const files::UniqueFd>(std::move(h).value());
  auto walk = agents::WalkWorkspace(root);
  ASSERT_TRUE(walk.ok()) << walk.error().Text();
  std::map<std::string, std::int64_t> got;
  for (const auto& e : *walk) got[e.Path] = e.Size;
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{
                     {".gitignore", 5}, {"a.txt", 5}, {"kept.log", 29}, {"src/deep/b.cpp", 1}}));
  for (const auto& [rel, noisy] : std::vector<std::pair<std::string, bool>>{{".git", true},
                                                                            {"a/node_modules/b", true},
                                                                            {"x/__pycache__", true},
                                                                            {".github/x", false},
                                                                            {"git", false},
                                                                            {"node_modules_old/a", false}})
    EXPECT_EQ(agents::HasWalkNoiseSegment(rel), noisy) << rel;
  // A directory that cannot be read fails the whole walk.
  if (geteuid() != 0) {
    fs::create_directories(ws / "closed");
    fs::permissions(ws / "closed", fs::perms::none);
    EXPECT_FALSE(agents::WalkWorkspace(root).ok());
    fs::permissions(ws / "closed", fs::perms::owner_all);
  }
}

TEST_P(WorkspaceScope, RemoteScopeWaitsForAMachineThatComesBack) {
  using namespace std::chrono_literals;
  auto p = store_->CreateProject(ctx_, kUser, "p", {"/ignored/for/remote"}, {});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(h_.Exec("INSERT INTO agent_workspaces (id, project_id, user_id, name, path, machine_id) "
                      "VALUES ('rw', ?, ?, 'r', '/home/dev/proj', 'm1')",
                      {p->ID, kUser})
                  .ok());
  const Session t = Task(p->ID, "rw");

  auto unwired = agents::OpenSessionScope(ctx_, *store_, t);
  ASSERT_FALSE(unwired.ok());
  EXPECT_EQ(unwired.error().Text(), "workspace /home/dev/proj is remote (machine m1) but no transport is wired");

  auto fake = std::make_shared<FakeTransport>();
  store_->SetTransportFunc([fake, me = kUser](std::uint64_t user, const std::string& machine) {
    return user == me && machine == "m1" ? fake : nullptr;
  });
  struct Case {
    std::string name;
    std::chrono::milliseconds down;  // offline this long on the fake clock
    global::Error other;             // answered instead of offline
    bool opens;
  };
  const std::vector<Case> cases = {
      {"up", 0ms, {}, true},
      {"down for 3 s", 3000ms, {}, true},
      {"stays down", 60'000ms, {}, false},
      {"missing path", 60'000ms, agents::remote::NotExist("/home/dev/proj"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clk::Fake clock(clk::TimePoint{} + std::chrono::hours(1000));
    const clk::TimePoint start = clock.Now();
    fake->stats = 0;
    fake->stat = [&](int, const std::string& path) -> global::Result<FileInfo> {
      if (clock.Now() - start < c.down) return c.other ? c.other : agents::remote::ErrOffline;
      return FileInfo{.Name = "proj", .Path = path, .IsDir = true};
    };
    auto fut = std::async(std::launch::async, [&] { return agents::OpenSessionScope(ctx_, *store_, t, clock); });
    while (fut.wait_for(1ms) != std::future_status::ready)
      if (clock.WaitForSleepers(1, 20ms)) clock.Advance(50ms);
    auto scope = fut.get();
    EXPECT_EQ(scope.ok(), c.opens) << (scope.ok() ? "" : scope.error().Text());
    if (scope.ok()) {
      ASSERT_EQ(scope->size(), 1u) << "a remote workspace mounts nothing else";
      EXPECT_EQ((*scope)[0].Path, "/home/dev/proj");
      EXPECT_FALSE((*scope)[0].Root);
      EXPECT_GE(clock.Now() - start, c.down) << "it waited for the machine";
    } else if (!c.other) {
      EXPECT_TRUE(scope.error().Is(agents::remote::ErrOffline));
      EXPECT_EQ(scope.error().Text(),
                "remote workspace /home/dev/proj on machine m1 unreachable: " + agents::remote::ErrOffline.Text());
      // Retries stop after 5 s of waiting, well before the 10 s deadline.
      EXPECT_GE(clock.Now() - start, 5s);
      EXPECT_LT(clock.Now() - start, 6s);
    } else {
      EXPECT_EQ(fake->stats, 1) << "any other error ends the waiting at once";
    }
  }
}

TEST_P(WorkspaceScope, RemoteFileAccessGoesThroughTheTransport) {
  auto fake = std::make_shared<FakeTransport>();
  store_->SetTransportFunc([fake](std::uint64_t, const std::string&) { return fake; });
  ASSERT_TRUE(h_.Exec("INSERT INTO agent_workspaces (id, project_id, user_id, name, path, machine_id) "
                      "VALUES ('rw', 'p', ?, 'r', '/srv/w', 'm1')",
                      {kUser})
                  .ok());
  const Session t = Task("p", "rw");
  ScopeList scope{agentcore::RootRef{.Path = "/srv/w"}};
  auto rfs = agents::FsForRow(ctx_, *store_, t, scope, "");
  ASSERT_TRUE(rfs.ok()) << rfs.error().Text();

  fake->stat = [](int, const std::string& path) -> global::Result<FileInfo> {
    if (path == "/srv/w/dir") return FileInfo{.Path = path, .IsDir = true};
    if (path == "/srv/w/f.txt") return FileInfo{.Path = path, .Size = 4, .MtimeUnix = 1700000000};
    return agents::remote::NotExist(path);
  };
  EXPECT_EQ(*(*rfs)->Stat("f.txt"), (agents::WsFileState{true, 4, 1700000000LL * 1000000000LL}));
  EXPECT_EQ(*(*rfs)->Stat("gone"), agents::WsFileState{});
  EXPECT_EQ((*rfs)->Stat("dir").error().Text(), "dir: not a regular file");
  ASSERT_FALSE((*rfs)->WriteFile("a/../b.txt", "hello"));
  EXPECT_EQ(fake->files["/srv/w/b.txt"], "hello");
  EXPECT_EQ(*(*rfs)->ReadFile("b.txt", 2), "he");

  fake->exec_result = {.Output = "", .ExitCode = 0};
  EXPECT_FALSE((*rfs)->Remove("b.txt"));
  EXPECT_EQ(fake->exec_argv, (std::vector<std::string>{"rm", "-f", "--", "/srv/w/b.txt"}));
  EXPECT_EQ(fake->exec_workdir, "/srv/w");
  EXPECT_EQ(fake->exec_session, t.ID);
  fake->exec_result = {.Output = "  " + std::string(300, 'a') + "tail-of-output\n", .ExitCode = 1};
  const std::string tail = (std::string(300, 'a') + "tail-of-output").substr(300 + 14 - 200);
  EXPECT_EQ((*rfs)->Remove("b.txt").Text(), "rm b.txt: " + tail);
  fake->exec_result = {.ExitCode = -1, .Err = agents::remote::ErrConnLost};
  EXPECT_TRUE((*rfs)->Remove("b.txt").Is(agents::remote::ErrConnLost));

  fake->snapshot = {{"/srv/w/a.txt", {.Exists = true, .Size = 3, .MtimeUnix = 5}},
                    {"/srv/w/.git/config", {.Exists = true, .Size = 1}},
                    {"/srv/w/gone.txt", {.Exists = false}},
                    {"/srv/wx/other.txt", {.Exists = true, .Size = 1}},
                    {"/srv/w/src/node_modules/m.js", {.Exists = true, .Size = 1}},
                    {"/srv/w/src/main.go", {.Exists = true, .Size = 9, .MtimeUnix = 6}}};
  auto walk = (*rfs)->Walk();
  ASSERT_TRUE(walk.ok());
  EXPECT_EQ(*walk, (std::vector<agents::WalkEntry>{{"a.txt", 3, 5'000'000'000}, {"src/main.go", 9, 6'000'000'000}}));

  // Choosing the access of a stored root.
  auto h = files::OpenDirectory(tree_.string());
  ASSERT_TRUE(h.ok());
  ScopeList local{{.Path = tree_.string(), .Root = std::make_shared<const files::UniqueFd>(std::move(h).value())},
                  {.Path = "/srv/w"}};
  EXPECT_TRUE(agents::FsForRow(ctx_, *store_, t, local, tree_.string()).ok());
  EXPECT_EQ(agents::FsForRow(ctx_, *store_, t, local, "/srv").error().Text(),
            "change root \"/srv\" is no longer mounted");
  const Session plain = Task();
  EXPECT_EQ(agents::FsForRef(ctx_, *store_, plain, "/srv/w", nullptr).error().Text(),
            "remote workspace /srv/w has no transport");
  agents::tools::Scope tool_scope = agents::tools::NewScope(local[0].Root, local[0].Path, local);
  EXPECT_TRUE(agents::FsForRoot(ctx_, *store_, t, tool_scope, local[0].Root, "").ok());
  EXPECT_EQ(agents::FsForRoot(ctx_, *store_, t, tool_scope, nullptr, "/elsewhere").error().Text(),
            "change root \"/elsewhere\" is no longer mounted");
}

TEST_P(WorkspaceScope, ContextChainFromTheProjectRootToTheWorkingDirectory) {
  const std::string repo = (tree_ / "repo").string(), api = repo + "/svc/api";
  for (const std::string& d : {repo, repo + "/svc", api, api + "/pkg/util"}) Write(d + "/AGENTS.md", "rules of " + d);
  fs::create_directories(repo + "/lib/AGENTS.md");
  Write(tree_ / "notes.md", "notes");
  auto p = store_->CreateProject(ctx_, kUser, "p", {"/elsewhere", repo},
                                 {(tree_ / "notes.md").string(), (tree_ / "missing.md").string(),
                                  repo + "/svc/AGENTS.md"});
  ASSERT_TRUE(p.ok());
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "api", api, "");
  ASSERT_TRUE(w.ok());
  const std::string notes = (tree_ / "notes.md").string();
  struct Case {
    std::string cwd;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {notes, repo + "/svc/AGENTS.md", repo + "/AGENTS.md", api + "/AGENTS.md"}},
      {"pkg/util", {notes, repo + "/svc/AGENTS.md", repo + "/AGENTS.md", api + "/AGENTS.md", api + "/pkg/util/AGENTS.md"}},
      {"/tmp", {notes, repo + "/svc/AGENTS.md", repo + "/AGENTS.md"}},
      {repo + "/lib", {notes, repo + "/svc/AGENTS.md", repo + "/AGENTS.md"}},
      {repo, {notes, repo + "/svc/AGENTS.md", repo + "/AGENTS.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cwd " + c.cwd);
    auto got = agents::ResolveContext(ctx_, *store_, kUser, w->ID, c.cwd);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Without roots the chain starts at the workspace.
  auto bare = store_->CreateProject(ctx_, kUser, "bare", {}, {});
  auto bw = store_->CreateWorkspace(ctx_, kUser, bare->ID, "api", api, "");
  EXPECT_EQ(*agents::ResolveContext(ctx_, *store_, kUser, bw->ID, "pkg/util"),
            (std::vector<std::string>{api + "/AGENTS.md", api + "/pkg/util/AGENTS.md"}));
  EXPECT_TRUE(agents::ResolveContext(ctx_, *store_, kUser + 1, w->ID, "").error().Is(global::errs::kNotFound));

  // The filter of the routes: everything inside the member's folder; with
  // the base moved, that folder does not exist yet and nothing passes.
  auto all = *agents::ResolveContext(ctx_, *store_, kUser, w->ID, "");
  EXPECT_EQ(agents::ContextScopeFilter(ctx_, *store_, kUser, w->ID)(all), all);
  for (const char* mode : {"base", "user", "full"}) {
    SCOPED_TRACE(mode);
    Mode(mode, repo);
    EXPECT_TRUE(agents::ContextScopeFilter(ctx_, *store_, kUser, w->ID)(all).empty());
  }

  // A file swapped for a link into the data directory after the list was
  // made.
  Mode("full", tree_.parent_path().string());
  Write(data_ / "brimel_agents" / "agents.db", "SQLite format 3");
  fs::remove(repo + "/AGENTS.md");
  fs::create_symlink(data_ / "brimel_agents" / "agents.db", repo + "/AGENTS.md");
  EXPECT_TRUE(agents::ReadWorkspaceContextFile(ctx_, *store_, kUser, w->ID, repo + "/AGENTS.md").Unreadable);
  EXPECT_EQ(agents::ReadWorkspaceContextFile(ctx_, *store_, kUser, w->ID, api + "/AGENTS.md").Content,
            "rules of " + api);
}

TEST_P(WorkspaceScope, ContextFilesAreCutOnCharacterBoundaries) {
  auto p = store_->CreateProject(ctx_, kUser, "p", {}, {});
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", tree_.string(), "");
  ASSERT_TRUE(w.ok());
  const std::string a(262144, 'a');
  struct Case {
    std::string name, data;
    std::size_t size;
    bool truncated, unreadable, binary;
  };
  const std::vector<Case> cases = {
      {"exact", a, 262144, false, false, false},
      {"one more", a + "b", 262144, true, false, false},
      {"cut inside a character", a.substr(1) + "\xC3\xA9tail", 262143, true, false, false},
      {"not text", std::string("\xFF\xFE") + "binary", 8, false, false, true},
      {"empty", "", 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(tree_ / c.name, c.data);
    agents::ContextFile f = agents::ReadWorkspaceContextFile(ctx_, *store_, kUser, w->ID, (tree_ / c.name).string());
    EXPECT_EQ(f.Content.size(), c.size);
    EXPECT_EQ(f.Content, c.data.substr(0, c.size));
    EXPECT_EQ(f.Truncated, c.truncated);
    EXPECT_EQ(f.Unreadable, c.unreadable);
    EXPECT_EQ(f.Binary, c.binary);
  }
  fs::create_directories(tree_ / "dir");
  for (const std::string& bad : {(tree_ / "dir").string(), (tree_ / "missing").string()}) {
    agents::ContextFile f = agents::ReadWorkspaceContextFile(ctx_, *store_, kUser, w->ID, bad);
    EXPECT_TRUE(f.Unreadable) << bad;
    EXPECT_EQ(agents::ToJSON(f), json::Value({{"path", bad}, {"content", ""}, {"unreadable", true}}));
  }
}

TEST_P(WorkspaceScope, ContextRulesSeeFourNamesAndReturnPaths) {
  auto p = store_->CreateProject(ctx_, kUser, "p", {"/srv/lib"}, {});
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", "/srv/app", "");
  auto other = store_->CreateProject(ctx_, kUser, "q", {}, {});
  ASSERT_TRUE(w.ok() && other.ok());
  struct Case {
    std::string expr;
    std::vector<std::string> want;
    std::string error;  // a prefix of the refusal; empty when accepted
  };
  const std::vector<Case> cases = {
      {"[cwd + '/README.md']", {"/srv/app/README.md"}, ""},
      {"roots", {"/srv/lib", "/srv/app"}, ""},
      {"[projectID, workspaceID]", {p->ID, w->ID}, ""},
      {"null", {}, ""},
      {"''", {}, ""},
      {"'one.md'", {"one.md"}, ""},
      {"[]", {}, ""},
      {"[x for x in roots if std.startsWith(x, '/srv/l')]", {"/srv/lib"}, ""},
      {"42", {}, "invalid: context rule must return file paths, got number"},
      {"{a: 1}", {}, "invalid: context rule must return file paths, got object"},
      {"['a', 1]", {}, "invalid: context rule list item 1 is number, want string"},
      {"secret", {}, "invalid: context rule: "},
      {"import '/etc/passwd'", {}, "invalid: context rule: "},
      {"importstr '/etc/hostname'", {}, "invalid: context rule: "},
      {"std.extVar('HOME')", {}, "invalid: context rule: "},
      {"local f(n) = f(n + 1); f(0)", {}, "invalid: context rule: "},
      {"local f(n) = if n < 0 then 0 else f(n + 1) tailstrict; f(0)", {}, "invalid: context rule: "},
      {"error 'stop'", {}, "invalid: context rule: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = agents::EvalContextExpr(ctx_, *store_, kUser, p->ID, w->ID, c.expr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "the time limit holds";
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(agents::ErrInvalidInput)) << got.error().Text();
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
      EXPECT_EQ(got.error().Text().find("root:"), std::string::npos) << "no file content leaks: " << got.error().Text();
    }
  }
  EXPECT_NE(agents::EvalContextExpr(ctx_, *store_, kUser, p->ID, w->ID, "secret").error().Text().find("Unknown variable"),
            std::string::npos);
  EXPECT_NE(agents::EvalContextExpr(ctx_, *store_, kUser, p->ID, w->ID, "import 'x'").error().Text().find(
                "imports are not available"),
            std::string::npos);
  EXPECT_EQ(agents::EvalContextExpr(ctx_, *store_, kUser, other->ID, w->ID, "[]").error().Text(),
            "workspace " + w->ID + " does not belong to project " + other->ID);
  EXPECT_TRUE(agents::EvalContextExpr(ctx_, *store_, kUser + 1, p->ID, w->ID, "[]").error().Is(global::errs::kNotFound));
}

TEST_P(WorkspaceScope, ImagesBecomeDataURLsOfTheirBytes) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps.sh)";
  const fs::path ws = tree_ / "img";
  fs::create_directories(ws);
  for (const auto& [name, fmt] : std::vector<std::pair<std::string, std::string>>{
           {"a.png", "png"}, {"b.gif", "gif"}, {"c.webp", "webp"}, {"logo.PNG", "jpeg"}}) {
    auto r = testsupport::RunProcess({"/usr/bin/convert", "-size", "4x3", "xc:blue", fmt + ":" + (ws / name).string()});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  auto p = store_->CreateProject(ctx_, kUser, "p", {}, {});
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", ws.string(), "");
  ASSERT_TRUE(w.ok());
  auto urls = agents::ResolveImageAttachments(ctx_, *store_, kUser, w->ID,
                                              {"a.png", "b.gif", "../../c.webp", "sub\\..\\logo.PNG"});
  ASSERT_TRUE(urls.ok()) << urls.error().Text();
  ASSERT_EQ(urls->size(), 4u);
  const std::vector<std::string> names = {"a.png", "b.gif", "c.webp", "logo.PNG"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string file = (ws / names[i]).string();
    const std::string mime = testsupport::RunProcess({"/usr/bin/file", "-b", "--mime-type", file}).out;
    const std::string b64 = testsupport::RunProcess({"/usr/bin/base64", "-w0", file}).out;
    EXPECT_EQ((*urls)[i], "data:" + mime + ";base64," + b64);
  }
  EXPECT_EQ((*urls)[3].rfind("data:image/jpeg;", 0), 0u) << "typed by its bytes, not its name";
  EXPECT_EQ(agents::ResolveImageAttachments(ctx_, *store_, kUser, w->ID, {"a.png", "a.png"})->size(), 1u);

  // Sizes, types and counts.
  const std::string png = testsupport::RunProcess({"/bin/cat", (ws / "a.png").string()}).out;
  Write(ws / "cap.png", png + std::string(4194304 - png.size(), '\0'));
  Write(ws / "over.png", png + std::string(4194305 - png.size(), '\0'));
  Write(ws / "bad.gif", "GIF8xa......");
  Write(ws / "notes.txt", "text");
  Write(tree_ / "outside.png", png);
  fs::create_symlink(tree_ / "outside.png", ws / "link.png");
  EXPECT_EQ(agents::ResolveImageAttachments(ctx_, *store_, kUser, w->ID, {"cap.png"})->size(), 1u);
  struct Case {
    std::vector<std::string> paths;
    std::string text;
  };
  const std::vector<Case> refused = {
      {{"over.png"}, "over.png: image exceeds 4 MB: invalid"},
      {{"bad.gif"}, "bad.gif: file content is not a supported image: invalid"},
      {{"notes.txt"}, "notes.txt: not a supported image type (png, jpeg, gif, webp): invalid"},
      {{"missing.png"}, "missing.png: invalid"},
      {{"link.png"}, "link.png: invalid"},
      {{" "}, "empty image path: invalid"},
      {{"a.png", "b.gif", "c.webp", "logo.PNG", "missing.png"}, "at most 4 images per message: invalid"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = agents::ResolveImageAttachments(ctx_, *store_, kUser, w->ID, c.paths);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(agents::ErrInvalidInput));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_EQ(agents::ValidationMessage(
                agents::ResolveImageAttachments(ctx_, *store_, kUser, w->ID, {"missing.png"}).error()),
            "missing.png");
  EXPECT_TRUE(agents::ResolveImageAttachments(ctx_, *store_, kUser + 1, w->ID, {"a.png"})
                  .error()
                  .Is(global::errs::kNotFound));

  // The same files through a machine.
  auto fake = std::make_shared<FakeTransport>();
  fake->files["/srv/w/a.png"] = png;
  fake->files["/srv/w/big.png"] = "";
  fake->stat = [&](int, const std::string& path) -> global::Result<FileInfo> {
    if (path == "/srv/w") return FileInfo{.Path = path, .IsDir = true};
    if (path == "/srv/w/big.png") return FileInfo{.Path = path, .Size = 4194305};
    if (fake->files.contains(path)) return FileInfo{.Path = path, .Size = static_cast<std::int64_t>(png.size())};
    return agents::remote::NotExist(path);
  };
  ASSERT_TRUE(h_.Exec("INSERT INTO agent_workspaces (id, project_id, user_id, name, path, machine_id) "
                      "VALUES ('rw', ?, ?, 'r', '/srv/w', 'm1')",
                      {p->ID, kUser})
                  .ok());
  EXPECT_EQ(agents::ResolveImageAttachments(ctx_, *store_, kUser, "rw", {"a.png"}).error().Text(),
            "workspace rw is remote (machine m1) but no transport is wired: invalid");
  store_->SetTransportFunc([fake](std::uint64_t, const std::string&) { return fake; });
  auto remote = agents::ResolveImageAttachments(ctx_, *store_, kUser, "rw", {"x/../a.png"});
  ASSERT_TRUE(remote.ok()) << remote.error().Text();
  EXPECT_EQ(*remote, std::vector<std::string>{(*urls)[0]});
  EXPECT_EQ(agents::ResolveImageAttachments(ctx_, *store_, kUser, "rw", {"big.png"}).error().Text(),
            "big.png: image exceeds 4 MB: invalid");
}

TEST_P(WorkspaceScope, PreviewsAndDataURLsStayBeneathTheWorkspace) {
  // A PNG signature is all the sniffing needs; every image out of the
  // workspace is a real image, so only the confinement can refuse it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const fs::path ws = tree_ / "ws";
  Write(ws / "in.png", png);
  Write(tree_ / "secret.png", png);
  Write(tree_ / "other/x.png", png);
  fs::create_symlink(tree_ / "secret.png", ws / "abs.png");
  fs::create_symlink("../secret.png", ws / "up.png");
  fs::create_symlink("abs.png", ws / "chain.png");
  fs::create_directory_symlink("/etc", ws / "etc");
  fs::create_symlink("in.png", ws / "ok.png");
  auto p = store_->CreateProject(ctx_, kUser, "p", {}, {});
  auto w = store_->CreateWorkspace(ctx_, kUser, p->ID, "w", ws.string(), "");
  ASSERT_TRUE(w.ok());
  // A directory swapped for a link to another one after it was listed.
  fs::create_directories(ws / "swapped");
  fs::remove(ws / "swapped");
  fs::create_directory_symlink(tree_ / "other", ws / "swapped");
  struct Case {
    std::string path;
    bool served;
  };
  for (const Case& c : std::vector<Case>{{"in.png", true},
                                         {"ok.png", true},
                                         {"../secret.png", false},  // read as the workspace's own secret.png
                                         {"abs.png", false},
                                         {"up.png", false},
                                         {"chain.png", false},
                                         {"etc/x.png", false},
                                         {"/etc/../secret.png", false},
                                         {"swapped/x.png", false}}) {
    SCOPED_TRACE(c.path);
    auto img = agents::WorkspaceImagePreview(ctx_, *store_, kUser, w->ID, c.path);
    EXPECT_EQ(img.ok(), c.served) << (img.ok() ? img->first : img.error().Text());
    if (img.ok()) EXPECT_EQ(*img, std::make_pair(std::string("image/png"), png));
    auto urls = agents::ResolveImageAttachments(ctx_, *store_, kUser, w->ID, {c.path});
    EXPECT_EQ(urls.ok(), c.served) << (urls.ok() ? "" : urls.error().Text());
  }
}

TEST_P(WorkspaceScope, ImageHistoryCountsOnlyMessagesAfterTheLastSummary) {
  const Session t = Task();
  auto add = [&](const std::string& data) {
    std::vector<agentcore::Event> evs = {agentcore::Event{.SessionID = t.ID, .Type = "user/message", .Data = data}};
    ASSERT_FALSE(store_->Append(ctx_, t.ID, evs));
  };
  EXPECT_FALSE(*store_->SessionHasImageMessages(ctx_, t.ID));
  add(agents::UserMessageEventData("hi", {}, false));  // seq 1
  EXPECT_FALSE(*store_->SessionHasImageMessages(ctx_, t.ID));
  add(agents::UserMessageEventData("look", {"data:image/png;base64,AAAA"}, false));  // seq 2
  EXPECT_TRUE(*store_->SessionHasImageMessages(ctx_, t.ID));
  add(R"({"surfaceOp":{"replace":{"end":1,"start":1}},"text":"summary"})");  // seq 3
  EXPECT_TRUE(*store_->SessionHasImageMessages(ctx_, t.ID)) << "the image lies after the span";
  add(R"({"surfaceOp":{"replace":{"end":3,"start":1}},"text":"summary"})");  // seq 4
  EXPECT_FALSE(*store_->SessionHasImageMessages(ctx_, t.ID)) << "the image was compacted away";
  add(agents::UserMessageEventData("again", {"data:image/gif;base64,R0lG"}, true));  // seq 5
  EXPECT_TRUE(*store_->SessionHasImageMessages(ctx_, t.ID));
  EXPECT_FALSE(*store_->SessionHasImageMessages(ctx_, Task().ID));

  EXPECT_EQ(agents::UserMessageEventData("a\"b", {}, true), R"({"queued":true,"text":"a\"b"})");
  EXPECT_EQ(agents::UserMessageEventData("x", {"data:1", "data:2"}, false),
            R"({"images":["data:1","data:2"],"queued":false,"text":"x"})");
}

TEST_P(WorkspaceScope, VisionGateDraftImagesAndSentences) {
  db::DB main = db::MainDB();
  ASSERT_FALSE(aiproviders::catalog::EnsureTable());
  for (const auto& [id, vision] : std::vector<std::pair<std::string, bool>>{{"seeing", true}, {"blind", false}}) {
    aiproviders::catalog::AIModelSpec m;
    m.ModelID = id;
    m.Provider = "openai";
    m.SupportsVision = vision;
    ASSERT_FALSE(main.Insert(m));
  }
  struct Case {
    std::string service, model, text;  // text "" passes
  };
  for (const Case& c : std::vector<Case>{{"openai", "seeing", ""},
                                         {"openai", "unknown", ""},
                                         {"anthropic", "blind", ""},
                                         {"openai", "blind", "model blind does not support image input: invalid"},
                                         {"", "seeing", "session has no AI connection bound: invalid"}}) {
    SCOPED_TRACE(c.service + "/" + c.model);
    global::Error err = agents::GateVision(c.service, c.model);
    EXPECT_EQ(err.Text(), c.text);
    if (err) EXPECT_TRUE(err.Is(agents::ErrInvalidInput));
  }
  const std::string long_name = std::string(1021, 'x') + ".png";
  EXPECT_EQ(agents::SanitizeDraftImages({" a.png ", "b.bmp", "", long_name, long_name.substr(1), "c.JPG", "d.gif",
                                         "e.webp", "f.png"}),
            (std::vector<std::string>{"a.png", long_name.substr(1), "c.JPG", "d.gif"}));
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"at most 4 images per message: invalid", "at most 4 images per message"},
           {"invalid: task is running", "invalid: task is running"},
           {"x.png: invalid: invalid", "x.png: invalid"},
           {"plain failure", "plain failure"}})
    EXPECT_EQ(agents::ValidationMessage(global::Error::New(text)), want) << text;
}

INSTANTIATE_TEST_SUITE_P(Dialects, WorkspaceScope, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace

namespace {

TEST(BrowsePaths, TranslationIntoTheRootRefusesEscapes) {
  struct Case {
    std::string root, path, want;  // want "" means refused
  };
  const Case cases[] = {
      {"/srv/a", "", "."},           {"/srv/a", "~", "."},          {"/srv/a", "/", "."},
      {"/srv/a", ".", "."},          {"/srv/a", "~/docs/../notes", "notes"},
      {"/srv/a", "~/..", ""},        {"/srv/a", "~/../etc", ""},    {"/srv/a", "~/./", "."},
      {"/srv/a", "/srv/a", "."},     {"/srv/a", "/srv/a/x/y/", "x/y"},
      {"/srv/a", "/srv/ab", ""},     {"/srv/a", "/etc", ""},        {"/srv/a", "docs", ""},
      {"/srv/a", "/srv/a/../b", ""}, {"/", "/etc/ssh", "etc/ssh"},  {"/", "etc", "etc"},
      {"/", "/../..", ""},           {"/", "../x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    auto rel = agents::FsScopeRel(c.root, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(rel.ok()) << *rel;
      EXPECT_TRUE(rel.error().Is(agents::ErrOutsideBrowseScope));
    } else {
      ASSERT_TRUE(rel.ok());
      EXPECT_EQ(*rel, c.want);
    }
  }
  EXPECT_TRUE(agents::PathInsideBase("/a", "/a/b"));
  EXPECT_TRUE(agents::PathInsideBase("/a/", "/a"));
  EXPECT_FALSE(agents::PathInsideBase("/a", "/ab"));
  EXPECT_FALSE(agents::PathInsideBase("/a", "b"));
  EXPECT_TRUE(agents::PathInsideBase(".", "b"));
  EXPECT_FALSE(agents::PathInsideBase(".", "../b"));
}

TEST(BrowsePaths, ImagePathsStayUnderTheirBaseAndTypesComeFromTheBytes) {
  struct Case {
    std::string base, path, want;
  };
  for (const Case& c : std::vector<Case>{{".", " a.png ", "a.png"},
                                         {"ws", "..\\..\\x.png", "ws/x.png"},
                                         {"ws", "/etc/x.png", "ws/etc/x.png"},
                                         {"ws", "d/./e/../f.gif", "ws/d/f.gif"},
                                         {".", "../../..", "."}})
    EXPECT_EQ(*agents::WorkspaceImagePath(c.base, c.path), c.want) << c.path;
  auto empty = agents::WorkspaceImagePath("ws", "  ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty image path: invalid");
  struct Sniff {
    std::string bytes, want;
  };
  for (const Sniff& s : std::vector<Sniff>{{std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
                                           {std::string("\x89PNG\r\n\x1a", 7), ""},
                                           {"\xFF\xD8\xFF", "image/jpeg"},
                                           {"GIF89a", "image/gif"},
                                           {"GIF87a", "image/gif"},
                                           {"GIF88a", ""},
                                           {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
                                           {"RIFF\x01\x02\x03\x04WAVE", ""},
                                           {"", ""}})
    EXPECT_EQ(agents::SniffImageMIME(s.bytes), s.want) << s.bytes;
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
           {"a.PNG", true}, {"b.JpEg", true}, {"c.webp", true}, {"d.gif.txt", false}, {"png", false}, {"x.d/y", false}})
    EXPECT_EQ(agents::HasImageExtension(path), ok) << path;
}

TEST(BrowsePaths, MachineHomesAreProbedOnceAndListingsFiltered) {
  int execs = 0;
  struct Counting : FakeTransport {
    int* n;
    std::vector<FileInfo> entries;
    agents::remote::ExecResult Exec(const std::string& s, const std::string& w, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, int t) override {
      ++*n;
      return FakeTransport::Exec(s, w, argv, env, t);
    }
    global::Result<std::vector<FileInfo>> ListDir(const std::string& dir) override {
      if (dir != "/home/dev/src") return agents::remote::NotExist(dir);
      return entries;
    }
  };
  auto t = std::make_shared<Counting>();
  t->n = &execs;
  t->exec_result = {.Output = "/home/dev", .ExitCode = 0};
  agents::MachineHomes homes;
  EXPECT_EQ(*homes.Home("m1", t), "/home/dev");
  EXPECT_EQ(t->exec_argv, (std::vector<std::string>{"sh", "-c", "printf %s \"$HOME\""}));
  EXPECT_EQ(*homes.Home("m1", t), "/home/dev");
  EXPECT_EQ(execs, 1) << "the second lookup comes from the cache";
  t->exec_result = {.ExitCode = -1, .Err = agents::remote::ErrOffline};
  EXPECT_TRUE(homes.Home("m2", t).error().Is(agents::remote::ErrOffline));
  EXPECT_TRUE(homes.Home("m3", nullptr).error().Is(agents::ErrMachineOffline));
  t->exec_result = {.Output = "/home/two", .ExitCode = 0};
  EXPECT_EQ(*homes.Home("m2", t), "/home/two") << "errors are not cached";

  t->entries = {{.Name = "b.MD", .IsDir = false, .Size = 3},
                {.Name = "lib", .IsDir = true},
                {.Name = "a.txt", .IsDir = false},
                {.Name = "link", .IsDir = false, .IsSymlink = true}};
  struct Case {
    std::string path, filter;
    std::vector<std::string> ext, want;
  };
  for (const Case& c : std::vector<Case>{{"~/src", "", {}, {"b.MD", "lib", "a.txt", "link"}},
                                         {" ~/src/ ", "dirs", {}, {"lib"}},
                                         {"/home/dev/x/../src", "files", {".md"}, {"b.MD"}},
                                         {"~/src", "both", {".txt"}, {"lib", "a.txt"}}}) {
    SCOPED_TRACE(c.path + " " + c.filter);
    auto r = agents::RemoteListDir(*t, "/home/dev", c.path, c.filter, c.ext);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> names;
    for (const auto& f : r->Files) names.push_back(f.Name);
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(r->CurrentPath, "/home/dev/src");
    EXPECT_EQ(r->ScopeRoot, "/home/dev");
    if (!r->Files.empty()) EXPECT_EQ(r->Files[0].Path, "/home/dev/src/" + r->Files[0].Name);
  }
  auto bad = agents::RemoteListDir(*t, "/home/dev", "~", "", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("failed to list /home/dev: ", 0), 0u) << bad.error().Text();
}

}  // namespace
