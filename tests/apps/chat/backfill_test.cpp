// History back-fill on SQLite and PostgreSQL: which rows of the host's page
// a member instance inserts, and the cool-down after a failed pull.

#include "apps/chat/backfill.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/keyed_mutexes.hpp"
#include "apps/chat/member_envelopes.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/messages.hpp"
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
  // Mine's message of `channel` with author number `seq`, handed to the host
  // and waiting in the outbox for its number, as a send leaves it.
  std::uint64_t Waiting(const std::string& channel, std::int64_t seq, const std::string& text) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = kServer, .ChannelID = channel, .SenderPubkey = kMine, .Seq = seq, .Kind = "message",
                  .Body = json::Value{{"text", text}}.dump(), .SentAt = now, .ReceivedAt = now,
                  .Status = "delivered", .CreatedAt = now, .UpdatedAt = now};
    EXPECT_FALSE(h_.Insert(m));
    ChatOutboxEntry e{.UserID = kMineUser, .ServerID = kServer, .ChannelID = channel, .MsgID = m.ID,
                      .EnvelopeID = "env-" + std::to_string(m.ID), .Kind = "message", .Payload = "sealed",
                      .ClientSeq = seq, .SenderPubkey = kMine, .CreatedAt = now, .ExpiresAt = now.Add(std::chrono::hours(1))};
    EXPECT_FALSE(h_.Insert(e));
    return m.ID;
  }
  // The host's rows as its member API lists them.
  static json::Value HostPage(const std::vector<ChatMessage>& rows) {
    return rec::ToValue(ListMessagesResponse{.Messages = MessageSummariesFrom(rows)})["messages"];
  }
  static ChatMessage HostCopy(const std::string& sender, std::int64_t seq, std::int64_t host_seq,
                              const std::string& text) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ID = 900 + static_cast<std::uint64_t>(host_seq), .ServerID = kServer, .SenderPubkey = sender,
                  .Seq = seq, .Kind = "message", .Body = json::Value{{"text", text}}.dump(), .SentAt = now,
                  .ReceivedAt = now, .Status = "delivered", .CreatedAt = now, .UpdatedAt = now};
    m.HostSeq = host_seq;
    return m;
  }
  std::vector<ChatMessage> Rows(const std::string& channel, const std::string& sender) {
    auto rows = h_.Find<ChatMessage>("channel_id = ? AND sender_pubkey = ?", {channel, sender}, {.order = "id"});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<ChatMessage>{};
  }
  static constexpr const char* kMine = "ed_mine";
  static constexpr std::uint64_t kMineUser = 7;
  MentionPatterns mentions_;
  KeyedMutexes locks_;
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

// Mine sent "long ES at 5120" as its author number 1 and the host numbered
// it 3. The host's page lists its copy by the host number alone and can
// come in before the acknowledgement or after it: either way Mine's
// instance ends with its own row, numbered, and no second copy.
TEST_P(ChatBackfill, AnOwnMessageTheHostListsAroundItsAcknowledgementStaysOneRow) {
  const json::Value page = HostPage({HostCopy(kMine, 1, 3, "long ES at 5120")});
  ASSERT_EQ(page.size(), 1u);
  ASSERT_EQ(page[0].value("seq", ""), "3") << "the host names a numbered row by its number";
  for (const bool page_first : {true, false}) {
    SCOPED_TRACE(page_first ? "page, then acknowledgement" : "acknowledgement, then page");
    const std::string channel = page_first ? "ch_page_first" : "ch_ack_first";
    const std::uint64_t own = Waiting(channel, 1, "long ES at 5120");
    if (page_first) {
      EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, channel, page), 0u);
      EXPECT_TRUE(ApplyOwnSeqAck(h_, locks_, kMineUser, kServer, channel, kMine, 1, 3));
    } else {
      EXPECT_TRUE(ApplyOwnSeqAck(h_, locks_, kMineUser, kServer, channel, kMine, 1, 3));
      EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, channel, page), 0u);
    }
    EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, channel, page), 0u) << "a later pull finds it";
    const std::vector<ChatMessage> rows = Rows(channel, kMine);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, own);
    EXPECT_EQ(rows[0].HostSeq.value_or(0), 3);
    EXPECT_EQ(rows[0].Seq, 1);
    EXPECT_EQ(rows[0].Status, "delivered");
    EXPECT_TRUE(rows[0].ReceivedAt.has_value());
    EXPECT_EQ(rows[0].Body, R"({"text":"long ES at 5120"})");
    auto left = h_.Count<ChatOutboxEntry>("msg_id = ?", {own});
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, 0) << "the acknowledgement ends the outbox entry";
  }
}

// While Mine's message waits for its number, only Mine's numbered rows of
// that channel wait with it: another author's come in at once, and Mine's
// earlier message this instance lacks comes with the first pull after the
// acknowledgement.
TEST_P(ChatBackfill, RowsOfAnAuthorWhoseMessageWaitsForItsNumberComeAfterTheAcknowledgement) {
  const std::string channel = "ch_waiting";
  (void)Waiting(channel, 2, "second from mine");
  const json::Value page = HostPage({HostCopy(kMine, 2, 5, "second from mine"), HostCopy("ed_y", 1, 4, "from y"),
                                     HostCopy(kMine, 1, 1, "first from mine")});
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, channel, page), 1u);
  ASSERT_EQ(Rows(channel, "ed_y").size(), 1u);
  EXPECT_EQ(Rows(channel, "ed_y")[0].HostSeq.value_or(0), 4);
  EXPECT_EQ(Rows(channel, kMine).size(), 1u);
  // A waiting message of another channel holds back nothing here.
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, kChannel, HostPage({HostCopy(kMine, 7, 61, "elsewhere")})), 1u);

  ASSERT_TRUE(ApplyOwnSeqAck(h_, locks_, kMineUser, kServer, channel, kMine, 2, 5));
  EXPECT_EQ(UpsertHistoryRows(h_, mentions_, kServer, channel, page), 1u);
  const std::vector<ChatMessage> mine = Rows(channel, kMine);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].HostSeq.value_or(0), 5);
  EXPECT_EQ(mine[0].Body, R"({"text":"second from mine"})");
  EXPECT_EQ(mine[1].HostSeq.value_or(0), 1);
  EXPECT_EQ(mine[1].Body, R"({"text":"first from mine"})");
  EXPECT_FALSE(mine[1].ReceivedAt.has_value());
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatBackfill, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
