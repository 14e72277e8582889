// Edits and deletes of stored channel messages on SQLite and PostgreSQL:
// what an applied change does to the rows, the reply and whiteboard
// look-ups a delete needs, and the saved targets that undo a refused
// change.

#include "apps/chat/edits.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_e";
constexpr const char* kChannel = "ch_e";
constexpr const char* kAuthor = "ed_author";

SignedPayload Change(const std::string& kind, const std::string& body) {
  return SignedPayload{.Kind = kind, .Body = json::Raw{body}, .Sender = kAuthor, .Seq = 900};
}

TEST(ChatEditText, DisplayTextAndReplyReferences) {
  struct Case {
    const char* body;
    std::string want;
  };
  const Case texts[] = {
      {R"({"text":"hello"})", "hello"},
      {R"({"text":""})", R"({"text":"")" "}"},
      {R"("plain words")", "plain words"},
      {R"("")", R"("")"},
      {R"({"code":"x"})", R"({"code":"x"})"},
      {"not json", "not json"},
  };
  for (const Case& k : texts) EXPECT_EQ(EditDisplayText(k.body), k.want) << k.body;

  struct Ref {
    const char* body;
    std::optional<std::int64_t> want;
  };
  const Ref refs[] = {
      {R"({"replyTo":12})", 12},
      {R"({"replyTo":"12"})", 12},
      {R"({"replyTo":"-3"})", -3},
      {R"({"replyTo":"12a"})", std::nullopt},
      {R"({"replyTo":""})", std::nullopt},
      {R"({"replyTo":1.5})", std::nullopt},
      {R"({"replyTo":null})", std::nullopt},
      {R"({"replyTo":"99999999999999999999"})", std::nullopt},
      {R"({"text":"no reply"})", std::nullopt},
      {R"([12])", std::nullopt},
  };
  for (const Ref& k : refs) EXPECT_EQ(ReplyRefOf(k.body), k.want) << k.body;
}

class ChatEdits : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }
  // A row at host position `pos` (numbered) of the channel.
  std::uint64_t Row(std::int64_t pos, const std::string& kind, const std::string& body,
                    const std::string& channel = kChannel, bool deleted = false) {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = kServer, .ChannelID = channel, .SenderPubkey = kAuthor, .Seq = 5000 + pos,
                  .Kind = kind, .Body = body, .SentAt = now, .HostSeq = pos, .CreatedAt = now, .UpdatedAt = now};
    if (deleted) {
      m.DeletedAt = now;
      m.Body = "";
    }
    EXPECT_FALSE(h_.Insert(m));
    return m.ID;
  }
  ChatMessage At(std::int64_t pos, const std::string& channel = kChannel) {
    auto r = h_.First<ChatMessage>("channel_id = ? AND host_seq = ?", {channel, pos});
    EXPECT_TRUE(r.ok()) << "no row at " << pos;
    return r.ok() ? *r : ChatMessage{};
  }
  bool Exists(std::uint64_t id) { return h_.First<ChatMessage>("id = ?", {id}).ok(); }
};

TEST_P(ChatEdits, RepliesCountOnlyLiveRowsOfTheChannelNamingThePosition) {
  Row(12, "message", R"({"text":"target"})");
  Row(13, "message", R"({"text":"a","replyTo":12})");
  Row(14, "message", R"({"text":"b","replyTo":"12"})");
  Row(15, "message", R"({"text":"c","replyTo":13})");
  Row(16, "message", "", kChannel, /*deleted=*/true);
  Row(17, "message", R"({"text":"elsewhere","replyTo":12})", "ch_other");
  auto n = ChannelReplyCount(h_, kChannel, 12);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  // The reply that is now a tombstone no longer holds its target.
  ASSERT_TRUE(ApplyDelete(h_, kChannel, Change("delete", R"({"targetSeq":14})")));
  EXPECT_EQ(*ChannelReplyCount(h_, kChannel, 12), 1);
  EXPECT_EQ(*ChannelReplyCount(h_, kChannel, 99), 0);
}

TEST_P(ChatEdits, AnAppliedEditTakesTheShapeItsTargetAllows) {
  Row(1, "message", R"({"text":"old"})");
  Row(2, "chart", R"({"note":"n","candles":{"blobId":"b1"}})");
  Row(3, "kb-article", R"({"title":"T"})");
  Row(4, "message", "", kChannel, /*deleted=*/true);
  struct Case {
    const char* name;
    std::int64_t target;
    std::string body;
    bool changes;
    std::string want_kind, want_body;
  };
  const Case cases[] = {
      {"text of a message", 1, R"({"targetSeq":1,"text":"{\"text\":\"new\"}"})", true, "message", R"({"text":"new"})"},
      {"a chart for a message", 1, R"({"targetSeq":1,"chart":{"note":"x"}})", false, "message", R"({"text":"new"})"},
      {"a text that is no JSON", 1, R"({"targetSeq":1,"text":"{oops"})", false, "message", R"({"text":"new"})"},
      {"chart of a chart", 2, R"({"targetSeq":2,"chart":{"note":"m","candles":{"blobId":"b1"}}})", true, "chart",
       R"({"candles":{"blobId":"b1"},"note":"m"})"},
      {"whiteboard for a chart", 2, R"({"targetSeq":2,"whiteboard":{"name":"w"}})", false, "chart",
       R"({"candles":{"blobId":"b1"},"note":"m"})"},
      {"article", 3, R"({"targetSeq":3,"article":{"title":"U"}})", true, "kb-article", R"({"title":"U"})"},
      {"a tombstone", 4, R"({"targetSeq":4,"text":"{\"text\":\"back\"}"})", false, "message", ""},
      {"no target", 77, R"({"targetSeq":77,"text":"{}"})", false, "", ""},
      {"target as text", 1, R"({"targetSeq":"1","text":"{}"})", false, "message", R"({"text":"new"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ApplyEdit(h_, kChannel, Change("edit", k.body)), k.changes);
    if (k.want_kind.empty()) continue;
    ChatMessage m = At(k.target);
    EXPECT_EQ(m.Kind, k.want_kind);
    EXPECT_EQ(m.Body, k.want_body);
    if (k.changes) {
      EXPECT_TRUE(m.EditedAt.has_value());
    }
  }
}

TEST_P(ChatEdits, DeletingAWhiteboardTakesItsLiveOperationsAlong) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard" : "tombstones");
    const std::string ch = hard ? "ch_hard" : "ch_soft";
    const std::uint64_t wb = Row(10, "whiteboard", R"({"name":"plan"})", ch);
    const std::uint64_t op1 = Row(11, "whiteboard-op", R"({"targetSeq":10,"op":1})", ch);
    const std::uint64_t op2 = Row(12, "whiteboard-op", R"({"targetSeq":10,"op":2})", ch);
    const std::uint64_t other = Row(13, "whiteboard-op", R"({"targetSeq":20,"op":3})", ch);
    EXPECT_EQ(LiveWhiteboardOpRowsFor(h_, ch, 10).size(), 2u);
    const std::string body = hard ? R"({"targetSeq":10,"hard":true})" : R"({"targetSeq":10})";
    ASSERT_TRUE(ApplyDelete(h_, ch, Change("delete", body)));
    for (std::uint64_t id : {wb, op1, op2}) {
      if (hard) {
        EXPECT_FALSE(Exists(id)) << id;
      } else {
        auto r = h_.First<ChatMessage>("id = ?", {id});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->DeletedAt.has_value()) << id;
        EXPECT_EQ(r->Body, "") << id;
      }
    }
    ChatMessage untouched = At(13, ch);
    EXPECT_EQ(untouched.ID, other);
    EXPECT_FALSE(untouched.DeletedAt.has_value());
    EXPECT_TRUE(LiveWhiteboardOpRowsFor(h_, ch, 10).empty());
  }
}

TEST_P(ChatEdits, ARefusedChangeGetsItsTargetBackEvenAfterTheRowWasRemoved) {
  Row(1, "message", R"({"text":"kept"})");
  Row(2, "whiteboard", R"({"name":"board"})");
  const std::uint64_t op = Row(3, "whiteboard-op", R"({"targetSeq":2})");
  TombstoneSnapshots snaps;

  snaps.KeepTarget(h_, "env-edit", kChannel, 1);
  ASSERT_TRUE(ApplyEdit(h_, kChannel, Change("edit", R"({"targetSeq":1,"text":"{\"text\":\"changed\"}"})")));
  // A second receiver of the same envelope must not save the changed state.
  snaps.KeepTarget(h_, "env-edit", kChannel, 1);
  snaps.KeepTarget(h_, "env-hard", kChannel, 2);
  ASSERT_TRUE(ApplyDelete(h_, kChannel, Change("delete", R"({"targetSeq":2,"hard":true})")));
  ASSERT_FALSE(Exists(op));

  EXPECT_TRUE(snaps.Restore(h_, "env-edit"));
  ChatMessage m = At(1);
  EXPECT_EQ(m.Body, R"({"text":"kept"})");
  EXPECT_FALSE(m.EditedAt.has_value());
  EXPECT_TRUE(snaps.Restore(h_, "env-hard"));
  EXPECT_EQ(At(2).Body, R"({"name":"board"})");
  EXPECT_TRUE(Exists(op));
  EXPECT_EQ(LiveWhiteboardOpRowsFor(h_, kChannel, 2).size(), 1u);
  // Restored once: the id is spent.
  EXPECT_FALSE(snaps.Restore(h_, "env-edit"));
  EXPECT_EQ(snaps.Size(), 0u);
}

TEST_P(ChatEdits, TheOldestSavedTargetMakesRoomAndCannotBeRestored) {
  Row(1, "message", R"({"text":"first"})");
  TombstoneSnapshots snaps;
  for (std::size_t i = 0; i <= TombstoneSnapshots::kCapacity; ++i) {
    snaps.Keep("env-" + std::to_string(i), TombstoneSnapshot{.ChannelID = kChannel, .TargetSeq = 1,
                                                             .Kind = "message", .Body = R"({"text":"saved"})"});
  }
  EXPECT_EQ(snaps.Size(), TombstoneSnapshots::kCapacity);
  EXPECT_FALSE(snaps.Restore(h_, "env-0"));
  EXPECT_EQ(At(1).Body, R"({"text":"first"})") << "an evicted id changes nothing";
  EXPECT_TRUE(snaps.Restore(h_, "env-1"));
  EXPECT_EQ(At(1).Body, R"({"text":"saved"})");
  snaps.Keep("", TombstoneSnapshot{.ChannelID = kChannel, .TargetSeq = 1});
  EXPECT_EQ(snaps.Size(), TombstoneSnapshots::kCapacity - 1);
}

TEST_P(ChatEdits, OnlyTheAuthorMayTouchAMessageWithoutTheModeratorRight) {
  Row(1, "message", R"({"text":"mine"})");
  EXPECT_TRUE(MayTouchMessage(h_, kServer, kChannel, kAuthor, R"({"targetSeq":1})"));
  EXPECT_FALSE(MayTouchMessage(h_, kServer, kChannel, "ed_stranger", R"({"targetSeq":1})"));
  EXPECT_FALSE(MayTouchMessage(h_, kServer, kChannel, kAuthor, R"({"targetSeq":2})"));
  EXPECT_FALSE(MayTouchMessage(h_, "srv_other", kChannel, kAuthor, R"({"targetSeq":1})"));
  EXPECT_FALSE(MayTouchMessage(h_, kServer, kChannel, kAuthor, R"({"text":"no target"})"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatEdits, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
