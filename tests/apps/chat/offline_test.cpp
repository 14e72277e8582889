// Kept copies for offline members: expiry, the size cap, batches oldest
// first, acknowledgements by their own recipient only, the frames and the
// sweep, on SQLite and PostgreSQL.

#include "apps/chat/offline.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

class ChatOffline : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }
  ChatPendingBlob Blob(const std::string& recipient, std::string payload, std::optional<std::int64_t> seq = 1) {
    return ChatPendingBlob{.ServerID = "srv_a", .ChannelID = "ch_a", .RecipientPubkey = recipient,
                           .SenderPubkey = "ed_sender", .Payload = std::move(payload), .Kind = "message",
                           .KeyVersion = 2, .HostSeq = seq};
  }
  bool Keep(ChatPendingBlob& b, StoreForwardLimits l = {}) { return StorePendingBlob(h_, b, l, forever_, warn_); }
  std::vector<std::int64_t> SeqsFor(const std::string& recipient, global::Time now = global::Time::Now()) {
    auto rows = LoadPendingBlobs(h_, recipient, now);
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::int64_t> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.HostSeq.value_or(-1));
    }
    return out;
  }
  global::Time forever_ = global::Time::Now().UTC().Add(kStoreForwardForever);
  CapWarnings warn_;
};

TEST_P(ChatOffline, BatchesComeOldestFirstAndAcksFreeOnlyTheirOwnRecipientsRows) {
  std::vector<std::uint64_t> ids;
  for (std::int64_t i = 1; i <= 250; ++i) {
    ChatPendingBlob b = Blob("ed_bob", "p" + std::to_string(i), i);
    ASSERT_TRUE(Keep(b));
    ids.push_back(b.ID);
  }
  ChatPendingBlob other = Blob("ed_carol", "c", 7);
  ASSERT_TRUE(Keep(other));

  std::vector<std::int64_t> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i + 1;
  EXPECT_EQ(SeqsFor("ed_bob"), want);
  // Carol's id acknowledged by Bob, an id of 0 and an empty recipient free
  // nothing.
  EXPECT_EQ(*AckPendingBlob(h_, "ed_bob", static_cast<std::int64_t>(other.ID)), 0);
  EXPECT_EQ(*AckPendingBlob(h_, "ed_bob", 0), 0);
  EXPECT_EQ(*AckPendingBlob(h_, "", static_cast<std::int64_t>(ids[0])), 0);
  EXPECT_EQ(SeqsFor("ed_carol"), std::vector<std::int64_t>{7});
  // The first batch acknowledged but for its last row: the next batch
  // starts with that row.
  for (int i = 0; i < 99; ++i) EXPECT_EQ(*AckPendingBlob(h_, "ed_bob", static_cast<std::int64_t>(ids[i])), 1);
  auto next = SeqsFor("ed_bob");
  ASSERT_EQ(next.size(), 100u);
  EXPECT_EQ(next.front(), 100);
  EXPECT_EQ(next.back(), 199);
  EXPECT_EQ(*h_.Count<ChatPendingBlob>("recipient_pubkey = ?", {"ed_bob"}), 151);
  // A removed member's copies of the server go; others stay.
  EXPECT_EQ(*DeleteMemberPendingBlobs(h_, "srv_a", "ed_bob"), 151);
  EXPECT_EQ(*h_.Count<ChatPendingBlob>(""), 1);
}

TEST_P(ChatOffline, ExpiredCopiesAreNeverSentAndTheSweepKeepsCopiesWithoutATTL) {
  ChatPendingBlob month = Blob("ed_bob", "month", 1);
  ASSERT_TRUE(Keep(month, {.ttl = std::chrono::hours(24 * 30)}));
  ChatPendingBlob forever = Blob("ed_bob", "forever", 2);
  ASSERT_TRUE(Keep(forever, {.ttl = std::chrono::hours(0)}));
  EXPECT_EQ(forever.ExpiresAt.Sub(forever_), std::chrono::nanoseconds(0));
  EXPECT_EQ(month.ExpiresAt.Sub(month.SentAt), std::chrono::hours(24 * 30));

  const global::Time later = global::Time::Now().Add(std::chrono::hours(24 * 31));
  // Not sent once expired, although nothing has swept it yet.
  EXPECT_EQ(SeqsFor("ed_bob", later), std::vector<std::int64_t>{2});
  EXPECT_EQ(*SweepExpiredPendingBlobs(h_, later), 1);
  EXPECT_EQ(*SweepExpiredPendingBlobs(h_, global::Time::Now().Add(std::chrono::hours(24 * 3650))), 0);
  EXPECT_EQ(SeqsFor("ed_bob"), std::vector<std::int64_t>{2});
}

TEST_P(ChatOffline, TheCapCountsTheNewCopyAndWarnsOncePerRecipientAndMinute) {
  const StoreForwardLimits cap{.ttl = std::chrono::hours(24), .cap_bytes = 1048576};
  ChatPendingBlob big = Blob("ed_bob", std::string(1048576 - 10, 'x'));
  ASSERT_TRUE(Keep(big, cap));
  ChatPendingBlob fits = Blob("ed_bob", std::string(10, 'y'));
  ASSERT_TRUE(Keep(fits, cap)) << "exactly at the cap with the new copy";
  ChatPendingBlob over = Blob("ed_carol", "z");
  EXPECT_FALSE(Keep(over, cap));
  EXPECT_TRUE(PendingBlobsOverCap(h_, cap.cap_bytes, 1));
  EXPECT_FALSE(PendingBlobsOverCap(h_, 0, 1 << 30)) << "0 is no cap";
  ChatPendingBlob uncapped = Blob("ed_carol", "z");
  EXPECT_TRUE(Keep(uncapped, {.ttl = std::chrono::hours(24), .cap_bytes = 0}));

  const global::Time t = global::Time::Now();
  CapWarnings w;
  EXPECT_TRUE(w.ShouldWarn("ed_bob", t));
  EXPECT_FALSE(w.ShouldWarn("ed_bob", t.Add(std::chrono::seconds(59))));
  EXPECT_TRUE(w.ShouldWarn("ed_carol", t.Add(std::chrono::seconds(59))));
  EXPECT_TRUE(w.ShouldWarn("ed_bob", t.Add(std::chrono::seconds(60))));
}

TEST_P(ChatOffline, FramesCarryWhatTheCopyHolds) {
  ChatPendingBlob edit = Blob("ed_bob", "e", std::nullopt);
  edit.Kind = "edit";
  ChatPendingBlob zero = Blob("ed_bob", "z", 0);
  ChatPendingBlob whisper = Blob("ed_bob", "w", 9);
  whisper.AudiencePubkey = "ed_bob";
  ASSERT_TRUE(Keep(edit));
  ASSERT_TRUE(Keep(zero));
  ASSERT_TRUE(Keep(whisper));
  EXPECT_FALSE(zero.HostSeq.has_value()) << "a number of 0 is stored as none";

  json::Value f = PendingBlobFrame(edit);
  EXPECT_EQ(f, (json::Value{{"type", "pending_blob"}, {"serverId", "srv_a"}, {"channelId", "ch_a"},
                            {"payload", "e"}, {"blobId", edit.ID}, {"isDM", false}, {"kind", "edit"},
                            {"keyVersion", 2}}));
  json::Value w = PendingBlobFrame(whisper);
  EXPECT_EQ(w["hostSeq"], 9);
  EXPECT_EQ(w["recipients"], json::Value::array({"ed_bob"}));
  EXPECT_FALSE(w.contains("senderPubkey")) << "only direct-message copies name their sender";
  ChatPendingBlob dm = whisper;
  dm.IsDM = true;
  dm.ChannelID = "";
  dm.KeyVersion = 0;
  json::Value d = PendingBlobFrame(dm);
  EXPECT_EQ(d["senderPubkey"], "ed_sender");
  EXPECT_FALSE(d.contains("keyVersion"));
  auto back = h_.First<ChatPendingBlob>("id = ?", {edit.ID});
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->HostSeq.has_value());
  EXPECT_EQ(back->Payload, "e");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatOffline, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
