// The system prompt byte for byte, the sibling summary, context files with
// their cap and per-run cache, the choice of a task's model, the skill
// check against the last request header, and seed files with links and
// racing writers, over the store on both databases.

#include "apps/agents/prompt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "edition/edition.hpp"
#include "event_store_fixture.hpp"
#include "files/confined.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHead =
    "You are the Acme agent, a coding and trading-operations assistant working inside the Terminal. "
    "Work in steps: use the provided tools to inspect and change files, then summarize. "
    "Confirm before destructive or external actions.\n\n";

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prompt sources whose scope and context paths the test chooses.
agents::PromptSources Sources(const agents::Store* store, agents::ScopeList scope, std::vector<std::string> ctx) {
  agents::PromptSources s;
  s.store = store;
  s.product_name = "Acme";
  s.open_scope = [scope](const context::Context&, const agents::Session&) -> global::Result<agents::ScopeList> {
    return scope;
  };
  s.resolve_context = [ctx](const context::Context&, const agents::Session&) -> global::Result<std::vector<std::string>> {
    return ctx;
  };
  s.scope_filter = [](std::uint64_t, const std::vector<std::string>& p) { return p; };
  s.path_denied = [](const std::string& p) { return p.find("/denied/") != std::string::npos; };
  return s;
}

agents::ScopeList Scope(std::initializer_list<const char*> paths) {
  agents::ScopeList out;
  for (const char* p : paths) out.push_back({.Path = p});
  return out;
}

class Prompt : public agentstest::EventStore {
 protected:
  // A project with a workspace "main" and tasks of the given statuses,
  // the first most recently updated.
  std::string Project(const std::vector<std::pair<std::string, std::string>>& tasks, std::string* ws_id) {
    auto p = store_->CreateProject(ctx_, 1, "proj" + std::to_string(++projects_), {}, {});
    EXPECT_TRUE(p.ok());
    auto w = store_->CreateWorkspace(ctx_, 1, p->ID, "main", "/srv/main", "");
    EXPECT_TRUE(w.ok());
    if (ws_id) *ws_id = w->ID;
    std::int64_t t = 1000000;
    for (const auto& [title, status] : tasks) {
      agents::Session s{.ProjectID = p->ID, .WorkspaceID = title == "elsewhere" ? "gone" : w->ID, .UserID = 1,
                        .Title = title == "(untitled)" ? "" : title};
      EXPECT_FALSE(store_->CreateSession(ctx_, s));
      EXPECT_TRUE(h_.Exec("UPDATE agent_sessions SET status = ?, updated_at = ? WHERE id = ?", {status, t--, s.ID}).ok());
    }
    return p->ID;
  }
  int projects_ = 0;
};

TEST_P(Prompt, GoldenPrompts) {
  testsupport::TempDir dir;
  const std::string agents_md = dir.Write("AGENTS.md", "Use tabs.\n");
  const std::string pinned = dir.Write("docs/notes.md", "Ship on Fridays.");
  fs::create_directories(dir / "denied");
  const std::string denied = dir.Write("denied/secret.md", "never shown");
  std::string ws;
  const std::string project = Project({{"Fix login", "running"}, {"", "done"}}, &ws);
  agents::Session task{.ID = "self", .ProjectID = project, .WorkspaceID = ws, .UserID = 1};
  const agents::Skill skill{.ID = "sk", .Name = "Reviewer", .Prompt = "Review every diff.\n  "};

  struct Case {
    std::string name;
    agents::Session task;
    agents::ScopeList scope;
    const agents::Skill* skill;
    std::string want;
  };
  const agents::Skill blank{.ID = "b", .Name = "Blank", .Prompt = " \n\t"};
  const Case cases[] = {
      {"bare task with a skill",
       agents::Session{.ID = "bare", .UserID = 1},
       Scope({"/data/workspaces/bare"}),
       &skill,
       std::string(kHead) + "## Skill: Reviewer\nReview every diff.\n  \n\n"},
      {"bare task, blank skill prompt", agents::Session{.ID = "bare", .UserID = 1}, Scope({"/w"}), &blank, kHead},
      {"no workspace but mounted roots",
       agents::Session{.ID = "bare", .UserID = 1},
       Scope({"/w", "/r1"}),
       nullptr,
       std::string(kHead) +
           "## Filesystem scope\nWorking directory (the default for relative paths): /w\n"
           "Mounted project roots (address with absolute paths):\n- /r1\n"
           "File tools accept relative paths (inside the working directory) and absolute paths under any mounted "
           "root; everything else is out of scope. Shell commands may write only inside these roots. "
           "Call project_info for workspace details, project_tasks to find/read other tasks of this project (with "
           "live status), and request_scope (needs user approval) when a directory outside the mounted roots is "
           "genuinely required.\n\n"},
      {"every block",
       task,
       Scope({"/srv/main", "/srv/lib", "/srv/data"}),
       &skill,
       std::string(kHead) +
           "## Filesystem scope\nWorking directory (the default for relative paths): /srv/main\n"
           "Mounted project roots (address with absolute paths):\n- /srv/lib\n- /srv/data\n"
           "File tools accept relative paths (inside the working directory) and absolute paths under any mounted "
           "root; everything else is out of scope. Shell commands may write only inside these roots. "
           "Call project_info for workspace details, project_tasks to find/read other tasks of this project (with "
           "live status), and request_scope (needs user approval) when a directory outside the mounted roots is "
           "genuinely required.\n\n"
           "## Sibling tasks\nOther tasks of this project are active right now:\n"
           "- Fix login — running, workspace main\n"
           "Before reworking or committing shared files, check project_tasks (action=read) — a sibling may have "
           "uncommitted changes in the same tree.\n\n"
           "## Skill: Reviewer\nReview every diff.\n  \n\n"
           "## Context file: " + pinned + "\nShip on Fridays.\n\n"
           "## Context file: " + agents_md + "\nUse tabs.\n\n\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto src = Sources(store_.get(), k.scope, {pinned, denied, dir / "docs", dir / "missing.md", agents_md});
    EXPECT_EQ(agents::SystemPrompt(ctx_, src, k.task, k.skill, nullptr), k.want);
  }

  // A scope that does not open leaves its block out; so does a workspace
  // task whose only entry is the workspace and has no project.
  auto src = Sources(nullptr, {}, {});
  src.open_scope = [](const context::Context&, const agents::Session&) -> global::Result<agents::ScopeList> {
    return global::Error::New("workspace gone");
  };
  EXPECT_EQ(agents::SystemPrompt(ctx_, src, task, nullptr, nullptr), kHead);
  // The identity names this build's product.
  auto dflt = agents::DefaultPromptSources(*store_);
  EXPECT_EQ(dflt.product_name, edition::Current().Branding.ProductName);
  ASSERT_FALSE(dflt.product_name.empty());
  EXPECT_EQ(agents::SystemPrompt(ctx_, dflt, agents::Session{.ID = "x", .UserID = 1}, nullptr, nullptr)
                .rfind("You are the " + dflt.product_name + " agent, ", 0),
            0u);
}

TEST_P(Prompt, SiblingSummaryListsFiveActiveAndCountsTheRest) {
  std::string ws;
  const std::string project = Project({{"a", "running"},
                                       {"b", "done"},
                                       {"c", "waiting"},
                                       {"d", "error"},
                                       {"(untitled)", "needs-answer"},
                                       {"e", "idle"},
                                       {"elsewhere", "interrupted"},
                                       {"f", "running"},
                                       {"g", "running"},
                                       {"h", "interrupted"}},
                                      &ws);
  auto list = store_->ProjectSessions(ctx_, 1, project, 0);
  ASSERT_TRUE(list.ok());
  // The task itself is one of the running ones and is never listed.
  agents::Session self = (*list)[8];
  ASSERT_EQ(self.Title, "g");
  EXPECT_EQ(agents::SiblingTaskSummary(ctx_, store_.get(), self),
            "## Sibling tasks\nOther tasks of this project are active right now:\n"
            "- a — running, workspace main\n"
            "- c — waiting, workspace main\n"
            "- (untitled) — needs-answer, workspace main\n"
            "- elsewhere — interrupted, workspace (none)\n"
            "- f — running, workspace main\n"
            "(+1 more — project_tasks action=list has the full picture)\n"
            "Before reworking or committing shared files, check project_tasks (action=read) — a sibling may have "
            "uncommitted changes in the same tree.\n");
  agents::Session other{.ID = "outsider", .ProjectID = project, .UserID = 1};
  const std::string seven = agents::SiblingTaskSummary(ctx_, store_.get(), other);
  EXPECT_NE(seven.find("(+2 more — project_tasks action=list has the full picture)\n"), std::string::npos) << seven;
  EXPECT_EQ(agents::SiblingTaskSummary(ctx_, store_.get(), agents::Session{.ID = "x", .UserID = 1}), "");
  EXPECT_EQ(agents::SiblingTaskSummary(ctx_, nullptr, other), "");
  EXPECT_EQ(agents::SiblingTaskSummary(ctx_, store_.get(), agents::Session{.ProjectID = project, .UserID = 2}), "")
      << "another user's project";
  std::string none;
  const std::string quiet = Project({{"z", "done"}}, &none);
  EXPECT_EQ(agents::SiblingTaskSummary(ctx_, store_.get(), agents::Session{.ProjectID = quiet, .UserID = 1}), "");
}

TEST_P(Prompt, ContextFilesAreCappedOnCharacterBoundariesAndReadOncePerRun) {
  testsupport::TempDir dir;
  const std::string big = dir.Write("big.md", std::string(40000, 'x'));
  // 32,767 ASCII bytes then a two-byte character across the cap.
  const std::string split = dir.Write("split.md", std::string(32767, 'y') + "\xc3\xa9" + "tail");
  const std::string exact = dir.Write("exact.md", std::string(32768, 'z'));
  ::mkfifo((dir / "pipe").c_str(), 0600);
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  struct Case {
    std::string path;
    bool ok;
    std::size_t size;
  };
  const Case cases[] = {{big, true, 32768},        {split, true, 32767},          {exact, true, 32768},
                        {dir.Path(), false, 0},    {dir / "pipe", false, 0},      {dir / "dangling", false, 0},
                        {dir / "none", false, 0},  {"/proc/self/status", false, 0}};
  for (const Case& k : cases) {
    auto [content, ok] = agents::ReadLocalContextFile(k.path, agents::kContextPromptMax);
    EXPECT_EQ(ok, k.ok) << k.path;
    EXPECT_EQ(content.size(), k.size) << k.path;
    EXPECT_EQ(json::ValidUTF8(content), content) << k.path;
  }

  std::string ws;
  Project({}, &ws);
  agents::Session task{.ID = "t", .WorkspaceID = ws, .UserID = 1};
  const std::string live = dir.Write("live.md", "first");
  int resolved = 0;
  auto src = Sources(store_.get(), {}, {live, big});
  auto resolve = src.resolve_context;
  src.resolve_context = [&](const context::Context& c, const agents::Session& s) {
    ++resolved;
    return resolve(c, s);
  };
  const std::string want_first = "## Context file: " + live + "\nfirst\n\n## Context file: " + big + "\n" +
                                 std::string(32768, 'x') + "\n\n";
  agents::RunContext run;
  EXPECT_EQ(agents::PinnedContext(ctx_, src, task, &run), want_first);
  testsupport::WriteFile(live, "second");
  EXPECT_EQ(agents::PinnedContext(ctx_, src, task, &run), want_first) << "the run keeps what it read";
  EXPECT_EQ(agents::SystemPrompt(ctx_, src, task, nullptr, &run), std::string(kHead) + want_first);
  EXPECT_EQ(resolved, 1);
  EXPECT_NE(agents::PinnedContext(ctx_, src, task, nullptr).find("\nsecond\n"), std::string::npos);
  agents::RunContext next;
  EXPECT_NE(agents::PinnedContext(ctx_, src, task, &next).find("\nsecond\n"), std::string::npos);

  // An empty section is kept too, and a task without a workspace has none.
  auto empty = Sources(store_.get(), {}, {dir / "none"});
  int calls = 0;
  empty.resolve_context = [&](const context::Context&, const agents::Session&) -> global::Result<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{calls == 1 ? dir / "none" : live};
  };
  agents::RunContext quiet;
  EXPECT_EQ(agents::PinnedContext(ctx_, empty, task, &quiet), "");
  EXPECT_EQ(agents::PinnedContext(ctx_, empty, task, &quiet), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(agents::ContextFilesFor(ctx_, src, agents::Session{.ID = "n", .UserID = 1}), std::vector<std::string>{});
  // A failed resolution gives no files.
  src.resolve_context = [](const context::Context&, const agents::Session&) -> global::Result<std::vector<std::string>> {
    return global::Error::New("rule failed");
  };
  EXPECT_EQ(agents::ReadContextFiles(ctx_, src, task), "");
}

// A machine that only answers Stat and ReadFile.
class FileMachine final : public agents::remote::Transport {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  agents::remote::ExecResult Exec(const std::string&, const std::string&, const std::vector<std::string>&,
                                  const std::vector<std::string>&, int) override {
    return {};
  }
  global::Result<std::vector<std::string>> Glob(const std::string&) override { return global::Error::New("no"); }
  global::Result<std::vector<agents::remote::GrepMatch>> Grep(const std::string&, const std::vector<std::string>&,
                                                              agents::remote::GrepOptions) override {
    return global::Error::New("no");
  }
  global::Result<std::vector<agents::remote::FileInfo>> ListDir(const std::string&) override {
    return global::Error::New("no");
  }
  global::Result<std::string> ReadFile(const std::string& p) override {
    auto it = files.find(p);
    if (it == files.end()) return global::Error::New("no such file");
    return it->second;
  }
  global::Result<agents::remote::FileStates> Snapshot(const std::vector<std::string>&, bool) override {
    return global::Error::New("no");
  }
  global::Result<agents::remote::FileInfo> Stat(const std::string& p) override {
    if (dirs.contains(p)) return agents::remote::FileInfo{.Path = p, .IsDir = true};
    if (files.contains(p)) return agents::remote::FileInfo{.Path = p, .Size = static_cast<std::int64_t>(files[p].size())};
    return global::Error::New("does not exist");
  }
  global::Error WriteFile(const std::string&, const std::string&, std::uint32_t) override {
    return global::Error::New("no");
  }
};

TEST_P(Prompt, RemoteWorkspacesReadThroughTheirMachine) {
  auto m = std::make_shared<FileMachine>();
  m->files["/home/u/AGENTS.md"] = std::string(32766, 'r') + "\xe2\x82\xac";  // a three-byte character at the cap
  m->files["/home/u/denied/x.md"] = "no";
  m->dirs.insert("/home/u/docs");
  auto src = Sources(store_.get(), {}, {"/home/u/AGENTS.md", "/home/u/docs", "/home/u/none.md", "/home/u/denied/x.md"});
  src.transport = [m](const context::Context&, const agents::Session&) -> std::shared_ptr<agents::remote::Transport> {
    return m;
  };
  agents::Session task{.ID = "t", .WorkspaceID = "w", .UserID = 1};
  EXPECT_EQ(agents::ReadContextFiles(ctx_, src, task),
            "## Context file: /home/u/AGENTS.md\n" + std::string(32766, 'r') + "\n\n");
}

TEST_P(Prompt, ModelForCases) {
  struct Built {
    std::string service, model, key;
  };
  std::vector<Built> built;
  agents::ModelSources src;
  src.connection = [](std::uint64_t id) -> global::Result<agents::ModelConnection> {
    if (id == 9) return global::Error::New("connection 9 not found");
    return agents::ModelConnection{.UserID = id == 4 ? 2u : 1u,
                                   .Service = id == 5 ? "brokenai" : "openai",
                                   .Configuration = json::Value{{"apiKey", "k" + std::to_string(id)}}};
  };
  src.build = [&](const std::string& service, const std::string& model,
                  const json::Value& config) -> global::Result<llm::ModelPtr> {
    if (service == "brokenai") return global::Error::New("unsupported provider: brokenai");
    built.push_back({service, model, json::StringOr(config, "apiKey")});
    return llm::ModelPtr();
  };
  struct Case {
    std::string model;
    std::uint64_t connection;
    std::string err;
  };
  const Case cases[] = {
      {"gpt", 0, "session has no model/connection bound; pick one in the context bar"},
      {"", 3, "session has no model/connection bound; pick one in the context bar"},
      {"gpt", 9, "connection 9 not found"},
      {"gpt", 4, "connection 4 is not owned by the session owner"},
      {"gpt", 5, "build model: unsupported provider: brokenai"},
      {"gpt-4o", 3, ""},
  };
  for (const Case& k : cases) {
    auto got = agents::ModelFor(src, agents::Session{.ID = "t", .UserID = 1, .Model = k.model, .ConnectionID = k.connection});
    if (k.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->provider, "openai");
    } else {
      ASSERT_FALSE(got.ok()) << k.connection;
      EXPECT_EQ(got.error().Text(), k.err);
    }
  }
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].model, "gpt-4o");
  EXPECT_EQ(built[0].key, "k3");
}

TEST_P(Prompt, SkillChangeAgainstTheLastHeader) {
  agents::Session task{.UserID = 1, .SkillID = "a"};
  ASSERT_FALSE(store_->CreateSession(ctx_, task));
  EXPECT_FALSE(agents::SkillChangedSinceHeader(ctx_, *store_, task.ID, task)) << "no header yet";
  auto header = [&](const std::string& data) {
    std::vector<agentcore::Event> evs = {agentstest::Ev(task.ID, "request/header", data)};
    ASSERT_FALSE(store_->Append(ctx_, task.ID, evs));
  };
  struct Case {
    std::string data;
    std::string skill;
    bool changed;
  };
  const Case cases[] = {
      {R"({"skill":"a"})", "a", false}, {R"({"skill":"a"})", "b", true}, {R"({"skill":"a"})", "", true},
      {R"({})", "", false},             {R"({})", "a", true},            {R"({"skill":7})", "x", false},
      {R"({"skill":"b","model":"m"})", "b", false},
  };
  for (const Case& k : cases) {
    header(k.data);
    task.SkillID = k.skill;
    EXPECT_EQ(agents::SkillChangedSinceHeader(ctx_, *store_, task.ID, task), k.changed) << k.data << " vs " << k.skill;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Prompt, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// ---- seed files ----

class SeedFiles : public agentstest::EventStore {
 protected:
  agents::WorkspaceOpener Opener(const std::string& path) {
    return [path](const context::Context&, const agents::Session&)
               -> global::Result<std::pair<agents::DirHandle, std::string>> {
      auto fd = files::OpenDirectory(path);
      if (!fd.ok()) return fd.error();
      return std::pair{std::make_shared<const files::UniqueFd>(std::move(fd).value()), path};
    };
  }
  std::vector<std::string> recorded_;
  std::mutex mu_;
  agents::SeedRecorder Recorder() {
    return [this](const context::Context&, const agents::Session&, const std::string& tool, const std::string& path,
                  const std::string& content) {
      std::lock_guard lock(mu_);
      recorded_.push_back(tool + ":" + path + ":" + content);
    };
  }
  agents::Session task_{.ID = "seedtask", .UserID = 1};
};

TEST_P(SeedFiles, OnlyCleanNewPathsAreWritten) {
  testsupport::TempDir dir;
  const std::map<std::string, std::string> seeds = {
      {"notes/a.md", "hello"}, {"/etc/x", "no"},   {"../up", "no"},       {"a/../../b", "no"},
      {"  ./deep//c/d.txt ", "deep"}, {"", "no"}, {" ", "no"},          {"x/..", "no"},
      {"a..b", "no"},
  };
  agents::MaterializeSeedFiles(ctx_, *store_, task_, seeds, Recorder(), Opener(dir.Path()));
  EXPECT_EQ(ReadAll(dir / "notes/a.md"), "hello");
  EXPECT_EQ(ReadAll(dir / "deep/c/d.txt"), "deep");
  struct stat st{};
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat((dir / "notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(::stat((dir / "notes/a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
    names.insert(fs::relative(e.path(), dir.Path()).string());
  EXPECT_EQ(names, (std::set<std::string>{"notes", "notes/a.md", "deep", "deep/c", "deep/c/d.txt"}));
  EXPECT_FALSE(fs::exists(fs::path(dir.Path()).parent_path() / "up"));
  EXPECT_EQ(recorded_, (std::vector<std::string>{"seed:deep/c/d.txt:deep", "seed:notes/a.md:hello"}));

  // A second run of the same skill writes nothing, even with new content.
  recorded_.clear();
  agents::MaterializeSeedFiles(ctx_, *store_, task_, {{"notes/a.md", "changed"}, {"notes", "x"}}, Recorder(),
                               Opener(dir.Path()));
  EXPECT_EQ(ReadAll(dir / "notes/a.md"), "hello");
  EXPECT_TRUE(recorded_.empty());
  // Nothing is written without a workspace.
  agents::MaterializeSeedFiles(ctx_, *store_, task_, {{"z.md", "z"}}, Recorder(),
                               Opener(dir / "missing"));
  EXPECT_TRUE(recorded_.empty());
}

TEST_P(SeedFiles, LinksAreNeverFollowed) {
  testsupport::TempDir dir, outside;
  const std::string target = outside.Write("target.md", "precious");
  fs::create_directory_symlink(outside.Path(), dir / "linked");
  fs::create_symlink(target, dir / "b.md");
  fs::create_symlink(outside / "fresh.md", dir / "dangling.md");
  agents::MaterializeSeedFiles(ctx_, *store_, task_,
                               {{"linked/new.md", "x"}, {"b.md", "x"}, {"dangling.md", "x"}, {"ok.md", "y"}},
                               Recorder(), Opener(dir.Path()));
  EXPECT_EQ(ReadAll(target), "precious");
  EXPECT_FALSE(fs::exists(outside / "new.md"));
  EXPECT_FALSE(fs::exists(outside / "fresh.md")) << "a dangling link is something at the path";
  EXPECT_TRUE(fs::is_symlink(dir / "b.md"));
  EXPECT_EQ(recorded_, (std::vector<std::string>{"seed:ok.md:y"}));
}

TEST_P(SeedFiles, RacingWritersNeverOverwrite) {
  testsupport::TempDir dir;
  std::map<std::string, std::string> a, b;
  for (int i = 0; i < 300; ++i) {
    const std::string p = "race/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    a[p] = "A" + std::to_string(i);
    b[p] = "B" + std::to_string(i);
  }
  std::atomic<bool> go{false};
  auto run = [&](const std::map<std::string, std::string>* seeds) {
    while (!go) std::this_thread::yield();
    agents::MaterializeSeedFiles(ctx_, *store_, task_, *seeds, Recorder(), Opener(dir.Path()));
  };
  std::thread t1(run, &a), t2(run, &b);
  go = true;
  t1.join();
  t2.join();
  // Each file was created exactly once, and holds its creator's content.
  ASSERT_EQ(recorded_.size(), a.size());
  std::set<std::string> paths;
  for (const std::string& r : recorded_) {
    const auto first = r.find(':'), second = r.rfind(':');
    const std::string path = r.substr(first + 1, second - first - 1);
    EXPECT_TRUE(paths.insert(path).second) << path << " recorded twice";
    EXPECT_EQ(ReadAll(dir / path), r.substr(second + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SeedFiles, ::testing::Values(db::Dialect::kSQLite), dbtest::DialectLabel);

}  // namespace
