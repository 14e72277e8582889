// Change tracking of a workspace on a machine, against the loopback OpenSSH
// server with the agent-helper serving it: a shell turn is found by the
// machine's snapshots, reverts write and remove through the transport, and
// a removal the machine refuses is reported.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "apps/agents/changes.hpp"
#include "apps/agents/loopback_machine.hpp"
#include "apps/agents/remote/deploy.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "apps/agents/remote/shell_provider.hpp"
#include "apps/agents/sshd.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/tools/shell.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "support/temp_dir.hpp"

namespace agents {
namespace {

using namespace std::chrono_literals;

class RemoteChanges : public testsupport::SshdSuite {
 protected:
  void SetUp() override {
    testsupport::SshdSuite::SetUp();
    if (IsSkipped()) return;
    setenv(remote::kHelperArtifactsEnv, HELPER_ARTIFACTS_DIR, 1);
    sshd_->AsLogin("rm -rf \"$HOME/.brimel-agent\" \"$HOME/changes remote ws\"");
    ws_ = sshd_->Home() + "/changes remote ws";
    sshd_->AsLogin("mkdir -p '" + ws_ + "'");

    const remote::MachineConfig cfg = testsupport::LoopbackMachine(*sshd_, true, true);
    m_ = std::make_shared<remote::Manager>([cfg](const context::Context&, std::uint64_t, const std::string&) {
      return global::Result<remote::MachineConfig>(cfg);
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
    t_ = m_->TransportFor(7, "box");
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return !modes_.empty(); });
      ASSERT_EQ(modes_.empty() ? "<none>" : modes_[0], "helper");
    }

    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir_.Path() + "/agents.db" + std::string(db::kSQLiteParams)});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    h_ = *h;
    store_ = std::make_unique<Store>(h_);
    ASSERT_FALSE(store_->Migrate());
    store_->SetTransportFunc([this](std::uint64_t, const std::string&) { return t_; });
    auto machine = store_->CreateMachine(ctx_, 7, "box", "127.0.0.1", sshd_->Port(), sshd_->Login(), "KEY");
    ASSERT_TRUE(machine.ok()) << machine.error().Text();
    auto p = store_->CreateProject(ctx_, 7, "p", {}, {});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto w = store_->CreateWorkspace(ctx_, 7, p->ID, "w", ws_, machine->ID);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    task_ = Session{.ProjectID = p->ID, .WorkspaceID = w->ID, .UserID = 7};
    ASSERT_FALSE(store_->CreateSession(ctx_, task_));
    rec_ = std::make_unique<ChangeRecorder>(*store_);
    shell_ = tools::NewRemoteShellTool(std::make_shared<remote::ShellProvider>("dev1", m_, 7, "box", ws_), nullptr,
                                       nullptr, nullptr);
  }
  void TearDown() override {
    rec_.reset();
    store_.reset();
    if (h_) h_.Close();
    if (m_) m_->Shutdown();
    if (sshd_ != nullptr) {
      sshd_->AsLogin("chmod -R u+w \"$HOME/changes remote ws\" 2>/dev/null; rm -rf \"$HOME/.brimel-agent\" "
                     "\"$HOME/changes remote ws\"");
    }
    unsetenv(remote::kHelperArtifactsEnv);
  }

  // The output of a command in the workspace on the machine, trimmed.
  std::string OnPeer(const std::string& line) { return sshd_->AsLogin("cd '" + ws_ + "' && " + line).out; }
  std::string PeerSum(const std::string& rel) { return OnPeer("sha256sum '" + rel + "'").substr(0, 64); }

  // One turn of the run engine with a single shell call.
  void ShellTurn(std::int64_t seq, const std::string& call, const std::string& command) {
    auto list = OpenSessionScope(ctx_, *store_, task_);
    ASSERT_TRUE(list.ok()) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    ASSERT_EQ((*list)[0].Root, nullptr) << "a machine's workspace has no local handle";
    const tools::Scope scope = tools::NewScope(nullptr, ws_, *list);
    rec_->ResetTurn(task_.ID);
    rec_->SyncTurnStart(ctx_, task_, scope);
    rec_->NoteShell(task_.ID, seq, call);
    agentcore::ToolRequest req;
    req.SessionID = task_.ID;
    req.WorkspacePath = ws_;
    req.Roots = *list;
    req.Args = json::Value{{"command", command}}.dump();
    auto out = shell_->Execute(ctx_, req);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->Text.rfind("exit=0\n", 0), 0u) << out->Text;
    rec_->ScanTurnEnd(ctx_, task_, scope);
  }
  std::map<std::string, AgentFileChange> ChangesByPath() {
    auto rows = h_.Find<AgentFileChange>("session_id = ?", {task_.ID}, {.order = "id"});
    EXPECT_TRUE(rows.ok());
    std::map<std::string, AgentFileChange> out;
    if (rows.ok())
      for (const auto& r : *rows) out[r.Path] = r;
    return out;
  }

  testsupport::TempDir cache_, dir_;
  std::shared_ptr<remote::Manager> m_;
  std::shared_ptr<remote::Transport> t_;
  std::string ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> modes_;
  db::DB h_;
  context::Context ctx_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ChangeRecorder> rec_;
  std::shared_ptr<tools::ShellTool> shell_;
  Session task_;
};

TEST_F(RemoteChanges, AShellTurnOnAMachineIsRecordedAndReverted) {
  OnPeer("printf 'one\\n' > keep.txt && printf 'bye\\n' > gone.txt && mkdir -p sub && printf 'same\\n' > sub/same.txt");
  ShellTurn(3, "call-1", "printf 'two\\n' > keep.txt; printf 'new\\n' > sub/made.txt; rm gone.txt");

  auto rows = ChangesByPath();
  ASSERT_EQ(rows.size(), 3u) << "the untouched file left no row";
  struct Want {
    std::string path, op, before, after;
  };
  const std::vector<Want> want = {
      {"keep.txt", "modified", "one\n", "two\n"},
      {"sub/made.txt", "created", "", "new\n"},
      {"gone.txt", "deleted", "bye\n", ""},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(rows.count(w.path));
    const AgentFileChange& r = rows[w.path];
    EXPECT_EQ(r.Op, w.op);
    EXPECT_EQ(r.Tool, "shell");
    EXPECT_EQ(r.Seq, 3);
    EXPECT_EQ(r.CallID, "call-1");
    EXPECT_EQ(r.BeforeHash, w.before.empty() ? "" : ChangeHash(w.before));
    EXPECT_EQ(r.AfterHash, w.after.empty() ? "" : ChangeHash(w.after));
    if (!w.after.empty()) {
      EXPECT_EQ(r.AfterHash, PeerSum(w.path)) << "the machine's own sha256sum";
    }
    for (const std::string* content : {&w.before, &w.after}) {
      if (content->empty()) continue;
      auto blob = store_->GetBlob(ctx_, ChangeHash(*content));
      ASSERT_TRUE(blob.ok() && blob->has_value());
      EXPECT_EQ(**blob, *content);
    }
  }

  // Written back through the transport.
  auto back = rec_->RevertChange(ctx_, task_, rows["keep.txt"].ID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Status, "reverted");
  EXPECT_EQ(PeerSum("keep.txt"), ChangeHash("one\n"));
  auto again = rec_->RevertChange(ctx_, task_, rows["gone.txt"].ID, false);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Status, "reverted");
  EXPECT_EQ(PeerSum("gone.txt"), ChangeHash("bye\n"));

  // The machine refuses the removal: the error names it, nothing is flagged.
  OnPeer("chmod a-w sub");
  auto refused = rec_->RevertChange(ctx_, task_, rows["sub/made.txt"].ID, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("rm sub/made.txt"), std::string::npos) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("Permission denied"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(PeerSum("sub/made.txt"), ChangeHash("new\n"));
  EXPECT_FALSE(ChangesByPath()["sub/made.txt"].Reverted);
  OnPeer("chmod u+w sub");
  auto removed = rec_->RevertChange(ctx_, task_, rows["sub/made.txt"].ID, false);
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_EQ(removed->Status, "reverted");
  EXPECT_EQ(OnPeer("test -e sub/made.txt && echo there || echo absent"), "absent");
  for (const auto& [path, row] : ChangesByPath()) EXPECT_TRUE(row.Reverted) << path;

  // The next turn starts from what the reverts left: nothing new to record.
  ShellTurn(5, "call-2", "cat keep.txt gone.txt > /dev/null");
  EXPECT_EQ(ChangesByPath().size(), 3u);
}

}  // namespace
}  // namespace agents
