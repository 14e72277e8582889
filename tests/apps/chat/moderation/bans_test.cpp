// The ban rows' IDs and the ban list's query, apart from any server.

#include <gtest/gtest.h>

#include <string>

#include "apps/chat/moderation/bans.hpp"

namespace {

TEST(ChatBanIDs, FollowServerAndPubkeyWithTheirBoundaryKept) {
  EXPECT_EQ(chat::moderation::BanIDFor("srv", "key"), chat::moderation::BanIDFor("srv", "key"));
  EXPECT_NE(chat::moderation::BanIDFor("srv", "key"), chat::moderation::BanIDFor("srv", "kez"));
  EXPECT_NE(chat::moderation::BanIDFor("ab", "c"), chat::moderation::BanIDFor("a", "bc"));
  const std::string id = chat::moderation::BanIDFor("srv", "key");
  ASSERT_EQ(id.size(), 4u + 32u);
  EXPECT_EQ(id.substr(0, 4), "ban_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(ChatBanList, ItsLimitAndCursorAreReadAsDocumented) {
  struct Limit {
    const char* text;
    int want;
  };
  for (const Limit& l : {Limit{"", 500}, Limit{"0", 500}, Limit{"-5", 500}, Limit{"5000", 500}, Limit{"abc", 500},
                         Limit{"7x", 500}, Limit{"1", 1}, Limit{"1000", 1000}, Limit{"42", 42}}) {
    EXPECT_EQ(chat::moderation::ParseBanListFilter(l.text, "").limit, l.want) << l.text;
  }
  EXPECT_FALSE(chat::moderation::ParseBanListFilter("", "yesterday").before);
  auto with_fraction = chat::moderation::ParseBanListFilter("", "2026-01-02T03:04:05.123456789Z").before;
  ASSERT_TRUE(with_fraction);
  EXPECT_EQ(with_fraction->UnixNano() % 1000000000, 123456789);
  EXPECT_TRUE(chat::moderation::ParseBanListFilter("", "2026-01-02T03:04:05Z").before);
}

}  // namespace
