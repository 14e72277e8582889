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

// Reads until the stream's output ends, within `limit`.
std::string ReadToEnd(SshStream& s, clk::Duration limit, global::Error* err) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), limit, clk::Real());
  std::string out;
  char buf[7000];
  for (;;) {
    auto n = s.Read(ctx, buf, sizeof buf);
    if (!n.ok()) {
      *err = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  cancel();
  return out;
}

TEST_F(SshClientTest, StreamCarriesInputAndOutputWholeBothWaysAtOnce) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  auto s = c->Start(context::Background(), "echo noise >&2; cat");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // More than the stream's buffer and the peer's window together, so the
  // writer only finishes while the reader makes room.
  std::string input;
  for (std::uint32_t i = 0; i < 5u * 1024 * 1024; ++i) input.push_back(static_cast<char>((i * 7919u) % 251));
  auto writer = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s, clk::Real());
    global::Error err;
    for (std::size_t off = 0; off < input.size() && !err; off += 300000)
      err = (*s)->Write(ctx, std::string_view(input).substr(off, 300000));
    cancel();
    return err;
  });
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s, clk::Real());
  std::string got;
  char buf[65536];
  while (got.size() < input.size()) {
    auto n = (*s)->Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  cancel();
  global::Error werr = writer.get();
  EXPECT_FALSE(werr) << werr.Text();
  EXPECT_EQ(got.size(), input.size());
  EXPECT_TRUE(got == input) << "standard error or reordered bytes in the output";
}

TEST_F(SshClientTest, StreamReadWaitsNoLongerThanItsContext) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  auto s = c->Start(context::Background(), "cat");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 300ms, clk::Real());
  const auto t0 = std::chrono::steady_clock::now();
  char buf[16];
  auto n = (*s)->Read(ctx, buf, sizeof buf);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(global::errs::kDeadline)) << n.error().Text();
  // The stream is still whole: the next exchange goes through.
  auto [ctx2, cancel2] = context::WithTimeout(context::Background(), 10s, clk::Real());
  ASSERT_FALSE((*s)->Write(ctx2, "ping\n"));
  std::string got;
  while (got.size() < 5) {
    auto m = (*s)->Read(ctx2, buf, sizeof buf);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    got.append(buf, *m);
  }
  cancel2();
  EXPECT_EQ(got, "ping\n");
}

TEST_F(SshClientTest, StreamEndsAreToldApart) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  {
    SCOPED_TRACE("the program ends: its output, then the end, then writes fail");
    auto s = c->Start(context::Background(), "printf 'abc'; echo err >&2; exit 4");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    global::Error err;
    EXPECT_EQ(ReadToEnd(**s, 10s, &err), "abc");
    EXPECT_FALSE(err) << err.Text();
    global::Error w = (*s)->Write(context::Background(), "late");
    EXPECT_TRUE(w.Is(ErrStreamClosed)) << w.Text();
  }
  {
    SCOPED_TRACE("a program that is over before the starter wakes still started");
    // Several commands that end at once make it likely that the I/O thread
    // sees the end in the same pass that started the command.
    for (int i = 0; i < 20; ++i) {
      auto s = c->Start(context::Background(), "echo gone");
      ASSERT_TRUE(s.ok()) << "start " << i << ": " << s.error().Text();
      global::Error err;
      EXPECT_EQ(ReadToEnd(**s, 10s, &err), "gone\n");
      EXPECT_FALSE(err) << err.Text();
    }
  }
  {
    SCOPED_TRACE("closing sends end-of-file to the program and ends the stream here");
    const std::string mark = sshd_->Home() + "/.stream-close-test";
    sshd_->AsLogin("rm -f '" + mark + "'");
    auto s = c->Start(context::Background(), "cat > '" + mark + ".part' && mv '" + mark + ".part' '" + mark + "'");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Write(context::Background(), "hello"));
    (*s)->Close();
    char buf[4];
    auto n = (*s)->Read(context::Background(), buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().Is(ErrStreamClosed)) << n.error().Text();
    std::string content;
    for (int i = 0; i < 50 && content != "hello"; ++i) {
      content = sshd_->AsLogin("cat '" + mark + "' 2>/dev/null").out;
      if (content != "hello") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(content, "hello");
    sshd_->AsLogin("rm -f '" + mark + "'");
  }
  {
    SCOPED_TRACE("the connection closes: a waiting reader fails at once, not at its deadline");
    auto other = Connect();
    ASSERT_NE(other, nullptr);
    auto s = other->Start(context::Background(), "cat");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 20s, clk::Real());
    auto reader = std::async(std::launch::async, [&] {
      char buf[4];
      return (*s)->Read(ctx, buf, sizeof buf);
    });
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    other->Close();
    auto n = reader.get();
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_FALSE(n.ok());
    EXPECT_FALSE(n.error().Is(global::errs::kDeadline)) << n.error().Text();
    EXPECT_TRUE(n.error().Is(ErrNoExitStatus)) << n.error().Text();
  }
  {
    SCOPED_TRACE("a start whose context ended gives the context's error");
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    auto s = c->Start(ctx, "cat");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(global::errs::kCanceled)) << s.error().Text();
  }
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
  auto s = c->Start(context::Background(), "cat");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrSessionOpen)) << s.error().Text();
}

}  // namespace
}  // namespace agents::remote
