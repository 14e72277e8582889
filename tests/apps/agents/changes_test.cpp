// The change recorder over real directories with the agents store on
// SQLite and PostgreSQL: the built-in "write" and "edit" tools and the
// shell tool (Landlock where the kernel has it, a plain local runner
// otherwise) driven the way the run engine drives them, the rows and blobs
// they leave, and the undo of one change and of everything after a point.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "accessctl/access.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/exec/exec.hpp"
#include "apps/agents/tools/shell.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "driver.hpp"
#include "local_shell.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace {

namespace fs = std::filesystem;
using agents::AgentFileChange;
using agents::ChangeRecorder;
using agents::Session;
using agentstest::Shell;
using agentstest::ShQuote;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// sha256sum's answer for a file.
std::string Sum(const fs::path& p) { return Shell("sha256sum " + ShQuote(p.string())).substr(0, 64); }

class Changes : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", tmp_ / "main.db")));
    conftest::UseSecret("agents-changes-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    types::User ann;
    ann.Email = "ann@example.org";
    ann.Username = "ann";
    ASSERT_FALSE(main.Insert(ann));
    conf::Init();
    conf::SetupSettings();
    const fs::path base = fs::canonical(tmp_.Path());
    fs::create_directories(base / "appdata");
    files::SetAppDataBaseDir((base / "appdata").string());
    agents::DeclareSettings();
    // The member's roots lie in their own folder below the base.
    ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kFsBrowseBaseDir, base.string()));
    store_ = std::make_unique<agents::Store>(h_);
    ASSERT_FALSE(store_->Migrate());
    ws_ = base / "ann" / "ws";
    lib_ = base / "ann" / "lib";
    fs::create_directories(ws_);
    fs::create_directories(lib_);
    auto p = store_->CreateProject(ctx_, ann.ID, "p", {lib_.string()}, {});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto w = store_->CreateWorkspace(ctx_, ann.ID, p->ID, "w", ws_.string(), "");
    ASSERT_TRUE(w.ok()) << w.error().Text();
    task_ = Session{.ProjectID = p->ID, .WorkspaceID = w->ID, .UserID = ann.ID};
    ASSERT_FALSE(store_->CreateSession(ctx_, task_));
    rec_ = std::make_unique<ChangeRecorder>(*store_);
    auto [tools, janitor] = agents::tools::New({.db = &h_});
    janitor_ = janitor;
    auto shell = agents::tools::NewShellTool(agentstest::ShellBackend(LANDLOCK_HELPER), nullptr, nullptr);
    shell->WithSpill(janitor_->Spill());
    tools.push_back(shell);
    driver_ = std::make_unique<agentstest::Driver>(tools);
  }
  void TearDown() override {
    rec_.reset();
    store_.reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  // The task's scope as the run engine opens it around each call.
  struct Opened {
    agents::ScopeList list;
    agents::tools::Scope scope;
    agentcore::ToolRequest req;
  };
  std::unique_ptr<Opened> Open() {
    auto o = std::make_unique<Opened>();
    auto s = agents::OpenSessionScope(ctx_, *store_, task_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (!s.ok()) return o;
    o->list = *s;
    o->scope = agents::tools::NewScope(o->list[0].Root, o->list[0].Path, o->list);
    o->req.SessionID = task_.ID;
    o->req.Workspace = o->list[0].Root;
    o->req.WorkspacePath = o->list[0].Path;
    o->req.Roots = o->list;
    return o;
  }

  // One "write" or "edit" call: captured before, run through its policy,
  // captured after when it succeeded.
  agentcore::ToolResult FileTool(const std::string& tool, const std::string& args) {
    auto o = Open();
    const std::string call = "call-" + std::to_string(++seq_);
    std::optional<agents::ChangeTarget> pre;
    agentcore::ToolResult r;
    if (driver_->approve) pre = rec_->PreCapture(ctx_, task_, o->scope, args);
    r = driver_->Call(tool, args, o->req);
    if (pre && !r.IsError) {
      std::string content;
      if (tool == "write") content = json::StringOr(*json::Parse(args), "content");
      rec_->PostCapture(context::Background(), task_, o->scope, args, tool, call, seq_, *pre, content);
    }
    agents::CloseScope(o->list);
    return r;
  }

  // One turn of shell calls.
  void ShellTurn(const std::vector<std::string>& commands) {
    rec_->ResetTurn(task_.ID);
    auto o = Open();
    for (const auto& cmd : commands) {
      rec_->SyncTurnStart(ctx_, task_, o->scope);
      ++seq_;
      rec_->NoteShell(task_.ID, seq_, "sh-" + std::to_string(seq_));
      json::Value args = json::Value::object();
      args["command"] = cmd;
      auto r = driver_->Call("shell", args.dump(), o->req);
      EXPECT_FALSE(r.IsError) << r.Text;
    }
    rec_->ScanTurnEnd(context::Background(), task_, o->scope);
    agents::CloseScope(o->list);
  }

  std::vector<AgentFileChange> Rows() {
    auto rows = h_.Find<AgentFileChange>("session_id = ?", {task_.ID}, {.order = "id ASC"});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<AgentFileChange>{};
  }
  // "op tool path seq" of each row from `from` on.
  std::vector<std::string> Summary(std::size_t from = 0) {
    std::vector<std::string> out;
    auto rows = Rows();
    for (std::size_t i = from; i < rows.size(); ++i)
      out.push_back(rows[i].Op + " " + rows[i].Tool + " " + rows[i].Path + " " + std::to_string(rows[i].Seq) + " " +
                    rows[i].CallID);
    return out;
  }
  std::int64_t Count(const std::string& table) {
    if (GetParam() == db::Dialect::kSQLite) {
      // Counted by the sqlite3 program on the database file itself.
      return std::stoll(Shell("sqlite3 " + ShQuote((dir_ / "test.db").string()) + " 'SELECT COUNT(*) FROM " +
                              table + "'"));
    }
    auto n = h_.Query("SELECT COUNT(*) FROM " + table);
    return n.ok() ? n->rows[0][0].Int() : -1;
  }

  testsupport::TempDir tmp_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();
  context::Context ctx_;
  std::unique_ptr<agents::Store> store_;
  std::unique_ptr<ChangeRecorder> rec_;
  std::shared_ptr<agents::tools::Janitor> janitor_;
  std::unique_ptr<agentstest::Driver> driver_;
  Session task_;
  fs::path ws_, lib_;
  std::int64_t seq_ = 0;
};

TEST_P(Changes, BlobsAreStoredOncePerContentAndKeepEveryByte) {
  const std::string bin = std::string("a\0b\xff\n", 5);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(store_->PutBlob(ctx_, agents::ChangeHash(bin), bin));
  ASSERT_FALSE(store_->PutBlob(ctx_, agents::ChangeHash("x"), "x"));
  EXPECT_EQ(Count("agent_change_blobs"), 2);
  auto got = store_->GetBlob(ctx_, agents::ChangeHash(bin));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, bin);
  auto none = store_->GetBlob(ctx_, "0000");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(agents::ChangeHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(Changes, FileToolsRecordOneRowPerRealChange) {
  // created / modified / unchanged / refused / failed, one after another.
  ASSERT_FALSE(FileTool("write", R"({"path":"notes/a.txt","content":"one\ntwo\n"})").IsError);
  const std::string first = Sum(ws_ / "notes/a.txt");
  ASSERT_FALSE(FileTool("read", R"({"path":"notes/a.txt"})").IsError);
  ASSERT_FALSE(FileTool("edit", R"({"path":"notes/a.txt","old":"two","new":"three"})").IsError);
  const std::string second = Sum(ws_ / "notes/a.txt");
  ASSERT_FALSE(FileTool("write", R"({"path":"notes/a.txt","content":"one\nthree\n"})").IsError);  // same bytes
  EXPECT_TRUE(FileTool("edit", R"({"path":"notes/a.txt","old":"absent","new":"x"})").IsError);
  driver_->approve = false;
  EXPECT_TRUE(FileTool("write", R"({"path":"notes/b.txt","content":"no"})").IsError);
  driver_->approve = true;
  // A path into the mounted root is recorded under that root.
  ASSERT_FALSE(FileTool("write", R"({"path":")" + (lib_ / "x.md").string() + R"(","content":"lib"})").IsError);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u) << testing::PrintToString(Summary());
  EXPECT_EQ(rows[0].Op, "created");
  EXPECT_EQ(rows[0].BeforeHash, "");
  EXPECT_EQ(rows[0].AfterHash, first);
  EXPECT_EQ(rows[0].AfterSize, 8);
  EXPECT_EQ(rows[0].Tool, "write");
  EXPECT_EQ(rows[0].RootPath, ws_.string());
  EXPECT_EQ(rows[0].Path, "notes/a.txt");
  EXPECT_EQ(rows[0].WorkspaceID, task_.WorkspaceID);
  EXPECT_EQ(rows[0].CallID, "call-1");
  EXPECT_EQ(rows[0].Seq, 1);
  EXPECT_GT(rows[0].CreatedAt, 0);
  EXPECT_EQ(rows[1].Op, "modified");
  EXPECT_EQ(rows[1].Tool, "edit");
  EXPECT_EQ(rows[1].BeforeHash, first);
  EXPECT_EQ(rows[1].AfterHash, second);
  EXPECT_EQ(rows[1].BeforeSize, 8);
  EXPECT_EQ(rows[1].AfterSize, 10);
  EXPECT_EQ(rows[2].RootPath, lib_.string());
  EXPECT_EQ(rows[2].Path, "x.md");
  EXPECT_FALSE(fs::exists(ws_ / "notes/b.txt"));
  // Every captured content is in the blob table; the known state follows the file.
  EXPECT_EQ(Count("agent_change_blobs"), 3);
  auto known = rec_->Known(task_.ID, (ws_ / "notes/a.txt").string());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->Hash, second);
}

TEST_P(Changes, ShellTurnsAreScannedOnceAtTheEndUnderTheLastCall) {
  Write(ws_ / "keep.txt", "keep\n");
  Write(ws_ / "edit.txt", "old\n");
  Write(ws_ / "gone.txt", "bye\n");
  Write(lib_ / "doc.md", "doc\n");
  Write(ws_ / "big.bin", std::string(6 * 1024 * 1024, 'b'));
  Write(ws_ / "big2.bin", std::string(6 * 1024 * 1024, 'c'));
  // The first call of a task takes the baseline and records none of these.
  ShellTurn({"true"});
  EXPECT_TRUE(Rows().empty());

  ShellTurn({"echo new > new.txt && echo newer > edit.txt && rm gone.txt",
             "echo more >> " + ShQuote((lib_ / "doc.md").string()) +
                 " && mkdir -p .git node_modules/m __pycache__ && echo x > .git/HEAD && echo y > node_modules/m/i.js"
                 " && echo z > __pycache__/c.pyc && ln -s keep.txt link.txt && mkfifo pipe"
                 " && touch -d '2001-01-01' keep.txt && printf 'B' | dd of=big.bin bs=1 seek=7 conv=notrunc 2>/dev/null"
                 " && touch -d '2002-02-02' big2.bin"});
  const std::string call = "sh-" + std::to_string(seq_);
  std::vector<std::string> got = Summary();
  std::sort(got.begin(), got.end());
  const std::string tail = " shell ", at = " " + std::to_string(seq_) + " " + call;
  EXPECT_EQ(got, (std::vector<std::string>{"created" + tail + "new.txt" + at, "deleted" + tail + "gone.txt" + at,
                                           "modified" + tail + "big.bin" + at, "modified" + tail + "big2.bin" + at,
                                           "modified" + tail + "doc.md" + at, "modified" + tail + "edit.txt" + at}));
  for (const auto& r : Rows()) {
    SCOPED_TRACE(r.Path);
    if (r.Path == "gone.txt") {
      EXPECT_EQ(r.BeforeHash, agents::ChangeHash("bye\n"));
      EXPECT_EQ(r.AfterHash, "");
    } else if (r.Path.starts_with("big")) {
      EXPECT_TRUE(agents::IsSizeTag(r.BeforeHash) && agents::IsSizeTag(r.AfterHash)) << r.BeforeHash;
      EXPECT_NE(r.BeforeHash, r.AfterHash);
      EXPECT_TRUE(r.AfterHash.starts_with("s:6291456:"));
    } else {
      const fs::path root = r.Path == "doc.md" ? lib_ : ws_;
      EXPECT_EQ(r.RootPath, root.string());
      EXPECT_EQ(r.AfterHash, Sum(root / r.Path));
    }
  }
  // Size tags never get a blob: nothing of 6 MiB went to the table.
  auto big = h_.Query("SELECT COUNT(*) FROM agent_change_blobs WHERE size > 5242880");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->rows[0][0].Int(), 0);

  // Someone else edits between turns: absorbed, not recorded.
  const std::size_t before = Rows().size();
  Write(ws_ / "edit.txt", "by the user\n");
  ShellTurn({"true"});
  EXPECT_EQ(Rows().size(), before);
  ShellTurn({"echo again > edit.txt"});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back().BeforeHash, agents::ChangeHash("by the user\n"));
  EXPECT_EQ(rows.back().AfterHash, Sum(ws_ / "edit.txt"));
}

TEST_P(Changes, UnscannedShellWorkAndRestartsAndCreations) {
  Write(ws_ / "a.txt", "a\n");
  ShellTurn({"true"});
  // A turn whose end scan never ran: its call's changes are recorded by
  // the next turn's first call, under the old call.
  rec_->ResetTurn(task_.ID);
  {
    auto o = Open();
    rec_->SyncTurnStart(ctx_, task_, o->scope);
    rec_->NoteShell(task_.ID, 40, "lost");
    Write(ws_ / "a.txt", "changed\n");
  }
  rec_->ResetTurn(task_.ID);
  {
    auto o = Open();
    rec_->SyncTurnStart(ctx_, task_, o->scope);
  }
  EXPECT_EQ(Summary(), std::vector<std::string>{"modified shell a.txt 40 lost"});

  // After a restart the first call takes a new baseline: what happened
  // before it is not recorded, what it does is.
  rec_ = std::make_unique<ChangeRecorder>(*store_);
  Write(ws_ / "a.txt", "while down\n");
  ShellTurn({"echo up > b.txt"});
  EXPECT_EQ(Summary(1), std::vector<std::string>{"created shell b.txt " + std::to_string(seq_) + " sh-" +
                                                 std::to_string(seq_)});

  // An upload over an existing file is a creation with seq 0; the scan
  // that follows does not record it again.
  Write(ws_ / "b.txt", "uploaded");
  rec_->RecordCreate(ctx_, task_, "upload", "b.txt", "uploaded");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Op, "created");
  EXPECT_EQ(rows[2].Tool, "upload");
  EXPECT_EQ(rows[2].Seq, 0);
  EXPECT_EQ(rows[2].CallID, "");
  EXPECT_EQ(rows[2].RootPath, ws_.string());
  EXPECT_EQ(rows[2].AfterHash, Sum(ws_ / "b.txt"));
  EXPECT_EQ(Count("agent_file_changes"), 3);

  rec_->ForgetSession(task_.ID);
  EXPECT_FALSE(rec_->Tracks(task_.ID));
}

TEST_P(Changes, RevertFollowsTheStatusTable) {
  const fs::path outside = fs::canonical(tmp_.Path()) / "outside.txt";
  Write(outside, "outside\n");
  Write(ws_ / "m.txt", "v1\n");
  Write(ws_ / "big.bin", std::string(6 * 1024 * 1024, 'b'));
  Write(ws_ / "link.txt", "v1\n");
  ShellTurn({"true"});
  ShellTurn({"echo v2 > m.txt && echo c > c.txt && echo c > c2.txt && echo more >> big.bin && echo v2 > link.txt"
             " && head -c 6291457 /dev/zero > huge.bin"});
  std::map<std::string, std::int64_t> id;
  for (const auto& r : Rows()) id[r.Path] = r.ID;
  ASSERT_EQ(id.size(), 6u);
  auto revert = [&](const std::string& path, bool force) {
    auto r = rec_->RevertChange(ctx_, task_, id[path], force);
    EXPECT_TRUE(r.ok()) << path << ": " << r.error().Text();
    return r.ok() ? *r : agents::RevertResult{};
  };
  auto flagged = [&](const std::string& path) { return h_.First<AgentFileChange>("id = ?", {id[path]})->Reverted; };

  // modified, file as the change left it: the before content comes back.
  auto r = revert("m.txt", false);
  EXPECT_EQ(r.Status, "reverted");
  EXPECT_EQ(r.CurrentHash, r.ExpectedHash);
  EXPECT_EQ(Slurp(ws_ / "m.txt"), "v1\n");
  EXPECT_TRUE(flagged("m.txt"));
  EXPECT_EQ(rec_->Known(task_.ID, (ws_ / "m.txt").string())->Hash, agents::ChangeHash("v1\n")) << "known state refreshed";
  EXPECT_EQ(revert("m.txt", false).Status, "noop");

  // created, file already gone: reverted and flagged; created, edited since: conflict, then forced.
  fs::remove(ws_ / "c.txt");
  EXPECT_EQ(revert("c.txt", false).Status, "reverted");
  EXPECT_TRUE(flagged("c.txt"));
  Write(ws_ / "c2.txt", "someone\n");
  r = revert("c2.txt", false);
  EXPECT_EQ(r.Status, "conflict");
  EXPECT_EQ(r.CurrentHash, agents::ChangeHash("someone\n"));
  EXPECT_EQ(r.ExpectedHash, agents::ChangeHash("c\n"));
  EXPECT_TRUE(fs::exists(ws_ / "c2.txt"));
  EXPECT_FALSE(flagged("c2.txt"));
  EXPECT_EQ(revert("c2.txt", true).Status, "reverted");
  EXPECT_FALSE(fs::exists(ws_ / "c2.txt"));

  // Content over the cap was never captured: missingBefore even forced;
  // a created one is simply removed.
  EXPECT_EQ(revert("big.bin", true).Status, "missingBefore");
  EXPECT_FALSE(flagged("big.bin"));
  EXPECT_EQ(revert("huge.bin", false).Status, "reverted");
  EXPECT_FALSE(fs::exists(ws_ / "huge.bin"));

  // A link the agent planted in place of the file does not carry the write outside.
  fs::remove(ws_ / "link.txt");
  fs::create_symlink(outside, ws_ / "link.txt");
  EXPECT_FALSE(rec_->RevertChange(ctx_, task_, id["link.txt"], true).ok());
  EXPECT_EQ(Slurp(outside), "outside\n");
  EXPECT_FALSE(flagged("link.txt"));

  // Unknown to this task: not found; undoing records no change of its own.
  auto unknown = rec_->RevertChange(ctx_, task_, 999999, false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(global::errs::kNotFound));
  EXPECT_EQ(Rows().size(), id.size());
}

TEST_P(Changes, RestoreRollsEachFileBackToThePoint) {
  Write(ws_ / "same.txt", "s0\n");
  Write(ws_ / "clash.txt", "k0\n");
  Write(ws_ / "big.bin", std::string(6 * 1024 * 1024, 'b'));
  ShellTurn({"true"});
  const std::int64_t point = seq_;
  ShellTurn({"echo n1 > new.txt && echo s1 > same.txt && echo k1 > clash.txt && echo x >> big.bin"});
  ShellTurn({"echo n2 > new.txt"});
  ASSERT_FALSE(FileTool("read", R"({"path":"new.txt"})").IsError);
  ASSERT_FALSE(FileTool("write", R"({"path":"new.txt","content":"n3\n"})").IsError);
  ASSERT_FALSE(FileTool("read", R"({"path":"same.txt"})").IsError);
  ASSERT_FALSE(FileTool("write", R"({"path":"same.txt","content":"s0\n"})").IsError);  // back by hand
  rec_->RecordCreate(ctx_, task_, "upload", "up.txt", "up");
  Write(ws_ / "up.txt", "up");
  Write(ws_ / "clash.txt", "k-user\n");

  auto r = rec_->RestoreToSeq(ctx_, task_, point, false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Restored, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(r->Noop, std::vector<std::string>{"same.txt"});
  ASSERT_EQ(r->Conflicts.size(), 1u);
  EXPECT_EQ(r->Conflicts[0].Path, "clash.txt");
  EXPECT_EQ(r->Conflicts[0].CurrentHash, agents::ChangeHash("k-user\n"));
  EXPECT_EQ(r->Conflicts[0].ExpectedHash, agents::ChangeHash("k1\n"));
  ASSERT_EQ(r->Skipped.size(), 1u);
  EXPECT_EQ(r->Skipped[0].Path, "big.bin");
  EXPECT_EQ(r->Skipped[0].Reason, "original content not captured");
  EXPECT_FALSE(fs::exists(ws_ / "new.txt"));
  EXPECT_EQ(Slurp(ws_ / "clash.txt"), "k-user\n");
  EXPECT_EQ(Slurp(ws_ / "up.txt"), "up") << "uploads are no part of a roll-back";
  // Flagged: the three of new.txt and both of same.txt; nothing else.
  std::vector<std::string> marked;
  for (const auto& row : Rows())
    if (row.Reverted) marked.push_back(row.Path);
  EXPECT_EQ(marked, (std::vector<std::string>{"new.txt", "same.txt", "new.txt", "new.txt", "same.txt"}));
  const json::Value j = agents::ToJSON(*r);
  EXPECT_EQ(j.dump(), R"({"conflicts":[{"currentHash":")" + agents::ChangeHash("k-user\n") + R"(","expectedHash":")" +
                          agents::ChangeHash("k1\n") +
                          R"(","path":"clash.txt"}],"noop":["same.txt"],"restored":["new.txt"],"skipped":[{"path":"big.bin","reason":"original content not captured"}]})")
      << "every list is present";

  // Again, forced: the conflicting file goes back, the restored ones are not seen again.
  auto again = rec_->RestoreToSeq(ctx_, task_, point, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Restored, std::vector<std::string>{"clash.txt"});
  EXPECT_TRUE(again->Noop.empty());
  EXPECT_EQ(Slurp(ws_ / "clash.txt"), "k0\n");
  // The roll-back left no trace for the next scan to record.
  const std::size_t n = Rows().size();
  ShellTurn({"true"});
  EXPECT_EQ(Rows().size(), n);
}

TEST_P(Changes, ARollBackThatFailsMidwayKeepsTheFlagsOfWhatItWrote) {
  const fs::path outside = fs::canonical(tmp_.Path()) / "outside.txt";
  Write(outside, "outside\n");
  Write(ws_ / "a.txt", "a0\n");
  Write(ws_ / "b.txt", "b0\n");
  ShellTurn({"true"});
  const std::int64_t point = seq_;
  ShellTurn({"echo a1 > a.txt"});
  ShellTurn({"echo b1 > b.txt"});
  // A link planted in place of the second file stops the roll-back there.
  fs::remove(ws_ / "b.txt");
  fs::create_symlink(outside, ws_ / "b.txt");
  auto r = rec_->RestoreToSeq(ctx_, task_, point, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Slurp(ws_ / "a.txt"), "a0\n");
  EXPECT_EQ(Slurp(outside), "outside\n");
  std::map<std::string, bool> flagged;
  for (const auto& row : Rows()) flagged[row.Path] = row.Reverted;
  EXPECT_EQ(flagged, (std::map<std::string, bool>{{"a.txt", true}, {"b.txt", false}}));
  // Once the link is gone the next roll-back finds only the file it did not finish.
  fs::remove(ws_ / "b.txt");
  r = rec_->RestoreToSeq(ctx_, task_, point, true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Restored, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(Slurp(ws_ / "b.txt"), "b0\n");
}

// The diff against the system's tools: patch turns before into after, and
// the hunk headers are those of diff -U3.
TEST(ChangeDiffText, PatchAppliesItAndHeadersMatchDiff) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  std::string long_a, long_b;
  for (int i = 0; i < 40; ++i) {
    long_a += "line " + std::to_string(i) + "\n";
    long_b += (i % 13 == 5 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  const std::vector<Case> cases = {
      {"insertion", "a\nb\nc\n", "a\nb\nX\nc\n"},
      {"deletion", "a\nb\nc\nd\n", "a\nd\n"},
      {"no final newline", "a\nb", "a\nc"},
      {"crlf", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"empty to lines", "", "1\n2\n3\n"},
      {"lines to empty", "1\n2\n", ""},
      {"one line", "x\n", "y\n"},
      {"far apart", long_a, long_b},
  };
  testsupport::TempDir dir;
  const fs::path base = dir.Path();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto full = [](std::string s) { return s.empty() || s.back() == '\n' ? s : s + "\n"; };
    Write(base / "before.txt", full(tc.before));
    Write(base / "after.txt", full(tc.after));
    const std::string ours = agents::UnifiedDiff(tc.before, tc.after, "f (before)", "f");
    ASSERT_TRUE(ours.starts_with("--- f (before)\n+++ f\n@@ ")) << ours;
    Write(base / "ours.diff", ours);
    const std::string b = ShQuote((base / "before.txt").string());
    Shell("cd " + ShQuote(base.string()) + " && patch -s -o out.txt before.txt < ours.diff");
    EXPECT_EQ(Slurp(base / "out.txt"), full(tc.after));
    std::string theirs = Shell("diff -U3 " + b + " " + ShQuote((base / "after.txt").string()));
    auto headers = [](const std::string& text) {
      std::vector<std::string> out;
      for (const auto& h : agents::ParseUnifiedHunks(text)) out.push_back(h.Header);
      return out;
    };
    EXPECT_EQ(headers(ours), headers(theirs));
    EXPECT_FALSE(headers(ours).empty());
  }
  EXPECT_EQ(agents::UnifiedDiff("same\n", "same", "a", "b"), "") << "equal after the newline is supplied";
}

TEST(ChangeDiffText, HunkParse) {
  const std::string text =
      "--- a\n+++ b\n@@ -3 +3,2 @@ ctx\r\n k\r\n-x\n+y\n+z\n\\ No newline at end of file\n@@ broken @@\n+lost\n"
      "@@ -10,0 +12 @@\n+tail";
  auto h = agents::ParseUnifiedHunks(text);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Header, "@@ -3 +3,2 @@ ctx");
  EXPECT_EQ(std::vector<std::int64_t>({h[0].OldStart, h[0].OldLines, h[0].NewStart, h[0].NewLines}),
            std::vector<std::int64_t>({3, 1, 3, 2}));
  EXPECT_EQ(h[0].Lines, (std::vector<agents::DiffLine>{{"context", "k"}, {"del", "x"}, {"add", "y"}, {"add", "z"}}));
  EXPECT_EQ(std::vector<std::int64_t>({h[1].OldStart, h[1].OldLines, h[1].NewStart, h[1].NewLines}),
            std::vector<std::int64_t>({10, 0, 12, 1}));
  EXPECT_EQ(h[1].Lines, (std::vector<agents::DiffLine>{{"add", "tail"}}));
  EXPECT_TRUE(agents::ParseUnifiedHunks("--- a\n+++ b\n").empty());
}

TEST_P(Changes, DiffsOfStoredChanges) {
  auto put = [&](const std::string& data) {
    EXPECT_FALSE(store_->PutBlob(ctx_, agents::ChangeHash(data), data));
    return agents::ChangeHash(data);
  };
  auto row = [&](const std::string& op, const std::string& before, const std::string& after) {
    AgentFileChange r{.SessionID = task_.ID, .Seq = 1, .Tool = "write", .Path = "f.txt", .Op = op,
                      .BeforeHash = before, .AfterHash = after};
    EXPECT_FALSE(store_->RecordChange(ctx_, r));
    auto d = store_->ChangeDiff(ctx_, task_.ID, r.ID);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : agents::ChangeDiffView{};
  };
  auto created = row("created", "", put("1\n2\n3\n"));
  EXPECT_TRUE(created.Available);
  ASSERT_EQ(created.Hunks.size(), 1u);
  EXPECT_EQ(std::vector<std::int64_t>({created.Hunks[0].OldStart, created.Hunks[0].OldLines, created.Hunks[0].NewStart,
                                       created.Hunks[0].NewLines}),
            std::vector<std::int64_t>({0, 0, 1, 3}));
  for (const auto& l : created.Hunks[0].Lines) EXPECT_EQ(l.Type, "add");
  EXPECT_TRUE(created.Unified.starts_with("--- f.txt (before)\n+++ f.txt\n"));
  auto deleted = row("deleted", put("gone\n"), "");
  ASSERT_EQ(deleted.Hunks.size(), 1u);
  EXPECT_EQ(deleted.Hunks[0].Lines, (std::vector<agents::DiffLine>{{"del", "gone"}}));

  const std::string tag = agents::ChangeSizeTag(6 << 20, 1);
  struct Case {
    const char* name;
    agents::ChangeDiffView d;
    bool available, binary;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"deleted over the cap", row("deleted", tag, ""), false, false, "original content not captured"},
      {"after over the cap", row("modified", put("small\n"), tag), false, false, "file content too large to diff"},
      {"before collected", row("modified", agents::ChangeHash("never stored"), put("x\n")), false, false,
       "original content not captured"},
      {"zero byte", row("modified", put(std::string("a\0b", 3)), put("text\n")), true, true, ""},
      {"over 4 MiB together", row("modified", put(std::string(3 << 20, 'a')), put(std::string(3 << 20, 'b'))), false,
       false, "diff too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.d.Available, tc.available);
    EXPECT_EQ(tc.d.Binary, tc.binary);
    EXPECT_EQ(tc.d.Reason, tc.reason);
    EXPECT_TRUE(tc.d.Unified.empty());
    EXPECT_TRUE(tc.d.Hunks.empty());
  }
  auto other = store_->ChangeDiff(ctx_, "another-task", created.ChangeID);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(global::errs::kNotFound));
}

TEST_P(Changes, TheListMarksTurnsAndCollectionDropsOnlyUnnamedContent) {
  auto none = store_->ChangesView(ctx_, task_.ID);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A change before any message, then two turns; the first message is long
  // and its 80th byte falls inside a two-byte letter.
  rec_->RecordCreate(ctx_, task_, "seed", "seed.txt", "seed");
  std::string long_text = "  " + std::string(79, 'a') + "é" + std::string(40, 'b');
  std::vector<agentcore::Event> batch = {
      {.SessionID = task_.ID, .Type = "user/message", .Data = json::Value{{"text", long_text}}.dump()},
      {.SessionID = task_.ID, .Type = "user/message", .Data = R"({"text":" second "})"}};
  ASSERT_FALSE(store_->Append(ctx_, task_.ID, batch));
  seq_ = batch[0].Seq - 1;  // the call is the event after it
  ASSERT_FALSE(FileTool("write", R"({"path":"a.txt","content":"one\n"})").IsError);
  seq_ = batch[1].Seq + 3;
  ASSERT_FALSE(FileTool("read", R"({"path":"a.txt"})").IsError);
  ASSERT_FALSE(FileTool("write", R"({"path":"a.txt","content":"two\n"})").IsError);
  // A baseline stores contents no change names yet.
  Write(ws_ / "other.txt", "baseline only\n");
  ShellTurn({"true"});

  auto v = store_->ChangesView(ctx_, task_.ID);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].TurnSeq, 0);
  EXPECT_EQ((*v)[0].TurnText, "");
  EXPECT_EQ((*v)[1].TurnSeq, batch[0].Seq);
  EXPECT_EQ((*v)[1].TurnText, std::string(79, 'a') + "…");
  EXPECT_EQ((*v)[2].TurnSeq, batch[1].Seq);
  EXPECT_EQ((*v)[2].TurnText, "second");
  EXPECT_FALSE((*v)[2].BeforeMissing);
  const json::Value j = agents::ToJSON((*v)[2]);
  EXPECT_EQ(j["rootPath"], ws_.string());
  EXPECT_EQ(j["op"], "modified");

  // one, two, seed and other.txt stored; collection keeps the three named.
  EXPECT_EQ(Count("agent_change_blobs"), 4);
  auto n = store_->GCChangeBlobs(ctx_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("agent_change_blobs"), 3);
  auto gone = store_->GetBlob(ctx_, agents::ChangeHash("baseline only\n"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // The user changes the file the baseline saw; the shell turn that changes
  // it next records a change whose before content is gone.
  ShellTurn({"echo shell > other.txt"});
  v = store_->ChangesView(ctx_, task_.ID);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 4u);
  EXPECT_TRUE(v->back().BeforeMissing);
  EXPECT_EQ(store_->ChangeDiff(ctx_, task_.ID, v->back().Row.ID)->Reason, "original content not captured");
  EXPECT_EQ(rec_->RevertChange(ctx_, task_, v->back().Row.ID, true)->Status, "missingBefore");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Changes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
