// Read markers (forward only, never past the channel's end), unread and
// mention counts, on SQLite and PostgreSQL.

#include "apps/chat/read_state.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_r";
constexpr const char* kMe = "ed_me_1";
constexpr std::uint64_t kUser = 7;

class ChatReadState : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    ChatIdentity me{.UserID = kUser, .PublicKey = kMe, .Handle = "me"};
    ASSERT_FALSE(h_.Insert(me));
  }
  // One message at position `pos` (a host number, else the sender's).
  void Msg(const std::string& channel, std::int64_t pos, const std::string& kind = "message",
           const std::string& audience = "", bool deleted = false, const std::string& mentions = "",
           bool numbered = true) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = kServer, .ChannelID = channel, .SenderPubkey = "ed_other", .Seq = numbered ? 9000 + pos : pos,
                  .Kind = kind, .Body = "{}", .SentAt = now, .AudiencePubkey = audience, .CreatedAt = now,
                  .UpdatedAt = now};
    if (numbered) m.HostSeq = pos;
    if (deleted) m.DeletedAt = now;
    m.MentionPubkeys = mentions;
    ASSERT_FALSE(h_.Insert(m));
  }
};

TEST_P(ChatReadState, AMarkerMovesOnlyForwardAndOnlyToWhatTheReaderMaySee) {
  for (std::int64_t p = 1; p <= 55; ++p) Msg("ch_a", p);
  Msg("ch_a", 57, "message", "", false, "", /*numbered=*/false);  // the sender's number stands
  Msg("ch_a", 58, "message", "ed_someone_else");                   // a whisper to another
  Msg("ch_a", 59, "edit");
  Msg("ch_a", 60, "reaction");
  Msg("ch_a", 61, "message", "", /*deleted=*/true);
  EXPECT_EQ(ChannelMaxPos(h_, kServer, "ch_a", kMe), 57);
  EXPECT_EQ(ChannelMaxPos(h_, kServer, "ch_a", "ed_someone_else"), 58);
  EXPECT_EQ(ChannelMaxPos(h_, kServer, "ch_empty", kMe), 0);

  ReadMove first = AckChannelReadCore(h_, kUser, kServer, "ch_a", kMe);
  EXPECT_EQ(first.pos, 57);
  EXPECT_TRUE(first.Moved());
  ReadMove again = AckChannelReadCore(h_, kUser, kServer, "ch_a", kMe);
  EXPECT_EQ(again.pos, 57);
  EXPECT_FALSE(again.Moved());
  // A whisper to me raises the end; a marker ahead of the end stays.
  Msg("ch_a", 62, "message", kMe);
  EXPECT_EQ(AckChannelReadCore(h_, kUser, kServer, "ch_a", kMe).pos, 62);
  ASSERT_TRUE(h_.Exec("UPDATE chat_channel_reads SET last_read_pos = 70").ok());
  ReadMove ahead = AckChannelReadCore(h_, kUser, kServer, "ch_a", kMe);
  EXPECT_EQ(ahead.pos, 70);
  EXPECT_FALSE(ahead.Moved());
  EXPECT_EQ(*h_.Count<ChatChannelRead>("user_id = ?", {kUser}), 1);
}

TEST_P(ChatReadState, CountsSkipWhatIsNotForTheReaderAndMentionsMatchWholeKeys) {
  Msg("ch_a", 1);
  Msg("ch_a", 2);
  ASSERT_EQ(AckChannelReadCore(h_, kUser, kServer, "ch_a", kMe).pos, 2);
  Msg("ch_a", 3, "message", "", false, "[\"ed_me_1\"]");
  Msg("ch_a", 4, "message", "", false, "[\"@everyone\"]");
  Msg("ch_a", 5, "message", "", false, "[\"ed_meX1\"]");  // "_" is no wildcard
  Msg("ch_a", 6, "message", "", false, "[\"ed_me_10\"]");
  Msg("ch_a", 7, "edit");
  Msg("ch_a", 8, "reaction");
  Msg("ch_a", 9, "message", "ed_someone_else", false, "[\"ed_me_1\"]");
  Msg("ch_a", 10, "message", "", true, "[\"ed_me_1\"]");
  Msg("ch_b", 1, "message", kMe);
  Msg("ch_c", 1, "edit");
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(UnreadByChannel(h_, kUser, kServer, kMe), (Counts{{"ch_a", 4}, {"ch_b", 1}}));
  EXPECT_EQ(MentionsByChannel(h_, kUser, kServer, kMe), (Counts{{"ch_a", 2}}));
  EXPECT_EQ(UnreadByChannel(h_, 99, kServer, "ed_x"), (Counts{{"ch_a", 6}}));

  ChatChannelRead other{.UserID = kUser, .ChannelID = "ch_z", .ServerID = "srv_other", .LastReadPos = 1};
  ASSERT_FALSE(h_.Insert(other));
  EXPECT_EQ(*PurgeServerReadsForPubkey(h_, kServer, "ed_nobody"), 0);
  EXPECT_EQ(*PurgeServerReadsForPubkey(h_, kServer, kMe), 1);
  EXPECT_EQ(*h_.Count<ChatChannelRead>(""), 1) << "markers of other servers stay";
}

TEST_P(ChatReadState, AHandleComesFromTheLiveMembershipThenTheIdentity) {
  ChatMember m{.ServerID = kServer, .Pubkey = kMe, .Handle = "on-server"};
  ASSERT_FALSE(h_.Insert(m));
  EXPECT_EQ(MemberHandleFor(h_, kServer, kMe), "on-server");
  EXPECT_EQ(MemberHandleFor(h_, "srv_other", kMe), "me");
  EXPECT_EQ(MemberHandleFor(h_, kServer, "ed_unknown"), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatReadState, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
