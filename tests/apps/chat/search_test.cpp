// The search language and its SQL on SQLite and PostgreSQL, and the
// per-user search limiters.

#include "apps/chat/search.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/search_media.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;
using Strings = std::vector<std::string>;

global::Time At(const char* rfc3339) { return *global::ParseRFC3339(rfc3339); }

TEST(ChatSearchParse, TheFullExampleQuery) {
  auto q = ParseSearchQuery(
      R"(from:alice -from:bob has:image before:2025-01-01 after:2024-12-01 "Stop Loss" -spam foo:bar - -has:link)");
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(q->senders, Strings{"alice"});
  EXPECT_EQ(q->excluded_senders, Strings{"bob"});
  EXPECT_EQ(q->media_classes, (Strings{"image", "link"})) << "a negated has: still asks for the class";
  EXPECT_EQ(q->terms, (Strings{"stop loss", "foo:bar", "-"}));
  EXPECT_EQ(q->excluded_terms, Strings{"spam"});
  ASSERT_TRUE(q->before && q->after);
  EXPECT_EQ(q->before->Unix(), At("2025-01-01T00:00:00Z").Unix());
  EXPECT_EQ(q->after->Unix(), At("2024-12-01T00:00:00Z").Unix());
}

TEST(ChatSearchParse, FiltersAndTheirErrors) {
  struct Case {
    const char* q;
    std::string error;
  };
  const Case errors[] = {
      {"from:", R"(filter "from:" needs a value)"},
      {"FROM: x", R"(filter "FROM:" needs a value)"},
      {"has:gif", R"(unknown has:"gif" (valid: link, embed, image, video, sound, file))"},
      {"before:yesterday", R"(invalid date "yesterday" (use YYYY-MM-DD or RFC3339))"},
  };
  for (const Case& k : errors) {
    auto q = ParseSearchQuery(k.q);
    ASSERT_FALSE(q.ok()) << k.q;
    EXPECT_EQ(q.error().Text(), k.error) << k.q;
  }
  auto d = ParseSearchQuery("during:2025-03-10 after:2025-03-10T12:00:00Z");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->after->Unix(), At("2025-03-10T12:00:00Z").Unix());
  EXPECT_EQ(d->before->Unix(), At("2025-03-11T00:00:00Z").Unix());
  auto on = ParseSearchQuery("on:2025-03-10 before:2025-03-10T06:00:00+02:00 in:ch_1 -in:ch_2");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->before->Unix(), At("2025-03-10T04:00:00Z").Unix()) << "the earlier bound wins";
  EXPECT_EQ(on->channels, (Strings{"ch_1", "ch_2"}));
  EXPECT_EQ(SplitSearchTokens("a\xC2\xA0" "b \"c  d\" \"open e"), (Strings{"a", "b", "c  d", "open e"}));
}

TEST(ChatSearchParse, AQueryIsCutToItsBoundsBeforeParsing) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  auto q = ParseSearchQuery(many);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->terms.size(), kMaxSearchTerms);
  EXPECT_EQ(q->terms.back(), "w31");
  // The cut at 512 bytes ends a word and must not split the "é".
  std::string long_q = std::string(511, 'a') + "\xC3\xA9" + " from:";
  auto cut = ParseSearchQuery(long_q);
  ASSERT_TRUE(cut.ok()) << "the failing filter lies past the cut";
  EXPECT_EQ(cut->terms, Strings{std::string(511, 'a')});
}

TEST(ChatSearchLimiter, TheEleventhSearchInOneInstantIsRefused) {
  SearchLimiter channel(5, 10), server(1, 3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(channel.Allow(7)) << i;
  EXPECT_FALSE(channel.Allow(7));
  EXPECT_TRUE(channel.Allow(8)) << "each user has a bucket of their own";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.Allow(7));
  EXPECT_FALSE(server.Allow(7));
  EXPECT_EQ(channel.Allowed(), 11);
  EXPECT_EQ(channel.Rejected(), 1);
}

constexpr const char* kServer = "srv_s";

class ChatSearchSQL : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    ChatMember alice{.ServerID = kServer, .Pubkey = "ed_alice", .Handle = "Alice", .AddedAt = global::Time::Now()};
    ChatMember al1{.ServerID = kServer, .Pubkey = "ed_al1", .Handle = "al", .AddedAt = global::Time::Now()};
    ChatMember al2{.ServerID = kServer, .Pubkey = "ed_al2", .Handle = "AL", .AddedAt = global::Time::Now()};
    for (ChatMember* m : {&alice, &al1, &al2}) ASSERT_FALSE(h_.Insert(*m));
    Row(1, "ed_alice", "message", R"({"text":"Long ES here"})", "2025-03-10T01:00:00Z");
    Row(2, "ed_bob", "message", R"({"text":"long 50% off_price"})", "2025-03-10T13:00:00Z");
    Row(3, "ed_alice", "message", R"({"text":"see https://example.com"})", "2025-03-11T00:00:00Z", R"(["ed_bob"])");
    Row(4, "ed_bob", "link-preview", R"({"url":"http://x.test"})", "2025-03-09T00:00:00Z");
    Row(5, "ed_alice", "reaction", R"({"emoji":"long"})", "2025-03-10T02:00:00Z");
    Row(6, "ed_al1", "message", R"({"text":"long from al"})", "2025-03-10T03:00:00Z", R"(["@everyone"])");
    Row(7, "ed_alice", "message", R"({"text":"long but failed"})", "2025-03-10T04:00:00Z", "", "failed");
  }
  void Row(std::int64_t pos, const char* sender, const char* kind, const char* body, const char* sent,
           const std::string& mentions = "", const char* status = "delivered") {
    const global::Time now = global::Time::Now();
    ChatMessage m{.ServerID = kServer, .ChannelID = "ch_s", .SenderPubkey = sender, .Seq = pos, .Kind = kind,
                  .Body = body, .SentAt = At(sent), .Status = status, .HostSeq = pos, .MentionPubkeys = mentions,
                  .CreatedAt = now, .UpdatedAt = now};
    ASSERT_FALSE(h_.Insert(m));
  }
  // The positions the query finds, newest first.
  std::vector<std::int64_t> Find(const std::string& text, const std::string& me = "ed_bob") {
    auto q = ParseSearchQuery(text);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return {};
    ResolveSearchMembers(h_, kServer, *q, me);
    SearchFilter f{.where = "server_id = ?", .args = {kServer}};
    EXPECT_FALSE(ApplySearchFilters(f, "mention_pubkeys", "channel_id", *q));
    auto page = RunMessageSearch(h_, f, &*q, "COALESCE(host_seq, seq) DESC", 50, 0);
    EXPECT_TRUE(page.ok());
    std::vector<std::int64_t> out;
    if (page.ok()) {
      for (const ChatMessage& m : page->rows) out.push_back(*m.HostSeq);
    }
    return out;
  }
};

TEST_P(ChatSearchSQL, TheSameRowsOnBothDatabases) {
  using P = std::vector<std::int64_t>;
  struct Case {
    const char* q;
    P want;
  };
  const Case cases[] = {
      {"long", {6, 2, 1}},
      {"LONG -here", {6, 2}},
      {"50%", {2}},
      {"off_price", {2}},
      {"o%f", {}},
      {"from:alice", {3, 1}},
      {"from:ALICE long", {1}},
      {"-from:alice long", {6, 2}},
      {"from:al", {}},
      {"from:ed_al1", {6}},
      {"mentions:me", {3}},
      {"mentions:everyone", {6}},
      {"-mentions:me long", {6, 2, 1}},
      {"has:link", {4, 3}},
      {"has:embed", {4}},
      {"during:2025-03-10", {6, 2, 1}},
      {"during:2025-03-10 after:2025-03-10T12:00:00Z", {2}},
      {"before:2025-03-10", {4}},
      {"text", {6, 3, 2, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.q);
    EXPECT_EQ(Find(k.q), k.want);
  }
}

TEST_P(ChatSearchSQL, PagesAndColumnRefusals) {
  auto q = ParseSearchQuery("long");
  SearchFilter f{.where = "server_id = ?", .args = {kServer}};
  ASSERT_FALSE(ApplySearchFilters(f, "mention_pubkeys", "channel_id", *q));
  auto first = RunMessageSearch(h_, f, &*q, "COALESCE(host_seq, seq) DESC", 2, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->has_more);
  ASSERT_EQ(first->rows.size(), 2u);
  auto last = RunMessageSearch(h_, f, &*q, "COALESCE(host_seq, seq) DESC", 2, 2);
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->has_more);
  ASSERT_EQ(last->rows.size(), 1u);
  EXPECT_EQ(*last->rows[0].HostSeq, 1);

  auto m = ParseSearchQuery("mentions:me");
  SearchFilter dm;
  EXPECT_EQ(ApplySearchFilters(dm, "", "", *m).Text(), "mentions: is only supported in channel search");
  auto in = ParseSearchQuery("in:ch_s");
  EXPECT_EQ(ApplySearchFilters(dm, "mention_pubkeys", "", *in).Text(), "in: is only supported in server-wide search");
}

// Media rows are told apart by the types their blobs were stored with.
class ChatSearchMedia : public ChatSearchSQL {
 protected:
  void SetUp() override {
    ChatSearchSQL::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Blob("blob_img", "image/png");
    Blob("blob_vid", "video/mp4");
    Blob("blob_thumb", "image/jpeg");
    Blob("blob_aud", "audio/ogg");
    Blob("blob_pdf", "application/pdf");
    Blob("blob_aud2", "Audio/MPEG");
    Blob("blob_gif", "image/gif");
    Row(10, "ed_alice", "media", R"({"blobId":"blob_img","caption":"chart"})", "2025-03-12T00:00:00Z");
    // Only the item counts, not its thumbnail.
    Row(11, "ed_bob", "media", R"({"items":[{"blobId":"blob_vid","thumbnailBlobId":"blob_thumb"}]})",
        "2025-03-12T01:00:00Z");
    Row(12, "ed_alice", "media", R"({"blobId":"blob_aud"})", "2025-03-12T02:00:00Z");
    Row(13, "ed_alice", "media", R"({"blobId":"blob_pdf"})", "2025-03-12T03:00:00Z");
    Row(14, "ed_alice", "media", R"({"blobId":"blob_missing"})", "2025-03-12T04:00:00Z");
    Row(15, "ed_bob", "media", R"({"items":[{"blobId":"blob_aud2"},{"blobId":"blob_gif"}]})", "2025-03-12T05:00:00Z");
    Row(16, "ed_alice", "media", R"({"caption":"no file"})", "2025-03-12T06:00:00Z");
    Row(17, "ed_alice", "media", "not json", "2025-03-12T07:00:00Z");
  }
  void Blob(const char* id, const char* mime) {
    ChatMediaBlob b{.BlobID = id, .ServerID = kServer, .ChannelID = "ch_s", .MimeType = mime, .SizeBytes = 10,
                    .DiskFilename = std::string(id) + ".bin", .Status = "complete", .CreatedAt = global::Time::Now()};
    ASSERT_FALSE(h_.Insert(b));
  }
};

TEST_P(ChatSearchMedia, ClassesComeFromTheBlobTypes) {
  using P = std::vector<std::int64_t>;
  struct Case {
    const char* q;
    P want;
  };
  const Case cases[] = {
      {"has:image", {15, 10}},
      {"has:video", {11}},
      {"has:sound", {15, 12}},
      {"has:file", {13}},
      {"-has:video", {11}},
      {"has:video has:file", {13, 11}},
      {"has:image from:alice", {10}},
      {"has:image chart", {10}},
      {"has:image before:2025-03-12T03:00:00Z", {10}},
      // Rows the link and embed conditions find are not media rows and stay.
      {"has:image has:link", {15, 10, 4, 3}},
      {"has:sound has:embed", {15, 12, 4}},
      {"has:link", {4, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.q);
    EXPECT_EQ(Find(k.q), k.want);
  }
}

TEST_P(ChatSearchMedia, PagesAreCutAfterTheFilter) {
  auto q = ParseSearchQuery("has:image has:sound");
  ASSERT_TRUE(q.ok());
  SearchFilter f{.where = "server_id = ?", .args = {kServer}};
  ASSERT_FALSE(ApplySearchFilters(f, "mention_pubkeys", "channel_id", *q));
  // Newest first the media rows are 17..10; 15, 12 and 10 have such a blob.
  auto first = RunMessageSearch(h_, f, &*q, "COALESCE(host_seq, seq) DESC", 2, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(*first->rows[0].HostSeq, 15);
  EXPECT_EQ(*first->rows[1].HostSeq, 12);
  EXPECT_TRUE(first->has_more);
  // The offset counts rows before the filter: past 17, 16, 15 and 14.
  auto later = RunMessageSearch(h_, f, &*q, "COALESCE(host_seq, seq) DESC", 2, 4);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->rows.size(), 2u);
  EXPECT_EQ(*later->rows[0].HostSeq, 12);
  EXPECT_EQ(*later->rows[1].HostSeq, 10);
  EXPECT_FALSE(later->has_more);
}

TEST_P(ChatSearchMedia, ManyBlobsOfOneRowAreLookedUpInFull) {
  // Hundreds of unknown blobs sort before the one image, so a lookup that
  // stopped after its first batch of ids would miss it.
  std::string items;
  for (int i = 0; i < 1200; ++i) items += R"({"blobId":"blob_a)" + std::to_string(10000 + i) + R"("},)";
  items += R"({"blobId":"blob_zz_png"})";
  Blob("blob_zz_png", "image/png");
  Row(20, "ed_bob", "media", ("{\"items\":[" + items + "]}").c_str(), "2025-03-13T00:00:00Z");
  EXPECT_EQ(Find("has:image"), (std::vector<std::int64_t>{20, 15, 10}));
}

TEST(ChatSearchMediaIDs, TheBlobAndItemIDsOfABody) {
  struct Case {
    const char* body;
    Strings want;
  };
  const Case cases[] = {
      {R"({"blobId":"b1","items":[{"blobId":"b2","thumbnailBlobId":"t2"},{"blobId":""},{"x":1},"b3"]})",
       {"b1", "b2"}},
      {R"({"thumbnailBlobId":"t","items":{"blobId":"b"}})", {}},
      {R"(["b1"])", {}},
      {"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    EXPECT_EQ(MediaMessageBlobIDs(k.body), k.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatSearchMedia, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Engines, ChatSearchSQL, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
