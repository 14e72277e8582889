// The server's side of the agent-helper over a real OpenSSH server on
// loopback: the static helper started in a session and used through its
// transport, and small python3 stand-ins that misbehave in one way each
// (no hello, another protocol, wrong response numbers, refusals, slowness).

#include "apps/agents/remote/helper_client.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>

#include "apps/agents/loopback_machine.hpp"
#include "apps/agents/sshd.hpp"
#include "clk/clock.hpp"
#include "global/format.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace agents::remote {
namespace {

using namespace std::chrono_literals;

// A helper stand-in; MODE picks the one way it misbehaves.
constexpr const char* kFakeHelper = R"PY(#!/usr/bin/python3
import json, struct, sys, time
MODE = "@MODE@"
out, inp = sys.stdout.buffer, sys.stdin.buffer
def send(obj):
    b = json.dumps(obj).encode()
    out.write(struct.pack(">I", len(b)) + b)
    out.flush()
if MODE == "silent":
    inp.read()
    sys.exit(0)
send({"protocolVersion": 2 if MODE == "v2" else 1, "binaryVersion": "0.2.0"})
while True:
    h = inp.read(4)
    if len(h) < 4:
        break
    (n,) = struct.unpack(">I", h)
    req = json.loads(inp.read(n))
    if MODE == "wrongid":
        send({"id": req["id"] + 5, "ok": True})
    elif MODE == "refuse":
        send({"id": req["id"], "ok": False, "error": "  nope \n"})
    elif MODE == "slow":
        time.sleep(1.5)
        send({"id": req["id"], "ok": True, "result": {"op": req["op"], "id": req["id"]}})
)PY";

class HelperClientTest : public testsupport::SshdSuite {
 protected:
  std::shared_ptr<SshClient> Connect() {
    DialOptions o;
    o.Host = "127.0.0.1";
    o.Port = sshd_->Port();
    o.User = sshd_->Login();
    auto k = PrivateKey::Parse(sshd_->ClientKey());
    EXPECT_TRUE(k.ok());
    if (k.ok()) o.Key = *k;
    o.Pin = sshd_->HostFingerprint();
    auto c = SshClient::Dial(context::Background(), o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  // A home directory (with a space, so the start command must quote it)
  // whose helper is `program` (its bytes), owned by the login.
  std::string MakeHome(const std::string& name, const std::string& program) {
    const std::string home = sshd_->Home() + "/helper client " + name;
    sshd_->AsLogin("rm -rf '" + home + "'; mkdir -p '" + home + "/.brimel-agent'");
    const std::string path = home + "/.brimel-agent/helper";
    testsupport::WriteFile(path, program);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(chown(path.c_str(), sshd_->Uid(), static_cast<gid_t>(-1)), 0);
    homes_.push_back(home);
    return home;
  }
  std::string FakeHome(const std::string& mode) {
    std::string script = kFakeHelper;
    script.replace(script.find("@MODE@"), 6, mode);
    return MakeHome(mode, script);
  }
  void TearDown() override {
    for (const auto& h : homes_) sshd_->AsLogin("rm -rf '" + h + "'");
  }

  std::vector<std::string> homes_;
};

context::Context Within(clk::Duration d, std::vector<context::CancelFn>& keep) {
  auto [c, cancel] = context::WithTimeout(context::Background(), d, clk::Real());
  keep.push_back(cancel);
  return c;
}

TEST_F(HelperClientTest, TheStaticHelperServesTheTransportInLockstep) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string home = MakeHome("real", testsupport::ReadFile(AGENT_HELPER_PATH));
  std::vector<context::CancelFn> keep;
  auto h = StartHelper(Within(10s, keep), client, home);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ((*h)->NextID(), 0);
  auto t = (*h)->AsTransport();
  const std::string file = home + "/notes.txt";

  ASSERT_FALSE(t->WriteFile(file, "hello\nworld\n", 0640));
  auto data = t->ReadFile(file);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  EXPECT_EQ(*data, "hello\nworld\n");
  EXPECT_EQ(sshd_->AsLogin("stat -c %a '" + file + "'").out, "640");
  auto info = t->Stat(file);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Name, "notes.txt");
  EXPECT_EQ(info->Size, 12);
  EXPECT_FALSE(info->IsDir);

  auto missing = t->Stat(home + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().Text();
  auto outside = t->ReadFile("/etc/hostname");
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().Text().find("outside"), std::string::npos) << outside.error().Text();
  EXPECT_FALSE(outside.error().Is(ErrConnLost));
  EXPECT_FALSE((*h)->Closed()) << "a refusal must leave the helper in use";

  auto list = t->ListDir(home);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.Name);
  EXPECT_NE(std::find(names.begin(), names.end(), "notes.txt"), names.end());
  auto glob = t->Glob(home + "/*.txt");
  ASSERT_TRUE(glob.ok()) << glob.error().Text();
  EXPECT_EQ(*glob, std::vector<std::string>{file});
  auto none = t->Glob(home + "/*.nothing");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto grep = t->Grep("WOR", {home + "/notes.txt"}, GrepOptions{true, 0});
  ASSERT_TRUE(grep.ok()) << grep.error().Text();
  ASSERT_EQ(grep->size(), 1u);
  EXPECT_EQ((*grep)[0], (GrepMatch{file, 2, "world"}));
  auto snap = t->Snapshot({home}, false);
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  ASSERT_TRUE(snap->contains(file));
  const std::string digest = sshd_->AsLogin("sha256sum '" + file + "' | cut -d' ' -f1").out;
  EXPECT_EQ(snap->at(file).Sha256, digest);
  ExecResult ex = t->Exec("", home, {"sh", "-c", "echo \"$GREETING\"; pwd; exit 3"}, {"GREETING=hi there"}, 5);
  ASSERT_FALSE(ex.Err) << ex.Err.Text();
  EXPECT_EQ(ex.Output, "hi there\n" + home + "\n");
  EXPECT_EQ(ex.ExitCode, 3);
  // A command past its time-out is killed by the helper: exit code -1, no error.
  const auto t0 = std::chrono::steady_clock::now();
  ExecResult slow = t->Exec("", home, {"sleep", "30"}, {}, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(slow.Err) << slow.Err.Text();
  EXPECT_EQ(slow.ExitCode, -1);
  // One registration of the default scope, then one request per call.
  EXPECT_EQ((*h)->NextID(), 13);

  // A session's shell state needs its own scope first.
  ShellRunResult early = (*h)->ShellRun(Within(10s, keep), "s1", home, {"true"}, 5);
  EXPECT_TRUE(early.Err) << "run before the session's scope was registered";
  EXPECT_FALSE((*h)->Closed());
  ASSERT_FALSE((*h)->RegisterScope(Within(10s, keep), "s1", home, {home}));
  ASSERT_FALSE((*h)->ShellEnv(Within(10s, keep), "s1", "COLOUR", "teal", false));
  ShellRunResult run = (*h)->ShellRun(Within(10s, keep), "s1", home, {"sh", "-c", "echo $COLOUR"}, 5);
  ASSERT_FALSE(run.Err) << run.Err.Text();
  EXPECT_EQ(run.Output, "teal\n");
  EXPECT_EQ(run.ExitCode, 0);
  ASSERT_FALSE((*h)->ShellReset(Within(10s, keep), "s1"));
  run = (*h)->ShellRun(Within(10s, keep), "s1", home, {"sh", "-c", "echo \"[$COLOUR]\""}, 5);
  ASSERT_FALSE(run.Err) << run.Err.Text();
  EXPECT_EQ(run.Output, "[]\n");
  // A second registration of a known key sends nothing.
  const std::int64_t before = (*h)->NextID();
  ASSERT_FALSE((*h)->RegisterScope(Within(10s, keep), "s1", home, {home}));
  EXPECT_EQ((*h)->NextID(), before);

  (*h)->Close();
  EXPECT_TRUE((*h)->Closed());
  auto after = t->Stat(file);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrConnLost)) << after.error().Text();
}

TEST_F(HelperClientTest, StartsThatFailAreToldApart) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<context::CancelFn> keep;
  {
    SCOPED_TRACE("another protocol version");
    auto h = StartHelper(Within(10s, keep), client, FakeHome("v2"));
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(h.error().Is(ErrVersionSkew));
    EXPECT_EQ(h.error().Text(), "helper protocol version 2, server speaks 1 — redeploy needed");
  }
  {
    SCOPED_TRACE("no helper installed");
    auto h = StartHelper(Within(10s, keep), client, sshd_->Home() + "/no such home");
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Text().rfind("helper hello: ", 0), 0u) << h.error().Text();
    EXPECT_FALSE(h.error().Is(global::errs::kDeadline)) << "the ended output must not wait for the limit";
  }
  {
    SCOPED_TRACE("no hello: the limit is ten seconds on the given clock");
    clk::Fake fake;
    const std::string home = FakeHome("silent");
    const std::size_t timers = fake.PendingTimers();
    const context::Context outer = Within(20s, keep);
    auto start = std::async(std::launch::async, [&] { return StartHelper(outer, client, home, {}, fake); });
    for (int i = 0; i < 500 && fake.PendingTimers() == timers; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(fake.PendingTimers(), timers);
    fake.Advance(9s);
    EXPECT_EQ(start.wait_for(300ms), std::future_status::timeout) << "gave up before ten seconds";
    fake.Advance(1s);
    ASSERT_EQ(start.wait_for(5s), std::future_status::ready);
    auto h = start.get();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Text(), "helper hello: context deadline exceeded");
    EXPECT_TRUE(h.error().Is(global::errs::kDeadline));
    // Its session was closed: the stand-in reads end-of-file and ends.
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      gone = sshd_->AsLogin("pgrep -f '[h]elper client silent' >/dev/null && echo running || echo gone").out == "gone";
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the silent helper's session stayed open";
  }
}

TEST_F(HelperClientTest, AMisbehavingHelperIsAbandonedForGood) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<context::CancelFn> keep;
  {
    SCOPED_TRACE("a response out of step");
    auto h = StartHelper(Within(10s, keep), client, FakeHome("wrongid"));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    global::Error err = (*h)->Call(Within(10s, keep), "stat", R"({"path":"/x"})");
    EXPECT_TRUE(err.Is(ErrHelperGone)) << err.Text();
    EXPECT_TRUE((*h)->Closed());
    EXPECT_EQ((*h)->LastError().Text(), "response id 5, want 0");
    err = (*h)->Call(Within(10s, keep), "stat", R"({"path":"/x"})");
    EXPECT_TRUE(err.Is(ErrHelperGone)) << err.Text();
    EXPECT_EQ((*h)->NextID(), 1) << "an abandoned helper takes no more requests";
    auto ht = (*h)->AsTransport();
    auto st = ht->Stat("/x");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrConnLost)) << st.error().Text();
    auto* runner = dynamic_cast<ShellSessionRunner*>(ht.get());
    ASSERT_NE(runner, nullptr);
    ShellRunResult run = runner->ShellRun(Within(10s, keep), "s", "/", {"true"}, 5);
    EXPECT_TRUE(run.Err.Is(ErrConnLost)) << run.Err.Text();
    auto* releaser = dynamic_cast<ShellSessionReleaser*>(ht.get());
    ASSERT_NE(releaser, nullptr);
    EXPECT_FALSE(releaser->ReleaseShellSession(Within(10s, keep), "s")) << "releasing on a gone helper succeeds";
  }
  {
    SCOPED_TRACE("refusals come back trimmed and leave the helper in use");
    auto h = StartHelper(Within(10s, keep), client, FakeHome("refuse"));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    for (int i = 0; i < 2; ++i) {
      global::Error err = (*h)->Call(Within(10s, keep), "read", R"({"path":"/x"})");
      EXPECT_EQ(err.Text(), "nope");
      EXPECT_FALSE(err.Is(ErrHelperGone));
    }
    EXPECT_FALSE((*h)->Closed());
    EXPECT_EQ((*h)->NextID(), 2);
    auto st = (*h)->AsTransport()->Stat("/x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "nope") << "a refused registration reaches the caller unchanged";
  }
  {
    SCOPED_TRACE("a deadline inside the exchange abandons the process");
    auto h = StartHelper(Within(10s, keep), client, FakeHome("slow"));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    const auto t0 = std::chrono::steady_clock::now();
    global::Error err = (*h)->Call(Within(300ms, keep), "stat", "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
    EXPECT_TRUE(err.Is(ErrHelperGone)) << err.Text();
    EXPECT_TRUE((*h)->LastError().Is(global::errs::kDeadline)) << (*h)->LastError().Text();
  }
}

TEST_F(HelperClientTest, ADeadlinePassingInTheQueueLeavesTheProcessAlone) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<context::CancelFn> keep;
  auto h = StartHelper(Within(10s, keep), client, FakeHome("slow"));
  ASSERT_TRUE(h.ok()) << h.error().Text();
  const context::Context long_ctx = Within(10s, keep);
  auto first = std::async(std::launch::async, [&] {
    std::string result;
    global::Error err = (*h)->Call(long_ctx, "stat", "{}", &result);
    return std::make_pair(err, result);
  });
  for (int i = 0; i < 200 && (*h)->NextID() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*h)->NextID(), 1);
  global::Error queued = (*h)->Call(Within(300ms, keep), "list", "{}");
  EXPECT_TRUE(queued.Is(global::errs::kDeadline)) << queued.Text();
  EXPECT_FALSE((*h)->Closed());
  auto [err, result] = first.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(result, R"({"op": "stat", "id": 0})");
  // The queued call took no number; the next one is 1 and goes through.
  std::string next;
  ASSERT_FALSE((*h)->Call(Within(10s, keep), "glob", "{}", &next));
  EXPECT_EQ(next, R"({"op": "glob", "id": 1})");
}

// A manager over the loopback sshd whose dials set up the helper from the
// build's artifacts, recording what the connection reports.
class HelperDeployTest : public testsupport::SshdSuite {
 protected:
  struct Reported {
    std::string version, mode;
    bool operator==(const Reported&) const = default;
  };

  void SetUp() override {
    testsupport::SshdSuite::SetUp();
    if (IsSkipped()) return;
    setenv(kHelperArtifactsEnv, HELPER_ARTIFACTS_DIR, 1);
    sshd_->AsLogin("rm -rf \"$HOME/.brimel-agent\"");
    dir_ = sshd_->Home() + "/.brimel-agent";
  }
  void TearDown() override {
    if (m_) m_->Shutdown();
    if (sshd_ != nullptr) sshd_->AsLogin("rm -rf \"$HOME/.brimel-agent\" \"$HOME/.helper-deploy-test\"");
    unsetenv(kHelperArtifactsEnv);
  }

  std::shared_ptr<Transport> Start(bool enabled, bool auto_install) {
    const MachineConfig cfg = testsupport::LoopbackMachine(*sshd_, enabled, auto_install);
    m_ = std::make_unique<Manager>([cfg](const context::Context&, std::uint64_t, const std::string&) {
      return global::Result<MachineConfig>(cfg);
    });
    m_->SetHelperCacheDir(cache_.Path());
    m_->SetHelperSetup(EnsureHelper);
    m_->SetHelperStateSink([this](const context::Context&, std::uint64_t user, const std::string& machine,
                                  const std::string& version, const std::string& mode) {
      EXPECT_EQ(user, 7u);
      EXPECT_EQ(machine, "box");
      std::lock_guard lock(mu_);
      reports_.push_back({version, mode});
      cv_.notify_all();
      return global::Error{};
    });
    return m_->TransportFor(7, "box");
  }
  // The n-th report (1-based), waiting at most a minute for it.
  Reported WaitReport(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return reports_.size() >= n; });
    return reports_.size() >= n ? reports_[n - 1] : Reported{"<none>", "<none>"};
  }
  std::string OnPeer(const std::string& line) { return sshd_->AsLogin(line).out; }

  testsupport::TempDir cache_;
  std::unique_ptr<Manager> m_;
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reported> reports_;
};

TEST_F(HelperDeployTest, TheFirstDialDeploysAndAKilledHelperIsReplacedAfterTheRedial) {
  auto t = Start(true, true);
  ASSERT_EQ(WaitReport(1), (Reported{"0.2.0", "helper"}));
  const std::string versioned = dir_ + "/helper-0.2.0";
  EXPECT_EQ(OnPeer("stat -c %a '" + versioned + "'"), "755");
  EXPECT_EQ(OnPeer("readlink '" + dir_ + "/helper'"), versioned);
  EXPECT_TRUE(m_->HelperTransport(7, "box").second);
  const std::string stamp = OnPeer("stat -c %Y.%Z '" + versioned + "'");

  // The helper serves: its scope refuses what plain shell would read.
  auto outside = t->ReadFile("/etc/hostname");
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().Text().find("outside"), std::string::npos) << outside.error().Text();
  const std::string file = sshd_->Home() + "/.helper-deploy-test";
  ASSERT_FALSE(t->WriteFile(file, "kept", 0644));

  // A session's own scope and shell state, through the dispatching transport.
  std::vector<context::CancelFn> keep;
  auto* scopes = dynamic_cast<SessionScopeRegistrar*>(t.get());
  auto* runner = dynamic_cast<ShellSessionRunner*>(t.get());
  auto* releaser = dynamic_cast<ShellSessionReleaser*>(t.get());
  ASSERT_TRUE(scopes != nullptr && runner != nullptr && releaser != nullptr);
  ASSERT_FALSE(scopes->RegisterSessionScope(Within(10s, keep), "s9", sshd_->Home(), {sshd_->Home()}));
  ShellRunResult run = runner->ShellRun(Within(10s, keep), "s9", sshd_->Home(), {"cat", file}, 5);
  ASSERT_FALSE(run.Err) << run.Err.Text();
  EXPECT_EQ(run.Output, "kept");
  EXPECT_FALSE(releaser->ReleaseShellSession(Within(10s, keep), "s9"));

  const std::string pid = OnPeer("pgrep -u \"$(id -u)\" -f \"^$HOME/[.]brimel-agent/helper --serve\"");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(pid.find('\n'), std::string::npos) << "more than one helper runs: " << pid;
  sshd_->AsLogin("kill -9 " + pid);
  auto lost = t->ReadFile(file);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(ErrConnLost)) << lost.error().Text();

  // The connection is dialled again and a new helper started; the
  // installed one is current, so nothing is uploaded.
  ASSERT_EQ(WaitReport(2), (Reported{"0.2.0", "helper"}));
  EXPECT_EQ(OnPeer("stat -c %Y.%Z '" + versioned + "'"), stamp);
  const std::string again = OnPeer("pgrep -u \"$(id -u)\" -f \"^$HOME/[.]brimel-agent/helper --serve\"");
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, pid);
  auto back = t->ReadFile(file);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, "kept");
}

// After the helper dies the connection is offline until the redial, then on
// plain shell while no helper runs: the listener is held for the first, and
// the helper on the machine is swapped for one that never says hello for
// the second.
TEST_F(HelperDeployTest, AKilledHelperLeavesOfflineThenPlainShellUntilANewOneRuns) {
  auto t = Start(true, true);
  ASSERT_EQ(WaitReport(1), (Reported{"0.2.0", "helper"}));
  const std::string pid = OnPeer("pgrep -u \"$(id -u)\" -f \"^$HOME/[.]brimel-agent/helper --serve\"");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(pid.find('\n'), std::string::npos) << pid;
  const std::string mute = dir_ + "/helper-mute";
  sshd_->AsLogin("printf '#!/bin/sh\\n[ \"$1\" = --version ] && { echo 0.2.0; exit 0; }\\nexec cat >/dev/null\\n' > '" +
                 mute + "' && chmod 755 '" + mute + "' && ln -sfn '" + mute + "' '" + dir_ + "/helper'");
  ASSERT_TRUE(sshd_->SignalListener(SIGSTOP));
  struct Resume {
    testsupport::Sshd* s;
    ~Resume() { s->SignalListener(SIGCONT); }
  } resume{sshd_};
  sshd_->AsLogin("kill -9 " + pid);
  auto lost = t->Stat(sshd_->Home());
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(ErrConnLost)) << lost.error().Text();
  auto offline = t->Stat(sshd_->Home());
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(offline.error().Is(ErrOffline)) << offline.error().Text();
  EXPECT_FALSE(m_->HelperTransport(7, "box").second);

  ASSERT_TRUE(sshd_->SignalListener(SIGCONT));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!m_->Status(7, "box").Online && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(m_->Status(7, "box").Online);
  // Plain shell reads what the helper's scope refuses.
  auto plain = t->ReadFile("/etc/hostname");
  EXPECT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_FALSE(m_->HelperTransport(7, "box").second);
  ASSERT_EQ(WaitReport(2), (Reported{"", "exec-fallback"})) << "the mute helper never says hello";
}

TEST_F(HelperDeployTest, ARemovedHelperIsInstalledAgainByTheNextDial) {
  Start(true, true);
  ASSERT_EQ(WaitReport(1), (Reported{"0.2.0", "helper"}));
  std::vector<context::CancelFn> keep;
  ASSERT_FALSE(m_->RemoveHelper(Within(30s, keep), 7, "box"));
  ASSERT_EQ(WaitReport(2), (Reported{"", ""}));
  ASSERT_EQ(WaitReport(3), (Reported{"0.2.0", "helper"}));
  EXPECT_EQ(OnPeer("readlink '" + dir_ + "/helper'"), dir_ + "/helper-0.2.0");
  EXPECT_EQ(OnPeer("stat -c %a '" + dir_ + "/helper-0.2.0'"), "755");
  EXPECT_TRUE(m_->HelperTransport(7, "box").second);
}

TEST_F(HelperDeployTest, WhatTheMachineAllowsDecidesBetweenHelperAndPlainShell) {
  struct Case {
    std::string name;
    bool enabled, auto_install;
    std::string installed;  // version of an installed stand-in; empty: none
    Reported want;
    std::string logged;  // the warning's cause; empty: the deployed line
  };
  const std::vector<Case> cases = {
      {"helper off", false, true, "", {"", "exec-fallback"}, "helper disabled for this machine"},
      {"auto-install off, nothing installed", true, false, "", {"", "exec-fallback"},
       "auto-install disabled (probed version \"\")"},
      {"auto-install off, an older helper", true, false, "0.1.0", {"", "exec-fallback"},
       "auto-install disabled (probed version \"0.1.0\")"},
      {"an older helper is replaced", true, true, "0.1.0", {"0.2.0", "helper"}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    {
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    if (!tc.installed.empty()) {
      const std::string old = dir_ + "/helper-" + tc.installed;
      sshd_->AsLogin("mkdir -p '" + dir_ + "' && printf '#!/bin/sh\\necho " + tc.installed + "\\n' > '" + old +
                     "' && chmod 755 '" + old + "' && ln -sfn '" + old + "' '" + dir_ + "/helper'");
      ASSERT_EQ(OnPeer("'" + dir_ + "/helper' --version"), tc.installed);
    }
    testing::internal::CaptureStderr();
    auto t = Start(tc.enabled, tc.auto_install);
    const Reported got = WaitReport(1);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got, tc.want);
    const std::string line = tc.logged.empty() ? "[agents] helper 0.2.0 deployed (linux/amd64)"
                                               : "[agents] helper on 7@box degraded to exec-fallback: " + tc.logged;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const bool helper = tc.want.mode == "helper";
    EXPECT_EQ(m_->HelperTransport(7, "box").second, helper);
    // Plain shell knows no scope; the helper keeps to the home directory.
    auto r = t->ReadFile("/etc/hostname");
    EXPECT_EQ(r.ok(), !helper) << (r.ok() ? *r : r.error().Text());
    std::vector<context::CancelFn> keep;
    auto* scopes = dynamic_cast<SessionScopeRegistrar*>(t.get());
    auto* runner = dynamic_cast<ShellSessionRunner*>(t.get());
    ASSERT_TRUE(scopes != nullptr && runner != nullptr);
    EXPECT_FALSE(scopes->RegisterSessionScope(Within(10s, keep), "s1", "/tmp", {"/tmp"}));
    ShellRunResult run = runner->ShellRun(Within(10s, keep), "s1", "/tmp", {"pwd"}, 5);
    if (helper) {
      EXPECT_FALSE(run.Err) << run.Err.Text();
      EXPECT_EQ(run.Output, "/tmp\n");
    } else {
      EXPECT_TRUE(run.Err.Is(ErrOffline)) << "a shell state needs the helper: " << run.Err.Text();
    }
    if (!tc.installed.empty()) {
      const std::string old = dir_ + "/helper-" + tc.installed;
      EXPECT_EQ(OnPeer("test -f '" + old + "' && echo kept"), "kept") << "older versions stay";
      EXPECT_EQ(OnPeer("readlink '" + dir_ + "/helper'"), helper ? dir_ + "/helper-0.2.0" : old);
    } else if (!helper) {
      EXPECT_EQ(OnPeer("test -e '" + dir_ + "' && echo present || echo absent"), "absent");
    }
  }
}

}  // namespace
}  // namespace agents::remote
