// The connection manager on an injected clock: back-off, records per user,
// idle eviction, the host-key pin, deleted machines, keep-alive drops, and
// real connections to the loopback sshd.

#include "apps/agents/remote/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "apps/agents/sshd.hpp"
#include "global/format.hpp"
#include "support/fake_clock_wait.hpp"
#include "support/wait_until.hpp"

namespace agents::remote {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

TEST(RemoteBackoff, DoublesFromHalfASecondUpToThirtySeconds) {
  const std::vector<clk::Duration> want = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  clk::Duration b{};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    b = NextBackoff(b);
    EXPECT_EQ(b, want[i]);
  }
  EXPECT_EQ(NextBackoff(clk::Duration{}), 500ms);
}

// A lookup that fails until told otherwise, counting its calls per user.
struct CountingLookup {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::map<std::uint64_t, int> per_user;
  global::Error err = global::Error::New("lookup down");
  LookupFunc Func() {
    return [this](const context::Context&, std::uint64_t user, const std::string&) -> global::Result<MachineConfig> {
      {
        std::lock_guard lock(mu);
        ++per_user[user];
        ++calls;
      }
      std::lock_guard lock(mu);
      return err;
    };
  }
};

TEST(RemoteManager, DialLoopWaitsTheBackOffOnTheClock) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  CountingLookup lookup;
  Manager m(lookup.Func(), fake);
  m.TransportFor(1, "m1");
  m.TransportFor(1, "m1");  // one loop only
  const std::vector<clk::Duration> waits = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  ASSERT_TRUE(WaitUntil([&] { return lookup.calls == 1 && fake.Sleepers() == 1; }));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    fake.Advance(waits[i] - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lookup.calls, static_cast<int>(i + 1)) << "dialled before the back-off ended";
    fake.Advance(1ms);
    ASSERT_TRUE(WaitUntil([&] { return lookup.calls == static_cast<int>(i + 2) && fake.Sleepers() == 1; }));
  }
  StatusSnapshot s = m.Status(1, "m1");
  EXPECT_TRUE(s.Dialing);
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastError, "lookup down");
  EXPECT_EQ(m.Size(), 1u);
}

TEST(RemoteManager, ShutdownReturnsOnceNoTaskHoldsARecord) {
  clk::Fake fake;
  CountingLookup lookup;
  Manager m(lookup.Func(), fake);
  m.TransportFor(1, "m1");
  // The dial loop waits out its back-off, holding the record.
  ASSERT_TRUE(WaitUntil([&] { return lookup.calls == 1 && fake.Sleepers() == 1; }));
  std::weak_ptr<Conn> record = m.ConnFor(1, "m1");
  m.Shutdown();
  EXPECT_TRUE(record.expired()) << "a task of the manager still holds the record";
  EXPECT_EQ(fake.Sleepers(), 0u);
}

TEST(RemoteManager, OneMachineUnderTwoUsersIsTwoRecords) {
  clk::Fake fake;
  CountingLookup lookup;
  Manager m(lookup.Func(), fake);
  EXPECT_EQ(m.Status(7, "m"), StatusSnapshot{});
  EXPECT_EQ(m.Size(), 0u) << "Status created a record";
  m.TransportFor(7, "m");
  m.TransportFor(8, "m");
  EXPECT_EQ(m.Size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return lookup.calls == 2; }));
  std::lock_guard lock(lookup.mu);
  EXPECT_EQ(lookup.per_user[7], 1);
  EXPECT_EQ(lookup.per_user[8], 1);
}

TEST(RemoteManager, IdleRecordsGoAtTenMinutesNotBefore) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  CountingLookup lookup;
  Manager m(lookup.Func(), fake);
  m.ConnFor(1, "old");
  fake.Advance(1s);
  m.ConnFor(1, "young");
  for (int i = 0; i < 9; ++i) fake.Advance(60s - (i == 0 ? 1s : 0s));
  // At the sweep of minute 9 both stay.
  EXPECT_EQ(m.Size(), 2u);
  fake.Advance(60s);  // minute 10: "old" is 10:00 idle, "young" 9:59
  EXPECT_EQ(m.Status(1, "young"), StatusSnapshot{});
  EXPECT_EQ(m.Size(), 1u);
  std::shared_ptr<Conn> young = m.ConnFor(1, "young");
  EXPECT_EQ(m.Size(), 1u) << "the young record was evicted";
  // Use moves the idle time.
  fake.Advance(50s);
  EXPECT_FALSE(young->ClientForOp().ok());
  fake.Advance(60s);  // 11:00 since creation, 1:00 since use
  EXPECT_EQ(m.Size(), 1u);
  for (int i = 0; i < 9; ++i) fake.Advance(60s);
  EXPECT_EQ(m.Size(), 0u);
  // A transport of an evicted record keeps answering offline.
  EXPECT_TRUE(young->ClientForOp().error().Is(ErrOffline));
}

TEST(RemoteManager, DeletedMachineEndsItsDialLoop) {
  clk::Fake fake;
  CountingLookup lookup;
  Manager m(lookup.Func(), fake);
  m.TransportFor(3, "gone");
  ASSERT_TRUE(WaitUntil([&] { return fake.Sleepers() == 1; }));
  {
    std::lock_guard lock(lookup.mu);
    lookup.err = global::Errorf("get machine: %w", global::errs::kNotFound);
  }
  fake.Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return m.Size() == 0; }));
  const int calls = lookup.calls;
  fake.Advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lookup.calls, calls);
  EXPECT_EQ(fake.Sleepers(), 0u);
}

class RemoteManagerSshd : public testsupport::SshdSuite {
 protected:
  LookupFunc Lookup(std::string pin) {
    return [this, pin](const context::Context&, std::uint64_t, const std::string&) -> global::Result<MachineConfig> {
      ++lookups_;
      return MachineConfig{.Host = "127.0.0.1",
                           .Port = sshd_->Port(),
                           .User = sshd_->Login(),
                           .PrivateKey = sshd_->ClientKey(),
                           .KnownFingerprint = pin};
    };
  }
  std::atomic<int> lookups_{0};
};

TEST_F(RemoteManagerSshd, UnpinnedMachineStaysOfflineWithTheFingerprint) {
  clk::Fake fake;
  Manager m(Lookup(""), fake);
  auto t = m.TransportFor(1, "m");
  auto early = t->Stat(".");
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(ErrOffline) || AsHostKeyUnknown(early.error()) != nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !m.Status(1, "m").LastError.empty(); }));
  const std::string fp = sshd_->HostFingerprint();
  StatusSnapshot s = m.Status(1, "m");
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastError, "ssh: handshake failed: remote: host key not trusted (fingerprint " + fp + ")");
  auto r = t->Stat(".");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(AsHostKeyUnknown(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(AsHostKeyUnknown(r.error())->Fingerprint, fp);
}

TEST_F(RemoteManagerSshd, PinnedMachineConnectsAndServesOperations) {
  clk::Fake fake;
  Manager m(Lookup(sshd_->HostFingerprint()), fake);
  auto t = m.TransportFor(1, "m");
  ASSERT_TRUE(WaitUntil([&] { return m.Status(1, "m").Online; })) << m.Status(1, "m").LastError;
  StatusSnapshot s = m.Status(1, "m");
  EXPECT_FALSE(s.Dialing);
  EXPECT_EQ(s.LastError, "");
  auto st = t->Stat(sshd_->Home());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(st->IsDir);
  // A stale client changes nothing and starts no dial.
  auto conn = m.ConnFor(1, "m");
  const int before = lookups_;
  auto other = SshClient::Dial(context::Background(), DialOptions{.Host = "127.0.0.1",
                                                                  .Port = sshd_->Port(),
                                                                  .User = sshd_->Login(),
                                                                  .Key = *PrivateKey::Parse(sshd_->ClientKey()),
                                                                  .Pin = sshd_->HostFingerprint()});
  ASSERT_TRUE(other.ok());
  conn->MarkDead(*other, "stale");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m.Status(1, "m").Online);
  EXPECT_EQ(lookups_, before);
  // ripgrep is probed once per record.
  auto rg1 = conn->RipgrepVersion();
  auto rg2 = conn->RipgrepVersion();
  EXPECT_EQ(rg1, rg2);
  EXPECT_EQ(rg1.second, rg1.first.rfind("ripgrep ", 0) == 0) << rg1.first;
}

TEST_F(RemoteManagerSshd, StoppedPeerIsDroppedAfterTenSecondsAndRedialledAtOnce) {
  clk::Fake fake;
  Manager m(Lookup(sshd_->HostFingerprint()), fake);
  m.TransportFor(1, "m");
  ASSERT_TRUE(WaitUntil([&] { return m.Status(1, "m").Online; })) << m.Status(1, "m").LastError;
  auto conn = m.ConnFor(1, "m");
  auto first = conn->ClientForOp();
  ASSERT_TRUE(first.ok());
  // A command first, so that the server's per-connection process after
  // the login exists before it is stopped.
  ASSERT_EQ(conn->Run(context::Background(), nullptr, "echo up").Output, "up\n");
  ASSERT_GT(sshd_->SignalConnections(SIGSTOP), 0);
  struct Resume {
    testsupport::Sshd* d;
    ~Resume() { d->SignalConnections(SIGCONT); }
  } resume{sshd_};
  const std::size_t timers = fake.PendingTimers();
  ASSERT_TRUE(WaitUntil([&] { return fake.Sleepers() >= 1; }));  // the keep-alive task
  fake.Advance(30s);
  ASSERT_TRUE(testsupport::WaitForTimers(fake, timers + 1));  // its 10-second limit
  fake.Advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m.Status(1, "m").Online) << "dropped before 10 s";
  const int before = lookups_;
  fake.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return lookups_ > before; }, 3s))
      << "no redial; status " << m.Status(1, "m").Online << m.Status(1, "m").Dialing << " timers " << fake.PendingTimers()
      << " sleepers " << fake.Sleepers() << " closed " << (*first)->Closed();
  sshd_->SignalConnections(SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return m.Status(1, "m").Online; })) << m.Status(1, "m").LastError;
  auto second = conn->ClientForOp();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE((*first)->Closed());
}

TEST_F(RemoteManagerSshd, ShutdownHaltsEveryRecord) {
  clk::Fake fake;
  Manager m(Lookup(sshd_->HostFingerprint()), fake);
  auto t = m.TransportFor(1, "a");
  m.TransportFor(2, "b");
  ASSERT_TRUE(WaitUntil([&] { return m.Status(1, "a").Online && m.Status(2, "b").Online; }));
  m.Shutdown();
  EXPECT_EQ(m.Size(), 0u);
  auto r = t->Stat(".");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrOffline)) << r.error().Text();
  m.TransportFor(1, "a");
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace agents::remote
