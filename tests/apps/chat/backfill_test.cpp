// History back-fill on SQLite and PostgreSQL: which rows of the host's page
// a member instance inserts, and the cool-down after a failed pull.

#include "apps/chat/backfill.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_b";
constexpr const char* kChannel = "ch_b";

TEST(ChatBackfillCooldown, AFailureHoldsBackTheServerForThatUserOnly) {
  BackfillCooldown cd;
  const global::Time t0 = global::Time::Now();
  EXPECT_FALSE(cd.Cooling(kServer, 1, t0));
  cd.Failed(kServer, 1, t0);
  EXPECT_TRUE(cd.Cooling(kServer, 1, t0.Add(std::chrono::seconds(29))));
  EXPECT_FALSE(cd.Cooling(kServer, 1, t0.Add(std::chrono::seconds(30))));
  EXPECT_FALSE(cd.Cooling(kServer, 2, t0));
  EXPECT_FALSE(cd.Cooling("srv_other", 1, t0));
  EXPECT_FALSE(cd.PulledRecently("page-a", t0));
  EXPECT_TRUE(cd.PulledRecently("page-a", t0.Add(std::chrono::seconds(4))));
  EXPECT_FALSE(cd.PulledRecently("page-b", t0.Add(std::chrono::seconds(4))));
  EXPECT_FALSE(cd.PulledRecently("page-a", t0.Add(std::chrono::seconds(5))));
}

class ChatBackfill : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    ChatMember k{.ServerID = kServer, .Pubkey = "ed_k", .Handle = "kay", .AddedAt = global::Time::Now()};
    ASSERT_FALSE(h_.Insert(k));
    Local(57, 9, "ed_x");
    Local(0, 3, "ed_k");
  }
  void Local(std::int64_t host_seq, std::int64_t seq, const std::string& sender) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = kServer, .ChannelID = kChannel, .SenderPubkey = sender, .Seq = seq, .Kind = "message",
                  .Body = R"({"text":"local"})", .SentAt = now, .CreatedAt = now, .UpdatedAt = now};
    if (host_seq > 0) m.HostSeq = host_seq;
    ASSERT_FALSE(h_.Insert(m));
  }
  MentionPatterns mentions_;
};

TEST_P(ChatBackfill, OnlyRowsThisInstanceLacksAreInserted) {
  const json::Value page = json::Value::parse(R"([
    {"senderPubkey":"ed_y","seq":"1","hostSeq":57,"kind":"message","body":{"text":"same number"},"sentAt":"2025-01-01T00:00:00Z"},
    {"senderPubkey":"ed_k","seq":"3","kind":"message","body":{"text":"same author and number"},"sentAt":"2025-01-01T00:00:00Z"},
    {"senderPubkey":"ed_z","seq":"3","kind":"message","body":{"text":"other author","mentions":["ed_k"]},"sentAt":"2025-01-02T00:00:00Z"},
    {"senderPubkey":"ed_k","seq":"4","hostSeq":58,"kind":"message","body":{"text":"hi @kay","mentions":["ed_k"]},"sentAt":"bad","editedAt":"2025-01-03T00:00:00Z"},
    {"senderPubkey":"ed_k","seq":"5","hostSeq":59,"kind":"message","body":null,"sentAt":"2025-01-04T00:00:00Z","deletedAt":"2025-01-05T00:00:00Z"}
  ])");
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, kChannel, page), 3u);
  auto at57 = h_.Find<ChatMessage>("channel_id = ? AND host_seq = ?", {kChannel, 57});
  ASSERT_TRUE(at57.ok());
  ASSERT_EQ(at57->size(), 1u);
  EXPECT_EQ(at57->front().Body, R"({"text":"local"})") << "an existing row is never changed";
  auto z = h_.First<ChatMessage>("sender_pubkey = ?", {"ed_z"});
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->HostSeq.has_value());
  EXPECT_EQ(z->MentionPubkeys, "") << "the text names nobody";
  auto named = h_.First<ChatMessage>("host_seq = ?", {58});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->MentionPubkeys, R"(["ed_k"])");
  EXPECT_TRUE(named->EditedAt.has_value());
  EXPECT_LT(global::Time::Now().Sub(named->SentAt), std::chrono::minutes(1)) << "an unreadable time is now";
  auto tomb = h_.First<ChatMessage>("host_seq = ?", {59});
  ASSERT_TRUE(tomb.ok());
  EXPECT_TRUE(tomb->DeletedAt.has_value());
  EXPECT_EQ(tomb->Body, "");
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, kChannel, page), 0u) << "a second pull finds them all";
}

// Kay's own message (seq 3) waits for its host number when the page brings
// it numbered: the row takes the number, and no twin is stored beside it.
TEST_P(ChatBackfill, AnOwnCopyWaitingForItsNumberTakesItFromThePage) {
  const json::Value page = json::Value::parse(R"([
    {"senderPubkey":"ed_k","seq":"3","hostSeq":60,"kind":"message","body":{"text":"local"},"sentAt":"2025-01-01T00:00:00Z"}
  ])");
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, kChannel, page), 0u);
  auto rows = h_.Find<ChatMessage>("channel_id = ? AND sender_pubkey = ?", {kChannel, "ed_k"});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().HostSeq.value_or(0), 60);
  EXPECT_EQ(rows->front().Status, "delivered");
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, kChannel, page), 0u);
  auto all = h_.Count<ChatMessage>("channel_id = ?", {kChannel});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatBackfill, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
