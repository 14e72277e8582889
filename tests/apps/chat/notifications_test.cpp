// Notifications of new channel messages on SQLite and PostgreSQL: the
// preview, levels, mentions and the texts sent.

#include "apps/chat/notifications.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_n";
constexpr const char* kChannel = "ch_n";

TEST(ChatNotificationText, PreviewAndCut) {
  EXPECT_EQ(NotificationText(R"({"text":"","fileName":"chart.png"})"), "chart.png");
  EXPECT_EQ(NotificationText(R"({"text":"  ","question":"\t"})"), "");
  EXPECT_EQ(NotificationText(R"({"note":" keep spaces "})"), " keep spaces ");
  EXPECT_EQ(NotificationText(R"("just text")"), "");
  const std::string e300(300, 'x');
  EXPECT_EQ(ShortenedText(e300), e300);
  std::string accented;
  for (int i = 0; i < 301; ++i) accented += "\xC3\xA9";
  const std::string cut = ShortenedText(accented);
  EXPECT_EQ(cut.size(), 299u * 2 + 3) << "299 code points and the ellipsis";
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  const json::Value levels{{"srv_n|ch_n", "loud"}, {"srv_n|", "mentions"}, {"srv_n|ch_q", "none"}};
  EXPECT_EQ(NotificationLevel(levels, kServer, kChannel), "mentions") << "an unknown value falls back";
  EXPECT_EQ(NotificationLevel(levels, kServer, "ch_q"), "none");
  EXPECT_EQ(NotificationLevel(json::Value::object(), kServer, kChannel), "all");
}

TEST(ChatNotificationMentions, HandlesAreMatchedAsWords) {
  MentionPatterns p;
  struct Case {
    const char* text;
    const char* handle;
    bool want;
  };
  const Case cases[] = {
      {"@BOB look", "bob", true},   {"see (@bob)", "bob", true},     {"@bob, hi", "bob", true},
      {"@bobby", "bob", false},     {"x@bob", "bob", false},         {"bob", "bob", false},
      {"@bob", " @bob ", true},     {"@a.b here", "a.b", true},      {"@axb here", "a.b", false},
      {"@", "@", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsMentioned(p, k.text, k.handle), k.want) << k.text << " / " << k.handle;
}

class ChatNotifications : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    ChatServer s{.ID = kServer, .Name = "Traders"};
    ASSERT_FALSE(h_.Insert(s));
    ChatChannel ch{.ID = kChannel, .ServerID = kServer, .Name = "general"};
    ASSERT_FALSE(h_.Insert(ch));
    ChatMember ann{.ServerID = kServer, .Pubkey = "ed_ann", .Handle = "ann", .AddedAt = global::Time::Now()};
    ASSERT_FALSE(h_.Insert(ann));
    ChatMemberProfile prof{.ServerID = kServer, .Pubkey = "ed_ann", .DisplayName = "Ann S."};
    ASSERT_FALSE(h_.Insert(prof));
  }
  std::optional<NotificationPlan> Plan(const NotificationPrefs& prefs, const std::string& body,
                                       const std::string& sender = "ed_ann", const std::string& kind = "message",
                                       const std::string& channel = kChannel) {
    SignedPayload p{.Kind = kind, .Body = json::Raw{body}, .Sender = sender, .Seq = 1};
    return PlanNotification(h_, patterns_, prefs, "ed_bob", "bob", kServer, channel, sender, p);
  }
  MentionPatterns patterns_;
};

TEST_P(ChatNotifications, WhatIsSentAndWhen) {
  NotificationPrefs prefs;
  auto plan = Plan(prefs, R"({"text":"long ES"})");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->desktop);
  EXPECT_EQ(plan->desktop_title, "Ann S. \xE2\x80\x94 Traders #general");
  EXPECT_EQ(plan->desktop_message, "long ES");
  EXPECT_EQ(plan->service_id, 0u);

  EXPECT_FALSE(Plan(prefs, R"({"text":"mine"})", "ed_bob")) << "never of one's own message";
  EXPECT_FALSE(Plan(prefs, R"({"emoji":"x"})", "ed_ann", "reaction"));
  EXPECT_FALSE(Plan(prefs, R"({"text":"  "})"));

  auto stranger = Plan(prefs, R"({"text":"hi"})", "ed_gone", "message", "ch_missing");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->desktop_title, "Someone \xE2\x80\x94 Traders #channel");

  prefs.levels = json::Value{{"srv_n|", "mentions"}};
  EXPECT_FALSE(Plan(prefs, R"({"text":"long ES"})"));
  EXPECT_TRUE(Plan(prefs, R"({"text":"@Bob long ES"})"));
  prefs.levels = json::Value{{"srv_n|ch_n", "none"}, {"srv_n|", "all"}};
  EXPECT_FALSE(Plan(prefs, R"({"text":"@bob"})"));

  prefs.levels = json::Value::object();
  prefs.desktop = false;
  prefs.service = json::Value::parse(
      R"({"id":7,"name":"ntfy","type":"ntfy","config":{"title":"{{.channel}} news","message":"unused","rcpt":"topic"}})");
  auto svc = Plan(prefs, R"({"text":")" + std::string(301, 'z') + R"("})");
  ASSERT_TRUE(svc);
  EXPECT_FALSE(svc->desktop);
  EXPECT_EQ(svc->service_id, 7u);
  EXPECT_EQ(svc->service_title, "#general news");
  EXPECT_EQ(svc->service_message, "Ann S.: " + std::string(299, 'z') + "\xE2\x80\xA6");
  EXPECT_EQ(svc->service_rcpt, "topic");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatNotifications, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
