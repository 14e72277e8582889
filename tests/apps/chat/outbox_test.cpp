// The outbox on both databases: entries live six hours and then fail their
// still-pending messages, a flush touches only the user's channel entries
// of its server and settles each by what became of its row, and every
// flush is paced by one bucket of 20 a second with bursts of 40.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/records.hpp"
#include "clk/clock.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

class ChatOutbox : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }

  std::uint64_t AddMessage(const std::string& status, std::optional<std::int64_t> host_seq = std::nullopt) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = "srv", .ChannelID = "ch", .SenderPubkey = "ed25519_me", .Seq = ++seq_,
                  .Kind = "message", .Body = "{}", .SentAt = now, .Status = status, .HostSeq = host_seq,
                  .CreatedAt = now, .UpdatedAt = now};
    EXPECT_FALSE(h_.Insert(m));
    return m.ID;
  }

  ChatOutboxEntry Queue(std::uint64_t user, const std::string& server, std::uint64_t msg, bool dm = false) {
    ChatOutboxEntry e{.UserID = user, .ServerID = server, .ChannelID = "ch", .MsgID = msg, .IsDM = dm,
                      .EnvelopeID = "env" + std::to_string(++seq_), .Kind = "message", .Payload = "p",
                      .ClientSeq = seq_, .SenderPubkey = "ed25519_me"};
    EXPECT_FALSE(QueueOutbox(h_, e));
    return e;
  }

  std::string Status(std::uint64_t id) {
    auto m = h_.First<ChatMessage>("id = ?", {id});
    return m.ok() ? m->Status : "<gone>";
  }
  std::int64_t Entries(const std::string& where = "1 = 1", const db::Args& args = {}) {
    auto n = h_.Count<ChatOutboxEntry>(where, args);
    return n.ok() ? *n : -1;
  }

  std::int64_t seq_ = 0;
};

TEST_P(ChatOutbox, AnEntryLivesSixHoursThenFailsItsPendingMessageAndGoes) {
  const std::uint64_t pending = AddMessage("pending");
  const std::uint64_t delivered = AddMessage("delivered");
  ChatOutboxEntry a = Queue(1, "srv", pending);
  ChatOutboxEntry b = Queue(1, "srv", delivered);
  auto stored = h_.First<ChatOutboxEntry>("id = ?", {a.ID});
  auto last = h_.First<ChatOutboxEntry>("id = ?", {b.ID});
  ASSERT_TRUE(stored.ok() && last.ok());
  EXPECT_EQ(stored->ExpiresAt.Sub(stored->CreatedAt), std::chrono::hours(6));

  std::vector<std::string> told;
  auto notice = [&](std::uint64_t uid, const std::string& server, const std::string& channel) {
    told.push_back(std::to_string(uid) + "/" + server + "/" + channel);
  };
  auto early = SweepExpiredOutbox(h_, stored->ExpiresAt.Add(-std::chrono::seconds(1)), notice);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, 0);
  EXPECT_EQ(Status(pending), "pending");

  auto swept = SweepExpiredOutbox(h_, last->ExpiresAt, notice);
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(*swept, 2);
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(Status(pending), "failed");
  EXPECT_EQ(Status(delivered), "delivered") << "a routed message is never failed by the sweep";
  EXPECT_EQ(told, (std::vector<std::string>{"1/srv/ch"}));
}

TEST_P(ChatOutbox, AFlushSendsOnlyTheUsersChannelEntriesOfItsServerAndSettlesEachByItsRow) {
  concurrency::TokenBucket pace(kOutboxFlushRate, kOutboxFlushBurst);
  const std::uint64_t pending = AddMessage("pending");
  const std::uint64_t numbered = AddMessage("delivered", 9);
  const std::uint64_t gone = AddMessage("pending");
  const std::uint64_t refused = AddMessage("pending");
  ChatOutboxEntry e_pending = Queue(1, "srv", pending);
  Queue(1, "srv", numbered);
  Queue(1, "srv", numbered);  // two tries of one message: both go
  ChatOutboxEntry e_gone = Queue(1, "srv", gone);
  ChatOutboxEntry e_refused = Queue(1, "srv", refused);
  ChatOutboxEntry e_edit = Queue(1, "srv", 0);
  ChatOutboxEntry other_server = Queue(1, "elsewhere", pending);
  ChatOutboxEntry other_user = Queue(2, "srv", pending);
  ChatOutboxEntry dm = Queue(1, "srv", pending, true);
  ASSERT_FALSE(h_.Exec("DELETE FROM chat_messages WHERE id = ?", {gone}).error());

  std::vector<std::uint64_t> routed;
  auto stats = FlushOutbox(h_, pace, clk::Default(), {}, 1, "srv", [&](const ChatOutboxEntry& e) {
    routed.push_back(e.ID);
    return e.ID != e_refused.ID;
  });
  EXPECT_EQ(routed.size(), 5u) << "the user's channel entries of the server only, up to the refused one";
  for (std::uint64_t id : {other_server.ID, other_user.ID, dm.ID}) {
    EXPECT_EQ(std::count(routed.begin(), routed.end(), id), 0) << id;
  }
  EXPECT_EQ(stats.sent, 4);
  EXPECT_EQ(stats.kept, 2) << "the refused entry and the edit's behind it";
  EXPECT_EQ(Status(pending), "delivered");
  EXPECT_EQ(Entries("id = ?", {e_pending.ID}), 1) << "it waits for the host's acknowledgement";
  EXPECT_EQ(Entries("msg_id = ?", {numbered}), 0) << "a numbered message needs no entry";
  EXPECT_EQ(Entries("id = ?", {e_gone.ID}), 0) << "the row is gone";
  EXPECT_EQ(Entries("id = ?", {e_refused.ID}), 1);
  EXPECT_EQ(Status(refused), "pending");
  EXPECT_EQ(Entries("id = ?", {e_edit.ID}), 1) << "an edit's entry stays until it expires";

  // Before a send, only what no connection took goes again: the refused
  // entry and the edit's, not the one handed over and waiting.
  routed.clear();
  stats = FlushOutbox(h_, pace, clk::Default(), {}, 1, "srv", [&](const ChatOutboxEntry& e) {
    routed.push_back(e.ID);
    return true;
  }, OutboxFlushScope::kNotHandedOver);
  EXPECT_EQ(routed, (std::vector<std::uint64_t>{e_refused.ID, e_edit.ID}));
  EXPECT_EQ(Status(refused), "delivered");
  EXPECT_EQ(Entries("id = ?", {e_pending.ID}), 1);
}

TEST_P(ChatOutbox, AHundredEntriesTakeAtLeastThreeSecondsOfTheSharedBucket) {
  clk::Fake fake(clk::FromUnix(1'800'000'000));
  concurrency::TokenBucket pace(kOutboxFlushRate, kOutboxFlushBurst, fake);
  for (int i = 0; i < 100; ++i) Queue(1, "srv", 0);
  std::atomic<int> routed{0};
  std::atomic<bool> done{false};
  const clk::TimePoint start = fake.Now();
  std::thread flush([&] {
    FlushOutbox(h_, pace, fake, {}, 1, "srv", [&](const ChatOutboxEntry&) {
      ++routed;
      return true;
    });
    done = true;
  });
  // The burst goes at once; the 41st waits for its token.
  ASSERT_TRUE(fake.WaitForSleepers(1));
  EXPECT_EQ(routed, 40);
  // Then one entry every 50 ms: twenty in a second.
  for (int i = 1; i <= 20; ++i) {
    fake.Advance(std::chrono::milliseconds(50));
    for (int spin = 0; spin < 400 && routed < 40 + i; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(routed, 40 + i);
    if (i < 20) ASSERT_TRUE(fake.WaitForSleepers(1));
  }
  while (!done) {
    if (fake.WaitForSleepers(1, std::chrono::milliseconds(20))) fake.Advance(std::chrono::milliseconds(50));
  }
  flush.join();
  EXPECT_EQ(routed, 100);
  EXPECT_GE(fake.Now() - start, std::chrono::seconds(3));
}

// A send flushes on its request's thread: it takes only the turns the
// bucket has now and leaves the rest, in order, for a flush that waits.
TEST_P(ChatOutbox, AFlushThatMustNotWaitStopsAtTheFirstEntryWithoutATurn) {
  clk::Fake fake(clk::FromUnix(1'800'000'000));
  concurrency::TokenBucket pace(kOutboxFlushRate, kOutboxFlushBurst, fake);
  std::vector<std::uint64_t> queued;
  for (int i = 0; i < 50; ++i) queued.push_back(Queue(1, "srv", AddMessage("pending")).ID);
  std::vector<std::uint64_t> routed;
  auto route = [&](const ChatOutboxEntry& e) {
    routed.push_back(e.ID);
    return true;
  };
  std::atomic<bool> done{false};
  OutboxFlushStats stats;
  std::thread flush([&] {
    stats = FlushOutbox(h_, pace, fake, {}, 1, "srv", route, OutboxFlushScope::kNotHandedOver, OutboxTurns::kNoWait);
    done = true;
  });
  // It never sleeps on the clock (were it to, the clock is moved on so
  // the test ends).
  bool slept = false;
  while (!done) {
    if (fake.WaitForSleepers(1, std::chrono::milliseconds(20))) {
      slept = true;
      fake.Advance(std::chrono::seconds(1));
    }
  }
  flush.join();
  EXPECT_FALSE(slept) << "the flush waited for a turn";
  EXPECT_EQ(stats.sent, kOutboxFlushBurst);
  EXPECT_EQ(stats.deferred, 50 - kOutboxFlushBurst);
  EXPECT_EQ(routed, std::vector<std::uint64_t>(queued.begin(), queued.begin() + kOutboxFlushBurst));

  // A waiting flush later sends exactly what was left, in order.
  routed.clear();
  fake.Advance(std::chrono::seconds(1));
  stats = FlushOutbox(h_, pace, fake, {}, 1, "srv", route, OutboxFlushScope::kNotHandedOver);
  EXPECT_EQ(stats.sent, 50 - kOutboxFlushBurst);
  EXPECT_EQ(stats.deferred, 0);
  EXPECT_EQ(routed, std::vector<std::uint64_t>(queued.begin() + kOutboxFlushBurst, queued.end()));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatOutbox, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
