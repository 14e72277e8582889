// The SSH client against a real OpenSSH server on loopback: the host key
// pin, the login, commands with input, output, exit codes, kills and caps,
// the keep-alive and a stopped peer.

#include "apps/agents/remote/ssh.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "apps/agents/remote/remote.hpp"
#include "apps/agents/sshd.hpp"
#include "global/format.hpp"

namespace agents::remote {
namespace {

using namespace std::chrono_literals;

class SshClientTest : public testsupport::SshdSuite {
 protected:
  DialOptions Options(const std::string& key) const {
    DialOptions o;
    o.Host = "127.0.0.1";
    o.Port = sshd_->Port();
    o.User = sshd_->Login();
    auto k = PrivateKey::Parse(key);
    EXPECT_TRUE(k.ok()) << k.error().Text();
    if (k.ok()) o.Key = *k;
    o.Pin = sshd_->HostFingerprint();
    return o;
  }
  std::shared_ptr<SshClient> Connect() {
    auto c = SshClient::Dial(context::Background(), Options(sshd_->ClientKey()));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

};

TEST_F(SshClientTest, UnpinnedHostKeyIsRefusedWithTheFingerprintSshKeygenPrints) {
  DialOptions o = Options(sshd_->ClientKey());
  o.Pin.clear();
  DialReport rep;
  auto c = SshClient::Dial(context::Background(), o, &rep);
  ASSERT_FALSE(c.ok());
  const std::string want = sshd_->HostFingerprint();
  ASSERT_EQ(want.rfind("SHA256:", 0), 0u) << want;
  const ErrHostKeyUnknown* hk = AsHostKeyUnknown(c.error());
  ASSERT_NE(hk, nullptr) << c.error().Text();
  EXPECT_EQ(hk->Fingerprint, want);
  EXPECT_EQ(rep.Presented, want);
  EXPECT_TRUE(rep.TcpConnected);
  EXPECT_EQ(c.error().Text(), "ssh: handshake failed: remote: host key not trusted (fingerprint " + want + ")");
}

TEST_F(SshClientTest, DialFailuresAreToldApart) {
  testsupport::RefusingLoopbackPort closed;
  struct Case {
    std::string name;
    std::function<void(DialOptions&)> change;
    std::function<void(const global::Error&, const DialReport&)> check;
  };
  const std::string fp = sshd_->HostFingerprint();
  const std::vector<Case> cases = {
      {"mismatch", [](DialOptions& o) { o.Pin = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
       [&](const global::Error& e, const DialReport& r) {
         EXPECT_EQ(e.Text(), global::Sprintf("ssh: handshake failed: remote: HOST KEY MISMATCH for 127.0.0.1:%d: pinned "
                                             "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, server presented %s — "
                                             "refusing (possible MITM)",
                                             sshd_->Port(), fp));
         EXPECT_TRUE(e.Is(ErrHostKeyMismatch));
         EXPECT_EQ(AsHostKeyUnknown(e), nullptr);
         EXPECT_EQ(r.Presented, fp);
       }},
      {"key not authorized", [&](DialOptions& o) { o.Key = *PrivateKey::Parse(sshd_->OtherKey()); },
       [&](const global::Error& e, const DialReport& r) {
         EXPECT_TRUE(e.Is(ErrAuthRefused)) << e.Text();
         EXPECT_TRUE(r.TcpConnected);
       }},
      {"closed port", [&](DialOptions& o) { o.Port = closed.Port(); },
       [&](const global::Error& e, const DialReport& r) {
         EXPECT_EQ(e.Text(), global::Sprintf("dial 127.0.0.1:%d: connect: Connection refused", closed.Port()));
         EXPECT_FALSE(r.TcpConnected);
         EXPECT_FALSE(e.Is(ErrAuthRefused));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DialOptions o = Options(sshd_->ClientKey());
    tc.change(o);
    DialReport rep;
    auto c = SshClient::Dial(context::Background(), o, &rep);
    ASSERT_FALSE(c.ok());
    tc.check(c.error(), rep);
  }
}

TEST_F(SshClientTest, MalformedKeysDoNotParse) {
  for (const std::string bad : {"", "not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PrivateKey::Parse(bad).ok());
  }
}

TEST_F(SshClientTest, BothKeyFormatsLogInAndRunCommands) {
  for (const std::string& key : {sshd_->ClientKey(), sshd_->PemKey()}) {
    SCOPED_TRACE(key.substr(0, 40));
    auto c = SshClient::Dial(context::Background(), Options(key));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    RunOutput r = (*c)->Run(context::Background(), "echo out; echo err >&2; id -un; exit 3");
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Stdout, "out\n" + sshd_->Login() + "\n");
    EXPECT_EQ(r.Stderr, "err\n");
  }
}

TEST_F(SshClientTest, InputAndLargeOutputArriveWhole) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  std::string input;
  for (std::uint32_t i = 0; i < 3u * 1024 * 1024; ++i) input.push_back(static_cast<char>((i * 7919u) % 251));
  RunOutput r = c->Run(context::Background(), "wc -c", &input);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Stdout, std::to_string(input.size()) + "\n");
  r = c->Run(context::Background(), "cat", &input);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Stdout.size(), input.size());
  EXPECT_TRUE(r.Stdout == input);
  // Without input the command reads end-of-file at once.
  r = c->Run(context::Background(), "cat; echo done");
  EXPECT_EQ(r.Stdout, "done\n");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST_F(SshClientTest, OutputAboveTheCapEndsTheCommand) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  RunOutput r = c->Run(context::Background(), "head -c 100000 /dev/zero", nullptr, 4096);
  EXPECT_TRUE(r.Err.Is(ErrOutputCap)) << r.Err.Text();
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_LE(r.Stdout.size(), 4096u);
  r = c->Run(context::Background(), "head -c 4096 /dev/zero", nullptr, 4096);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Stdout.size(), 4096u);
}

TEST_F(SshClientTest, AnEndedContextKillsTheProgram) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 300ms, clk::Real());
  const auto t0 = std::chrono::steady_clock::now();
  RunOutput r = c->Run(ctx, "echo started; exec sleep 77.25");
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r.Err.Is(global::errs::kDeadline)) << r.Err.Text();
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "started\n");
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = sshd_->AsLogin("pgrep -f 'sleep 77[.]25' >/dev/null && echo running || echo gone").out == "gone";
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the remote program outlived its kill; sshd: " << sshd_->Log();
  // The connection still serves.
  EXPECT_EQ(c->Run(context::Background(), "echo again").Stdout, "again\n");
}

TEST_F(SshClientTest, ConcurrentCommandsShareOneConnection) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  std::vector<std::future<RunOutput>> runs;
  for (int i = 0; i < 12; ++i)
    runs.push_back(std::async(std::launch::async, [c, i] {
      return c->Run(context::Background(), "sleep 0.2; seq 1 " + std::to_string(1000 * (i + 1)) + " | tail -1");
    }));
  for (int i = 0; i < 12; ++i) {
    RunOutput r = runs[i].get();
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Stdout, std::to_string(1000 * (i + 1)) + "\n");
  }
}

TEST_F(SshClientTest, KeepAliveNeedsAnAnsweringPeer) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  auto [ok_ctx, ok_cancel] = context::WithTimeout(context::Background(), 5s, clk::Real());
  EXPECT_FALSE(c->KeepAlive(ok_ctx));
  ok_cancel();
  ASSERT_GT(sshd_->SignalConnections(SIGSTOP), 0);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 700ms, clk::Real());
  global::Error err = c->KeepAlive(ctx);
  cancel();
  sshd_->SignalConnections(SIGCONT);
  EXPECT_TRUE(err.Is(global::errs::kDeadline)) << err.Text();
}

TEST_F(SshClientTest, ClosedClientRefusesWork) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Closed());
  c->Close();
  EXPECT_TRUE(c->Closed());
  RunOutput r = c->Run(context::Background(), "true");
  EXPECT_TRUE(r.Err.Is(ErrSessionOpen)) << r.Err.Text();
  EXPECT_EQ(r.ExitCode, -1);
}

}  // namespace
}  // namespace agents::remote
