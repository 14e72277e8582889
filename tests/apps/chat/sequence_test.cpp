// Channel positions on both databases: the sender-side counter never hands
// out a stored number again, the host numbers a channel after its stored
// history, a repeated envelope of the same sender keeps its first number,
// a failed counter numbers nothing, and expired envelope ids are purged.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/sequence.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

class ChatSequence : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }

  std::uint64_t AddMessage(const std::string& channel, std::int64_t seq, std::optional<std::int64_t> host_seq) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = "srv", .ChannelID = channel, .SenderPubkey = "ed25519_a", .Seq = seq,
                  .Kind = "message", .Body = "{}", .SentAt = now, .HostSeq = host_seq, .CreatedAt = now,
                  .UpdatedAt = now};
    EXPECT_FALSE(h_.Insert(m));
    return m.ID;
  }

  std::int64_t Processed(const std::string& id) {
    auto n = h_.Count<ChatProcessedEnvelope>("envelope_id = ?", {id});
    return n.ok() ? *n : -1;
  }

  std::mutex seq_mu_;
};

TEST(ChatEnvelopeID, IsTheHexDigestOfPayloadSeqAndTimeAndFollowsEachOfThem) {
  // Reference digest computed outside this code base (Python's hashlib).
  EXPECT_EQ(EnvelopeID("cGF5bG9hZA==", 7, "2026-05-01T09:30:00Z"),
            "6d1acaadd72359adba7acfa649631560d2ecd5b3b378da649d56b8e463fd5bb7");
  const std::string base = EnvelopeID("cGF5bG9hZA==", 7, "2026-05-01T09:30:00Z");
  EXPECT_EQ(EnvelopeID("cGF5bG9hZA==", 7, "2026-05-01T09:30:00Z"), base) << "the same envelope, the same id";
  std::set<std::string> ids{base};
  ids.insert(EnvelopeID("cGF5bG9hZB==", 7, "2026-05-01T09:30:00Z"));
  ids.insert(EnvelopeID("cGF5bG9hZA==", 8, "2026-05-01T09:30:00Z"));
  ids.insert(EnvelopeID("cGF5bG9hZA==", 7, "2026-05-01T09:30:01Z"));
  ids.insert(EnvelopeID("cGF5bG9hZA==|7", 0, "2026-05-01T09:30:00Z"));
  EXPECT_EQ(ids.size(), 5u);
}

TEST_P(ChatSequence, TheSenderCounterStaysAboveEveryStoredNumberEvenWhenItsRowIsLost) {
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_a"), 1);
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_a"), 2);
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_b"), 1) << "one counter per channel";
  AddMessage("ch_a", 40, std::nullopt);
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_a"), 41) << "a stored number above the counter";
  ASSERT_TRUE(h_.Exec("DELETE FROM chat_seq_counters WHERE channel_id = ?", {"sender:ch_a"}).ok());
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_a"), 41) << "counter row lost: after the highest stored";
  ASSERT_TRUE(h_.Exec("UPDATE chat_seq_counters SET next_seq = 90 WHERE channel_id = ?", {"sender:ch_a"}).ok());
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_a"), 91);
  auto counter = h_.First<ChatSeqCounter>("channel_id = ?", {"sender:ch_a"});
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(counter->NextSeq, 91) << "the counter holds the number handed out last";
}

TEST_P(ChatSequence, TheHostNumbersAfterTheHistoryAndARepeatKeepsItsFirstNumber) {
  AddMessage("ch_a", 3, 40);
  const std::uint64_t self = AddMessage("ch_a", 99, std::nullopt);
  // The envelope's own row (seq 99) is left out of the history.
  NumberedEnvelope first = DedupEnvelopeSeq(seq_mu_, h_, "srv", "ch_a", "ed25519_a", "env1", self);
  EXPECT_EQ(first.host_seq, 41);
  EXPECT_FALSE(first.duplicate);
  struct Case {
    const char* name;
    const char* sender;
    const char* id;
    std::int64_t host_seq;
    bool duplicate;
  } cases[] = {
      {"the same envelope again", "ed25519_a", "env1", 41, true},
      {"a new envelope", "ed25519_a", "env2", 42, false},
      {"the same id from another sender", "ed25519_b", "env1", 43, false},
      {"no id: numbered, never remembered", "ed25519_a", "", 44, false},
      {"no id again", "ed25519_a", "", 45, false},
      {"the second envelope again", "ed25519_a", "env2", 42, true},
  };
  for (const Case& k : cases) {
    NumberedEnvelope got = DedupEnvelopeSeq(seq_mu_, h_, "srv", "ch_a", k.sender, k.id, 0);
    EXPECT_EQ(got.host_seq, k.host_seq) << k.name;
    EXPECT_EQ(got.duplicate, k.duplicate) << k.name;
  }
  EXPECT_EQ(DedupEnvelopeSeq(seq_mu_, h_, "srv", "ch_empty", "ed25519_a", "env9", 0).host_seq, 1);
  auto record = h_.First<ChatProcessedEnvelope>("envelope_id = ?", {"env2"});
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->HostSeq, 42);
  const auto ttl = record->ExpiresAt.Sub(record->CreatedAt);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ttl).count(), 86400);

  // Eight copies of one envelope arriving together: one number, seven
  // duplicates; eight different envelopes: eight numbers in a row.
  std::vector<NumberedEnvelope> same(8), distinct(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { same[i] = DedupEnvelopeSeq(seq_mu_, h_, "srv", "ch_r", "ed25519_a", "x", 0); });
    threads.emplace_back([&, i] {
      distinct[i] = DedupEnvelopeSeq(seq_mu_, h_, "srv", "ch_d", "ed25519_a", "d" + std::to_string(i), 0);
    });
  }
  for (auto& t : threads) t.join();
  int fresh = 0;
  std::set<std::int64_t> numbers;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(same[i].host_seq, 1);
    fresh += same[i].duplicate ? 0 : 1;
    EXPECT_FALSE(distinct[i].duplicate);
    numbers.insert(distinct[i].host_seq);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(numbers, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_P(ChatSequence, AFailedCounterNumbersNothingAndRemembersNothing) {
  ASSERT_TRUE(h_.Exec("DROP TABLE chat_seq_counters").ok());
  NumberedEnvelope got = DedupEnvelopeSeq(seq_mu_, h_, "srv", "ch_a", "ed25519_a", "env1", 0);
  EXPECT_EQ(got.host_seq, 0);
  EXPECT_FALSE(got.duplicate);
  EXPECT_EQ(Processed("env1"), 0) << "a later copy must be numbered afresh";
  EXPECT_EQ(NextMessageSeq(seq_mu_, h_, "srv", "ch_a"), 0);
}

TEST_P(ChatSequence, ThePurgeForgetsOnlyExpiredEnvelopeIds) {
  const global::Time now = global::Time::Now();
  for (auto [id, expires] : {std::pair{"old", now.Add(-std::chrono::seconds(1))}, std::pair{"due", now},
                             std::pair{"live", now.Add(std::chrono::hours(1))}}) {
    ChatProcessedEnvelope r{.EnvelopeID = id, .ServerID = "srv", .ChannelID = "ch", .SenderPubkey = "ed25519_a",
                            .HostSeq = 1, .CreatedAt = now, .ExpiresAt = expires};
    ASSERT_FALSE(h_.Insert(r));
  }
  auto n = PurgeProcessedEnvelopes(h_, now);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Processed("old") + Processed("due"), 0);
  EXPECT_EQ(Processed("live"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatSequence, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
