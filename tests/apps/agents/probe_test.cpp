// The machine check against the loopback sshd: every status, the presented
// fingerprint, the write test and the tool versions.

#include "apps/agents/remote/probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/agents/sshd.hpp"
#include "global/format.hpp"

namespace agents::remote {
namespace {

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    sshd_ = testsupport::Sshd::Start(&why).release();
    bare_ = testsupport::Sshd::Start(&why, /*hide_tools=*/true).release();
    if (sshd_ == nullptr || bare_ == nullptr) why_ = why;
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete bare_;
    sshd_ = bare_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr || bare_ == nullptr) GTEST_SKIP() << "no loopback sshd: " << why_;
  }
  static MachineConfig Config(const testsupport::Sshd& d) {
    return MachineConfig{.Host = "127.0.0.1",
                         .Port = d.Port(),
                         .User = d.Login(),
                         .PrivateKey = d.ClientKey(),
                         .KnownFingerprint = d.HostFingerprint()};
  }
  static testsupport::Sshd* sshd_;
  static testsupport::Sshd* bare_;
  static std::string why_;
};

testsupport::Sshd* ProbeTest::sshd_ = nullptr;
testsupport::Sshd* ProbeTest::bare_ = nullptr;
std::string ProbeTest::why_;

TEST_F(ProbeTest, EveryFailureIsAStatus) {
  testsupport::RefusingLoopbackPort closed;
  const std::string fp = sshd_->HostFingerprint();
  const std::string wrong_pin = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  struct Case {
    std::string name;
    std::function<void(MachineConfig&)> change;
    std::string status, fingerprint, error;
    bool latency;
  };
  const std::vector<Case> cases = {
      {"no pin", [](MachineConfig& m) { m.KnownFingerprint.clear(); }, kStatusHostKeyUnknown, fp, "", true},
      {"other pin", [&](MachineConfig& m) { m.KnownFingerprint = wrong_pin; }, kStatusHostKeyMismatch, fp,
       global::Sprintf("ssh: handshake failed: remote: HOST KEY MISMATCH for 127.0.0.1:%d: pinned %s, server presented "
                       "%s — refusing (possible MITM)",
                       sshd_->Port(), wrong_pin, fp),
       true},
      {"other key", [&](MachineConfig& m) { m.PrivateKey = sshd_->OtherKey(); }, kStatusAuthFailed, "",
       "authentication rejected (check the private key)", true},
      {"closed port", [&](MachineConfig& m) { m.Port = closed.Port(); }, kStatusUnreachable, "",
       global::Sprintf("dial 127.0.0.1:%d: connect: Connection refused", closed.Port()), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MachineConfig cfg = Config(*sshd_);
    tc.change(cfg);
    TestResult r = Probe(context::Background(), cfg);
    EXPECT_EQ(r.Status, tc.status);
    EXPECT_EQ(r.Fingerprint, tc.fingerprint);
    EXPECT_EQ(r.Error, tc.error);
    EXPECT_FALSE(r.WriteProbe);
    EXPECT_EQ(r.Uname, "");
    if (!tc.latency) EXPECT_EQ(r.LatencyMs, 0);
    json::Value j = ToJSON(r);
    EXPECT_EQ(j.contains("fingerprint"), !tc.fingerprint.empty());
    EXPECT_EQ(j.contains("error"), !tc.error.empty());
  }
  MachineConfig bad = Config(*sshd_);
  bad.PrivateKey = "garbage";
  TestResult r = Probe(context::Background(), bad);
  EXPECT_EQ(r.Status, kStatusError);
  EXPECT_EQ(r.Error.rfind("invalid private key: ", 0), 0u) << r.Error;
  EXPECT_EQ(r.LatencyMs, 0);
  EXPECT_EQ(r.Fingerprint, "");
}

TEST_F(ProbeTest, TrustedMachineReportsItsTools) {
  TestResult r = Probe(context::Background(), Config(*sshd_));
  ASSERT_EQ(r.Status, kStatusOK) << r.Error;
  EXPECT_TRUE(r.WriteProbe);
  EXPECT_EQ(r.Fingerprint, sshd_->HostFingerprint());
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Uname, testsupport::RunProcess({"/usr/bin/uname", "-srm"}).out);
  EXPECT_EQ(r.RgVersion, sshd_->AsLogin("rg --version | head -1").out);
  EXPECT_EQ(r.GitVersion, sshd_->AsLogin("command -v git >/dev/null && git --version").out);
  EXPECT_FALSE(r.RgVersion.empty());
  // The write test left nothing but the helper directory behind.
  EXPECT_EQ(sshd_->AsLogin("ls -A \"$HOME/.brimel-agent\" | grep -c probe- || true").out, "0");
  json::Value j = ToJSON(r);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["writeProbe"], true);
  EXPECT_EQ(j["uname"], r.Uname);
}

TEST_F(ProbeTest, MachineWithoutToolsAnswersOnlyUname) {
  TestResult r = Probe(context::Background(), Config(*bare_));
  ASSERT_EQ(r.Status, kStatusOK) << r.Error;
  json::Value j = ToJSON(r);
  for (const char* k : {"goVersion", "nodeVersion", "gitVersion", "rgVersion", "error"}) EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_FALSE(r.Uname.empty());
}

TEST_F(ProbeTest, ReadOnlyHomeFailsTheWriteTest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the test login's home read-only";
  const std::string home = sshd_->Home();
  struct stat before {};
  ASSERT_EQ(stat(home.c_str(), &before), 0);
  sshd_->AsLogin("rm -rf \"$HOME/.brimel-agent\"");
  ASSERT_EQ(chmod(home.c_str(), 0555), 0);
  TestResult r = Probe(context::Background(), Config(*sshd_));
  chmod(home.c_str(), before.st_mode & 07777);
  EXPECT_EQ(r.Status, kStatusError);
  EXPECT_EQ(r.Error, "write probe failed (exit 1): <nil>");
  EXPECT_FALSE(r.WriteProbe);
  EXPECT_EQ(r.Uname, "");
  EXPECT_EQ(r.Fingerprint, sshd_->HostFingerprint());
}

}  // namespace
}  // namespace agents::remote
