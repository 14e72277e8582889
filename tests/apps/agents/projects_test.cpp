// Projects and workspaces in the agents store on SQLite and PostgreSQL:
// the checks and texts of every operation, root normalisation, the
// uniqueness rules inside a project, owner scoping, deletion with and
// without the tasks, detaching, concurrent updates and the scope roots.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "apps/agents/event_store_fixture.hpp"
#include "apps/agents/project_routes.hpp"
#include "apps/agents/store.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"

namespace {

using agents::AgentProject;
using agents::AgentWorkspace;
using agents::ProjectUpdate;
using agents::WorkspaceUpdate;

constexpr const char* kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nk\n-----END OPENSSH PRIVATE KEY-----\n";

class Projects : public agentstest::EventStore {
 protected:
  void SetUp() override {
    EventStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
  }
  AgentProject Project(std::uint64_t user, const std::string& name, std::vector<std::string> roots = {}) {
    auto p = store_->CreateProject(ctx_, user, name, roots, {});
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : AgentProject{};
  }
  AgentWorkspace Workspace(std::uint64_t user, const std::string& project, const std::string& name,
                           const std::string& path, const std::string& machine = "") {
    auto w = store_->CreateWorkspace(ctx_, user, project, name, path, machine);
    EXPECT_TRUE(w.ok()) << w.error().Text();
    return w.ok() ? *w : AgentWorkspace{};
  }
  std::string Task(std::uint64_t user, const std::string& project, const std::string& workspace,
                   const std::string& parent = "") {
    agents::Session s{.ProjectID = project, .WorkspaceID = workspace, .UserID = user, .ParentSessionID = parent};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s.ID;
  }
  std::pair<std::string, std::string> Links(const std::string& task) {
    auto rows = h_.Query("SELECT project_id, workspace_id FROM agent_sessions WHERE id = ?", {task});
    EXPECT_TRUE(rows.ok() && !rows->empty());
    if (!rows.ok() || rows->empty()) return {};
    return {rows->rows[0][0].Text(), rows->rows[0][1].Text()};
  }
  static void ExpectInvalid(const global::Error& err, const std::string& text) {
    ASSERT_TRUE(err) << "want " << text;
    EXPECT_TRUE(err.Is(agents::ErrInvalidInput)) << err.Text();
    EXPECT_EQ(err.Text(), text);
  }
  global::Installed<enc::Master> master_ = enc::InstallMaster();
};

TEST_P(Projects, CreateChecksTheNameAndNormalisesRoots) {
  ExpectInvalid(store_->CreateProject(ctx_, 1, " \t ", {}, {}).error(), "invalid: project name is required");
  struct Case {
    std::vector<std::string> roots, want;
    std::string refused;
  };
  const Case cases[] = {
      {{"/data/", "/data", "/data/./x/.."}, {"/data"}, ""},
      {{"/b", "/a//c/", "/b/"}, {"/b", "/a/c"}, ""},
      {{}, {}, ""},
      {{"/ok", "data"}, {}, "invalid: root path \"data\" must be absolute"},
      {{""}, {}, "invalid: root path \"\" must be absolute"},
      {{"/x", "../up"}, {}, "invalid: root path \"../up\" must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roots.empty() ? "(none)" : c.roots.back());
    auto p = store_->CreateProject(ctx_, 1, "  spaced  ", c.roots, {"b.md", "a.md", "b.md"});
    if (!c.refused.empty()) {
      ExpectInvalid(p.error(), c.refused);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->ID.size(), 32u);
    EXPECT_EQ(p->Name, "  spaced  ") << "the name is stored as given";
    EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
    auto back = store_->GetProject(ctx_, 1, p->ID);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(agents::DecodePathList(back->Roots), c.want);
    EXPECT_EQ(agents::DecodePathList(back->PinnedContext), (std::vector<std::string>{"b.md", "a.md", "b.md"}));
    EXPECT_EQ(agents::ToJSON(*back)["Roots"], json::Value(c.want));
  }
  auto all = store_->ListProjects(ctx_, 1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u) << "refused creations store nothing";
}

TEST_P(Projects, StoredListsThatAreNotStringArraysReadBackEmpty) {
  for (const char* stored : {"", "not json", "{}", "[1,2]", "[\"a\",3]", "null"})
    EXPECT_TRUE(agents::DecodePathList(stored).empty()) << stored;
  AgentProject p = Project(1, "p", {"/a"});
  ASSERT_TRUE(h_.Exec("UPDATE agent_projects SET roots = ? WHERE id = ?", {std::string("[\"/a\",7]"), p.ID}).ok());
  EXPECT_TRUE(agents::DecodePathList(store_->GetProject(ctx_, 1, p.ID)->Roots).empty());
}

TEST(StoredPathLists, ReadTheSameAsTheJSONReader) {
  // The lists as the store writes them, and texts around them that only the
  // full reader may decide: escapes, bytes outside ASCII, broken syntax.
  struct Case {
    std::string stored;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {" [ ] ", {}},
      {R"(["/srv/a","/srv/b c"])", {"/srv/a", "/srv/b c"}},
      {"[ \"/a\" ,\n\t\"b.md\" ]\r\n", {"/a", "b.md"}},
      {R"(["/a\"q","\/x","t\\u"])", {"/a\"q", "/x", "t\\u"}},
      {R"(["caf\u00e9"])", {"caf\xc3\xa9"}},
      {"[\"caf\xc3\xa9\"]", {"caf\xc3\xa9"}},
      {"[\"bad\xc3\"]", {}},
      {"[\"ctl\x01\"]", {}},
      {R"(["a",])", {}},
      {R"(["a")", {}},
      {R"(["a"] x)", {}},
      {R"(["a" "b"])", {}},
      {R"([,])", {}},
      {R"(["a",null])", {}},
      {R"([["a"]])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(agents::DecodePathList(c.stored), c.want);
    // The encoder's own output reads back whole.
    if (!c.want.empty()) EXPECT_EQ(agents::DecodePathList(agents::EncodePathList(c.want)), c.want);
  }
}

TEST_P(Projects, UpdateAppliesOnlyPresentMembers) {
  AgentProject p = Project(1, "name", {"/r"});
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto u = store_->UpdateProject(ctx_, 1, p.ID, ProjectUpdate{.ContextExpr = std::string("ctx.files")});
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->Name, "name");
  EXPECT_EQ(agents::DecodePathList(u->Roots), (std::vector<std::string>{"/r"}));
  EXPECT_EQ(u->ContextExpr, "ctx.files");
  EXPECT_GT(u->UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(u->CreatedAt, p.CreatedAt);

  // Present but empty lists are applied; blank names and relative roots are refused.
  auto cleared = store_->UpdateProject(ctx_, 1, p.ID,
                                       ProjectUpdate{.Roots = std::vector<std::string>{},
                                                     .PinnedContext = std::vector<std::string>{},
                                                     .ContextExpr = std::string()});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->Roots, "[]");
  EXPECT_EQ(cleared->ContextExpr, "");
  ExpectInvalid(store_->UpdateProject(ctx_, 1, p.ID, ProjectUpdate{.Name = std::string("  ")}).error(),
                "invalid: project name is required");
  ExpectInvalid(store_->UpdateProject(ctx_, 1, p.ID, ProjectUpdate{.Roots = std::vector<std::string>{"rel"}}).error(),
                "invalid: root path \"rel\" must be absolute");
  EXPECT_EQ(store_->GetProject(ctx_, 1, p.ID)->Name, "name") << "a refused update changes nothing";
  auto other = store_->UpdateProject(ctx_, 2, p.ID, ProjectUpdate{.Name = std::string("mine")});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(global::errs::kNotFound));
}

TEST_P(Projects, ConcurrentUpdatesOfDifferentMembersAllApply) {
  // Four writers change one member each at the same moment. Each saves the
  // whole row it read, so without the row lock a later save would put back
  // the member an earlier one changed.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    AgentProject p = Project(1, "p");
    const std::string r = global::Sprintf("/r%d", round);
    const ProjectUpdate updates[] = {
        {.Name = std::string("renamed")},
        {.Roots = std::vector<std::string>{r}},
        {.PinnedContext = std::vector<std::string>{"AGENTS.md"}},
        {.ContextExpr = std::string("files")},
    };
    std::vector<std::thread> threads;
    for (const ProjectUpdate& u : updates)
      threads.emplace_back([&, u] {
        auto done = store_->UpdateProject(ctx_, 1, p.ID, u);
        EXPECT_TRUE(done.ok()) << done.error().Text();
      });
    for (auto& t : threads) t.join();
    auto back = store_->GetProject(ctx_, 1, p.ID);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Name, "renamed");
    EXPECT_EQ(agents::DecodePathList(back->Roots), (std::vector<std::string>{r}));
    EXPECT_EQ(agents::DecodePathList(back->PinnedContext), (std::vector<std::string>{"AGENTS.md"}));
    EXPECT_EQ(back->ContextExpr, "files");
  }
}

TEST_P(Projects, WorkspaceRulesInsideAProject) {
  AgentProject p = Project(1, "p");
  auto m = store_->CreateMachine(ctx_, 1, "box", "example.org", 22, "dev", kKey);
  ASSERT_TRUE(m.ok());
  auto foreign = store_->CreateMachine(ctx_, 2, "theirs", "example.org", 22, "dev", kKey);
  ASSERT_TRUE(foreign.ok());
  AgentWorkspace main = Workspace(1, p.ID, "main", "/srv/code/");
  EXPECT_EQ(main.Path, "/srv/code");
  EXPECT_EQ(main.MachineID, "");

  struct Case {
    std::string project, name, path, machine, want;
  };
  const Case refused[] = {
      {"nope", "x", "/x", "", "record not found"},
      {p.ID, "  ", "/x", "", "invalid: workspace name is required"},
      {p.ID, "x", "/x", foreign->ID, "invalid: machine " + foreign->ID + " not found for this user"},
      {p.ID, "x", "rel/dir", "", "invalid: workspace path \"rel/dir\" must be absolute"},
      {p.ID, "x", "/srv/./code", "", "invalid: workspace path already exists"},
      {p.ID, "main", "/other", "", "invalid: workspace name already exists"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.want);
    auto w = store_->CreateWorkspace(ctx_, 1, c.project, c.name, c.path, c.machine);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().Text().find(c.want), std::string::npos) << w.error().Text();
  }
  // The same path on a machine is another directory; a name differing in
  // case is another name.
  AgentWorkspace remote = Workspace(1, p.ID, "remote", "/srv/code", m->ID);
  Workspace(1, p.ID, "Main", "/srv/other");

  // Renaming to its own name passes; taking another's name or path does not.
  EXPECT_TRUE(store_->UpdateWorkspace(ctx_, 1, main.ID, WorkspaceUpdate{.Name = std::string("main")}).ok());
  ExpectInvalid(store_->UpdateWorkspace(ctx_, 1, main.ID, WorkspaceUpdate{.Name = std::string("remote")}).error(),
                "invalid: workspace name already exists");
  ExpectInvalid(store_->UpdateWorkspace(ctx_, 1, remote.ID, WorkspaceUpdate{.MachineID = std::string(" ")}).error(),
                "invalid: workspace path already exists");
  ExpectInvalid(
      store_->UpdateWorkspace(ctx_, 1, remote.ID, WorkspaceUpdate{.MachineID = std::string(foreign->ID)}).error(),
      "invalid: machine " + foreign->ID + " not found for this user");
  auto moved = store_->UpdateWorkspace(ctx_, 1, remote.ID,
                                       WorkspaceUpdate{.Path = std::string("/srv/x/../y/"), .MachineID = std::string("")});
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->Path, "/srv/y");
  EXPECT_EQ(moved->MachineID, "") << "an empty machine makes it local";
  EXPECT_EQ(store_->GetWorkspace(ctx_, 1, remote.ID)->Path, "/srv/y");
  auto stolen = store_->UpdateWorkspace(ctx_, 2, main.ID, WorkspaceUpdate{.Name = std::string("z")});
  ASSERT_FALSE(stolen.ok());
  EXPECT_TRUE(stolen.error().Is(global::errs::kNotFound));

  auto list = store_->ListWorkspaces(ctx_, 1, p.ID);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const AgentWorkspace& w : *list) names.push_back(w.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Main", "main", "remote"}));
  EXPECT_TRUE(store_->ListWorkspaces(ctx_, 1, Project(1, "empty").ID)->empty());
  EXPECT_TRUE(store_->ListWorkspaces(ctx_, 2, p.ID).error().Is(global::errs::kNotFound));
  // A machine that a workspace names cannot be deleted.
  Workspace(1, p.ID, "on-box", "/home", m->ID);
  EXPECT_TRUE(store_->DeleteMachine(ctx_, 1, m->ID).Is(agents::ErrMachineReferenced));
}

TEST_P(Projects, DeletingWorkspacesAndProjectsDetachesTheirTasks) {
  AgentProject p = Project(1, "p");
  AgentWorkspace a = Workspace(1, p.ID, "a", "/a"), b = Workspace(1, p.ID, "b", "/b");
  const std::string on_a = Task(1, p.ID, a.ID), trashed = Task(1, p.ID, a.ID), on_b = Task(1, p.ID, b.ID);
  ASSERT_FALSE(store_->SoftDeleteSession(ctx_, 1, trashed, false));

  EXPECT_TRUE(store_->DeleteWorkspace(ctx_, 2, a.ID).Is(global::errs::kNotFound));
  ASSERT_FALSE(store_->DeleteWorkspace(ctx_, 1, a.ID));
  EXPECT_TRUE(store_->DeleteWorkspace(ctx_, 1, a.ID).Is(global::errs::kNotFound)) << "nothing left to delete";
  EXPECT_EQ(Links(on_a), std::make_pair(p.ID, std::string()));
  EXPECT_EQ(Links(trashed), std::make_pair(p.ID, a.ID)) << "tasks in the trash keep their links";
  EXPECT_EQ(store_->ListWorkspaces(ctx_, 1, p.ID)->size(), 1u);

  EXPECT_TRUE(store_->DeleteProject(ctx_, 2, p.ID, false).Is(global::errs::kNotFound));
  ASSERT_FALSE(store_->DeleteProject(ctx_, 1, p.ID, false));
  EXPECT_EQ(Links(on_b), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(store_->GetSession(ctx_, 1, on_b).ok()) << "without the flag tasks stay";
  EXPECT_TRUE(store_->GetProject(ctx_, 1, p.ID).error().Is(global::errs::kNotFound));
  EXPECT_TRUE(store_->GetWorkspace(ctx_, 1, b.ID).error().Is(global::errs::kNotFound));
  EXPECT_TRUE(store_->DeleteProject(ctx_, 1, p.ID, false).Is(global::errs::kNotFound));
}

TEST_P(Projects, DeletingAProjectWithItsTasksStopsAtARunningOne) {
  AgentProject p = Project(1, "p");
  AgentWorkspace w = Workspace(1, p.ID, "w", "/w");
  const std::string idle = Task(1, p.ID, w.ID);
  const std::string child = Task(1, "", "", idle);
  // Tasks are deleted oldest first; the busy one comes after.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::string busy = Task(1, p.ID, w.ID);
  ASSERT_FALSE(store_->SessionStatus(ctx_, busy, agents::kStatusRunning));

  global::Error err = store_->DeleteProject(ctx_, 1, p.ID, true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(agents::ErrInvalidInput));
  EXPECT_EQ(err.Text(), "delete project task " + busy + ": invalid: task started running");
  EXPECT_TRUE(store_->GetProject(ctx_, 1, p.ID).ok()) << "the project is untouched";
  EXPECT_EQ(Links(busy), std::make_pair(p.ID, w.ID));
  // Tasks before the failure stay deleted, with their descendants.
  EXPECT_FALSE(store_->GetSession(ctx_, 1, idle).ok());
  EXPECT_FALSE(store_->GetSession(ctx_, 1, child).ok());

  ASSERT_FALSE(store_->SessionStatus(ctx_, busy, agents::kStatusDone));
  ASSERT_FALSE(store_->DeleteProject(ctx_, 1, p.ID, true));
  EXPECT_FALSE(store_->GetSession(ctx_, 1, busy).ok());
  EXPECT_EQ(Links(busy), std::make_pair(p.ID, w.ID)) << "trashed before the detach, so its links stay";
}

TEST_P(Projects, ScopeRootsAreLongestFirstAndEachOnce) {
  AgentProject p = Project(1, "p", {"/a", "/abc/d"});
  Workspace(1, p.ID, "one", "/abc/d");
  Workspace(1, p.ID, "two", "/b");
  auto roots = store_->ProjectScopeRoots(ctx_, 1, p.ID);
  ASSERT_TRUE(roots.ok());
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0], "/abc/d");
  std::vector<std::string> rest(roots->begin() + 1, roots->end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(store_->ProjectScopeRoots(ctx_, 2, p.ID).error().Is(global::errs::kNotFound));
  // A project without workspaces still gives its roots.
  AgentProject bare = Project(1, "bare", {"/x", "/x/y"});
  auto only = store_->ProjectScopeRoots(ctx_, 1, bare.ID);
  ASSERT_TRUE(only.ok()) << only.error().Text();
  EXPECT_EQ(*only, (std::vector<std::string>{"/x/y", "/x"}));
}

TEST_P(Projects, TaskListsNameTheMachinesOfRemoteWorkspaces) {
  AgentProject p = Project(1, "p");
  auto m = store_->CreateMachine(ctx_, 1, "box", "example.org", 22, "dev", kKey);
  ASSERT_TRUE(m.ok());
  AgentWorkspace local = Workspace(1, p.ID, "local", "/l");
  AgentWorkspace remote = Workspace(1, p.ID, "remote", "/r", m->ID);
  AgentWorkspace ghost = Workspace(1, p.ID, "ghost", "/g", m->ID);
  ASSERT_TRUE(h_.Exec("UPDATE agent_workspaces SET machine_id = 'gone' WHERE id = ?", {ghost.ID}).ok());
  std::vector<agents::Session> tasks;
  for (const std::string& ws : {local.ID, remote.ID, std::string(), remote.ID, ghost.ID, std::string("missing")})
    tasks.push_back(agents::Session{.WorkspaceID = ws, .UserID = 1});
  agents::ProjectRoutes routes(store_.get(), nullptr);
  auto got = routes.SessionMachineSummaries(ctx_, 1, tasks);
  EXPECT_EQ(got, (std::map<std::string, json::Value>{
                     {remote.ID, json::Value{{"id", m->ID}, {"name", "box"}, {"online", false}}},
                     {ghost.ID, json::Value(nullptr)}}));
  EXPECT_TRUE(routes.SessionMachineSummaries(ctx_, 2, tasks).empty()) << "another user's workspaces are not read";
  json::Value view = routes.WorkspaceView(ctx_, 1, remote);
  EXPECT_EQ(view["machine"]["name"], "box");
  EXPECT_EQ(view["Path"], "/r");
  EXPECT_FALSE(routes.WorkspaceView(ctx_, 1, *store_->GetWorkspace(ctx_, 1, ghost.ID)).contains("machine")) << "no summary for a missing machine";
}

INSTANTIATE_TEST_SUITE_P(Dialects, Projects, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
