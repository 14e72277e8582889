// Mention capture on SQLite and PostgreSQL: which listed members a stored
// message confirms, when "@everyone" is added, and the handle patterns'
// cache.

#include "apps/chat/mentions.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_m";
constexpr const char* kChannel = "ch_m";

class ChatMentions : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    ChatRole everyone{.ID = EveryoneRoleID(kServer), .ServerID = kServer, .Name = "everyone",
                      .Permissions = perm::kEveryoneDefault, .IsEveryone = true};
    ChatRole owner{.ID = OwnerRoleID(kServer), .ServerID = kServer, .Name = "owner", .Position = 1,
                   .Permissions = perm::kAll, .IsOwner = true};
    ASSERT_FALSE(h_.Insert(everyone));
    ASSERT_FALSE(h_.Insert(owner));
    ChatChannel ch{.ID = kChannel, .ServerID = kServer, .Name = "general"};
    ASSERT_FALSE(h_.Insert(ch));
    Member("ed_ann", "ann", OwnerRoleID(kServer));
    Member("ed_bob", "bob", EveryoneRoleID(kServer));
    Member("ed_dot", "a.b", EveryoneRoleID(kServer));
    Member("ed_none", "", EveryoneRoleID(kServer));
    Member("ed_gone", "gone", EveryoneRoleID(kServer), /*removed=*/true);
  }
  void Member(const std::string& pubkey, const std::string& handle, const std::string& role, bool removed = false) {
    ChatMember m{.ServerID = kServer, .Pubkey = pubkey, .Handle = handle, .AddedAt = global::Time::Now()};
    if (removed) m.RemovedAt = global::Time::Now();
    ASSERT_FALSE(h_.Insert(m));
    ChatMemberRole link{.MemberID = m.ID, .RoleID = role, .ServerID = kServer};
    ASSERT_FALSE(h_.Insert(link));
  }
  MentionPatterns patterns_;
};

TEST_P(ChatMentions, OnlyClaimsTheTextBearsOutAreKept) {
  std::string fifty_then_ann = R"({"text":"@ann","mentions":[)";
  for (int i = 0; i < 50; ++i) fifty_then_ann += R"("ed_x",)";
  fifty_then_ann += R"("ed_ann"]})";
  struct Case {
    const char* name;
    const char* sender;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"named and listed", "ed_bob", R"({"text":"hi @ann","mentions":["ed_ann"]})", R"(["ed_ann"])"},
      {"listed, not named", "ed_bob", R"({"text":"hi ann","mentions":["ed_ann"]})", ""},
      {"any case", "ed_bob", R"({"text":"@ANN look","mentions":["ed_ann"]})", R"(["ed_ann"])"},
      {"longer word", "ed_bob", R"({"text":"@annie","mentions":["ed_ann"]})", ""},
      {"inside a word", "ed_bob", R"({"text":"mail x@ann","mentions":["ed_ann"]})", ""},
      {"listed twice, kept once, in claim order", "ed_ann",
       R"({"text":"@bob and @ann","mentions":["ed_bob","ed_ann","ed_bob"]})", R"(["ed_bob","ed_ann"])"},
      {"removed member", "ed_bob", R"({"text":"@gone","mentions":["ed_gone"]})", ""},
      {"member without handle", "ed_bob", R"({"text":"@","mentions":["ed_none"]})", ""},
      {"handle taken literally", "ed_bob", R"({"text":"@axb","mentions":["ed_dot"]})", ""},
      {"handle with a dot", "ed_bob", R"({"text":"ping @a.b","mentions":["ed_dot"]})", R"(["ed_dot"])"},
      {"the 51st claim", "ed_bob", fifty_then_ann, ""},
      {"everyone by the owner", "ed_ann", R"({"text":"@Everyone wake up"})", R"(["@everyone"])"},
      {"here counts as everyone", "ed_ann", R"x({"text":"(@HERE)"})x", R"(["@everyone"])"},
      {"everyone inside a word", "ed_ann", R"({"text":"x@everyone"})", ""},
      {"everyone with more letters", "ed_ann", R"({"text":"@everyones"})", ""},
      {"everyone without the right", "ed_bob", R"({"text":"@everyone and @ann","mentions":["ed_ann"]})",
       R"(["ed_ann"])"},
      {"no object", "ed_ann", R"("@everyone")", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CaptureMentions(patterns_, h_, kServer, kChannel, k.sender, k.body), k.want);
  }
}

TEST(ChatMentionColumn, ReadsOnlyAnArrayOfTexts) {
  EXPECT_EQ(MentionsFromColumn(R"(["ed_a","@everyone"])"), (std::vector<std::string>{"ed_a", "@everyone"}));
  for (const char* bad : {"", "null", R"({"a":1})", R"(["ed_a",3])", "not json"}) {
    EXPECT_TRUE(MentionsFromColumn(bad).empty()) << bad;
  }
}

TEST(ChatMentionPatterns, TheCacheHoldsABoundedNumberOfHandles) {
  MentionPatterns p;
  for (std::size_t i = 0; i <= MentionPatterns::kMaxHandles; ++i) {
    ASSERT_TRUE(p.Names("hi @h" + std::to_string(i), "h" + std::to_string(i)));
  }
  EXPECT_EQ(p.Size(), MentionPatterns::kMaxHandles);
  EXPECT_TRUE(p.Names("again @h0", "h0")) << "an evicted handle compiles again";
  EXPECT_FALSE(p.Names("no at sign h0", "h0"));
  EXPECT_FALSE(p.Names("@", ""));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatMentions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
